#!/usr/bin/env bash
# Benchmark of the keyed sync (run on demand, not in CI).
#
#   bash bench/sync.sh [ROWS]      default: 1000000
#
# For 1% and 10% changed keys, builds a ROWS-row pair whose changes
# interleave in key order (each changed key is in turn an update, an insert
# and a delete), then, for MariaDB right / PostgreSQL left and the other way
# round, times the compare, `sync --apply --delete-missing`, and the left
# database's own client applying the same changes set-based (1000 rows per
# statement, one transaction). Prints the sync's time beyond its compare as
# a ratio to the client's time, and the machine's load average.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
n=${1:-1000000}

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"

# Key g changes when g % period = 3; its kind is (g / period) % 3: 0 an
# update (a new name on the right), 1 an insert (only on the right), 2 a
# delete (only on the left).
pg_table() {  # $1 side, $2 period
  local p=$2 chg="g % $2 = 3 AND (g / $2) % 3"
  local name="'name-' || g"
  [ "$1" = right ] && name="CASE WHEN $chg = 0 THEN 'name-' || g || '-new' ELSE 'name-' || g END"
  local only=1; [ "$1" = right ] && only=2
  cat <<SQL
DROP TABLE IF EXISTS bench_sync;
CREATE TABLE bench_sync (id numeric(12,0) PRIMARY KEY, name varchar(64), qty numeric(10,0),
  price numeric(12,2), created_at timestamp, day date, note text);
INSERT INTO bench_sync
SELECT g, $name, g % 1000, (g % 100000) / 100.0,
       timestamp '2024-01-01' + (g % 86400) * interval '1 second', date '2024-01-01' + (g % 365)::int,
       repeat('x', (g % 40)::int)
FROM generate_series(1, $n) AS g WHERE NOT (g % $p = 3 AND (g / $p) % 3 = $only);
ANALYZE bench_sync;
SQL
}
my_table() {  # $1 side, $2 period
  local p=$2 chg="g % $2 = 3 AND (g DIV $2) % 3"
  local name="CONCAT('name-', g)"
  [ "$1" = right ] && name="IF($chg = 0, CONCAT('name-', g, '-new'), CONCAT('name-', g))"
  local only=1; [ "$1" = right ] && only=2
  cat <<SQL
DROP TABLE IF EXISTS bench_sync;
CREATE TABLE bench_sync (id DECIMAL(12,0) PRIMARY KEY, name VARCHAR(64), qty DECIMAL(10,0),
  price DECIMAL(12,2), created_at DATETIME, day DATE, note TEXT);
INSERT INTO bench_sync
SELECT g, $name, g % 1000, (g % 100000) / 100.0,
       TIMESTAMP('2024-01-01') + INTERVAL (g % 86400) SECOND, DATE('2024-01-01') + INTERVAL (g % 365) DAY,
       REPEAT('x', g % 40)
FROM (SELECT seq AS g FROM seq_1_to_$n) AS s WHERE NOT (g % $p = 3 AND (g DIV $p) % 3 = $only);
ANALYZE TABLE bench_sync;
SQL
}

# The same changes as set-based statements of 1000 rows each, in one
# transaction, for the left side's own client.
changes_sql() {  # $1 dialect (postgres|mysql), $2 period
  python3 - "$n" "$1" "$2" <<'PY'
import sys, datetime
n, dialect, p = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
base = datetime.datetime(2024, 1, 1)
def kind(g):
    return (g // p) % 3 if g % p == 3 else None
def row(g):
    ts = (base + datetime.timedelta(seconds=g % 86400)).strftime('%Y-%m-%d %H:%M:%S')
    day = (base + datetime.timedelta(days=g % 365)).strftime('%Y-%m-%d')
    return f"({g}, 'name-{g}', {g % 1000}, {(g % 100000) / 100.0:.2f}, '{ts}', '{day}', '{'x' * (g % 40)}')"
def chunks(xs):
    return [xs[i:i + 1000] for i in range(0, len(xs), 1000)]
upd = [g for g in range(1, n + 1) if kind(g) == 0]
ins = [g for g in range(1, n + 1) if kind(g) == 1]
dels = [g for g in range(1, n + 1) if kind(g) == 2]
out = ["BEGIN;" if dialect == "postgres" else "START TRANSACTION;"]
for c in chunks(ins):
    out.append("INSERT INTO bench_sync (id, name, qty, price, created_at, day, note) VALUES "
               + ", ".join(row(g) for g in c) + ";")
for c in chunks(upd):
    if dialect == "postgres":
        vals = ", ".join(f"({g}, 'name-{g}-new')" for g in c)
        out.append(f"UPDATE bench_sync AS t SET name = v.name FROM (VALUES {vals}) AS v(id, name) "
                   "WHERE t.id = v.id;")
    else:
        vals = " UNION ALL ".join(f"SELECT {g} AS id, 'name-{g}-new' AS name" for g in c)
        out.append(f"UPDATE bench_sync AS t JOIN ({vals}) AS v ON t.id = v.id SET t.name = v.name;")
for c in chunks(dels):
    out.append("DELETE FROM bench_sync WHERE id IN (" + ", ".join(map(str, c)) + ");")
out.append("COMMIT;")
print("\n".join(out))
PY
}

run_pair() {  # $1 left driver, $2 period
  local left=$1 p=$2 right ldsn rdsn
  if [ "$left" = postgres ]; then right=mysql; ldsn=$KELPOTTER_TEST_POSTGRES_DSN; rdsn=$KELPOTTER_TEST_MYSQL_DSN
    pg_table left "$p" | "${pg[@]}" >/dev/null; my_table right "$p" | "${my[@]}" >/dev/null
  else right=postgres; ldsn=$KELPOTTER_TEST_MYSQL_DSN; rdsn=$KELPOTTER_TEST_POSTGRES_DSN
    my_table left "$p" | "${my[@]}" >/dev/null; pg_table right "$p" | "${pg[@]}" >/dev/null
  fi
  local args=(--left-driver "$left" --left-dsn "$ldsn" --right-driver "$right" --right-dsn "$rdsn" --table bench_sync --key id)
  local t0 t1 t2 t3 t4 t5
  t0=$(now); "$bin" compare "${args[@]}" --output json --output-file "$tmp/cmp.json" 2>/dev/null || true; t1=$(now)
  t2=$(now); "$bin" sync "${args[@]}" --apply --delete-missing --output json --output-file "$tmp/sync.json" 2>"$tmp/sync.err" \
    || { cat "$tmp/sync.err" >&2; exit 1; }; t3=$(now)
  # The left table again as it was, and the same changes by the database's own client.
  changes_sql "$left" "$p" >"$tmp/changes.sql"
  if [ "$left" = postgres ]; then pg_table left "$p" | "${pg[@]}" >/dev/null
    t4=$(now); "${pg[@]}" -f "$tmp/changes.sql" >/dev/null; t5=$(now)
  else my_table left "$p" | "${my[@]}" >/dev/null
    t4=$(now); "${my[@]}" <"$tmp/changes.sql" >/dev/null; t5=$(now)
  fi
  local cmp syn cli
  cmp=$(elapsed "$t0" "$t1"); syn=$(elapsed "$t2" "$t3"); cli=$(elapsed "$t4" "$t5")
  python3 - "$left" "$right" "$tmp/sync.json" "$cmp" "$syn" "$cli" <<'PY'
import sys, json
left, right, report = sys.argv[1], sys.argv[2], sys.argv[3]
cmp, syn, cli = map(float, sys.argv[4:])
s = json.load(open(report))["summary"]
extra = syn - cmp
print(f"  {right} right -> {left} left: {s['applied_inserts']} inserts, {s['applied_updates']} updates, "
      f"{s['applied_deletes']} deletes; compare {cmp:.2f} s, sync {syn:.2f} s, client {cli:.2f} s; "
      f"sync beyond compare {extra:.2f} s = {extra / cli if cli else float('inf'):.2f}x the client "
      "(target <= 1.5x at 10%)")
PY
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(getconf _NPROCESSORS_ONLN) cores"
for pct in 1 10; do
  echo "== $n rows, $pct% of the keys changed, updates, inserts and deletes interleaved =="
  run_pair postgres $((100 / pct))
  run_pair mysql $((100 / pct))
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
