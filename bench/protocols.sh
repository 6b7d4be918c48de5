#!/bin/bash
# Measures the read forms the program could use, apart from the program
# (run on demand, not in CI): PostgreSQL's text against its binary result
# format, each decoded into the program's values and not decoded
# (bench/pg_read.cpp), and MariaDB's text protocol against the binary
# protocol of a prepared statement, as one query and in pages, with the
# server's processor time (bench/mariadb_read.cpp). Tables: the mixed
# table of bench/compare.sh and the two-column key table of
# bench/composite.sh (ROWS rows, default 1000000), and on MariaDB a table
# of long texts (ROWS / 10 rows of 2 to 8 KiB), whose row count is timed
# too. KELPOTTER_BENCH_ROUNDS rounds (default 5), medians.
#
#   bash bench/protocols.sh [ROWS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rows=${1:-1000000}
rounds=${KELPOTTER_BENCH_ROUNDS:-5}
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "KELPOTTER_BENCH_ROUNDS must be a positive number" >&2; exit 2; }
# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"
tools=${KELPOTTER_BUILD_DIR:-$root/build-bench}
cmake -S . -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tools" -j "$(nproc)" --target pg_read mariadb_read >/dev/null
server_pid=$(cat "$tmp/mariadb.pid")
mixed_cols=$(python3 bench/pairs.py columns mixed)
k2_cols=$(python3 bench/composite.py columns k2)
k2_key=$(python3 bench/composite.py key k2)
long_rows=$((rows / 10))
{
  echo "SET client_min_messages = warning;"
  python3 bench/pairs.py sql postgres mixed same bp_mixed "$rows"
  python3 bench/composite.py sql postgres k2 left bp_k2 "$rows"
} | "${pg[@]}" >/dev/null
{
  python3 bench/pairs.py sql mysql mixed same bp_mixed "$rows"
  python3 bench/composite.py sql mysql k2 left bp_k2 "$rows"
  echo "DROP TABLE IF EXISTS bp_long;"
  echo "CREATE TABLE bp_long (id BIGINT PRIMARY KEY, body MEDIUMTEXT, note VARCHAR(255)) DEFAULT CHARSET=utf8mb4;"
  echo "INSERT INTO bp_long SELECT seq, REPEAT(MD5(seq), 64 + seq % 192), CONCAT('note ', REPEAT(SHA1(seq), 1 + seq % 5)) FROM seq_1_to_$long_rows;"
  echo "ANALYZE TABLE bp_long;"
} | "${my[@]}" >/dev/null
echo "nproc $(nproc); $(uptime); $rounds rounds, pages of 10000 rows"
echo
echo "PostgreSQL, mixed table, $rows rows:"
"$tools/bench/pg_read" "$KELPOTTER_TEST_POSTGRES_DSN" bp_mixed "$mixed_cols" id 10000 "$rounds"
echo
echo "PostgreSQL, two-column key table, $rows rows:"
"$tools/bench/pg_read" "$KELPOTTER_TEST_POSTGRES_DSN" bp_k2 "$k2_cols" "$k2_key" 10000 "$rounds"
my_read() {
  MYSQL_PWD=kelpotter "$tools/bench/mariadb_read" 127.0.0.1 "$KELPOTTER_TEST_MYSQL_PORT" kelpotter kelpotter \
    "$@" 10000 "$server_pid" "$rounds"
}
for t in "mixed table:bp_mixed:$mixed_cols:id" "two-column key table:bp_k2:$k2_cols:$k2_key" \
  "long texts:bp_long:id, body, note:id"; do
  IFS=: read -r what table cols key <<<"$t"
  echo
  echo "MariaDB, $what ($table):"
  my_read "$table" "$cols" "$key"
done
# The row count each compare asks for, which reads every row of the
# clustered index, long texts and all.
ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
t0=$(ticks)
for ((r = 1; r <= rounds; r++)); do "${my[@]}" -e "SELECT COUNT(*) FROM bp_long" >/dev/null; done
t1=$(ticks)
echo
echo "MariaDB, SELECT COUNT(*) of bp_long: server processor $(awk -v t=$((t1 - t0)) -v r="$rounds" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "%.2f", t / r / hz }') s a count (mean over $rounds)"
