#!/usr/bin/env bash
# Share of connection attempts caught when the far side refuses faster than any look-up:
# a peer a veth hop away whose kernel answers the SYN with a RST within tens of
# microseconds. A test account (made here with useradd, removed afterwards) makes
# N attempts, one after another, to 192.0.2.2:25 where nothing listens.
#
#   bench/refusal_catch.sh [build-dir] [attempts]     (root; defaults: build, 200)
#
# An account gets 20 findings a minute and its further attempts are counted in one
# summary record at the minute's end, so the script waits for that record: caught =
# alerts + the summary's count.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
attempts="${2:-200}"
binary="$(realpath "$build/mailwarden")"
tag="mwrc$$"
svc="$tag-svc" peer="$tag-peer" ifa="${tag}a" ifb="${tag}b" account="mwrc$$"
scratch="$(mktemp -d /tmp/mw-refusal-XXXXXX)"
service_pid=""

cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$svc" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  userdel "$account" 2>/dev/null || true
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
useradd -M -N -s /usr/sbin/nologin "$account"

mkdir -p "$scratch/opt/mailwarden/logs" "$scratch/opt/mailwarden/app/data" "$scratch/varlog"
echo '{"libpcap":"enable"}' > "$scratch/opt/mailwarden/app/data/daz_conf.json"
: > "$scratch/varlog/exim_mainlog"
log="$scratch/opt/mailwarden/logs/mwdosm.log"
ip netns exec "$svc" unshare -m --propagation private sh -c \
  "mount --bind '$scratch/opt' /opt && mount --bind '$scratch/varlog' /var/log && exec '$binary'" &
service_pid=$!
for _ in $(seq 500); do
  [ "$(ip netns exec "$svc" awk '$4 == "0003"' /proc/net/packet | wc -l)" -ge 1 ] && break
  sleep 0.01
done
sleep 0.5

ip netns exec "$svc" setpriv --reuid="$account" --regid="$(id -g "$account")" --clear-groups \
  bash -c "for i in \$(seq $attempts); do (exec 3<>/dev/tcp/192.0.2.2/25) 2>/dev/null; done" || true
refused=$(ip netns exec "$svc" nstat -az TcpAttemptFails | awk '/TcpAttemptFails/ { print $2 }')

# The summary comes when the account's minute ends.
for _ in $(seq 90); do
  grep -q "attempts counted, not stored: $account " "$log" && break
  sleep 1
done
alerts=$(grep -c "   User:   $account " "$log" || true)
counted=$( (grep -o "attempts counted, not stored: $account ([^)]*) made [0-9]*" "$log" || true) |
  awk "{ s += \$NF } END { print s + 0 }" || true)
echo "attempts: $attempts (refused by the peer's kernel: $refused)"
echo "caught: $((alerts + counted)) ($alerts findings + $counted counted)"
awk -v c="$((alerts + counted))" -v n="$attempts" 'BEGIN { printf "share caught: %.1f %%\n", 100 * c / n }'
