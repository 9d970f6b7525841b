#!/bin/sh
# Reports, as text commands, its blocked and ignored signal sets and whether
# descriptor 200 was inherited.
if [ -e /proc/$$/fd/200 ]; then printf '{"text":"fd200=open"}\n'; else printf '{"text":"fd200=closed"}\n'; fi
exec sed -n 's/^\(SigBlk\|SigIgn\):[[:space:]]*\([0-9a-f]*\)$/{"text":"\1=\2"}/p' /proc/self/status
