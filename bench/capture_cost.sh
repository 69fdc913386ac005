#!/usr/bin/env bash
# Whole-process cost of the packet monitor: CPU seconds of the service per gigabyte that
# crosses its captured interface while a bulk TCP stream (iperf3) runs for 10 seconds,
# next to `tcpdump -i <veth> -w /dev/null` (no filter) capturing the same stream.
#
#   bench/capture_cost.sh [build-dir] [seconds]     (root; defaults: build, 10)
#
# Two network namespaces joined by a veth pair (192.0.2.1 and 192.0.2.2) are made and
# removed here. The service runs in the first with "libpcap" "enable", in a private
# mount namespace whose /opt and /var/log are scratch directories.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
seconds="${2:-10}"
binary="$(realpath "$build/mailwarden")"
tag="mwcc$$"
svc="$tag-svc" peer="$tag-peer" ifa="${tag}a" ifb="${tag}b"
scratch="$(mktemp -d /tmp/mw-capture-cost-XXXXXX)"
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$svc" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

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
echo '{"libpcap":"enable"}' > "$scratch/opt/mailwarden/app/data/daz_conf.json"
: > "$scratch/varlog/exim_mainlog"

# CPU seconds of a process so far, all its threads, to the nanosecond: the first field of
# each thread's schedstat is its time on a CPU. (The clock-tick counts of /proc/<pid>/stat
# move in steps of 0.01 s, coarser than what the filtered capture costs.)
cpu() { cat /proc/"$1"/task/*/schedstat | awk '{ ns += $1 } END { printf "%.6f", ns / 1e9 }'; }
# Bytes both ways on the captured interface so far.
if_bytes() {
  ip netns exec "$svc" sh -c "echo \$((\$(cat /sys/class/net/$ifa/statistics/rx_bytes) + \$(cat /sys/class/net/$ifa/statistics/tx_bytes)))"
}
if_packets() {
  ip netns exec "$svc" sh -c "echo \$((\$(cat /sys/class/net/$ifa/statistics/rx_packets) + \$(cat /sys/class/net/$ifa/statistics/tx_packets)))"
}

ip netns exec "$svc" unshare -m --propagation private sh -c \
  "mount --bind '$scratch/opt' /opt && mount --bind '$scratch/varlog' /var/log && exec '$binary'" &
pids+=($!)
service_pid=$!
ip netns exec "$svc" tcpdump -i "$ifa" -w /dev/null -q 2>"$scratch/tcpdump.err" &
pids+=($!)
tcpdump_pid=$!
ip netns exec "$peer" iperf3 -s -1 -B 192.0.2.2 >/dev/null &
pids+=($!)

# Both capturers hold a bound packet socket (Proto 0003) before the stream starts.
for _ in $(seq 500); do
  [ "$(ip netns exec "$svc" awk '$4 == "0003"' /proc/net/packet | wc -l)" -ge 2 ] && break
  sleep 0.01
done
sleep 0.5

# `ip netns exec` and unshare exec in place, so the pids are the service's and tcpdump's.
s0=$(cpu "$service_pid"); t0=$(cpu "$tcpdump_pid"); b0=$(if_bytes); p0=$(if_packets)
ip netns exec "$svc" iperf3 -c 192.0.2.2 -t "$seconds" -f g >"$scratch/iperf.out"
s1=$(cpu "$service_pid"); t1=$(cpu "$tcpdump_pid"); b1=$(if_bytes); p1=$(if_packets)

awk -v s0="$s0" -v s1="$s1" -v t0="$t0" -v t1="$t1" \
    -v b="$((b1 - b0))" -v p="$((p1 - p0))" -v secs="$seconds" 'BEGIN {
  s = s1 - s0; t = t1 - t0
  gb = b / 1e9
  printf "stream: %.2f GB in %d s over the veth pair (%d frames, %.0f bytes per frame on average)\n", gb, secs, p, b / p
  printf "service: %.6f CPU s, %.7f CPU s per GB\n", s, s / gb
  printf "tcpdump: %.2f CPU s, %.3f CPU s per GB\n", t, t / gb
}'
grep -E 'sender|receiver' "$scratch/iperf.out" || true
echo "alerts in the service log: $(grep -c 'ALERT' "$scratch/opt/mailwarden/logs/mwdosm.log" || true)"
