#!/usr/bin/env bash
# Whole-process benchmark (not a test): the live service catching up on a log against
# `mailwarden replay` of the same lines and against `grep -c ' <= '` of them, with the
# service's stored findings compared with the replay's row by row.
#
# The log (MW_BENCH_LOG; default /tmp/mw-bench-real.log, written when missing by
# `python3 /work/shared/bench/gen_eximlog.py 1000000 --seed 1`, or by MW_BENCH_GEN) is
# taken in its first MW_BENCH_LINES lines (default: all), then ten arrivals of a new
# authenticated account stamped a few seconds after its last line, whose 10th makes a
# finding (lines are handled in order, so the service's row of that finding marks its
# end). Authenticated, because a local arrival can take up a directory line still
# waiting and be counted as another sender's.
#
# Each run, in turn:
#   grep:    `LC_ALL=C grep -c ' <= ' <log>`, for scale;
#   replay:  `mailwarden replay <log> --format json` (its findings kept);
#   service: the real binary as root in a private mount namespace whose /opt and /var/log
#            are scratch directories; the log appended to an empty exim_mainlog by one
#            writer in writes of at most 1 MiB that end at line boundaries, as Exim's
#            writes do, until the end row is in the database (polled every 20 ms).
# CPU is user + system time: of grep and the replay from the kernel's accounting of the
# finished child (wait4), of the service from /proc/PID/stat (every thread, those that
# ended included; clock ticks) when the end row is there. Elapsed seconds beside it.
#
# Findings: the service's rows (every column of emailreports but its id, and the
# message IDs each row counted, in finding_messages) against the replay's findings (its
# JSON lines name the nine text columns; `action` must be NULL (none taken), `kind` is told from
# the source as the store does, `account`, `uid` and the IDs are not in replay's output
# and are printed, not compared), in order. A difference prints `FINDINGS DIFFER` with
# the first rows that differ; `MW_BENCH_KEEP=DIR` keeps both sides' files in DIR.
#
# Prints one line per run, then the medians and the ratios replay/grep and
# service/replay (of CPU; the medians of the per-run ratios).
#
# Usage: bench/catchup.sh [build-dir] [runs]     (defaults: build, 3)
# Needs: root, util-linux (unshare), python3, perl.
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-3}
BIN=$(realpath "$BUILD/mailwarden")
LOG=${MW_BENCH_LOG:-/tmp/mw-bench-real.log}
GEN_SCRIPT=${MW_BENCH_GEN:-/work/shared/bench/gen_eximlog.py}
[ "$(id -u)" -eq 0 ] || { echo "needs root (private mount namespace)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no binary at $BIN" >&2; exit 1; }
if [ ! -s "$LOG" ]; then
  python3 "$GEN_SCRIPT" 1000000 --seed 1 -o "$LOG" >&2
fi

WORK=$(mktemp -d /tmp/mw-catchup-bench-XXXXXX)
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill -9 "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

GEN=$WORK/gen.log
if [ -n "${MW_BENCH_LINES:-}" ]; then head -n "$MW_BENCH_LINES" "$LOG" > "$GEN"; else cp "$LOG" "$GEN"; fi
# The end marker: ten arrivals 30 s after the last stamped line (one minute's threshold).
LAST=$(tail -n 1000 "$GEN" | grep -oE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}' | tail -n 1)
END_STAMP=$(python3 -c 'import sys, datetime as d; t = d.datetime.strptime(sys.argv[1], "%Y-%m-%d %H:%M:%S"); print((t + d.timedelta(seconds=30)).strftime("%Y-%m-%d %H:%M:%S"))' "$LAST")
for i in $(seq 0 9); do
  echo "$END_STAMP 9zEnd$i-000000-0x <= zz-bench-end@example.com H=(bench) [192.0.2.250]:40000 P=esmtpsa X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=no A=dovecot_login:zz-bench-end@example.com S=500 id=end$i@example.com T=\"End\" for a@example.org"
done >> "$GEN"
LINES=$(wc -l < "$GEN")
BYTES=$(stat -c %s "$GEN")
echo '{}' > "$WORK/config.json"

# "<cpu seconds> <elapsed seconds>" of a command run to its end; its output to a file.
cat > "$WORK/cpu.py" <<'EOF'
import os, sys, time
out = open(sys.argv[1], "wb")
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    os.dup2(out.fileno(), 1)
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, ru = os.wait4(pid, 0)
t1 = time.monotonic()
if status != 0:
    sys.exit(f"{sys.argv[2]} exited with status {status}")
print(f"{ru.ru_utime + ru.ru_stime:.3f} {t1 - t0:.3f}")
EOF

# The comparison: prints "equal <rows>" or "differ <service rows> <replay rows>" and the
# first differing rows on standard error.
cat > "$WORK/compare.py" <<'EOF'
import json, sqlite3, sys
db, replay, keep = sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else ""
text = ["time", "reference_id", "source", "sender", "cwd", "authsender", "timeinterval",
        "remarks", "transaction_log"]
kinds = {"Authenticated User": "authenticated", " Local Directory": "local_script",
         "Local relay": "local_relay", "Forged Log Lines": "forged_log_lines",
         "Account": "account"}
want = []
for line in open(replay, encoding="utf-8", errors="surrogateescape"):
    if not line.startswith('{"time"'):
        continue
    f = json.loads(line)
    want.append(tuple(f[c] for c in text) + (None,))  # no action taken
con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
con.text_factory = lambda b: b.decode("utf-8", "surrogateescape")
cols = [r[1] for r in con.execute("PRAGMA table_info(emailreports)")]
got, extra = [], []
for row in con.execute("SELECT * FROM emailreports ORDER BY id"):
    r = dict(zip(cols, row))
    got.append(tuple(r[c] for c in text) + (r["action"],))
    if "kind" in r and r["kind"] not in (None, kinds.get(r["source"], r["kind"])):
        got[-1] += ("kind " + str(r["kind"]),)
    extra.append((r.get("account"), r.get("uid")))
if keep:
    with open(keep + "/service.rows", "w", encoding="utf-8", errors="surrogateescape") as o:
        for g in got:
            o.write(json.dumps(g) + "\n")
    with open(keep + "/replay.rows", "w", encoding="utf-8", errors="surrogateescape") as o:
        for w in want:
            o.write(json.dumps(w) + "\n")
if got == want:
    print("equal", len(got))
    sys.exit(0)
print("differ", len(got), len(want))
shown = 0
for i in range(max(len(got), len(want))):
    g = got[i] if i < len(got) else None
    w = want[i] if i < len(want) else None
    if g != w:
        print(f"  row {i + 1}:\n    service {g}\n    replay  {w}", file=sys.stderr)
        shown += 1
        if shown == 3:
            break
missing = sorted(set(want) - set(got))
surplus = sorted(set(got) - set(want))
print(f"  as sets: {len(missing)} of replay's rows not stored, {len(surplus)} stored rows "
      f"not in replay", file=sys.stderr)
EOF

END_SQL="SELECT count(*) FROM emailreports WHERE sender = 'zz-bench-end@example.com';"

run_service() {  # prints "<cpu seconds> <elapsed seconds> <peak kB>"; leaves the database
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
  local db=$dir/opt/mailwarden/app/data/daz_events.db
  local tick cpu0 t0 n
  tick=$(getconf CLK_TCK)
  cpu0=$(awk '{ print $14 + $15 }' "/proc/$SERVICE_PID/stat")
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
  # The poll: one python process asking the database every 20 ms (a process started
  # per poll would take CPU from the service).
  python3 - "$db" "$END_SQL" <<'EOF'
import sqlite3, sys, time
deadline = time.monotonic() + 300
while time.monotonic() < deadline:
    try:
        con = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
        n = con.execute(sys.argv[2]).fetchone()[0]
        con.close()
        if n >= 1:
            sys.exit(0)
    except sqlite3.Error:
        pass
    time.sleep(0.02)
sys.exit("no end row after 300 s")
EOF
  local t1=$EPOCHREALTIME
  local cpu1 peak
  cpu1=$(awk '{ print $14 + $15 }' "/proc/$SERVICE_PID/stat")
  peak=$(awk '/^VmHWM/ {print $2}' "/proc/$SERVICE_PID/status")
  # The store writes every row it took before the end row's: give it a moment to commit
  # the rest, then stop it as systemd would.
  sleep 0.5
  kill -TERM "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null || true; SERVICE_PID=
  awk -v c="$((cpu1 - cpu0))" -v k="$tick" -v a="${t0/./}" -v b="${t1/./}" -v p="$peak" \
    'BEGIN { printf "%.3f %.3f %d\n", c / k, (b - a) / 1e6, p }'
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "log: $LINES lines, $BYTES bytes ($LOG)"
if [ -n "${MW_BENCH_KEEP:-}" ]; then mkdir -p "$MW_BENCH_KEEP"; fi  # the comparison writes into it
: > "$WORK/results"
for r in $(seq 1 "$RUNS"); do
  read -r gc ge <<<"$(LC_ALL=C python3 "$WORK/cpu.py" "$WORK/grep.out" grep -c ' <= ' "$GEN")"
  read -r rc re <<<"$(python3 "$WORK/cpu.py" "$WORK/replay.out" "$BIN" replay "$GEN" \
                        --config "$WORK/config.json" --format json)"
  read -r sc se sk <<<"$(run_service)"
  verdict=$(python3 "$WORK/compare.py" "$WORK/service/opt/mailwarden/app/data/daz_events.db" \
              "$WORK/replay.out" "${MW_BENCH_KEEP:-}" 2> "$WORK/compare.err")
  case $verdict in
    equal*) findings="findings equal (${verdict#equal } rows)" ;;
    *) findings="FINDINGS DIFFER: service ${verdict#differ }"; cat "$WORK/compare.err" ;;
  esac
  echo "$gc $rc $sc" >> "$WORK/results"
  awk -v r="$r" -v gc="$gc" -v ge="$ge" -v rc="$rc" -v re="$re" -v sc="$sc" -v se="$se" \
      -v sk="$sk" -v f="$findings" 'BEGIN {
    printf "run %d: CPU grep %.2f s, replay %.2f s (%.2f elapsed), service %.2f s (%.2f elapsed, %.1f MB peak); replay/grep %.2f, service/replay %.2f; %s\n",
      r, gc, rc, re, sc, se, sk / 1024, rc / gc, sc / rc, f }'
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "median CPU: grep $(cut -d' ' -f1 "$WORK/results" | median) s," \
     "replay $(cut -d' ' -f2 "$WORK/results" | median) s," \
     "service $(cut -d' ' -f3 "$WORK/results" | median) s;" \
     "replay/grep $(awk '{ print $2 / $1 }' "$WORK/results" | median | xargs printf '%.2f')," \
     "service/replay $(awk '{ print $3 / $2 }' "$WORK/results" | median | xargs printf '%.2f')"
