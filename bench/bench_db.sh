#!/usr/bin/env bash
# Times velmora_db finding the key on the last line of a generated key file
# of LINES lines (default 1,000,000), next to `grep -m1 -F` on the same file,
# and prints both times and their ratio.
#
#   bench/bench_db.sh [path/to/velmora_db] [lines]
#
# The binary defaults to $VELMORA_DB_BIN, then build/velmora_db. Each tool
# runs RUNS times (default 9) after one warm-up run; the median is reported.
set -euo pipefail

BIN=${1:-${VELMORA_DB_BIN:-build/velmora_db}}
LINES=${2:-1000000}
RUNS=${RUNS:-9}
[ -x "$BIN" ] || { echo "velmora_db not found at '$BIN'" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-bench-db.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
file=$work/keys.txt

# Keys mix plain words with bracket terms of every mark; only the last line
# holds the key searched for.
awk -v n="$LINES" 'BEGIN {
  for (i = 0; i < n; i++) {
    m = i % 4
    if (m == 0)      printf "{key%07d item} = {value %d}\n", i, i
    else if (m == 1) printf "{key%07d [?tag%07d] thing} = {value %d}\n", i, i, i
    else if (m == 2) printf "(key%07d [big box%07d!]) = (value %d)\n", i, i, i
    else             printf "{[!key%07d] other} = { value %d }\n", i, i
  }
}' >"$file"
key=$(printf 'key%07d' $((LINES - 1)))
expected=$(tail -n 1 "$file" | sed -E 's/.*= *[{(] *(.*[^ ]) *[})].*/\1/')

# Median wall time of a command in milliseconds.
time_ms() {
  local samples=() t0 t1
  "$@" >/dev/null
  for _ in $(seq "$RUNS"); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    samples+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${samples[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.2f", a[int((NR + 1) / 2)] / 1000 }'
}

got=$("$BIN" "$key" "$file")
[ "$got" = "$expected" ] || { echo "velmora_db printed '$got', expected '$expected'" >&2; exit 1; }
grep -m1 -F "$key" "$file" >/dev/null || { echo "grep did not find the key" >&2; exit 1; }

bytes=$(stat -c %s "$file")
db_ms=$(time_ms "$BIN" "$key" "$file")
grep_ms=$(time_ms grep -m1 -F "$key" "$file")
ratio=$(awk -v a="$db_ms" -v b="$grep_ms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')

echo "key file: $LINES lines, $bytes bytes; key on the last line"
echo "velmora_db:     $db_ms ms (median of $RUNS)"
echo "grep -m1 -F:    $grep_ms ms (median of $RUNS)"
echo "ratio:          ${ratio}x (target: at most 2x)"
