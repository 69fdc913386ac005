#!/usr/bin/env bash
# Whole-process benchmark of the log follower and event store (not a test).
#
# Runs the real mailwarden binary as root in a private mount namespace in which /opt and
# /var/log are temporary directories (the host's own are never touched), then:
#   1. throughput: appends a generated Exim log of 200,000 lines in large writes that end
#      at line boundaries (as Exim's own writes do) and measures the time until the last
#      expected row is in the database, and the service's peak resident memory;
#   2. latency: with the service otherwise idle, appends single arrival lines one at a
#      time and measures each line's time from the append to its row.
#
# Usage: bench/follower_e2e.sh [path/to/mailwarden]   (default: build/mailwarden)
#        MW_BENCH_LOG=/tmp/mw-parser-bench.log bench/follower_e2e.sh ...  (another log)
#        MW_BENCH_LINES=1000000 (with MW_BENCH_LOG: how many of its lines; default 200,000)
# Needs: root, util-linux (unshare), sqlite3, awk, split.
set -euo pipefail

BIN=$(realpath "${1:-build/mailwarden}")
LATENCY_SAMPLES=${LATENCY_SAMPLES:-300}
[ "$(id -u)" -eq 0 ] || { echo "needs root (private mount namespace)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no binary at $BIN" >&2; exit 1; }

WORK=$(mktemp -d /tmp/mw-bench-XXXXXX)
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill -9 "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# start_service <dir> <config json>: a fresh /opt and /var/log under <dir>.
start_service() {
  local dir=$1
  mkdir -p "$dir/opt/mailwarden/logs" "$dir/opt/mailwarden/app/data" "$dir/varlog"
  printf '%s' "$2" > "$dir/opt/mailwarden/app/data/daz_conf.json"
  : > "$dir/varlog/exim_mainlog"
  # unshare and sh exec in place, so $! is the service's own process.
  unshare --mount --propagation private -- sh -c \
    'mount --bind "$1" /opt && mount --bind "$2" /var/log && exec "$3"' \
    sh "$dir/opt" "$dir/varlog" "$BIN" > "$dir/stdout" 2> "$dir/stderr" &
  SERVICE_PID=$!
  for _ in $(seq 500); do
    grep -q "Watching /var/log/exim_mainlog" "$dir/opt/mailwarden/logs/mwdosm.log" 2>/dev/null && return
    sleep 0.01
  done
  echo "service did not start" >&2; cat "$dir/stderr" >&2; exit 1
}

stop_service() {
  kill -9 "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null || true; SERVICE_PID=
}

rows() { sqlite3 "$1/opt/mailwarden/app/data/daz_events.db" "SELECT count(*) FROM emailreports"; }

# ---- 1. throughput -------------------------------------------------------------
# 1,000 senders (400 local scripts, 350 authenticated users, 250 local relays) send 50
# messages each, round-robin, 4 lines per message: 200,000 lines. With the built-in
# thresholds every sender makes exactly two findings (its 10th message within a minute
# and its 50th within an hour): 2,000 rows. No subject is spam-like.
T=$WORK/throughput
mkdir -p "$T"
if [ -n "${MW_BENCH_LOG:-}" ]; then
  # Another log (such as the parser benchmark's /tmp/mw-parser-bench.log): its first
  # MW_BENCH_LINES lines, then ten arrivals of one new authenticated account whose 10th
  # is a finding. Lines are handled in order, so that row marks the end. (A local
  # arrival could take up a directory line still waiting and count as another sender.)
  head -n "${MW_BENCH_LINES:-200000}" "$MW_BENCH_LOG" > "$T/gen.log"
  for i in $(seq 0 9); do
    echo "2026-12-15 03:21:00 9zEnd$i-000000-0x <= zz-bench-end@example.com H=(bench) [192.0.2.250]:40000 P=esmtpsa X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=no A=dovecot_login:zz-bench-end@example.com S=500 id=end$i@example.com T=\"End\" for a@example.org"
  done >> "$T/gen.log"
  WAIT_SQL="SELECT count(*) * 2000 FROM emailreports WHERE sender = 'zz-bench-end@example.com';"
else
WAIT_SQL="SELECT count(*) FROM emailreports;"
awk 'BEGIN {
  ts = "2026-12-15 03:21:00 ";
  for (r = 0; r < 50; r++) for (s = 0; s < 1000; s++) {
    id = sprintf("2x%04d-%06d-0x", s, r);
    hdr = sprintf(" id=%d.%d@mail.example.com", r, s);
    if (s < 400) {
      printf "%scwd=/home/user%d/public_html 3 args: /usr/sbin/sendmail -t -i\n", ts, s;
      printf "%s%s <= user%d@server.example.com U=user%d P=local S=527%s T=\"Order confirmation %d\" for bob@example.org\n", ts, id, s, s, hdr, r;
    } else if (s < 750) {
      printf "%sSMTP connection from [192.0.2.%d]:39959 (TCP/IP connection count = 1)\n", ts, s % 250 + 1;
      printf "%s%s <= auth%d@example.com H=(desktop) [192.0.2.%d]:39959 P=esmtpsa X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=no A=dovecot_login:auth%d@example.com S=805%s T=\"Weekly report %d\" for a@example.org b@example.org\n", ts, id, s, s % 250 + 1, s, hdr, r;
    } else {
      printf "%s%s <= relay%d@server.example.com U=webuser%d P=local S=1234%s T=\"Invoice %d\" for alice@example.org\n", ts, id, s, s, hdr, r;
      printf "%s%s == carol@example.net R=dnslookup T=remote_smtp defer (-44) H=mx.example.net [198.51.100.9]: SMTP error from remote mail server after RCPT TO:<carol@example.net>: 451 4.7.1 Try again later\n", ts, id;
    }
    printf "%s%s => alice@example.org R=dnslookup T=remote_smtp H=mx.example.org [198.51.100.7] X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=yes C=\"250 2.0.0 OK id=%s\"\n", ts, id, id;
    printf "%s%s Completed\n", ts, id;
  }
}' > "$T/gen.log"
fi
LINES=$(wc -l < "$T/gen.log")
BYTES=$(stat -c %s "$T/gen.log")
split -C 1M -d -a 4 "$T/gen.log" "$T/chunk."

start_service "$T" '{}'
coproc TQ { sqlite3 "$T/opt/mailwarden/app/data/daz_events.db"; }
t0=$EPOCHREALTIME
for c in "$T"/chunk.*; do
  # One write per chunk; every chunk ends with a line feed.
  dd if="$c" of="$T/varlog/exim_mainlog" bs=2M oflag=append conv=notrunc status=none
done
t_written=$EPOCHREALTIME
while :; do
  echo "$WAIT_SQL" >&"${TQ[1]}"
  read -r -u "${TQ[0]}" n
  [ "$n" -ge 2000 ] && break
done
t1=$EPOCHREALTIME
echo ".quit" >&"${TQ[1]}" || true
sleep 0.5
FINAL_ROWS=$(rows "$T")
PEAK_KB=$(awk '/^VmHWM/ {print $2}' /proc/$SERVICE_PID/status)
stop_service

us() { echo $(( ${1/./} - ${2/./} )); }
ELAPSED_US=$(us "$t1" "$t0")
WRITE_US=$(us "$t_written" "$t0")
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "throughput: $LINES lines ($BYTES bytes) appended in $(( WRITE_US / 1000 )) ms;" \
     "last of $FINAL_ROWS rows stored after $(( ELAPSED_US / 1000 )) ms"
echo "throughput: $(( LINES * 1000000 / ELAPSED_US )) lines/s; peak RSS ${PEAK_KB} kB"

# ---- 2. latency ---------------------------------------------------------------
# Every arrival of a new local-relay sender is a finding when the per-minute threshold
# is 1, so each appended line is one row.
L=$WORK/latency
mkdir -p "$L"
start_service "$L" '{"hourly_threshold": 1000000, "min_threshold": 1}'
coproc Q { sqlite3 "$L/opt/mailwarden/app/data/daz_events.db"; }
: > "$L/samples"
for i in $(seq 1 "$LATENCY_SAMPLES"); do
  line="2026-12-15 03:21:00 3x$(printf %04d $((i % 10000)))-$(printf %06d "$i")-0x <= lat$i@server.example.com U=webuser P=local S=527 id=$i@server.example.com T=\"Hello\" for alice@example.org"
  t0=$EPOCHREALTIME
  printf '%s\n' "$line" >> "$L/varlog/exim_mainlog"
  while :; do
    echo "SELECT count(*) FROM emailreports;" >&"${Q[1]}"
    read -r -u "${Q[0]}" n
    [ "$n" -ge "$i" ] && break
  done
  t1=$EPOCHREALTIME
  us "$t1" "$t0" >> "$L/samples"
  sleep 0.02
done
echo ".quit" >&"${Q[1]}" || true
stop_service
sort -n "$L/samples" > "$L/sorted"
N=$(wc -l < "$L/sorted")
pct() { sed -n "$(( ($1 * N + 99) / 100 ))p" "$L/sorted"; }
echo "latency (append to row, $N lines, idle service): median $(pct 50) us, p90 $(pct 90) us," \
     "max $(tail -n1 "$L/sorted") us"
