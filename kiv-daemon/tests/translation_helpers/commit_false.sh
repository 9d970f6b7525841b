#!/bin/sh
# Answers every injection with the key "a" and a commit whose value is false.
while read -r line; do
    case "$line" in
        *'"type":"event"'*) printf '%s\n' '{"key":"a"}' '{"commit":false}' ;;
    esac
done
