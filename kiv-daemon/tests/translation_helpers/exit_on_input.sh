#!/bin/sh
# Takes injections without answering, and exits at the first operator-input notice.
while read -r line; do
    case "$line" in
        *'"type":"input"'*) exit 0 ;;
    esac
done
