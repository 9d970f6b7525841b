#!/bin/sh
# Types "took" for each injection it reads, so a test knows it holds one, and
# exits at the first operator-input notice without a commit.
while read -r line; do
    case "$line" in
        *'"type":"event"'*) printf '%s\n' '{"text":"took"}' ;;
        *'"type":"input"'*) exit 0 ;;
    esac
done
