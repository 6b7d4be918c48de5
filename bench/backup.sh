#!/usr/bin/env bash
# Benchmark of the backup file of a sync (run on demand, not in CI).
#
#   bash bench/backup.sh [ROWS]      default: 1000000
#
# Builds a ROWS-row pair where 10% of the keys change (5% updates, 3%
# inserts, 2% deletes) and, for MariaDB right / PostgreSQL left and the other
# way round, times `sync --apply --delete-missing` without a backup file, with
# a JSON Lines backup and with an undo SQL backup, the left table rebuilt
# before each run. Prints each time and its ratio to the run without a backup.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
n=${1:-1000000}

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"

# shellcheck source=bench/tables.sh
. "$root/bench/tables.sh"
pg_table() { sync_pair_pg bench_backup "$1"; }
my_table() { sync_pair_my bench_backup "$1"; }

run_pair() {  # $1 left driver
  local left=$1 right ldsn rdsn
  if [ "$left" = postgres ]; then right=mysql; ldsn=$KELPOTTER_TEST_POSTGRES_DSN; rdsn=$KELPOTTER_TEST_MYSQL_DSN
    my_table right | "${my[@]}" >/dev/null
  else right=postgres; ldsn=$KELPOTTER_TEST_MYSQL_DSN; rdsn=$KELPOTTER_TEST_POSTGRES_DSN
    pg_table right | "${pg[@]}" >/dev/null
  fi
  local args=(--left-driver "$left" --left-dsn "$ldsn" --right-driver "$right" --right-dsn "$rdsn"
              --table bench_backup --key id --apply --delete-missing --output json)
  local times=()
  for backup in none jsonl sql; do
    if [ "$left" = postgres ]; then pg_table left | "${pg[@]}" >/dev/null; else my_table left | "${my[@]}" >/dev/null; fi
    local extra=()
    [ "$backup" != none ] && extra=(--backup-file "$tmp/backup.$backup" --backup-format "$backup")
    local t0 t1
    t0=$(now)
    "$bin" sync "${args[@]}" "${extra[@]}" --output-file "$tmp/sync.json" 2>"$tmp/sync.err" \
      || { cat "$tmp/sync.err" >&2; exit 1; }
    t1=$(now)
    times+=("$(elapsed "$t0" "$t1")")
  done
  python3 - "$left" "$right" "${times[@]}" <<'PY'
import sys
left, right, none, jsonl, sql = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
print(f"{right} right -> {left} left: no backup {none:.2f} s, jsonl backup {jsonl:.2f} s "
      f"({jsonl / none:.2f}x), sql backup {sql:.2f} s ({sql / none:.2f}x) (target <= 1.3x)")
PY
}

echo "== $n rows, 5% updates, 3% inserts, 2% deletes =="
run_pair postgres
run_pair mysql
