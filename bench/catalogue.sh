#!/usr/bin/env bash
# Benchmark of the catalogue reads on a server with many tables (run on
# demand, not in CI).
#
#   bash bench/catalogue.sh [TABLES]      default: 8400
#
# KELPOTTER_BENCH_ROUNDS sets the rounds (default 5); KELPOTTER_BENCH_BIN_B
# names a second build to time against the first (bench/setup.sh).
#
# On the MariaDB server and on the PostgreSQL server, builds a pair of
# 1,000-row tables that differ in one row and times, in each round, a keyed
# compare of the pair and a one-row `sync --apply` (the left table built
# anew before each), first on the servers as they are and then with TABLES
# more tables on each, in a database (MariaDB) or schema (PostgreSQL) of
# their own (bench_many, dropped at the end). What a program reads of the
# catalogue is the same whatever the server holds; a read whose cost grows
# with the tables of other schemas (a catalogue condition the server cannot
# use to open one table) shows as time added. Prints each figure's median
# over the rounds with its min-max, without and with the extra tables, and
# the time they add; and the machine's load average.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tables=${1:-8400}
rounds=${KELPOTTER_BENCH_ROUNDS:-5}
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "KELPOTTER_BENCH_ROUNDS must be a positive number" >&2; exit 2; }
[ "$tables" -ge 1 ] 2>/dev/null || { echo "TABLES must be a positive number" >&2; exit 2; }

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"

pair_mysql() {
  "${my[@]}" <<'SQL'
DROP TABLE IF EXISTS cat_left, cat_right;
CREATE TABLE cat_right (id bigint PRIMARY KEY, name varchar(64), qty int) ENGINE=InnoDB;
INSERT INTO cat_right SELECT seq, CONCAT('name-', seq), seq % 100 FROM seq_1_to_1000;
CREATE TABLE cat_left LIKE cat_right;
INSERT INTO cat_left SELECT * FROM cat_right;
UPDATE cat_left SET name = 'changed' WHERE id = 500;
SQL
}

pair_postgres() {
  "${pg[@]}" <<'SQL'
DROP TABLE IF EXISTS cat_left, cat_right;
CREATE TABLE cat_right (id bigint PRIMARY KEY, name varchar(64), qty int);
INSERT INTO cat_right SELECT g, 'name-' || g, g % 100 FROM generate_series(1, 1000) AS g;
CREATE TABLE cat_left (LIKE cat_right INCLUDING ALL);
INSERT INTO cat_left SELECT * FROM cat_right;
UPDATE cat_left SET name = 'changed' WHERE id = 500;
ANALYZE cat_left; ANALYZE cat_right;
SQL
}

many() {  # $1: how many tables
  python3 - "$1" <<'PY' | "${my[@]}"
import sys
n = int(sys.argv[1])
print("DROP DATABASE IF EXISTS bench_many; CREATE DATABASE bench_many; USE bench_many;")
for i in range(n):
    print(f"CREATE TABLE t{i} (id int PRIMARY KEY, v varchar(20)) ENGINE=InnoDB;")
PY
  python3 - "$1" <<'PY' | "${pg[@]}"
import sys
n = int(sys.argv[1])
print("CREATE SCHEMA bench_many;")
for i in range(n):
    print(f"CREATE TABLE bench_many.t{i} (id int PRIMARY KEY, v varchar(20));")
PY
}

# PostgreSQL locks every table a statement drops until it commits: the
# schema's tables go a few hundred a statement, within the lock table.
drop_many_postgres() {
  local names
  while true; do
    names=$("${pg[@]}" -c "SELECT string_agg('bench_many.' || quote_ident(tablename), ', ')
      FROM (SELECT tablename FROM pg_tables WHERE schemaname = 'bench_many' LIMIT 500) t")
    [ -n "$names" ] || break
    "${pg[@]}" -c "DROP TABLE $names"
  done
  "${pg[@]}" -c "DROP SCHEMA IF EXISTS bench_many"
}

runs="$tmp/runs.tsv"
: >"$runs"
time_pair() {  # $1 state ("plain" or "many"), $2 round, $3 driver
  local prog t0 t1 t2 t3 dsn
  dsn=$KELPOTTER_TEST_MYSQL_DSN
  [ "$3" = postgres ] && dsn=$KELPOTTER_TEST_POSTGRES_DSN
  local args=(--left-driver "$3" --left-dsn "$dsn" --right-driver "$3" --right-dsn "$dsn"
    --left-table cat_left --right-table cat_right --key id)
  for prog in $(programs_of_round "$2"); do
    "pair_$3"
    t0=$(now)
    set +e; "$(program "$prog")" compare "${args[@]}" >/dev/null 2>"$tmp/cmp.err"; set -e
    t1=$(now)
    t2=$(now)
    "$(program "$prog")" sync "${args[@]}" --apply >/dev/null 2>"$tmp/sync.err" ||
      { echo "sync failed ($(program "$prog")):" >&2; cat "$tmp/sync.err" >&2; exit 1; }
    t3=$(now)
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$prog" "$(elapsed "$t0" "$t1")" \
      "$(elapsed "$t2" "$t3")" "$3" >>"$runs"
  done
}

"${my[@]}" -e "DROP DATABASE IF EXISTS bench_many"
drop_many_postgres
for r in $(seq 1 "$rounds"); do
  for driver in mysql postgres; do time_pair plain "$r" "$driver"; done
done
echo "creating $tables tables in bench_many on each server" >&2
many "$tables"
for r in $(seq 1 "$rounds"); do
  for driver in mysql postgres; do time_pair many "$r" "$driver"; done
done
"${my[@]}" -e "DROP DATABASE IF EXISTS bench_many; DROP TABLE IF EXISTS cat_left, cat_right"
drop_many_postgres
"${pg[@]}" -c "DROP TABLE IF EXISTS cat_left, cat_right"

python3 - "$runs" "$tables" <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
def fig(state, prog, driver, col):
    vals = [float(r[col]) for r in rows if r[0] == state and r[2] == prog and r[5] == driver]
    return statistics.median(vals), min(vals), max(vals)
for driver, name in (("mysql", "MariaDB"), ("postgres", "PostgreSQL")):
  for prog in sorted({r[2] for r in rows}):
    for col, what in ((3, "compare"), (4, "sync --apply, one row")):
        p, pmin, pmax = fig("plain", prog, driver, col)
        m, mmin, mmax = fig("many", prog, driver, col)
        print(f"{name} {prog} {what}: {p:.2f} s ({pmin:.2f}-{pmax:.2f}) alone, "
              f"{m:.2f} s ({mmin:.2f}-{mmax:.2f}) with {sys.argv[2]} more tables: "
              f"{m - p:+.2f} s")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
