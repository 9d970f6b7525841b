#!/bin/sh
# Answers every injection by typing "typed", then enter, then a commit.
while read -r line; do
    case "$line" in
        *'"type":"event"'*) printf '%s\n' '{"text":"typed"}' '{"key":"enter"}' '{"commit":true}' ;;
    esac
done
