#!/bin/sh
# Answers every injection with a delay of an hour, then a commit.
while read -r line; do
    case "$line" in
        *'"type":"event"'*) printf '%s\n' '{"delay_ms":3600000}' '{"commit":true}' ;;
    esac
done
