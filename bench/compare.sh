#!/usr/bin/env bash
# Benchmark of the compare (run on demand, not in CI).
#
#   bash bench/compare.sh [ROWS ...]      default: 100000 1000000
#
# KELPOTTER_BENCH_ROUNDS sets the rounds per pair (default 5).
#
# For each size it builds, on PostgreSQL and on MariaDB, two kinds of table
# of ROWS keys (bench/pairs.py): "plain", eight columns of common types
# without NULLs, and "mixed", the types users compare (int, numeric,
# varchar, a text with NULLs, microsecond timestamps, boolean, double).
# Each kind is compared as these pairs:
#   - PostgreSQL left, MariaDB right, identical;
#   - PostgreSQL / MariaDB, PostgreSQL / PostgreSQL and MariaDB / MariaDB
#     differing in exactly 1% of the keys: a third changed in one column
#     (rotating over the columns), a third only on the left, a third only
#     on the right;
#   - each differing pair once more without a key (whole rows matched: a
#     changed row is missing on one side and extra on the other).
# Every report's counts, and the keys and columns of its samples, are
# checked against the differences built in; a mismatch ends the run.
#
# A round times, one after the other, the keyed compare, the floor (the
# databases' own clients reading both tables in key order over TCP side by
# side, as the tool reads them: psql COPY ... TO STDOUT and mariadb --quick)
# and, for a differing pair, the compare without a key. Rounds go over all
# pairs in turn, so that each pair's rounds are spread over the sitting,
# and the ratios are taken within a round. The summary gives each figure's
# median over the rounds with its min-max, and the machine's load.
# Peak resident memory is the median of the rounds; with two sizes or more
# it also gives the memory each compare adds per left row between the
# smallest and the largest size.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
rounds=${KELPOTTER_BENCH_ROUNDS:-5}
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "KELPOTTER_BENCH_ROUNDS must be a positive number" >&2; exit 2; }

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"
# The interpreter itself, once: a version manager's shim in front of it can
# take seconds a call on a busy machine.
py=$(python3 -c 'import sys; print(sys.executable)')
pairs=("$py" "$root/bench/pairs.py")
# The MariaDB client over TCP, as the tool connects.
my_tcp=(env MYSQL_PWD=kelpotter mariadb --no-defaults --protocol=TCP -h127.0.0.1
  -P"$KELPOTTER_TEST_MYSQL_PORT" -ukelpotter kelpotter)
runs=$tmp/runs.tsv
: >"$runs"
load() { cut -d' ' -f1-3 /proc/loadavg; }
now_ns() { date +%s%N; }
# Seconds from $1 to $2 (nanoseconds), to the millisecond.
seconds() { local ms=$((($2 - $1) / 1000000)); printf '%d.%03d' $((ms / 1000)) $((ms % 1000)); }

# $1 schema, $2 rows: the six tables of the schema on both databases.
build_tables() {
  local s=$1 n=$2 shape
  {
    echo "SET client_min_messages = warning;"
    for shape in same left right; do "${pairs[@]}" sql postgres "$s" "$shape" "bench_${s}_$shape" "$n"; done
  } | "${pg[@]}" >/dev/null &
  local on_pg=$!
  for shape in same left right; do "${pairs[@]}" sql mysql "$s" "$shape" "bench_${s}_$shape" "$n"; done |
    "${my[@]}" >/dev/null &
  local on_my=$!
  wait "$on_pg" && wait "$on_my"
}

# The raw read of one table: $1 driver, $2 table, $3 columns.
raw_read() {
  if [ "$1" = postgres ]; then
    psql "$KELPOTTER_TEST_POSTGRES_DSN" -qAtX -c "COPY (SELECT $3 FROM $2 ORDER BY id) TO STDOUT" >/dev/null
  else
    "${my_tcp[@]}" --quick -e "SELECT $3 FROM $2 ORDER BY id" >/dev/null
  fi
}

dsn_of() { if [ "$1" = postgres ]; then echo "$KELPOTTER_TEST_POSTGRES_DSN"; else echo "$KELPOTTER_TEST_MYSQL_DSN"; fi; }

# $1 left driver, $2 left table, $3 right driver, $4 right table, $5
# columns: prints the seconds both raw reads take side by side.
floor() {
  local t0 t1 on_left on_right
  t0=$(now_ns)
  raw_read "$1" "$2" "$5" &
  on_left=$!
  raw_read "$3" "$4" "$5" &
  on_right=$!
  wait "$on_left" && wait "$on_right"
  t1=$(now_ns)
  seconds "$t0" "$t1"
}

# $1 schema, $2 rows, $3 kind (identical, differs, differs-nokey), $4 left
# driver, $5 left table, $6 right driver, $7 right table: runs one compare,
# checks its report and prints its seconds and peak resident KiB.
compare() {
  local s=$1 n=$2 kind=$3 t0 t1 rc
  local key=(--key id)
  [ "$kind" = differs-nokey ] && key=()
  # A failed run must not leave the last run's report to be checked.
  rm -f "$tmp/report.json"
  t0=$(now_ns)
  set +e
  /usr/bin/time -f '%M' -o "$tmp/rss" "$bin" compare --output json --output-file "$tmp/report.json" \
    --sample-limit 24 --left-driver "$4" --left-dsn "$(dsn_of "$4")" --right-driver "$6" \
    --right-dsn "$(dsn_of "$6")" --left-table "$5" --right-table "$7" "${key[@]}" 2>"$tmp/compare.err"
  rc=$?
  set -e
  t1=$(now_ns)
  # Differences end in 0 without --fail-on-diff: any other status is a failure.
  [ "$rc" -eq 0 ] || { cat "$tmp/compare.err" >&2; exit 1; }
  "${pairs[@]}" check "$s" "$kind" "$n" "$tmp/report.json" ||
    { echo "$s $kind $4/$6 at $n rows: the report does not hold the differences built in" >&2; exit 1; }
  echo "$(seconds "$t0" "$t1") $(tail -n 1 "$tmp/rss")"
}

# label:left driver:right driver:kind
pair_list=("PostgreSQL / MariaDB, identical:postgres:mysql:identical"
  "PostgreSQL / MariaDB, 1%:postgres:mysql:differs"
  "PostgreSQL / PostgreSQL, 1%:postgres:postgres:differs"
  "MariaDB / MariaDB, 1%:mysql:mysql:differs")

declare -A cols_of=([plain]="$("${pairs[@]}" columns plain)" [mixed]="$("${pairs[@]}" columns mixed)")

echo "nproc $(nproc); $(uptime)"
for n in "${sizes[@]}"; do
  for s in plain mixed; do
    build_tables "$s" "$n"
  done
  echo "== $n rows, tables built; load average $(load) =="
  # One untimed read of every table, so that the first round finds the
  # same warm caches as the others.
  for s in plain mixed; do
    for shape in same left right; do
      floor postgres "bench_${s}_$shape" mysql "bench_${s}_$shape" "${cols_of[$s]}" >/dev/null
    done
  done
  for ((r = 1; r <= rounds; r++)); do
    for s in plain mixed; do
      for pair in "${pair_list[@]}"; do
        IFS=: read -r label ld rd kind <<<"$pair"
        lt=bench_${s}_left rt=bench_${s}_right
        [ "$kind" = identical ] && lt=bench_${s}_same rt=bench_${s}_same
        # Assigned first, so that a failed compare ends the run.
        res=$(compare "$s" "$n" "$kind" "$ld" "$lt" "$rd" "$rt")
        read -r ct crss <<<"$res"
        ft=$(floor "$ld" "$lt" "$rd" "$rt" "${cols_of[$s]}")
        nt=- nrss=-
        if [ "$kind" = differs ]; then
          res=$(compare "$s" "$n" differs-nokey "$ld" "$lt" "$rd" "$rt")
          read -r nt nrss <<<"$res"
        fi
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$s" "$label" "$kind" "$r" \
          "$ct" "$crss" "$ft" "$nt" "$nrss" >>"$runs"
        echo "$n $s, $label, round $r: compare $ct s, floor $ft s, ratio" \
          "$(awk -v a="$ct" -v b="$ft" 'BEGIN { printf "%.2f", a / b }')", \
          "peak $((crss / 1024)) MiB$([ "$nt" = - ] || echo "; no key $nt s, peak $((nrss / 1024)) MiB")"
      done
    done
  done
  echo "== $n rows, rounds done; load average $(load) =="
done

"$py" - "$root/bench" "$runs" "$rounds" "$(nproc)" <<'PY'
import collections, statistics, sys
sys.path.insert(0, sys.argv[1])
import pairs

runs, rounds, nproc = sys.argv[2], int(sys.argv[3]), sys.argv[4]
by = collections.defaultdict(list)
order = []
for line in open(runs):
    n, s, label, kind, r, ct, crss, ft, nt, nrss = line.rstrip("\n").split("\t")
    k = (int(n), s, label, kind)
    if k not in by:
        order.append(k)
    by[k].append((float(ct), int(crss), float(ft),
                  None if nt == "-" else float(nt), None if nrss == "-" else int(nrss)))

def spread(xs, fmt="{:.2f}"):
    return f"{fmt.format(statistics.median(xs))} [{fmt.format(min(xs))}-{fmt.format(max(xs))}]"

print(f"\nMedians over {rounds} rounds [min-max]; ratios within a round; nproc {nproc}; "
      f"load average at the end {open('/proc/loadavg').read().split()[:3]}")
print("\n| rows | table | pair | compare s | floor s | ratio | peak MiB | no key s | no key / keyed | no key peak MiB |")
print("|---|---|---|---|---|---|---|---|---|---|")
for k in order:
    n, s, label, kind = k
    rs = by[k]
    row = [f"{n:,}", s, label, spread([x[0] for x in rs]), spread([x[2] for x in rs]),
           spread([x[0] / x[2] for x in rs]), spread([x[1] / 1024 for x in rs], "{:.0f}")]
    if kind == "differs":
        row += [spread([x[3] for x in rs]), spread([x[3] / x[0] for x in rs]),
                spread([x[4] / 1024 for x in rs], "{:.0f}")]
    else:
        row += ["", "", ""]
    print("| " + " | ".join(row) + " |")

sizes = sorted({k[0] for k in order})
if len(sizes) >= 2:
    lo, hi = sizes[0], sizes[-1]
    print(f"\nMemory added per left row from {lo:,} to {hi:,} rows (median peaks):")
    for k in order:
        n, s, label, kind = k
        if n != hi or (lo, s, label, kind) not in by:
            continue
        def peak(size, i):
            return statistics.median(x[i] for x in by[(size, s, label, kind)])
        rows = pairs.left_rows(kind, hi) - pairs.left_rows(kind, lo)
        line = f"  {s}, {label}: keyed {(peak(hi, 1) - peak(lo, 1)) * 1024 / rows:.1f} B"
        if kind == "differs":
            line += f", no key {(peak(hi, 4) - peak(lo, 4)) * 1024 / rows:.1f} B"
        print(line)
PY
