#!/usr/bin/env bash
# Streams of the peer endpoint over a lossy link (minutes; run by hand as
# root, never by CI). Makes two network namespaces joined by a veth pair
# (10.77.0.1 dials, 10.77.0.2 accepts), drops each direction's UDP datagrams
# at random with nftables, runs build/bench/bench-loss_bench at each loss
# rate and removes the namespaces again, also when it fails.
#
#   bash bench/loss_bench.sh [--loss "20 5"] [--streams 20] [--bytes 4194304] [--parallel 5]
#
# Prints per rate how many streams completed within the send bound, checksum
# verified, and their MB/s; the exit status is 0 when all did at every rate.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${LOSS_BENCH_BIN:-$here/../build/bench/bench-loss_bench}
losses="20"
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --loss) losses=$2; shift 2 ;;
        --streams|--bytes|--parallel) args+=("$1" "$2"); shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[ -x "$bin" ] || { echo "no $bin: build the target bench-loss_bench first" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }

# Names carry this shell's pid, so two runs never share a namespace.
dial=kivb-$$-d
accept=kivb-$$-a
cleanup() {
    ip netns del "$dial" 2>/dev/null || true
    ip netns del "$accept" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$dial"
ip netns add "$accept"
ip link add kivb$$d netns "$dial" type veth peer name kivb$$a netns "$accept"
ip -n "$dial" addr add 10.77.0.1/24 dev kivb$$d
ip -n "$accept" addr add 10.77.0.2/24 dev kivb$$a
for ns in "$dial" "$accept"; do
    ip -n "$ns" link set lo up
done
ip -n "$dial" link set kivb$$d up
ip -n "$accept" link set kivb$$a up

status=0
for loss in $losses; do
    for ns in "$dial" "$accept"; do
        ip netns exec "$ns" nft flush ruleset
        ip netns exec "$ns" nft add table inet loss
        ip netns exec "$ns" nft add chain inet loss out '{ type filter hook output priority 0; }'
        ip netns exec "$ns" nft add rule inet loss out meta l4proto udp numgen random mod 100 '<' "$loss" drop
    done
    echo "== ${loss} % of UDP datagrams dropped in each direction"
    "$bin" --ns-dial "$dial" --ns-accept "$accept" --accept-addr 10.77.0.2:7790 "${args[@]}" || status=1
done
exit $status
