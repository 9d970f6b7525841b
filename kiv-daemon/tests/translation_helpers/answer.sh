#!/bin/sh
# Answers the operator-input notice that follows an injection with the key
# enter, the text "ls" and a commit.
while read -r line; do
    case "$line" in
        *'"type":"input"'*) printf '%s\n' '{"key":"enter"}' '{"text":"ls"}' '{"commit":true}' ;;
    esac
done
