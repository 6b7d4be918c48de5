#!/usr/bin/env bash
# Benchmark of the keyed compare (run on demand, not in CI).
#
#   bash bench/compare.sh [ROWS ...]      default: 100000 1000000
#
# For each size it builds a PostgreSQL (left) and a MariaDB (right) table of
# ROWS rows (an integer key and eight columns of mixed types; 1% of rows
# changed, 1% missing on the right, 1% extra on the right), then prints:
#   - the compare's wall time and rows per second,
#   - the time the databases' own clients take to read both tables in key
#     order (psql COPY ... TO STDOUT and mariadb --quick), and the ratio,
#   - the compare's peak resident memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"
cols="id, name, qty, price, ratio, created_at, day, flag, note"


for n in "${sizes[@]}"; do
  echo "== $n rows =="
  "${pg[@]}" <<SQL
DROP TABLE IF EXISTS bench_rows;
CREATE TABLE bench_rows (id bigint PRIMARY KEY, name varchar(64), qty integer, price numeric(12,2),
  ratio double precision, created_at timestamp, day date, flag boolean, note text);
INSERT INTO bench_rows
SELECT g, 'name-' || g, (g % 1000)::int, (g % 100000) / 100.0, g / 7.0,
       timestamp '2024-01-01' + (g % 86400) * interval '1 second', date '2024-01-01' + (g % 365),
       g % 2 = 0, repeat('x', (g % 40)::int)
FROM generate_series(1, $n) AS g
WHERE g % 100 <> 17;
UPDATE bench_rows SET name = name || '-changed' WHERE id % 100 = 3;
ANALYZE bench_rows;
SQL
  "${my[@]}" <<SQL
DROP TABLE IF EXISTS bench_rows;
CREATE TABLE bench_rows (id BIGINT PRIMARY KEY, name VARCHAR(64), qty INT, price DECIMAL(12,2),
  ratio DOUBLE, created_at DATETIME, day DATE, flag BOOLEAN, note TEXT);
INSERT INTO bench_rows
SELECT g, CONCAT('name-', g), g % 1000, (g % 100000) / 100.0, g / 7.0,
       TIMESTAMP('2024-01-01') + INTERVAL (g % 86400) SECOND, DATE('2024-01-01') + INTERVAL (g % 365) DAY,
       g % 2 = 0, REPEAT('x', g % 40)
FROM (SELECT seq AS g FROM seq_1_to_$((n + n / 100))) AS s WHERE g <= $n OR g % 100 = 0;
DELETE FROM bench_rows WHERE id % 100 = 29 AND id <= $n;
ANALYZE TABLE bench_rows;
SQL

  t0=$(now)
  psql "$KELPOTTER_TEST_POSTGRES_DSN" -qAtX -c "COPY (SELECT $cols FROM bench_rows ORDER BY id) TO STDOUT" >/dev/null
  t1=$(now)
  "${my[@]}" --quick -e "SELECT $cols FROM bench_rows ORDER BY id" >/dev/null
  t2=$(now)
  raw=$(elapsed "$t0" "$t2")

  t3=$(now)
  set +e
  /usr/bin/time -f '%M' -o "$tmp/rss" "$bin" compare --output json --output-file "$tmp/report.json" \
    --left-driver postgres --left-dsn "$KELPOTTER_TEST_POSTGRES_DSN" \
    --right-driver mysql --right-dsn "$KELPOTTER_TEST_MYSQL_DSN" \
    --table bench_rows --key id 2>"$tmp/compare.err"
  rc=$?
  set -e
  t4=$(now)
  [ "$rc" -le 3 ] || { cat "$tmp/compare.err" >&2; exit 1; }
  cmp=$(elapsed "$t3" "$t4")
  rss=$(tail -n 1 "$tmp/rss")
  python3 - "$n" "$cmp" "$raw" "$(elapsed "$t0" "$t1")" "$(elapsed "$t1" "$t2")" "$rss" <<'PY'
import sys
n, cmp, raw, pgr, myr, rss = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6])
print(f"compare wall time   {cmp:.2f} s   ({n / cmp:,.0f} rows/s per side)")
print(f"raw client reads    {raw:.2f} s   (psql COPY {pgr} s + mariadb --quick {myr} s)")
print(f"ratio               {cmp / raw:.2f}  (target <= 1.5)")
print(f"peak resident       {rss / 1024:.1f} MiB")
PY
  grep -E '"(missing_in_right|extra_in_right|changed)"' "$tmp/report.json" | head -3 || true
done
