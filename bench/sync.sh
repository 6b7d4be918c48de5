#!/usr/bin/env bash
# Benchmark of the keyed sync (run on demand, not in CI).
#
#   bash bench/sync.sh [ROWS]      default: 1000000
#
# KELPOTTER_BENCH_ROUNDS sets the rounds (default 5); KELPOTTER_BENCH_CHANGED
# the percentages of changed keys (default "1 10"); KELPOTTER_BENCH_BIN_B
# names a second build to time against the first (bench/setup.sh).
#
# For each percentage of changed keys, builds a ROWS-row pair whose changes
# interleave in key order (each changed key is in turn an update, an insert
# and a delete), then, for MariaDB right / PostgreSQL left and the other way
# round, times the compare, `sync --apply --delete-missing`, and the left
# database's own client applying the same changes set-based (1000 rows per
# statement, one transaction), the left table built anew before each. With
# two builds both run, in turn, on the same tables in every round, beside
# the same client run. The compare's and the sync's counts are checked
# against the changes built in; a mismatch ends the run. A round goes over
# every pair once. Prints each figure's median over the rounds with its
# min-max: the sync's time beyond its compare as a ratio to the client's
# time, the sync's processor seconds (user and system), and with two builds
# B's times over A's within a round; and the machine's load average.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
n=${1:-1000000}
rounds=${KELPOTTER_BENCH_ROUNDS:-5}
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "KELPOTTER_BENCH_ROUNDS must be a positive number" >&2; exit 2; }
read -r -a percents <<<"${KELPOTTER_BENCH_CHANGED:-1 10}"
for pct in "${percents[@]}"; do
  case $pct in 1 | 2 | 4 | 5 | 10 | 20 | 25) ;;
    *) echo "KELPOTTER_BENCH_CHANGED takes 1, 2, 4, 5, 10, 20 or 25 (a period of 100 / it keys)" >&2; exit 2 ;;
  esac
done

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

# $1 period: the counts the changes of that period make, as
# "UPDATES INSERTS DELETES".
counts_of() {
  python3 - "$n" "$1" <<'PY'
import sys
n, p = int(sys.argv[1]), int(sys.argv[2])
c = [0, 0, 0]
for g in range(3, n + 1, p):
    c[(g // p) % 3] += 1
print(*c)
PY
}

# $1 compare report, $2 sync report, $3 period: the faults of both reports
# against the changes built in; fails when there is one.
check_reports() {
  local upd ins del
  read -r upd ins del <<<"$(counts_of "$3")"
  python3 - "$1" "$2" "$n" "$upd" "$ins" "$del" <<'PY'
import sys, json
cmp, syn = (json.load(open(f))["summary"] for f in sys.argv[1:3])
n, upd, ins, dels = map(int, sys.argv[3:])
want_cmp = {"matched_rows": n - upd - ins - dels, "changed_rows": upd,
            "missing_in_right": dels, "extra_in_right": ins}
want_syn = {"applied_inserts": ins, "applied_updates": upd, "applied_deletes": dels}
faults = [f"{what} {got} != {want}" for what, s, want in
          (("compare", cmp, want_cmp), ("sync", syn, want_syn))
          for got in [{k: s.get(k) for k in want}] if got != want]
for f in faults:
    print(f"MISMATCH {f}", file=sys.stderr)
sys.exit(1 if faults else 0)
PY
}

runs=$tmp/sync-runs.tsv
: >"$runs"

# $1 left driver, $2 period, $3 round.
run_pair() {
  local left=$1 p=$2 r=$3 right ldsn rdsn
  if [ "$left" = postgres ]; then right=mysql; ldsn=$KELPOTTER_TEST_POSTGRES_DSN; rdsn=$KELPOTTER_TEST_MYSQL_DSN
    my_table right "$p" | "${my[@]}" >/dev/null
    build_left() { pg_table left "$p" | "${pg[@]}" >/dev/null; }
  else right=postgres; ldsn=$KELPOTTER_TEST_MYSQL_DSN; rdsn=$KELPOTTER_TEST_POSTGRES_DSN
    pg_table right "$p" | "${pg[@]}" >/dev/null
    build_left() { my_table left "$p" | "${my[@]}" >/dev/null; }
  fi
  local args=(--left-driver "$left" --left-dsn "$ldsn" --right-driver "$right" --right-dsn "$rdsn" --table bench_sync --key id)
  local t0 t1 t2 t3 t4 t5 prog rc
  declare -A cmp=() syn=() cpu=()
  # The sync writes the left table only: each build starts from it built anew.
  for prog in $(programs_of_round "$r"); do
    build_left
    rm -f "$tmp/cmp.json" "$tmp/sync.json"
    # Differences end in 0 without --fail-on-diff: any other status is a failure.
    t0=$(now); set +e; "$(program "$prog")" compare "${args[@]}" --output json --output-file "$tmp/cmp.json" 2>"$tmp/cmp.err"
    rc=$?; set -e; t1=$(now)
    [ "$rc" -eq 0 ] || { cat "$tmp/cmp.err" >&2; exit 1; }
    t2=$(now); /usr/bin/time -f '%U %S' -o "$tmp/cpu" "$(program "$prog")" sync "${args[@]}" --apply --delete-missing \
      --output json --output-file "$tmp/sync.json" 2>"$tmp/sync.err" || { cat "$tmp/sync.err" >&2; exit 1; }; t3=$(now)
    check_reports "$tmp/cmp.json" "$tmp/sync.json" "$p" ||
      { echo "$right right -> $left left, period $p ($(program "$prog")): the reports do not hold the changes built in" >&2; exit 1; }
    cmp[$prog]=$(elapsed "$t0" "$t1"); syn[$prog]=$(elapsed "$t2" "$t3")
    cpu[$prog]=$(tail -n 1 "$tmp/cpu" | awk '{ printf "%.2f", $1 + $2 }')
  done
  # The left table again as it was, and the same changes by the database's own client.
  changes_sql "$left" "$p" >"$tmp/changes.sql"
  build_left
  if [ "$left" = postgres ]; then
    t4=$(now); "${pg[@]}" -f "$tmp/changes.sql" >/dev/null; t5=$(now)
  else
    t4=$(now); "${my[@]}" <"$tmp/changes.sql" >/dev/null; t5=$(now)
  fi
  local cli
  cli=$(elapsed "$t4" "$t5")
  for prog in $(programs_of_round 1); do
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$((100 / p))" "$right" "$left" "$r" "$prog" \
      "${cmp[$prog]}" "${syn[$prog]}" "$cli" "${cpu[$prog]}" >>"$runs"
    python3 - "$left" "$right" "$r" "${bin_b:+$prog}" "${cmp[$prog]}" "${syn[$prog]}" "$cli" "${cpu[$prog]}" <<'PY'
import sys
left, right, r, prog = sys.argv[1:5]
cmp, syn, cli, cpu = map(float, sys.argv[5:])
extra = syn - cmp
print(f"  round {r}{', build ' + prog if prog else ''}, {right} right -> {left} left: compare {cmp:.2f} s, "
      f"sync {syn:.2f} s (processor {cpu:.2f} s), client {cli:.2f} s; sync beyond compare {extra:.2f} s = "
      f"{extra / cli if cli else float('inf'):.2f}x the client")
PY
  done
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(getconf _NPROCESSORS_ONLN) cores"
echo "build A: $bin${bin_b:+; build B: $bin_b}"
for ((r = 1; r <= rounds; r++)); do
  for pct in "${percents[@]}"; do
    echo "== round $r, $n rows, $pct% of the keys changed, updates, inserts and deletes interleaved; load $(cut -d' ' -f1-3 /proc/loadavg) =="
    run_pair postgres $((100 / pct)) "$r"
    run_pair mysql $((100 / pct)) "$r"
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$runs" "$rounds" <<'PY'
import collections, statistics, sys
runs, rounds = sys.argv[1], int(sys.argv[2])
# (percent, right, left) -> build -> round -> (compare, sync, client)
by = collections.defaultdict(lambda: collections.defaultdict(dict))
order = []
for line in open(runs):
    pct, right, left, r, prog, cmp, syn, cli, cpu = line.rstrip("\n").split("\t")
    k = (int(pct), right, left)
    if k not in by:
        order.append(k)
    by[k][prog][int(r)] = (float(cmp), float(syn), float(cli), float(cpu))
progs = sorted({p for k in order for p in by[k]})

def spread(xs, fmt="{:.2f}"):
    return f"{fmt.format(statistics.median(xs))} [{fmt.format(min(xs))}-{fmt.format(max(xs))}]"

print(f"\nMedians over {rounds} rounds [min-max]; ratios within a round; "
      f"load average at the end {open('/proc/loadavg').read().split()[:3]}")
head = ["changed", "pair"] + (["build"] if len(progs) > 1 else []) + \
    ["compare s", "sync s", "sync processor s", "beyond compare s", "client s", "beyond / client"]
print("\n| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for k in order:
    pct, right, left = k
    for p in progs:
        rs = list(by[k][p].values())
        row = [f"{pct}%", f"{right} right -> {left} left"] + ([p] if len(progs) > 1 else []) + \
            [spread([x[0] for x in rs]), spread([x[1] for x in rs]), spread([x[3] for x in rs]),
             spread([x[1] - x[0] for x in rs]),
             spread([x[2] for x in rs]), spread([(x[1] - x[0]) / x[2] for x in rs])]
        print("| " + " | ".join(row) + " |")
if len(progs) > 1:
    print("\nBuild B's time over build A's, within each round, median [min-max]:")
    print("\n| changed | pair | compare B / A | sync B / A | sync processor B / A | beyond compare B / A |")
    print("|---|---|---|---|---|---|")
    for k in order:
        pct, right, left = k
        a, b = by[k]["A"], by[k]["B"]
        both = sorted(set(a) & set(b))
        print(f"| {pct}% | {right} right -> {left} left | "
              + " | ".join(spread([b[r][i] / a[r][i] for r in both]) for i in (0, 1, 3))
              + f" | {spread([(b[r][1] - b[r][0]) / (a[r][1] - a[r][0]) for r in both])} |")
PY
