#!/usr/bin/env bash
# Benchmark of the compare of UUID-keyed tables (run on demand, not in CI).
#
#   bash bench/uuid.sh [ROWS ...]      default: 100000 1000000
#
# KELPOTTER_BENCH_ROUNDS sets the rounds per pair (default 3);
# KELPOTTER_BENCH_BIN_B names a second build to time against the first
# (bench/setup.sh); KELPOTTER_BENCH_CPUS pins the program and the clients
# of the floor to those processors (taskset -c), as on a busy machine.
#
# For each size it builds a left and a right table of ROWS random version 4
# UUID keys (PostgreSQL uuid, MariaDB UUID, both the primary key) and six
# columns of common types, on both databases with equal values; the right
# table differs in one row of a hundred (its name changed). Each of the four
# pairings PostgreSQL / PostgreSQL, PostgreSQL / MariaDB, MariaDB /
# PostgreSQL and MariaDB / MariaDB is compared, and every report's counts
# are checked. A round times the compare and the floor beside it: the two
# databases' own clients reading both tables in each one's key order over
# TCP side by side (psql COPY ... ORDER BY id, mariadb --quick ... ORDER BY
# id, each by its index). The summary gives each pair's median seconds and
# ratio to the floor, and with build B, B's time over A's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
rounds=${KELPOTTER_BENCH_ROUNDS:-3}
pin=()
[ -n "${KELPOTTER_BENCH_CPUS:-}" ] && pin=(taskset -c "$KELPOTTER_BENCH_CPUS")

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"
my_tcp=(env MYSQL_PWD=kelpotter mariadb --no-defaults --protocol=TCP -h127.0.0.1
  -P"$KELPOTTER_TEST_MYSQL_PORT" -ukelpotter kelpotter)
runs=$tmp/runs.tsv
: >"$runs"
now_ns() { date +%s%N; }
seconds() { local ms=$((($2 - $1) / 1000000)); printf '%d.%03d' $((ms / 1000)) $((ms % 1000)); }
cols="id, name, qty, price, created_at, note"

# $1 rows: bench_uuid_l and bench_uuid_r on both databases. Key g's UUID is
# built from md5(g) with the version 4 and variant digits set, the same
# text on both; the right table's name differs where g % 100 = 7.
build_tables() {
  local n=$1 t
  {
    echo "SET client_min_messages = warning;"
    for t in l r; do
      cat <<SQL
DROP TABLE IF EXISTS bench_uuid_$t;
CREATE TABLE bench_uuid_$t (id uuid PRIMARY KEY, name varchar(64), qty integer,
  price numeric(12,2), created_at timestamp, note text);
INSERT INTO bench_uuid_$t
SELECT (substr(h,1,8)||'-'||substr(h,9,4)||'-4'||substr(h,14,3)||'-'||
        (array['8','9','a','b'])[1 + ascii(substr(h,17,1)) % 4]||substr(h,18,3)||'-'||substr(h,21,12))::uuid,
       'name-' || g || CASE WHEN '$t' = 'r' AND g % 100 = 7 THEN '-changed' ELSE '' END,
       g % 1000, (g % 100000) / 100.0, timestamp '2024-01-01' + (g % 86400) * interval '1 second',
       repeat('x', (g % 40)::int)
FROM (SELECT g, md5(g::text) AS h FROM generate_series(1, $n) AS g) AS s;
ANALYZE bench_uuid_$t;
SQL
    done
  } | "${pg[@]}" >/dev/null &
  local on_pg=$!
  for t in l r; do
    cat <<SQL
DROP TABLE IF EXISTS bench_uuid_$t;
CREATE TABLE bench_uuid_$t (id UUID PRIMARY KEY, name VARCHAR(64), qty INT, price DECIMAL(12,2),
  created_at DATETIME, note TEXT);
INSERT INTO bench_uuid_$t
SELECT CAST(CONCAT(SUBSTR(h,1,8),'-',SUBSTR(h,9,4),'-4',SUBSTR(h,14,3),'-',
         ELT(1 + ORD(SUBSTR(h,17,1)) % 4,'8','9','a','b'),SUBSTR(h,18,3),'-',SUBSTR(h,21,12)) AS UUID),
       CONCAT('name-', g, IF('$t' = 'r' AND g % 100 = 7, '-changed', '')),
       g % 1000, (g % 100000) / 100.0, TIMESTAMP('2024-01-01') + INTERVAL (g % 86400) SECOND,
       REPEAT('x', g % 40)
FROM (SELECT seq AS g, MD5(seq) AS h FROM seq_1_to_$n) AS s;
ANALYZE TABLE bench_uuid_$t;
SQL
  done | "${my[@]}" >/dev/null &
  local on_my=$!
  wait "$on_pg" && wait "$on_my"
}

raw_read() {  # $1 driver, $2 table
  if [ "$1" = postgres ]; then
    "${pin[@]}" psql "$KELPOTTER_TEST_POSTGRES_DSN" -qAtX \
      -c "COPY (SELECT $cols FROM $2 ORDER BY id) TO STDOUT" >/dev/null
  else
    "${pin[@]}" "${my_tcp[@]}" --quick -e "SELECT $cols FROM $2 ORDER BY id" >/dev/null
  fi
}

floor() {  # $1 left driver, $2 right driver: seconds of both reads side by side
  local t0 t1 a b
  t0=$(now_ns)
  raw_read "$1" bench_uuid_l &
  a=$!
  raw_read "$2" bench_uuid_r &
  b=$!
  wait "$a" && wait "$b"
  t1=$(now_ns)
  seconds "$t0" "$t1"
}

dsn_of() { if [ "$1" = postgres ]; then echo "$KELPOTTER_TEST_POSTGRES_DSN"; else echo "$KELPOTTER_TEST_MYSQL_DSN"; fi; }

compare() {  # $1 program, $2 rows, $3 left driver, $4 right driver: seconds
  local t0 t1
  rm -f "$tmp/report.json"
  t0=$(now_ns)
  "${pin[@]}" "$1" compare --output json --output-file "$tmp/report.json" --sample-limit 5 \
    --left-driver "$3" --left-dsn "$(dsn_of "$3")" --right-driver "$4" --right-dsn "$(dsn_of "$4")" \
    --left-table bench_uuid_l --right-table bench_uuid_r --key id 2>"$tmp/compare.err" ||
    { cat "$tmp/compare.err" >&2; exit 1; }
  t1=$(now_ns)
  python3 - "$2" "$tmp/report.json" <<'PY' || { echo "the report of $3/$4 at $2 rows ($1) is wrong" >&2; exit 1; }
import json, sys
n = int(sys.argv[1])
s = json.load(open(sys.argv[2]))["summary"]
changed = sum(1 for g in range(1, n + 1) if g % 100 == 7)
ok = (s["changed_rows"] == changed and s["matched_rows"] == n - changed
      and s["missing_in_right"] == 0 and s["extra_in_right"] == 0)
sys.exit(0 if ok else 1)
PY
  seconds "$t0" "$t1"
}

pairs=("postgres:postgres" "postgres:mysql" "mysql:postgres" "mysql:mysql")
name() { if [ "$1" = postgres ]; then echo PostgreSQL; else echo MariaDB; fi; }

echo "nproc $(nproc); $(uptime)"
echo "build A: $bin${bin_b:+; build B: $bin_b}${pin[*]:+; pinned: ${pin[*]}}"
for n in "${sizes[@]}"; do
  build_tables "$n"
  for p in "${pairs[@]}"; do floor "${p%%:*}" "${p##*:}" >/dev/null; done
  echo "== $n rows, tables built; load average $(cut -d' ' -f1-3 /proc/loadavg) =="
  for ((r = 1; r <= rounds; r++)); do
    for p in "${pairs[@]}"; do
      ld=${p%%:*} rd=${p##*:}
      declare -A ct=()
      for b in $(programs_of_round "$r"); do ct[$b]=$(compare "$(program "$b")" "$n" "$ld" "$rd"); done
      ft=$(floor "$ld" "$rd")
      for b in $(programs_of_round 1); do
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$(name "$ld") / $(name "$rd")" "$r" "$b" "${ct[$b]}" "$ft" >>"$runs"
        echo "$n, $(name "$ld") / $(name "$rd"), round $r${bin_b:+, build $b}: compare ${ct[$b]} s," \
          "floor $ft s, ratio $(awk -v a="${ct[$b]}" -v f="$ft" 'BEGIN { printf "%.2f", a / f }')"
      done
      unset ct
    done
  done
done

python3 - "$runs" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(lambda: collections.defaultdict(dict))
for line in open(sys.argv[1]):
    n, pair, r, b, ct, ft = line.rstrip("\n").split("\t")
    runs[(int(n), pair)][int(r)][b] = (float(ct), float(ft))
print("\nrows\tpair\tbuild\tcompare s\tfloor s\tratio (median, min-max)\tB/A")
for (n, pair), by_round in sorted(runs.items()):
    for b in sorted({b for r in by_round.values() for b in r}):
        ct = [r[b][0] for r in by_round.values()]
        ft = [r[b][1] for r in by_round.values()]
        ratios = [c / f for c, f in zip(ct, ft)]
        ba = "-"
        if b == "B":
            ba = f"{statistics.median(r['B'][0] / r['A'][0] for r in by_round.values()):.2f}"
        print(f"{n}\t{pair}\t{b}\t{statistics.median(ct):.2f}\t{statistics.median(ft):.2f}\t"
              f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})\t{ba}")
PY
