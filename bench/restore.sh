#!/usr/bin/env bash
# Benchmark of restore against the change it undoes (run on demand, not in CI).
#
#   bash bench/restore.sh [ROWS [ROUNDS]]      default: 1000000 3
#
# For each database (KELPOTTER_BENCH_DRIVERS, default "postgres mysql") and
# each backup format (jsonl, sql), times:
# - a dedupe: the table of bench/dedupe.sh (ROWS rows, 10% surplus copies,
#   an index on the dedupe key), `dedupe --apply` with a backup file, then
#   `restore --apply` of that file;
# - a sync: the pair of bench/backup.sh (10% of the keys change: 5%
#   updates, 3% inserts, 2% deletes), the other database on the right,
#   `sync --apply --delete-missing` with a backup file, then `restore
#   --apply` of that file;
# and checks that the restored table holds exactly the rows it held before
# the change (a count and an order-free sum of each row's hash). Prints the
# median of ROUNDS rounds of each time and the restore's ratio to its
# change's time (target <= 2x). KELPOTTER_BENCH_DEDUPE_INDEX=none builds the
# dedupe's table with no index at all (default: an index on the key);
# KELPOTTER_BENCH_MODES and KELPOTTER_BENCH_FORMATS pick the cases (default
# "dedupe sync" and "jsonl sql"). KELPOTTER_BENCH_CPUS pins the program to
# those processors with taskset (default: none).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
n=${1:-1000000}
rounds=${2:-3}
dups=$((n / 10))
distinct=$((n - dups))

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"
pin=()
[ -n "${KELPOTTER_BENCH_CPUS:-}" ] && pin=(taskset -c "$KELPOTTER_BENCH_CPUS")

# shellcheck source=bench/tables.sh
. "$root/bench/tables.sh"

# The rows of bench_restore on $1 as a count and an order-free hash sum.
fingerprint() {
  if [ "$1" = postgres ]; then
    "${pg[@]}" -c "SELECT count(*) || ' ' || coalesce(sum(hashtext(t::text)::bigint), 0) FROM bench_restore t"
  else
    local cols
    cols=$("${my[@]}" -N -e "SELECT GROUP_CONCAT(CONCAT('IFNULL(HEX(', column_name, '), ''~'')') ORDER BY ordinal_position) FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = 'bench_restore'")
    "${my[@]}" -N -e "SELECT CONCAT(COUNT(*), ' ', COALESCE(SUM(CRC32(CONCAT_WS('|', $cols))), 0)) FROM bench_restore"
  fi
}

dedupe_shape=nokey
[ "${KELPOTTER_BENCH_DEDUPE_INDEX:-}" = none ] && dedupe_shape=noindex

build() {  # $1 driver, $2 table form: dedupe, left or right
  local fn shape=$2
  case "$1:$2" in
    postgres:dedupe) fn=dedupe_pg shape=$dedupe_shape ;;
    mysql:dedupe) fn=dedupe_my shape=$dedupe_shape ;;
    postgres:*) fn=sync_pair_pg ;;
    *) fn=sync_pair_my ;;
  esac
  if [ "$1" = postgres ]; then "$fn" bench_restore "$shape" | "${pg[@]}" >/dev/null
  else "$fn" bench_restore "$shape" | "${my[@]}" >/dev/null
  fi
}

dsn_of() { if [ "$1" = postgres ]; then echo "$KELPOTTER_TEST_POSTGRES_DSN"; else echo "$KELPOTTER_TEST_MYSQL_DSN"; fi; }
other_of() { if [ "$1" = postgres ]; then echo mysql; else echo postgres; fi; }

# One round of one case: prints "<change s> <restore s>".
run_case() {  # $1 driver, $2 dedupe or sync, $3 format
  local driver=$1 mode=$2 format=$3 dsn backup="$tmp/backup.$3" t0 t1 t2 t3 before after
  dsn=$(dsn_of "$driver")
  rm -f "$backup"
  if [ "$mode" = dedupe ]; then
    build "$driver" dedupe
    before=$(fingerprint "$driver")
    t0=$(now)
    "${pin[@]}" "$bin" dedupe --driver "$driver" --dsn "$dsn" --table bench_restore --key id \
      --ignore-column note --apply --backup-file "$backup" --backup-format "$format" --output json \
      --output-file "$tmp/change.json" 2>"$tmp/change.err" || { cat "$tmp/change.err" >&2; exit 1; }
    t1=$(now)
  else
    local right
    right=$(other_of "$driver")
    build "$right" right
    build "$driver" left
    before=$(fingerprint "$driver")
    t0=$(now)
    "${pin[@]}" "$bin" sync --left-driver "$driver" --left-dsn "$dsn" --right-driver "$right" \
      --right-dsn "$(dsn_of "$right")" --table bench_restore --key id --apply --delete-missing \
      --backup-file "$backup" --backup-format "$format" --output json \
      --output-file "$tmp/change.json" 2>"$tmp/change.err" || { cat "$tmp/change.err" >&2; exit 1; }
    t1=$(now)
  fi
  t2=$(now)
  "${pin[@]}" "$bin" restore --driver "$driver" --dsn "$dsn" --input-file "$backup" \
    --input-format "$format" --apply --output json --output-file "$tmp/restore.json" \
    2>"$tmp/restore.err" || { cat "$tmp/restore.err" >&2; exit 1; }
  t3=$(now)
  after=$(fingerprint "$driver")
  if [ "$before" != "$after" ]; then
    echo "MISMATCH: $driver $mode $format: before $before, after restore $after" >&2
    exit 1
  fi
  echo "$(elapsed "$t0" "$t1") $(elapsed "$t2" "$t3")"
}

echo "== $n rows, $rounds round(s), medians =="
for mode in ${KELPOTTER_BENCH_MODES:-dedupe sync}; do
  for driver in ${KELPOTTER_BENCH_DRIVERS:-postgres mysql}; do
    for format in ${KELPOTTER_BENCH_FORMATS:-jsonl sql}; do
      results=()
      for ((r = 1; r <= rounds; r++)); do results+=("$(run_case "$driver" "$mode" "$format")"); done
      python3 - "$driver" "$mode" "$format" "${results[@]}" <<'PY'
import statistics, sys
driver, mode, fmt, *runs = sys.argv[1:]
change = statistics.median(float(r.split()[0]) for r in runs)
restore = statistics.median(float(r.split()[1]) for r in runs)
what = "dedupe --apply" if mode == "dedupe" else "sync --apply --delete-missing"
print(f"{driver}, {mode}, {fmt}: {what} {change:.2f} s, restore --apply {restore:.2f} s "
      f"= {restore / change if change else float('inf'):.2f}x (target <= 2)")
PY
    done
  done
done
