#!/usr/bin/env bash
# Benchmark of the compare of a composite key (run on demand, not in CI).
#
#   bash bench/composite.sh [ROWS ...]      default: 100000 300000 1000000
#
# KELPOTTER_BENCH_ROUNDS sets the rounds (default 3); KELPOTTER_BENCH_BIN_B
# names a second build to time against the first in the same sitting
# (bench/setup.sh).
#
# For each size it builds, on PostgreSQL and on MariaDB, a left and a right
# table for each of two keys (bench/composite.py): k2 (int, text) and k3
# (int, text, date), the leading column repeating 100 times, 1% of the rows
# differing. Each key is compared both ways: PostgreSQL left and MariaDB
# right, and MariaDB left and PostgreSQL right. Every report's counts are
# checked against the differences built in.
#
# A round times the compare (wall and processor seconds of the program) and
# the floor: the databases' own clients reading both tables in key order
# over TCP side by side (psql COPY ... TO STDOUT and mariadb --quick), with
# the processor seconds of both clients together. The summary gives the
# medians over the rounds [min-max], the ratio to the floor, and per key and
# direction the time per row at each size, which stays flat when the
# compare grows linearly with the table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 300000 1000000)
rounds=${KELPOTTER_BENCH_ROUNDS:-3}
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "KELPOTTER_BENCH_ROUNDS must be a positive number" >&2; exit 2; }

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"
py=$(python3 -c 'import sys; print(sys.executable)')
tables=("$py" "$root/bench/composite.py")
my_tcp=(env MYSQL_PWD=kelpotter mariadb --no-defaults --protocol=TCP -h127.0.0.1
  -P"$KELPOTTER_TEST_MYSQL_PORT" -ukelpotter kelpotter)
runs=$tmp/runs.tsv
: >"$runs"
load() { cut -d' ' -f1-3 /proc/loadavg; }
now_ns() { date +%s%N; }
seconds() { local ms=$((($2 - $1) / 1000000)); printf '%d.%03d' $((ms / 1000)) $((ms % 1000)); }
dsn_of() { if [ "$1" = postgres ]; then echo "$KELPOTTER_TEST_POSTGRES_DSN"; else echo "$KELPOTTER_TEST_MYSQL_DSN"; fi; }

build_tables() {
  local n=$1 shape side
  {
    echo "SET client_min_messages = warning;"
    for shape in k2 k3; do
      for side in left right; do "${tables[@]}" sql postgres "$shape" "$side" "bc_${shape}_$side" "$n"; done
    done
  } | "${pg[@]}" >/dev/null &
  local on_pg=$!
  for shape in k2 k3; do
    for side in left right; do "${tables[@]}" sql mysql "$shape" "$side" "bc_${shape}_$side" "$n"; done
  done | "${my[@]}" >/dev/null &
  local on_my=$!
  wait "$on_pg" && wait "$on_my"
}

# $1 driver, $2 table, $3 columns, $4 key, $5 file for the client's
# processor seconds.
raw_read() {
  if [ "$1" = postgres ]; then
    /usr/bin/time -f '%U %S' -o "$5" psql "$KELPOTTER_TEST_POSTGRES_DSN" -qAtX \
      -c "COPY (SELECT $3 FROM $2 ORDER BY $4) TO STDOUT" >/dev/null
  else
    /usr/bin/time -f '%U %S' -o "$5" "${my_tcp[@]}" --quick -e "SELECT $3 FROM $2 ORDER BY $4" >/dev/null
  fi
}

# $1 left driver, $2 right driver, $3 shape: prints the floor's seconds and
# both clients' processor seconds together.
floor() {
  local cols key t0 t1 on_left on_right
  cols=$("${tables[@]}" columns "$3")
  key=$("${tables[@]}" key "$3")
  t0=$(now_ns)
  raw_read "$1" "bc_${3}_left" "$cols" "$key" "$tmp/cpu.left" &
  on_left=$!
  raw_read "$2" "bc_${3}_right" "$cols" "$key" "$tmp/cpu.right" &
  on_right=$!
  wait "$on_left" && wait "$on_right"
  t1=$(now_ns)
  echo "$(seconds "$t0" "$t1") $(cat "$tmp/cpu.left" "$tmp/cpu.right" | awk '{ s += $1 + $2 } END { printf "%.2f", s }')"
}

# $1 program, $2 rows, $3 left driver, $4 right driver, $5 shape: prints
# the compare's seconds and processor seconds.
compare() {
  local t0 t1 rc
  rm -f "$tmp/report.json"
  t0=$(now_ns)
  set +e
  /usr/bin/time -f '%U %S' -o "$tmp/cpu" "$1" compare --output json --output-file "$tmp/report.json" \
    --left-driver "$3" --left-dsn "$(dsn_of "$3")" --right-driver "$4" --right-dsn "$(dsn_of "$4")" \
    --left-table "bc_${5}_left" --right-table "bc_${5}_right" --key "$("${tables[@]}" key "$5")" \
    2>"$tmp/compare.err"
  rc=$?
  set -e
  t1=$(now_ns)
  [ "$rc" -eq 0 ] || { cat "$tmp/compare.err" >&2; exit 1; }
  "${tables[@]}" check "$2" "$tmp/report.json" ||
    { echo "$5 $3/$4 at $2 rows ($1): the report does not hold the differences built in" >&2; exit 1; }
  echo "$(seconds "$t0" "$t1") $(tail -n 1 "$tmp/cpu" | awk '{ printf "%.2f", $1 + $2 }')"
}

echo "nproc $(nproc); $(uptime)"
echo "build A: $bin${bin_b:+; build B: $bin_b}"
for n in "${sizes[@]}"; do
  build_tables "$n"
  echo "== $n rows, tables built; load average $(load) =="
  for shape in k2 k3; do floor postgres mysql "$shape" >/dev/null; done
  for ((r = 1; r <= rounds; r++)); do
    for shape in k2 k3; do
      for dir in postgres:mysql mysql:postgres; do
        IFS=: read -r ld rd <<<"$dir"
        declare -A ct=() cc=()
        for p in $(programs_of_round "$r"); do
          res=$(compare "$(program "$p")" "$n" "$ld" "$rd" "$shape")
          read -r "ct[$p]" "cc[$p]" <<<"$res"
        done
        read -r ft fc <<<"$(floor "$ld" "$rd" "$shape")"
        for p in $(programs_of_round 1); do
          printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$shape" "$ld/$rd" "$r" "$p" "${ct[$p]}" "${cc[$p]}" \
            "$ft" "$fc" >>"$runs"
          echo "$n $shape $ld/$rd, round $r${bin_b:+, build $p}: compare ${ct[$p]} s (processor ${cc[$p]} s)," \
            "floor $ft s (clients' processor $fc s), ratio $(awk -v a="${ct[$p]}" -v b="$ft" 'BEGIN { printf "%.2f", a / b }')"
        done
        unset ct cc
      done
    done
  done
  echo "== $n rows, rounds done; load average $(load) =="
done

"$py" - "$runs" "$rounds" "$(nproc)" <<'PY'
import collections, statistics, sys

runs, rounds, nproc = sys.argv[1], int(sys.argv[2]), sys.argv[3]
by = collections.defaultdict(lambda: collections.defaultdict(dict))
order = []
for line in open(runs):
    n, shape, pair, r, prog, ct, cc, ft, fc = line.rstrip("\n").split("\t")
    k = (int(n), shape, pair)
    if k not in by:
        order.append(k)
    by[k][prog][int(r)] = (float(ct), float(cc), float(ft), float(fc))
progs = sorted({p for k in order for p in by[k]})


def spread(xs, fmt="{:.2f}"):
    return f"{fmt.format(statistics.median(xs))} [{fmt.format(min(xs))}-{fmt.format(max(xs))}]"


print(f"\nMedians over {rounds} rounds [min-max]; ratios within a round; nproc {nproc}; "
      f"load average at the end {open('/proc/loadavg').read().split()[:3]}")
head = ["rows", "key", "left/right"] + (["build"] if len(progs) > 1 else []) + \
    ["compare s", "floor s", "ratio", "processor s", "clients' processor s", "processor / clients'"]
print("\n| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for k in order:
    n, shape, pair = k
    for p in progs:
        rs = list(by[k][p].values())
        print("| " + " | ".join([f"{n:,}", shape, pair] + ([p] if len(progs) > 1 else []) + [
            spread([x[0] for x in rs]), spread([x[2] for x in rs]), spread([x[0] / x[2] for x in rs]),
            spread([x[1] for x in rs]), spread([x[3] for x in rs]),
            spread([x[1] / x[3] for x in rs])]) + " |")

sizes = sorted({k[0] for k in order})
if len(sizes) >= 2:
    print("\nMicroseconds per row (median compare time / rows) at each size; flat means linear:")
    for shape, pair in sorted({(k[1], k[2]) for k in order}):
        for p in progs:
            per = [statistics.median(x[0] for x in by[(n, shape, pair)][p].values()) / n * 1e6
                   for n in sizes]
            print(f"  {shape} {pair}{' build ' + p if len(progs) > 1 else ''}: " +
                  ", ".join(f"{n:,}: {v:.2f}" for n, v in zip(sizes, per)) +
                  f"; largest over smallest {per[-1] / per[0]:.2f}")
PY
