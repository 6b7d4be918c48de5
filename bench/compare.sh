#!/usr/bin/env bash
# Benchmark of the keyed compare (run on demand, not in CI).
#
#   bash bench/compare.sh [ROWS ...]      default: 100000 1000000
#
# For each size it builds table pairs of ROWS rows (an integer key and eight
# columns of mixed types, whose values compare equal across the databases)
# and compares each pair:
#   - PostgreSQL left, MariaDB right, identical;
#   - PostgreSQL left, MariaDB right, 1% of the rows changed, 1% missing on
#     the right and 1% extra on the right;
#   - PostgreSQL / PostgreSQL and MariaDB / MariaDB with the same 1% each;
#   - each pair with differences once more without a key (whole rows
#     matched: a changed row is missing on one side and extra on the other).
# The figures of every report are checked against the differences built in.
# For each pair it prints the compare's wall time, the time the databases'
# own clients take to read both tables in key order over TCP as the tool does
# (psql COPY ... TO STDOUT and mariadb --quick), run side by side and one
# after the other, the ratio of the compare to each, and the compare's peak
# resident memory. A compare without a key also prints its time against the
# keyed compare of the same pair just before it, and its peak memory beyond
# that compare's per distinct left row.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"
cols="id, name, qty, price, ratio, created_at, day, flag, note"
# The MariaDB client over TCP, as the tool connects.
my_tcp=(env MYSQL_PWD=kelpotter mariadb --no-defaults --protocol=TCP -h127.0.0.1
  -P"$KELPOTTER_TEST_MYSQL_PORT" -ukelpotter kelpotter)

# $1 table, $2 rows, $3 "left" or "right" or "same": a left table lacks the
# keys ending in 17 (extra on the right) and has the names of keys ending in
# 03 changed; a right table lacks the keys ending in 29 (missing on the
# right); "same" has every key unchanged. The ratio is a double on both
# databases and the flag a small integer, so that equal rows compare equal.
pg_table() {
  local t=$1 n=$2 shape=$3 where="true" change=""
  [ "$shape" = left ] && where="g % 100 <> 17" && change="UPDATE $t SET name = name || '-changed' WHERE id % 100 = 3;"
  [ "$shape" = right ] && where="g % 100 <> 29"
  cat <<SQL
DROP TABLE IF EXISTS $t;
CREATE TABLE $t (id bigint PRIMARY KEY, name varchar(64), qty integer, price numeric(12,2),
  ratio double precision, created_at timestamp, day date, flag smallint, note text);
INSERT INTO $t
SELECT g, 'name-' || g, (g % 1000)::int, (g % 100000) / 100.0, g::double precision / 7,
       timestamp '2024-01-01' + (g % 86400) * interval '1 second', date '2024-01-01' + (g % 365),
       (g % 2)::smallint, repeat('x', (g % 40)::int)
FROM generate_series(1, $n) AS g
WHERE $where;
$change
ANALYZE $t;
SQL
}
my_table() {
  local t=$1 n=$2 shape=$3 where="TRUE" change=""
  [ "$shape" = left ] && where="g % 100 <> 17" && change="UPDATE $t SET name = CONCAT(name, '-changed') WHERE id % 100 = 3;"
  [ "$shape" = right ] && where="g % 100 <> 29"
  cat <<SQL
DROP TABLE IF EXISTS $t;
CREATE TABLE $t (id BIGINT PRIMARY KEY, name VARCHAR(64), qty INT, price DECIMAL(12,2),
  ratio DOUBLE, created_at DATETIME, day DATE, flag SMALLINT, note TEXT);
INSERT INTO $t
SELECT g, CONCAT('name-', g), g % 1000, (g % 100000) / 100.0, CAST(g AS DOUBLE) / 7,
       TIMESTAMP('2024-01-01') + INTERVAL (g % 86400) SECOND, DATE('2024-01-01') + INTERVAL (g % 365) DAY,
       g % 2, REPEAT('x', g % 40)
FROM (SELECT seq AS g FROM seq_1_to_$n) AS s WHERE $where;
$change
ANALYZE TABLE $t;
SQL
}

# The raw read of one table: $1 driver, $2 table.
raw_read() {
  if [ "$1" = postgres ]; then
    psql "$KELPOTTER_TEST_POSTGRES_DSN" -qAtX -c "COPY (SELECT $cols FROM $2 ORDER BY id) TO STDOUT" >/dev/null
  else
    "${my_tcp[@]}" --quick -e "SELECT $cols FROM $2 ORDER BY id" >/dev/null
  fi
}

dsn_of() { if [ "$1" = postgres ]; then echo "$KELPOTTER_TEST_POSTGRES_DSN"; else echo "$KELPOTTER_TEST_MYSQL_DSN"; fi; }

# The last keyed compare's wall time and peak memory (KiB), for the compare
# without a key that follows it.
keyed_time=0 keyed_rss=0

# $1 label, $2 rows, $3 left driver, $4 left table, $5 right driver, $6 right
# table, $7 "identical", "differs" or "differs-nokey" (compared without a key).
run_pair() {
  local label=$1 n=$2 ld=$3 lt=$4 rd=$5 rt=$6 kind=$7 t0 t1 t2 t3 t4 rc
  local key=(--key id)
  [ "$kind" = differs-nokey ] && key=()
  t0=$(now)
  raw_read "$ld" "$lt"
  t1=$(now)
  raw_read "$rd" "$rt"
  t2=$(now)
  raw_read "$ld" "$lt" & raw_read "$rd" "$rt" & wait
  t3=$(now)
  set +e
  /usr/bin/time -f '%M' -o "$tmp/rss" "$bin" compare --output json --output-file "$tmp/report.json" \
    --left-driver "$ld" --left-dsn "$(dsn_of "$ld")" --right-driver "$rd" --right-dsn "$(dsn_of "$rd")" \
    --left-table "$lt" --right-table "$rt" "${key[@]}" 2>"$tmp/compare.err"
  rc=$?
  set -e
  t4=$(now)
  [ "$rc" -le 3 ] || { cat "$tmp/compare.err" >&2; exit 1; }
  python3 - "$label" "$n" "$kind" "$(elapsed "$t3" "$t4")" "$(elapsed "$t0" "$t1")" \
    "$(elapsed "$t1" "$t2")" "$(elapsed "$t2" "$t3")" "$(tail -n 1 "$tmp/rss")" "$tmp/report.json" \
    "$keyed_time" "$keyed_rss" <<'PY'
import json, sys
label, n, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cmp, left, right, parallel = map(float, sys.argv[4:8])
rss, report = int(sys.argv[8]), sys.argv[9]
keyed_time, keyed_rss = float(sys.argv[10]), int(sys.argv[11])
s = json.load(open(report))["summary"]
# Keys ending in 03 changed, in 29 missing on the right, in 17 extra on it.
per = lambda rest: sum(1 for g in range(1, n + 1) if g % 100 == rest)
if kind == "identical":
    want = {"matched_rows": n, "changed_rows": 0, "missing_in_right": 0, "extra_in_right": 0}
elif kind == "differs-nokey":
    want = {"changed_rows": 0, "missing_in_right": per(3) + per(29),
            "extra_in_right": per(3) + per(17)}
    want["matched_rows"] = n - per(3) - per(29) - per(17)
else:
    want = {"changed_rows": per(3), "missing_in_right": per(29), "extra_in_right": per(17)}
    want["matched_rows"] = n - per(3) - per(29) - per(17)
got = {k: s[k] for k in want}
seq = left + right
print(f"{label}: compare {cmp:.2f} s ({n / cmp:,.0f} rows/s per side); raw reads side by side "
      f"{parallel:.2f} s, one after the other {seq:.2f} s ({left:.2f} + {right:.2f}); ratio "
      f"{cmp / parallel:.2f} to side by side, {cmp / seq:.2f} to one after the other; "
      f"peak resident {rss / 1024:.1f} MiB; "
      + (f"{cmp / keyed_time:.2f} times the keyed compare, "
         f"{(rss - keyed_rss) * 1024 / (n - per(17)):.0f} B beyond it per distinct left row; "
         if kind == "differs-nokey" else "")
      + ("differences as built" if got == want else f"MISMATCH {got} != {want}"))
if got != want:
    sys.exit(1)
PY
  if [ "$kind" != differs-nokey ]; then
    keyed_time=$(elapsed "$t3" "$t4")
    keyed_rss=$(tail -n 1 "$tmp/rss")
  fi
}

for n in "${sizes[@]}"; do
  echo "== $n rows =="
  {
    echo "SET client_min_messages = warning;"
    pg_table bench_left "$n" left
    pg_table bench_right "$n" right
    pg_table bench_same "$n" same
  } | "${pg[@]}" >/dev/null
  {
    my_table bench_left "$n" left
    my_table bench_right "$n" right
    my_table bench_same "$n" same
  } | "${my[@]}" >/dev/null
  run_pair "PostgreSQL / MariaDB, identical" "$n" postgres bench_same mysql bench_same identical
  for pair in "PostgreSQL / MariaDB:postgres:mysql" "PostgreSQL / PostgreSQL:postgres:postgres" \
    "MariaDB / MariaDB:mysql:mysql"; do
    IFS=: read -r name ld rd <<<"$pair"
    run_pair "$name, 1% each way" "$n" "$ld" bench_left "$rd" bench_right differs
    run_pair "$name, 1% each way, no key" "$n" "$ld" bench_left "$rd" bench_right differs-nokey
  done
done
