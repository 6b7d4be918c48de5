#!/usr/bin/env bash
# Benchmark of the compare (run on demand, not in CI).
#
#   bash bench/compare.sh [ROWS ...]      default: 100000 1000000
#
# KELPOTTER_BENCH_ROUNDS sets the rounds per pair (default 5);
# KELPOTTER_BENCH_NO_KEY=0 leaves out the compares without a key;
# KELPOTTER_BENCH_SCHEMAS names the kinds of table (default "plain mixed";
# "wide" is a hundred columns of the mixed table's kinds);
# KELPOTTER_BENCH_BIN_B names a second build to time against the first
# (bench/setup.sh): each compare of a round then runs with both builds in
# turn, beside the same floor, and the summary adds B's time over A's.
#
# For each size it builds, on PostgreSQL and on MariaDB, two kinds of table
# of ROWS keys (bench/pairs.py): "plain", eight columns of common types
# without NULLs, and "mixed", the types users compare (int, numeric,
# varchar, a text with NULLs, microsecond timestamps, boolean, double).
# Each kind is compared as these pairs:
#   - PostgreSQL left, MariaDB right, identical;
#   - PostgreSQL / MariaDB, PostgreSQL / PostgreSQL and MariaDB / MariaDB
#     differing in exactly 1% of the keys: a third changed in one column
#     (rotating over the columns), a third only on the left, a third only
#     on the right;
#   - each differing pair once more without a key (whole rows matched: a
#     changed row is missing on one side and extra on the other).
# Every report's counts, and the keys and columns of its samples, are
# checked against the differences built in; a mismatch ends the run.
#
# A round times, one after the other, the keyed compare, the floor (the
# databases' own clients reading both tables in key order over TCP side by
# side, as the tool reads them: psql COPY ... TO STDOUT and mariadb --quick)
# and, for a differing pair, the compare without a key. Rounds go over all
# pairs in turn, so that each pair's rounds are spread over the sitting,
# and the ratios are taken within a round. The summary gives each figure's
# median over the rounds with its min-max, the keyed compare's processor
# seconds (user and system, less moved by other work on the machine than
# its elapsed time), and the machine's load.
# Peak resident memory is the median of the rounds; with two sizes or more
# it also gives the memory each compare adds per left row between the
# smallest and the largest size.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
rounds=${KELPOTTER_BENCH_ROUNDS:-5}
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "KELPOTTER_BENCH_ROUNDS must be a positive number" >&2; exit 2; }
no_key=${KELPOTTER_BENCH_NO_KEY:-1}
read -r -a schemas <<<"${KELPOTTER_BENCH_SCHEMAS:-plain mixed}"

# shellcheck source=bench/setup.sh
. "$root/bench/setup.sh"
# The interpreter itself, once: a version manager's shim in front of it can
# take seconds a call on a busy machine.
py=$(python3 -c 'import sys; print(sys.executable)')
pairs=("$py" "$root/bench/pairs.py")
# The MariaDB client over TCP, as the tool connects.
my_tcp=(env MYSQL_PWD=kelpotter mariadb --no-defaults --protocol=TCP -h127.0.0.1
  -P"$KELPOTTER_TEST_MYSQL_PORT" -ukelpotter kelpotter)
runs=$tmp/runs.tsv
: >"$runs"
load() { cut -d' ' -f1-3 /proc/loadavg; }
now_ns() { date +%s%N; }
# Seconds from $1 to $2 (nanoseconds), to the millisecond.
seconds() { local ms=$((($2 - $1) / 1000000)); printf '%d.%03d' $((ms / 1000)) $((ms % 1000)); }

# $1 schema, $2 rows: the six tables of the schema on both databases.
build_tables() {
  local s=$1 n=$2 shape
  {
    echo "SET client_min_messages = warning;"
    for shape in same left right; do "${pairs[@]}" sql postgres "$s" "$shape" "bench_${s}_$shape" "$n"; done
  } | "${pg[@]}" >/dev/null &
  local on_pg=$!
  for shape in same left right; do "${pairs[@]}" sql mysql "$s" "$shape" "bench_${s}_$shape" "$n"; done |
    "${my[@]}" >/dev/null &
  local on_my=$!
  wait "$on_pg" && wait "$on_my"
}

# The raw read of one table: $1 driver, $2 table, $3 columns, $4 the file
# that takes the client's processor seconds.
raw_read() {
  if [ "$1" = postgres ]; then
    /usr/bin/time -f '%U %S' -o "$4" psql "$KELPOTTER_TEST_POSTGRES_DSN" -qAtX \
      -c "COPY (SELECT $3 FROM $2 ORDER BY id) TO STDOUT" >/dev/null
  else
    /usr/bin/time -f '%U %S' -o "$4" "${my_tcp[@]}" --quick -e "SELECT $3 FROM $2 ORDER BY id" >/dev/null
  fi
}

dsn_of() { if [ "$1" = postgres ]; then echo "$KELPOTTER_TEST_POSTGRES_DSN"; else echo "$KELPOTTER_TEST_MYSQL_DSN"; fi; }

# $1 left driver, $2 left table, $3 right driver, $4 right table, $5
# columns: prints the seconds both raw reads take side by side, and both
# clients' processor seconds together.
floor() {
  local t0 t1 on_left on_right
  t0=$(now_ns)
  raw_read "$1" "$2" "$5" "$tmp/cpu.left" &
  on_left=$!
  raw_read "$3" "$4" "$5" "$tmp/cpu.right" &
  on_right=$!
  wait "$on_left" && wait "$on_right"
  t1=$(now_ns)
  echo "$(seconds "$t0" "$t1") $(cat "$tmp/cpu.left" "$tmp/cpu.right" | awk '{ s += $1 + $2 } END { printf "%.2f", s }')"
}

# $1 program, $2 schema, $3 rows, $4 kind (identical, differs,
# differs-nokey), $5 left driver, $6 left table, $7 right driver, $8 right
# table: runs one compare, checks its report and prints its seconds, peak
# resident KiB and processor seconds (user and system).
compare() {
  local prog=$1
  shift
  local s=$1 n=$2 kind=$3 t0 t1 rc
  local key=(--key id)
  [ "$kind" = differs-nokey ] && key=()
  # A failed run must not leave the last run's report to be checked.
  rm -f "$tmp/report.json"
  t0=$(now_ns)
  set +e
  /usr/bin/time -f '%M %U %S' -o "$tmp/rss" "$prog" compare --output json --output-file "$tmp/report.json" \
    --sample-limit 24 --left-driver "$4" --left-dsn "$(dsn_of "$4")" --right-driver "$6" \
    --right-dsn "$(dsn_of "$6")" --left-table "$5" --right-table "$7" "${key[@]}" 2>"$tmp/compare.err"
  rc=$?
  set -e
  t1=$(now_ns)
  # Differences end in 0 without --fail-on-diff: any other status is a failure.
  [ "$rc" -eq 0 ] || { cat "$tmp/compare.err" >&2; exit 1; }
  "${pairs[@]}" check "$s" "$kind" "$n" "$tmp/report.json" ||
    { echo "$s $kind $4/$6 at $n rows ($prog): the report does not hold the differences built in" >&2; exit 1; }
  echo "$(seconds "$t0" "$t1") $(tail -n 1 "$tmp/rss" | awk '{ printf "%d %.2f", $1, $2 + $3 }')"
}

# label:left driver:right driver:kind
pair_list=("PostgreSQL / MariaDB, identical:postgres:mysql:identical"
  "PostgreSQL / MariaDB, 1%:postgres:mysql:differs"
  "PostgreSQL / PostgreSQL, 1%:postgres:postgres:differs"
  "MariaDB / MariaDB, 1%:mysql:mysql:differs")

declare -A cols_of=()
for s in "${schemas[@]}"; do cols_of[$s]=$("${pairs[@]}" columns "$s"); done

echo "nproc $(nproc); $(uptime)"
echo "build A: $bin${bin_b:+; build B: $bin_b}"
for n in "${sizes[@]}"; do
  for s in "${schemas[@]}"; do
    build_tables "$s" "$n"
  done
  echo "== $n rows, tables built; load average $(load) =="
  # One untimed read of every table, so that the first round finds the
  # same warm caches as the others.
  for s in "${schemas[@]}"; do
    for shape in same left right; do
      floor postgres "bench_${s}_$shape" mysql "bench_${s}_$shape" "${cols_of[$s]}" >/dev/null
    done
  done
  for ((r = 1; r <= rounds; r++)); do
    for s in "${schemas[@]}"; do
      for pair in "${pair_list[@]}"; do
        IFS=: read -r label ld rd kind <<<"$pair"
        lt=bench_${s}_left rt=bench_${s}_right
        [ "$kind" = identical ] && lt=bench_${s}_same rt=bench_${s}_same
        declare -A ct=() crss=() ccpu=() nt=() nrss=() ncpu=()
        for p in $(programs_of_round "$r"); do
          # Assigned first, so that a failed compare ends the run.
          res=$(compare "$(program "$p")" "$s" "$n" "$kind" "$ld" "$lt" "$rd" "$rt")
          read -r "ct[$p]" "crss[$p]" "ccpu[$p]" <<<"$res"
        done
        read -r ft fc <<<"$(floor "$ld" "$lt" "$rd" "$rt" "${cols_of[$s]}")"
        for p in $(programs_of_round "$r"); do
          nt[$p]=- nrss[$p]=- ncpu[$p]=-
          if [ "$kind" = differs ] && [ "$no_key" != 0 ]; then
            res=$(compare "$(program "$p")" "$s" "$n" differs-nokey "$ld" "$lt" "$rd" "$rt")
            read -r "nt[$p]" "nrss[$p]" "ncpu[$p]" <<<"$res"
          fi
        done
        for p in $(programs_of_round 1); do
          printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$s" "$label" "$kind" "$r" "$p" \
            "${ct[$p]}" "${crss[$p]}" "$ft" "${nt[$p]}" "${nrss[$p]}" "${ccpu[$p]}" "${ncpu[$p]}" "$fc" >>"$runs"
          echo "$n $s, $label, round $r${bin_b:+, build $p}: compare ${ct[$p]} s (processor ${ccpu[$p]} s)," \
            "floor $ft s (clients' processor $fc s), ratio" \
            "$(awk -v a="${ct[$p]}" -v b="$ft" 'BEGIN { printf "%.2f", a / b }')", \
            "peak $((crss[$p] / 1024)) MiB$([ "${nt[$p]}" = - ] || echo "; no key ${nt[$p]} s, peak $((nrss[$p] / 1024)) MiB")"
        done
        unset ct crss ccpu nt nrss ncpu
      done
    done
  done
  echo "== $n rows, rounds done; load average $(load) =="
done

"$py" - "$root/bench" "$runs" "$rounds" "$(nproc)" <<'PY'
import collections, statistics, sys
sys.path.insert(0, sys.argv[1])
import pairs

runs, rounds, nproc = sys.argv[2], int(sys.argv[3]), sys.argv[4]
# (rows, schema, pair, kind) -> build -> round -> figures of that run
by = collections.defaultdict(lambda: collections.defaultdict(dict))
order = []
for line in open(runs):
    n, s, label, kind, r, prog, ct, crss, ft, nt, nrss, ccpu, ncpu, fc = line.rstrip("\n").split("\t")
    k = (int(n), s, label, kind)
    if k not in by:
        order.append(k)
    by[k][prog][int(r)] = (float(ct), int(crss), float(ft),
                           None if nt == "-" else float(nt), None if nrss == "-" else int(nrss),
                           float(ccpu), None if ncpu == "-" else float(ncpu), float(fc))
progs = sorted({p for k in order for p in by[k]})
no_key = any(x[3] is not None for k in order for p in by[k] for x in by[k][p].values())

def spread(xs, fmt="{:.2f}"):
    return f"{fmt.format(statistics.median(xs))} [{fmt.format(min(xs))}-{fmt.format(max(xs))}]"

print(f"\nMedians over {rounds} rounds [min-max]; ratios within a round; nproc {nproc}; "
      f"load average at the end {open('/proc/loadavg').read().split()[:3]}")
head = ["rows", "table", "pair"] + (["build"] if len(progs) > 1 else []) + \
    ["compare s", "processor s", "clients' processor s", "processor / clients'", "floor s", "ratio",
     "peak MiB"] + \
    (["no key s", "no key / keyed", "no key peak MiB"] if no_key else [])
print("\n| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for k in order:
    n, s, label, kind = k
    for p in progs:
        rs = list(by[k][p].values())
        row = [f"{n:,}", s, label] + ([p] if len(progs) > 1 else []) + \
            [spread([x[0] for x in rs]), spread([x[5] for x in rs]), spread([x[7] for x in rs]),
             spread([x[5] / x[7] for x in rs]), spread([x[2] for x in rs]),
             spread([x[0] / x[2] for x in rs]), spread([x[1] / 1024 for x in rs], "{:.0f}")]
        if no_key:
            if rs[0][3] is not None:
                row += [spread([x[3] for x in rs]), spread([x[3] / x[0] for x in rs]),
                        spread([x[4] / 1024 for x in rs], "{:.0f}")]
            else:
                row += ["", "", ""]
        print("| " + " | ".join(row) + " |")

if len(progs) > 1:
    print("\nBuild B's time over build A's, within each round, median [min-max]:")
    print("\n| rows | table | pair | keyed B / A | processor B / A | peak B / A |"
          + (" no key B / A |" if no_key else ""))
    print("|---|---|---|---|---|---|" + ("---|" if no_key else ""))
    for k in order:
        n, s, label, kind = k
        a, b = by[k]["A"], by[k]["B"]
        both = sorted(set(a) & set(b))
        row = [f"{n:,}", s, label, spread([b[r][0] / a[r][0] for r in both]),
               spread([b[r][5] / a[r][5] for r in both]), spread([b[r][1] / a[r][1] for r in both])]
        if no_key:
            row.append(spread([b[r][3] / a[r][3] for r in both]) if a[both[0]][3] is not None else "")
        print("| " + " | ".join(row) + " |")

sizes = sorted({k[0] for k in order})
if len(sizes) >= 2:
    lo, hi = sizes[0], sizes[-1]
    print(f"\nMemory added per left row from {lo:,} to {hi:,} rows (median peaks):")
    for k in order:
        n, s, label, kind = k
        if n != hi or (lo, s, label, kind) not in by:
            continue
        for p in progs:
            def peak(size, i):
                return statistics.median(x[i] for x in by[(size, s, label, kind)][p].values())
            rows = pairs.left_rows(kind, hi) - pairs.left_rows(kind, lo)
            line = f"  {s}, {label}{', build ' + p if len(progs) > 1 else ''}: " \
                f"keyed {(peak(hi, 1) - peak(lo, 1)) * 1024 / rows:.1f} B"
            if kind == "differs" and no_key:
                line += f", no key {(peak(hi, 4) - peak(lo, 4)) * 1024 / rows:.1f} B"
            print(line)
PY
