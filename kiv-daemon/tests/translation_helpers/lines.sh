#!/bin/sh
# Writes a fixed mix of key commands, blank and bad lines (one with a
# terminal's title sequence), then exits.
printf '{"key":"x"}\r\n'
printf '\n'
printf '   \n'
printf '5\n'
printf 'no json \033]0;title\007\n'
printf '{"text":"t"}\n'
printf '{"delay_ms":250}'
