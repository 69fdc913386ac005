#!/usr/bin/env bash
# Whole-process benchmark (not a test): the live service following 1,000,000 appended
# lines against `mailwarden replay` of the same lines, in one run, on the same log.
#
# The log is the parser benchmark's /tmp/mw-parser-bench.log (generated with
# <build-dir>/bench/parser_bench when missing): its first MW_BENCH_LINES lines, then ten
# arrivals of a new authenticated account, whose 10th makes a finding (lines are handled
# in order, so the service's row of that finding marks its end). Authenticated, because a
# local arrival can take up a directory line still waiting and be counted as another
# sender's.
#
# Each run, in turn:
#   replay:  /usr/bin/time of `mailwarden replay <log>` (output to /dev/null): elapsed
#            seconds and peak resident memory;
#   service: the real binary as root in a private mount namespace whose /opt and /var/log
#            are scratch directories; the log appended to an empty exim_mainlog by one
#            writer in writes of at most 1 MiB that end at line boundaries, as Exim's
#            writes do; the time from the first write until the end row is in the
#            database (polled every 20 ms: a tighter poll takes CPU from the service on two cores), and the service's peak resident memory (VmHWM).
# Prints one line per run with both times, their ratio (service / replay) and both peaks
# (and a line when the service stored another number of findings than replay found),
# then the medians.
#
# Usage: bench/catchup.sh [build-dir] [runs]     (defaults: build, 3)
#        MW_BENCH_LINES=200000 bench/catchup.sh ...  (fewer lines; default 1,000,000)
# Needs: root, util-linux (unshare), sqlite3, GNU time (/usr/bin/time), perl.
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-3}
LINES_WANTED=${MW_BENCH_LINES:-1000000}
BIN=$(realpath "$BUILD/mailwarden")
LOG=/tmp/mw-parser-bench.log
[ "$(id -u)" -eq 0 ] || { echo "needs root (private mount namespace)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no binary at $BIN" >&2; exit 1; }
if [ ! -s "$LOG" ]; then
  "$BUILD/bench/parser_bench" --benchmark_filter=BM_LinePatternScanner >/dev/null
fi

WORK=$(mktemp -d /tmp/mw-catchup-bench-XXXXXX)
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill -9 "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

GEN=$WORK/gen.log
head -n "$LINES_WANTED" "$LOG" > "$GEN"
for i in $(seq 0 9); do
  echo "2026-12-15 03:21:00 9zEnd$i-000000-0x <= zz-bench-end@example.com H=(bench) [192.0.2.250]:40000 P=esmtpsa X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=no A=dovecot_login:zz-bench-end@example.com S=500 id=end$i@example.com T=\"End\" for a@example.org"
done >> "$GEN"
LINES=$(wc -l < "$GEN")
BYTES=$(stat -c %s "$GEN")
echo '{}' > "$WORK/config.json"
END_SQL="SELECT count(*) FROM emailreports WHERE sender = 'zz-bench-end@example.com';"

us() { echo $(( ${1/./} - ${2/./} )); }

run_replay() {  # prints "<seconds> <peak kB>"
  { /usr/bin/time -f '%e %M' "$BIN" replay "$GEN" --config "$WORK/config.json" \
      >"$WORK/replay.out"; } 2>&1 | tail -n 1
}

run_service() {  # prints "<seconds> <peak kB>"
  local dir=$WORK/service
  rm -rf "$dir"
  mkdir -p "$dir/opt/mailwarden/logs" "$dir/opt/mailwarden/app/data" "$dir/varlog"
  echo '{}' > "$dir/opt/mailwarden/app/data/daz_conf.json"
  : > "$dir/varlog/exim_mainlog"
  unshare --mount --propagation private -- sh -c \
    'mount --bind "$1" /opt && mount --bind "$2" /var/log && exec "$3"' \
    sh "$dir/opt" "$dir/varlog" "$BIN" > "$dir/stdout" 2> "$dir/stderr" &
  SERVICE_PID=$!
  local ready=
  for _ in $(seq 1000); do
    if grep -q "Watching /var/log/exim_mainlog" "$dir/opt/mailwarden/logs/mwdosm.log" 2>/dev/null
    then ready=1; break; fi
    sleep 0.01
  done
  [ -n "$ready" ] || { echo "service did not start" >&2; cat "$dir/stderr" >&2; exit 1; }
  coproc Q { sqlite3 "$dir/opt/mailwarden/app/data/daz_events.db"; }
  local t0 t1 n c
  t0=$EPOCHREALTIME
  # One writer process (a process started per write costs milliseconds here and would
  # bound the run): each write at most 1 MiB, up to the last line feed in it.
  perl -e '
    open(my $in, "<", $ARGV[0]) or die; open(my $out, ">>", $ARGV[1]) or die;
    my $buf = "";
    while (sysread($in, $buf, 1048576 - length($buf), length($buf))) {
      my $cut = rindex($buf, "\n") + 1;
      next if $cut == 0 && length($buf) < 1048576;
      $cut = length($buf) if $cut == 0;
      syswrite($out, $buf, $cut) == $cut or die "short write";
      substr($buf, 0, $cut) = "";
    }
    syswrite($out, $buf) if length($buf);' "$GEN" "$dir/varlog/exim_mainlog"
  local tw=$EPOCHREALTIME
  while :; do
    echo "$END_SQL" >&"${Q[1]}"
    read -r -u "${Q[0]}" n
    [ "$n" -ge 1 ] && break
    [ $(( $(us "$EPOCHREALTIME" "$t0") / 1000000 )) -lt 300 ] ||
      { echo "no end row after 300 s" >&2; exit 1; }
    sleep 0.02
  done
  t1=$EPOCHREALTIME
  echo "SELECT count(*) FROM emailreports;" >&"${Q[1]}"
  read -r -u "${Q[0]}" n
  echo "$n" > "$WORK/service.rows"
  echo ".quit" >&"${Q[1]}" || true
  local peak
  peak=$(awk '/^VmHWM/ {print $2}' "/proc/$SERVICE_PID/status")
  kill -9 "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null || true; SERVICE_PID=
  awk -v u="$(us "$t1" "$t0")" -v p="$peak" -v w="$(us "$tw" "$t0")" \
    'BEGIN { printf "%.3f %d %.3f\n", u / 1e6, p, w / 1e6 }'
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "log: $LINES lines, $BYTES bytes"
: > "$WORK/results"
for r in $(seq 1 "$RUNS"); do
  read -r rs rk <<<"$(run_replay)"
  read -r ss sk sw <<<"$(run_service)"
  echo "$rs $rk $ss $sk" >> "$WORK/results"
  # The same lines make the same findings: the run counts only when they do.
  rf=$(awk '/^  findings: / { print $2 }' "$WORK/replay.out")
  sf=$(cat "$WORK/service.rows")
  [ "$rf" = "$sf" ] || echo "run $r: FINDINGS DIFFER: replay $rf, service $sf rows"
  awk -v r="$r" -v rs="$rs" -v rk="$rk" -v ss="$ss" -v sk="$sk" -v sw="$sw" 'BEGIN {
    printf "run %d: replay %.2f s, %.1f MB peak; service %.2f s (appending took %.2f s), %.1f MB peak; ratio %.2f\n",
      r, rs, rk / 1024, ss, sw, sk / 1024, ss / rs }'
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
awk '{ print $3 / $1 }' "$WORK/results" > "$WORK/ratios"
echo "median: replay $(cut -d' ' -f1 "$WORK/results" | median) s," \
     "service $(cut -d' ' -f3 "$WORK/results" | median) s," \
     "ratio $(median < "$WORK/ratios" | xargs printf '%.2f')," \
     "peak RSS replay $(cut -d' ' -f2 "$WORK/results" | median | awk '{ printf "%.1f", $1 / 1024 }') MB," \
     "service $(cut -d' ' -f4 "$WORK/results" | median | awk '{ printf "%.1f", $1 / 1024 }') MB"
