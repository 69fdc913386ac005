#!/usr/bin/env bash
# Whole-process cost of the connection hook (direct_smtp_guard "detect"): CPU seconds of
# the service while a bulk TCP stream (iperf3) runs for 10 seconds from a process in the
# hooked cgroup, and how many connects the hook judged meanwhile.
#
#   bench/guard_cost.sh [build-dir] [seconds] [mode]   (root; defaults: build, 10, detect)
#
# mode "off" runs the same service and stream without the hook, for comparison.
#
# Two network namespaces joined by a veth pair (192.0.2.1 and 192.0.2.2) and a child
# cgroup of this script's own cgroup v2 directory are made and removed here; the hook is
# attached to that child cgroup only. The service runs in the first namespace, in a
# private mount namespace whose /opt and /var/log are scratch directories. Port 5201
# (iperf3's) is watched too, so its two connects are judged in full; root is allowed, so
# they are not reported.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
seconds="${2:-10}"
mode="${3:-detect}"
binary="$(realpath "$build/mailwarden")"
tag="mwgc$$"
svc="$tag-svc" peer="$tag-peer" ifa="${tag}a" ifb="${tag}b"
scratch="$(mktemp -d /tmp/mw-guard-cost-XXXXXX)"
pids=()

root=/sys/fs/cgroup
[ "$(stat -f -c %T "$root")" = cgroup2fs ] || root=/sys/fs/cgroup/unified
[ "$(stat -f -c %T "$root")" = cgroup2fs ] || { echo "no cgroup v2 hierarchy" >&2; exit 1; }
own="$(sed -n 's/^0:://p' /proc/self/cgroup)"
cgroup="$root${own%/}/$tag"

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$svc" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rmdir "$cgroup" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir "$cgroup"
ip netns add "$svc"
ip netns add "$peer"
ip link add "$ifa" type veth peer name "$ifb"
ip link set "$ifa" netns "$svc"
ip link set "$ifb" netns "$peer"
ip -n "$svc" addr add 192.0.2.1/24 dev "$ifa"
ip -n "$peer" addr add 192.0.2.2/24 dev "$ifb"
for ns in "$svc" "$peer"; do ip -n "$ns" link set lo up; done
ip -n "$svc" link set "$ifa" up
ip -n "$peer" link set "$ifb" up

mkdir -p "$scratch/opt/mailwarden/logs" "$scratch/opt/mailwarden/app/data" "$scratch/varlog"
printf '{"direct_smtp_guard": {"mode": "%s", "cgroup": "%s"}, "direct_smtp_ports": [25, 5201]}\n' \
  "$mode" "$cgroup" > "$scratch/opt/mailwarden/app/data/daz_conf.json"
: > "$scratch/varlog/exim_mainlog"

# CPU seconds of a process so far, all its threads, to the nanosecond (schedstat).
cpu() { cat /proc/"$1"/task/*/schedstat | awk '{ ns += $1 } END { printf "%.6f", ns / 1e9 }'; }
if_bytes() {
  ip netns exec "$svc" sh -c "echo \$((\$(cat /sys/class/net/$ifa/statistics/rx_bytes) + \$(cat /sys/class/net/$ifa/statistics/tx_bytes)))"
}

nsenter --net=/var/run/netns/"$svc" unshare -m --propagation private sh -c \
  "mount --bind '$scratch/opt' /opt && mount --bind '$scratch/varlog' /var/log && exec '$binary'" &
pids+=($!)
service_pid=$!
ip netns exec "$peer" iperf3 -s -1 -B 192.0.2.2 >/dev/null &
pids+=($!)
log="$scratch/opt/mailwarden/logs/mwdosm.log"
ready='Connection hook attached'
[ "$mode" != off ] || ready='Watching '
for _ in $(seq 500); do
  grep -q "$ready" "$log" 2>/dev/null && break
  sleep 0.01
done
grep -q "$ready" "$log" || { cat "$log"; exit 1; }
sleep 0.5

s0=$(cpu "$service_pid"); b0=$(if_bytes)
# The client inside the hooked cgroup.
nsenter --net=/var/run/netns/"$svc" sh -c "echo \$\$ > '$cgroup/cgroup.procs' && exec iperf3 -c 192.0.2.2 -t '$seconds' -f g" >"$scratch/iperf.out"
s1=$(cpu "$service_pid"); b1=$(if_bytes)

awk -v s0="$s0" -v s1="$s1" -v b="$((b1 - b0))" -v secs="$seconds" 'BEGIN {
  s = s1 - s0; gb = b / 1e9
  printf "stream: %.2f GB in %d s over the veth pair, from the child cgroup\n", gb, secs
  printf "service: %.6f CPU s in total, %.7f CPU s per GB, %.6f CPU s per second\n", s, s / gb, s / secs
}'
grep -E 'sender|receiver' "$scratch/iperf.out" || true
echo "alerts in the service log: $(grep -c 'ALERT' "$log" || true)"
