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

# Changed rows: g % 100 < 5 (updates); only on the right: 17, 47, 77
# (inserts); only on the left: 29, 59 (deletes).
pg_table() {  # $1 side
  local name="'name-' || g"
  [ "$1" = right ] && name="CASE WHEN g % 100 < 5 THEN 'name-' || g || '-new' ELSE 'name-' || g END"
  local skip="g % 100 NOT IN (29, 59)"; [ "$1" = left ] && skip="g % 100 NOT IN (17, 47, 77)"
  cat <<SQL
DROP TABLE IF EXISTS bench_backup;
CREATE TABLE bench_backup (id numeric(12,0) PRIMARY KEY, name varchar(64), qty numeric(10,0),
  price numeric(12,2), created_at timestamp, day date, note text);
INSERT INTO bench_backup
SELECT g, $name, g % 1000, (g % 100000) / 100.0,
       timestamp '2024-01-01' + (g % 86400) * interval '1 second', date '2024-01-01' + (g % 365)::int,
       repeat('x', (g % 40)::int)
FROM generate_series(1, $n) AS g WHERE $skip;
ANALYZE bench_backup;
SQL
}
my_table() {  # $1 side
  local name="CONCAT('name-', g)"
  [ "$1" = right ] && name="IF(g % 100 < 5, CONCAT('name-', g, '-new'), CONCAT('name-', g))"
  local skip="g % 100 NOT IN (29, 59)"; [ "$1" = left ] && skip="g % 100 NOT IN (17, 47, 77)"
  cat <<SQL
DROP TABLE IF EXISTS bench_backup;
CREATE TABLE bench_backup (id DECIMAL(12,0) PRIMARY KEY, name VARCHAR(64), qty DECIMAL(10,0),
  price DECIMAL(12,2), created_at DATETIME, day DATE, note TEXT);
INSERT INTO bench_backup
SELECT g, $name, g % 1000, (g % 100000) / 100.0,
       TIMESTAMP('2024-01-01') + INTERVAL (g % 86400) SECOND, DATE('2024-01-01') + INTERVAL (g % 365) DAY,
       REPEAT('x', g % 40)
FROM (SELECT seq AS g FROM seq_1_to_$n) AS s WHERE $skip;
ANALYZE TABLE bench_backup;
SQL
}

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
