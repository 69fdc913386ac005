#!/usr/bin/env bash
# What a hold costs in Exim's own commands: with N messages in the queue of a real Exim
# (the lab of tests/support/exim-lab, queue_only), the time of one queue listing
# (exim -bpr), of reading every message's spool header (one exim -Mvh each, as a hold
# does for every unfrozen message) and of freezing all of them (exim -Mf, 100 IDs a
# call). Exim runs inside the lab's namespaces; nothing of the host's Exim is touched.
#
#   bench/hold_cost.sh [messages]     (root; default 500)
set -euo pipefail
cd "$(dirname "$0")/.."
n="${1:-500}"
lab_tool="$PWD/tests/support/exim-lab"
scratch="$(mktemp -d /tmp/mw-hold-cost-XXXXXX)"
cleanup() {
  "$lab_tool" down "$scratch/lab" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

MWLAB_QUEUE_ONLY=1 "$lab_tool" up "$scratch/lab" "$scratch/varlog"
"$lab_tool" start "$scratch/lab"
# One submission process for all of them: the queue fills faster than with N sendmails.
"$lab_tool" as "$scratch/lab" mwlabweb sh -c '
  i=0
  while [ "$i" -lt "$1" ]; do
    i=$((i + 1))
    printf "To: c%d@remote.example\nSubject: m%d\n\nbody\n" "$i" "$i" | /usr/sbin/sendmail -t -i
  done' sh "$n"

"$lab_tool" run "$scratch/lab" /bin/bash -c '
  exim="/usr/sbin/exim4 -C /etc/exim4/exim4.conf"
  ms() { date +%s%N; }
  t0=$(ms); ids=$($exim -bpr | grep -E "^ *[0-9]+[smhdw] " | awk "{print \$3}"); t1=$(ms)
  count=$(printf "%s\n" "$ids" | grep -c .)
  for id in $ids; do $exim -Mvh "$id" >/dev/null; done; t2=$(ms)
  printf "%s\n" "$ids" | xargs -n 100 $exim -Mf >/dev/null; t3=$(ms)
  echo "messages in the queue:       $count"
  echo "exim -bpr:                   $(( (t1 - t0) / 1000000 )) ms"
  echo "exim -Mvh, all messages:     $(( (t2 - t1) / 1000000 )) ms ($(( (t2 - t1) / 1000 / count )) us each)"
  echo "exim -Mf, 100 IDs per call:  $(( (t3 - t2) / 1000000 )) ms"
'
