#!/usr/bin/env bash
# Benchmark of dedupe (run on demand, not in CI).
#
#   bash bench/dedupe.sh [ROWS [SHAPE...]]   default: 1000000 noindex nokey pk
#
# Builds a ROWS-row table in which 10% of the rows are surplus copies of
# another row with the same key (half of them equal in every column, half
# different in an ignored column), on PostgreSQL and on MariaDB, in each
# SHAPE: without any index at all (noindex), without a key of its own but
# with an index on the dedupe key (nokey), and with an ignored
# auto-numbered primary key (pk); every shape reads pages of 10,000 rows
# (KELPOTTER_BENCH_BATCH: the tool's own default is 1,000).
# KELPOTTER_BENCH_DRIVERS names the databases (default "postgres mysql").
# For each it prints the wall time of the scan (`dedupe` without --apply),
# of `dedupe --apply`, and of `dedupe --apply` with a JSON Lines backup on a
# fresh copy, and checks that a second run finds nothing left to remove and
# that the backup holds one record per removed row. The scan is timed
# KELPOTTER_BENCH_ROUNDS times (default 3), and with KELPOTTER_BENCH_BIN_B
# (bench/setup.sh) with both builds in turn in every round; the summary
# gives each shape's median scan and, for the shape without an index, its
# ratio to the median scan of the table with an index on the key (nokey).
# KELPOTTER_BENCH_CPUS pins the program to those processors (taskset -c).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
n=${1:-1000000}
shift || true
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(noindex nokey pk)
dups=$((n / 10))
distinct=$((n - dups))
rounds=${KELPOTTER_BENCH_ROUNDS:-3}
pin=()
[ -n "${KELPOTTER_BENCH_CPUS:-}" ] && pin=(taskset -c "$KELPOTTER_BENCH_CPUS")

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"

# shellcheck source=bench/tables.sh
. "$root/bench/tables.sh"
pg_table() { dedupe_pg bench_dedupe "$1"; }
my_table() { dedupe_my bench_dedupe "$1"; }

run_one() {  # $1 driver, $2 "pk", "nokey" or "noindex"
  local driver=$1 shape=$2 dsn ignore=note batch=${KELPOTTER_BENCH_BATCH:-10000}
  [ "$shape" = pk ] && ignore=note,seq
  build_table() {
    if [ "$driver" = postgres ]; then pg_table "$shape" | "${pg[@]}" >/dev/null
    else my_table "$shape" | "${my[@]}" >/dev/null
    fi
  }
  if [ "$driver" = postgres ]; then dsn=$KELPOTTER_TEST_POSTGRES_DSN; else dsn=$KELPOTTER_TEST_MYSQL_DSN; fi
  local args=(--driver "$driver" --dsn "$dsn" --table bench_dedupe --key id --ignore-column "$ignore"
    --batch-size "$batch" --output json)
  local t0 t1 t2 t3 t4 t5
  build_table
  local r b s0 s1
  for ((r = 1; r <= rounds; r++)); do
    for b in $(programs_of_round "$r"); do
      s0=$(now)
      "${pin[@]}" "$(program "$b")" dedupe "${args[@]}" --output-file "$tmp/scan.json" 2>"$tmp/scan.err" ||
        { cat "$tmp/scan.err" >&2; exit 1; }
      s1=$(now)
      printf '%s\t%s\t%s\t%s\t%s\n' "$driver" "$shape" "$r" "$b" "$(elapsed "$s0" "$s1")" >>"$tmp/scans.tsv"
      echo "$driver, $shape, round $r${bin_b:+, build $b}: scan $(elapsed "$s0" "$s1") s"
    done
  done
  t0=$(now); "$bin" dedupe "${args[@]}" --output-file "$tmp/scan.json" 2>/dev/null; t1=$(now)
  t2=$(now); "$bin" dedupe "${args[@]}" --apply --output-file "$tmp/apply.json" 2>"$tmp/apply.err" \
    || { cat "$tmp/apply.err" >&2; exit 1; }; t3=$(now)
  "$bin" dedupe "${args[@]}" --output-file "$tmp/again.json" 2>/dev/null
  build_table
  rm -f "$tmp/backup.jsonl"
  t4=$(now); "$bin" dedupe "${args[@]}" --apply --backup-file "$tmp/backup.jsonl" \
    --output-file "$tmp/backup.json" 2>"$tmp/apply.err" || { cat "$tmp/apply.err" >&2; exit 1; }; t5=$(now)
  python3 - "$driver" "$shape" "$(elapsed "$t0" "$t1")" "$(elapsed "$t2" "$t3")" "$(elapsed "$t4" "$t5")" "$tmp" <<'PY'
import json, sys
driver, shape, tmp = sys.argv[1], sys.argv[2], sys.argv[6]
scan, apply, backed = map(float, sys.argv[3:6])
summary = json.load(open(f"{tmp}/apply.json"))["summary"]
again = json.load(open(f"{tmp}/again.json"))["summary"]
backed_up = json.load(open(f"{tmp}/backup.json"))["summary"]
records = sum(1 for line in open(f"{tmp}/backup.jsonl") if line.strip() and '"kind":"delete"' in line)
removed = summary["applied_deleted_rows"]
ok = (removed == summary["duplicate_rows"] and again["duplicate_rows"] == 0
      and records == backed_up["applied_deleted_rows"] == removed)
shape = {"pk": "ignored primary key", "nokey": "no key", "noindex": "no index"}[shape]
print(f"{driver}, {shape}: scan {scan:.2f} s, dedupe --apply {apply:.2f} s "
      f"= {apply / scan if scan else float('inf'):.1f}x the scan (target <= 3); "
      f"with a JSON Lines backup {backed:.2f} s; {removed} rows removed, {records} backup records"
      f"{'' if ok else ', MISMATCH'}")
if not ok:
    sys.exit(1)
PY
}

echo "nproc $(nproc); $(uptime)"
echo "build A: $bin${bin_b:+; build B: $bin_b}${pin[*]:+; pinned: ${pin[*]}}"
echo "== $n rows, $dups surplus copies =="
: >"$tmp/scans.tsv"
for driver in ${KELPOTTER_BENCH_DRIVERS:-postgres mysql}; do
  for shape in "${shapes[@]}"; do run_one "$driver" "$shape"; done
done
python3 - "$tmp/scans.tsv" <<'PY'
import collections, statistics, sys
scans = collections.defaultdict(list)
for line in open(sys.argv[1]):
    driver, shape, r, b, t = line.rstrip("\n").split("\t")
    scans[(driver, shape, b)].append(float(t))
print("\ndriver\tshape\tbuild\tscan s (median, min-max)\tover nokey")
for (driver, shape, b), ts in sorted(scans.items()):
    over = "-"
    if shape == "noindex" and (driver, "nokey", b) in scans:
        over = f"{statistics.median(ts) / statistics.median(scans[(driver, 'nokey', b)]):.2f}"
    print(f"{driver}\t{shape}\t{b}\t{statistics.median(ts):.2f} ({min(ts):.2f}-{max(ts):.2f})\t{over}")
PY
