# Shared set-up of the benchmark scripts, sourced after they set $root:
# installs, builds the Release program into $build (or takes
# $KELPOTTER_BENCH_BIN), starts a PostgreSQL and a
# MariaDB server in $tmp (stopped on exit) and defines the clients and the
# timing helpers.
# KELPOTTER_BENCH_BIN names a program already built instead.
# KELPOTTER_BENCH_BIN_B names a second program (build B; the first is A) to
# time against the first in the same sitting: the scripts that take it run
# both on the same tables in every round, in turn, A first in odd rounds and
# B first in even ones, and give B's time as a ratio to A's of its round.
bash scripts/bootstrap
if [ -n "${KELPOTTER_BENCH_BIN:-}" ]; then
  bin=$KELPOTTER_BENCH_BIN
else
  build=${KELPOTTER_BUILD_DIR:-$root/build-bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target kelpotter >/dev/null
  bin="$build/src/cmd/kelpotter/kelpotter"
fi
bin_b=${KELPOTTER_BENCH_BIN_B:-}
for b in "$bin" ${bin_b:+"$bin_b"}; do
  [ -x "$b" ] || { echo "no program at $b" >&2; exit 2; }
done
# The programs of a round in the order they run: $1 the round (from 1).
programs_of_round() {
  if [ -z "$bin_b" ]; then echo "A"
  elif [ $(($1 % 2)) -eq 1 ]; then echo "A B"
  else echo "B A"; fi
}
program() { if [ "$1" = B ]; then echo "$bin_b"; else echo "$bin"; fi; }

tmp=$(mktemp -d /tmp/kelpotter-bench.XXXXXX)
cleanup() { bash "$root/scripts/dbservers" stop "$tmp" || true; rm -rf "$tmp"; }
trap cleanup EXIT
bash scripts/dbservers start "$tmp" >/dev/null
set -a
# shellcheck disable=SC1091
. "$tmp/env"
set +a
pg=(psql "$KELPOTTER_TEST_POSTGRES_DSN" -qAtX -v ON_ERROR_STOP=1)
my=(mariadb --no-defaults -uroot --socket="$KELPOTTER_TEST_MYSQL_SOCKET" kelpotter)
now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$2"; }
