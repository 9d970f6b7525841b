#!/bin/sh
# Writes a fixed mix of key commands, blank and bad lines, then exits.
printf '{"key":"x"}\r\n'
printf '\n'
printf '   \n'
printf '5\n'
printf '{"text":"t"}\n'
printf '{"delay_ms":250}'
