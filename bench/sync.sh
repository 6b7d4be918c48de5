#!/usr/bin/env bash
# Benchmark of the keyed sync (run on demand, not in CI).
#
#   bash bench/sync.sh [ROWS]      default: 1000000
#
# Builds a ROWS-row pair where 1% of the right rows are missing on the left
# (inserts), 1% differ (updates) and 1% of the left rows are not on the right
# (deletes), then, for MariaDB right / PostgreSQL left and the other way
# round, prints the compare's wall time, the wall time of
# `sync --apply --delete-missing`, and the time the left database's own
# client takes to apply the same changes from a SQL file of multi-row
# statements in one transaction.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
n=${1:-1000000}

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"

# One row of the data set; "side" decides the changed rows (id % 100 == 3).
# Rows with id % 100 == 17 exist only on the right, id % 100 == 29 only on
# the left.
pg_table() {  # $1 side
  local name="'name-' || g"
  [ "$1" = right ] && name="CASE WHEN g % 100 = 3 THEN 'name-' || g || '-new' ELSE 'name-' || g END"
  local skip=29; [ "$1" = left ] && skip=17
  cat <<SQL
DROP TABLE IF EXISTS bench_sync;
CREATE TABLE bench_sync (id numeric(12,0) PRIMARY KEY, name varchar(64), qty numeric(10,0),
  price numeric(12,2), created_at timestamp, day date, note text);
INSERT INTO bench_sync
SELECT g, $name, g % 1000, (g % 100000) / 100.0,
       timestamp '2024-01-01' + (g % 86400) * interval '1 second', date '2024-01-01' + (g % 365)::int,
       repeat('x', (g % 40)::int)
FROM generate_series(1, $n) AS g WHERE g % 100 <> $skip;
ANALYZE bench_sync;
SQL
}
my_table() {  # $1 side
  local name="CONCAT('name-', g)"
  [ "$1" = right ] && name="IF(g % 100 = 3, CONCAT('name-', g, '-new'), CONCAT('name-', g))"
  local skip=29; [ "$1" = left ] && skip=17
  cat <<SQL
DROP TABLE IF EXISTS bench_sync;
CREATE TABLE bench_sync (id DECIMAL(12,0) PRIMARY KEY, name VARCHAR(64), qty DECIMAL(10,0),
  price DECIMAL(12,2), created_at DATETIME, day DATE, note TEXT);
INSERT INTO bench_sync
SELECT g, $name, g % 1000, (g % 100000) / 100.0,
       TIMESTAMP('2024-01-01') + INTERVAL (g % 86400) SECOND, DATE('2024-01-01') + INTERVAL (g % 365) DAY,
       REPEAT('x', g % 40)
FROM (SELECT seq AS g FROM seq_1_to_$n) AS s WHERE g % 100 <> $skip;
ANALYZE TABLE bench_sync;
SQL
}

# The same changes as a SQL file for the left side's own client.
changes_sql() {  # $1 dialect (postgres|mysql)
  python3 - "$n" "$1" <<'PY'
import sys, datetime
n, dialect = int(sys.argv[1]), sys.argv[2]
base = datetime.datetime(2024, 1, 1)
def row(g):
    ts = (base + datetime.timedelta(seconds=g % 86400)).strftime('%Y-%m-%d %H:%M:%S')
    day = (base + datetime.timedelta(days=g % 365)).strftime('%Y-%m-%d')
    name = f"name-{g}-new" if g % 100 == 3 else f"name-{g}"
    return f"({g}, '{name}', {g % 1000}, {(g % 100000) / 100.0:.2f}, '{ts}', '{day}', '{'x' * (g % 40)}')"
out = ["BEGIN;" if dialect == "postgres" else "START TRANSACTION;"]
ins = [row(g) for g in range(1, n + 1) if g % 100 == 17]
for i in range(0, len(ins), 1000):
    out.append("INSERT INTO bench_sync (id, name, qty, price, created_at, day, note) VALUES " + ", ".join(ins[i:i + 1000]) + ";")
for g in range(1, n + 1):
    if g % 100 == 3:
        out.append(f"UPDATE bench_sync SET name = 'name-{g}-new' WHERE id = {g};")
dels = [str(g) for g in range(1, n + 1) if g % 100 == 29]
for i in range(0, len(dels), 1000):
    out.append("DELETE FROM bench_sync WHERE id IN (" + ", ".join(dels[i:i + 1000]) + ");")
out.append("COMMIT;")
print("\n".join(out))
PY
}

run_pair() {  # $1 left driver
  local left=$1 right ldsn rdsn
  if [ "$left" = postgres ]; then right=mysql; ldsn=$KELPOTTER_TEST_POSTGRES_DSN; rdsn=$KELPOTTER_TEST_MYSQL_DSN
    pg_table left | "${pg[@]}" >/dev/null; my_table right | "${my[@]}" >/dev/null
  else right=postgres; ldsn=$KELPOTTER_TEST_MYSQL_DSN; rdsn=$KELPOTTER_TEST_POSTGRES_DSN
    my_table left | "${my[@]}" >/dev/null; pg_table right | "${pg[@]}" >/dev/null
  fi
  local args=(--left-driver "$left" --left-dsn "$ldsn" --right-driver "$right" --right-dsn "$rdsn" --table bench_sync --key id)
  local t0 t1 t2 t3 t4 t5
  t0=$(now); "$bin" compare "${args[@]}" --output json --output-file "$tmp/cmp.json" 2>/dev/null || true; t1=$(now)
  t2=$(now); "$bin" sync "${args[@]}" --apply --delete-missing --output json --output-file "$tmp/sync.json" 2>"$tmp/sync.err" \
    || { cat "$tmp/sync.err" >&2; exit 1; }; t3=$(now)
  # Reset the left table and apply the same changes with the database's own client.
  if [ "$left" = postgres ]; then pg_table left | "${pg[@]}" >/dev/null; changes_sql postgres >"$tmp/changes.sql"
    t4=$(now); "${pg[@]}" -f "$tmp/changes.sql" >/dev/null; t5=$(now)
  else my_table left | "${my[@]}" >/dev/null; changes_sql mysql >"$tmp/changes.sql"
    t4=$(now); "${my[@]}" <"$tmp/changes.sql" >/dev/null; t5=$(now)
  fi
  local cmp syn cli
  cmp=$(elapsed "$t0" "$t1"); syn=$(elapsed "$t2" "$t3"); cli=$(elapsed "$t4" "$t5")
  python3 - "$left" "$right" "$cmp" "$syn" "$cli" <<'PY'
import sys
left, right, cmp, syn, cli = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
extra = syn - cmp
print(f"{right} right -> {left} left: compare {cmp:.2f} s, sync --apply --delete-missing {syn:.2f} s, "
      f"client apply {cli:.2f} s; sync beyond compare {extra:.2f} s = {extra / cli if cli else float('inf'):.1f}x the client (target <= 3)")
PY
}

echo "== $n rows, 1% inserts, 1% updates, 1% deletes =="
run_pair postgres
run_pair mysql
