// The driver's own page read, apart from the rest of the program: a table
// read in key order through Conn::QueryBounded in pages of N rows, each
// page the program's query (after the last key of the one before, under
// LIMIT), every cell built in place as the page reads build theirs
// (Rows::TakeInto). Built against two trees, it tells what a change to the
// driver's page read costs the client. Run on demand; not part of the
// build's default targets or of CI.
//
//   pg_pages CONNINFO TABLE COLUMNS KEY PAGE ROUNDS
//
// KEY is one integer column, the first of COLUMNS. Prints the medians over
// the rounds of the wall time, of this process's processor time and of the
// server process's (its backend, from /proc), in seconds.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "measure.h"

#include "base/context.h"
#include "datasource/postgres/postgres.h"

namespace {

using kelpotter::Context;
using kelpotter::bench::Die;
namespace ds = kelpotter::datasource;

struct Cells final : ds::ValueSink {
  std::vector<ds::Value> values;
  ds::Value& Place(size_t i) override { return values[i]; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s CONNINFO TABLE COLUMNS KEY PAGE ROUNDS\n", argv[0]);
    return 2;
  }
  const Context& ctx = *Context::Background();
  auto conn = ds::postgres::NewDriver()->Connect(ctx, argv[1]);
  if (!conn) Die("connect", conn.error().Message().c_str());
  const std::string table = argv[2], columns = argv[3], key = argv[4];
  const long page = std::atol(argv[5]);
  const int rounds = std::atoi(argv[6]);
  long backend = 0;
  {
    auto rows = (*conn)->Query(ctx, "SELECT pg_backend_pid()", {});
    if (!rows || !(*rows)->Next().value_or(false)) Die("backend", "no pid");
    backend = static_cast<long>((*rows)->Current()[0].as_int());
  }
  const std::string first = "SELECT " + columns + " FROM " + table + " ORDER BY " + key + " LIMIT $1";
  const std::string next = "SELECT " + columns + " FROM " + table + " WHERE (" + key +
                           " > $1) ORDER BY " + key + " LIMIT $2";
  kelpotter::bench::Figures figures;
  long total = 0;
  size_t touched = 0;
  Cells cells;
  for (int round = 0; round < rounds; ++round) {
    figures.Take(backend, [&] {
      total = 0;
      std::vector<ds::Value> args;
      for (bool start = true;; start = false) {
        args = start ? std::vector<ds::Value>{ds::Value::Int(page)}
                     : std::vector<ds::Value>{args[0], ds::Value::Int(page)};
        auto rows = (*conn)->QueryBounded(ctx, start ? first : next, args, page);
        if (!rows) Die("page", rows.error().Message().c_str());
        cells.values.resize((*rows)->Columns().size());
        long n = 0;
        for (;;) {
          auto more = (*rows)->Next();
          if (!more) Die("next", more.error().Message().c_str());
          if (!*more) break;
          // TakeInto builds over NULLs.
          for (auto& v : cells.values) v = ds::Value();
          touched += (*rows)->TakeInto(cells);
          ++n;
        }
        total += n;
        if (n < page) break;
        args.assign(1, cells.values[0]);
      }
    });
  }
  kelpotter::bench::PrintHead();
  kelpotter::bench::PrintRow("pages through Conn::QueryBounded", total, figures);
  std::fprintf(stderr, "(touched: %zu)\n", touched);
  return 0;
}
