// The page read through COPY, against the live server of
// KELPOTTER_TEST_POSTGRES_DSN. Tables and functions are named ko_pgcopy_*
// and dropped again.
//
// A function in a page's filter notes the text of the statement that runs
// it (current_query()), so that a test sees which way each page went: a
// COPY with its arguments written in, or the cursor that binds them.
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/background.h"
#include "datasource/postgres/postgres.h"
#include "datasource/testing/edge_values.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::datasource::postgres {
namespace {

using base::testing::Bg;
using testing::EdgeValues;

std::string TestDsn() { return testing::LiveDSN(testing::kLivePostgres); }

std::unique_ptr<Conn> MustConnect() {
  auto c = NewDriver()->Connect(Bg(), TestDsn());
  if (!c) ADD_FAILURE() << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

void MustExec(Conn& c, const std::string& sql, std::vector<Value> args = {}) {
  auto r = c.Exec(Bg(), sql, args);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

// The columns and every row of a read, through Current().
struct Read {
  std::vector<ColumnMeta> columns;
  std::vector<std::vector<Value>> rows;
};
Read ReadAll(Result<std::unique_ptr<Rows>> rows, const std::string& what) {
  Read out;
  if (!rows) {
    ADD_FAILURE() << what << ": " << rows.error().Message();
    return out;
  }
  out.columns = (*rows)->Columns();
  for (;;) {
    auto more = (*rows)->Next();
    if (!more) {
      ADD_FAILURE() << what << ": " << more.error().Message();
      break;
    }
    if (!*more) break;
    auto cur = (*rows)->Current();
    out.rows.emplace_back(cur.begin(), cur.end());
  }
  EXPECT_TRUE((*rows)->Close());
  return out;
}

bool InTransaction(Conn& c) {
  if (!c.Exec(Bg(), "SAVEPOINT ko_pgcopy_probe", {})) return false;
  EXPECT_TRUE(c.Exec(Bg(), "RELEASE SAVEPOINT ko_pgcopy_probe", {}));
  return true;
}

// The same value, a float's by its bits (NaN, -0.0).
bool Same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Value::Kind::kFloat64) {
    return std::bit_cast<uint64_t>(a.as_float64()) == std::bit_cast<uint64_t>(b.as_float64());
  }
  if (a.kind() == Value::Kind::kFloat32) {
    return std::bit_cast<uint32_t>(a.as_float32()) == std::bit_cast<uint32_t>(b.as_float32());
  }
  return a == b;
}

std::string Shown(const Value& v) {
  if (v.is_null()) return "NULL";
  switch (v.kind()) {
    case Value::Kind::kText: return "text " + testing::HexOf(v.as_text(), false);
    case Value::Kind::kBytes: return "bytes " + testing::HexOf(v.as_bytes(), false);
    default: return fmt::format("kind {}", static_cast<int>(v.kind()));
  }
}

// A connection with the log of the statements that ran ko_pgcopy_seen(),
// made anew, and a table of its own.
class PostgresCopyPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestDsn().empty());
    conn_ = MustConnect();
    ASSERT_NE(conn_, nullptr);
    suffix_ = std::to_string(getpid());
    log_ = "ko_pgcopy_log_" + suffix_;
    seen_ = "ko_pgcopy_seen_" + suffix_;
    MustExec(*conn_, "DROP TABLE IF EXISTS " + log_);
    MustExec(*conn_, "CREATE TABLE " + log_ + " (q text)");
    MustExec(*conn_, "CREATE OR REPLACE FUNCTION " + seen_ +
                         "() RETURNS bool LANGUAGE sql VOLATILE AS $f$ INSERT INTO " + log_ +
                         " SELECT current_query() RETURNING true $f$");
  }
  void TearDown() override {
    if (!conn_ || !conn_->Healthy()) return;
    for (const auto& t : tables_) (void)conn_->Exec(Bg(), "DROP TABLE IF EXISTS " + t, {});
    (void)conn_->Exec(Bg(), "DROP FUNCTION IF EXISTS " + seen_ + "()", {});
    (void)conn_->Exec(Bg(), "DROP TABLE IF EXISTS " + log_, {});
  }
  std::string Table(const std::string& stem, const std::string& columns) {
    const std::string name = "ko_pgcopy_" + stem + "_" + suffix_;
    tables_.push_back(name);
    MustExec(*conn_, "DROP TABLE IF EXISTS " + name);
    MustExec(*conn_, "CREATE TABLE " + name + " (" + columns + ")");
    return name;
  }
  // The statements noted since the last call, each once, on the fixture's
  // connection or, with `on`, another one.
  std::vector<std::string> Seen(Conn* on = nullptr) {
    Conn& c = on ? *on : *conn_;
    Read r = ReadAll(c.Query(Bg(), "SELECT DISTINCT q FROM " + log_ + " ORDER BY q", {}), "log");
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row[0].as_text());
    EXPECT_TRUE(c.Exec(Bg(), "DELETE FROM " + log_, {}));
    return out;
  }
  std::unique_ptr<Conn> conn_;
  std::string suffix_, log_, seen_;
  std::vector<std::string> tables_;
};

bool AllStartWith(const std::vector<std::string>& texts, std::string_view head) {
  for (const auto& t : texts) {
    if (!t.starts_with(head)) return false;
  }
  return !texts.empty();
}

// A page's arguments go into the COPY's text as literals that mean what
// the bound arguments meant, casts and LIMIT included; a text that leaves
// doubt binds them in a cursor, with the same rows either way.
TEST_F(PostgresCopyPage, GoesThroughCopyUnlessTheTextLeavesDoubt) {
  const std::string t = Table("ways", "id int8 PRIMARY KEY, v text, b bytea");
  MustExec(*conn_, "INSERT INTO " + t +
                       " SELECT g, 'v' || g, decode(lpad(to_hex(g), 2, '0'), 'hex') "
                       "FROM generate_series(1, 20) g");
  struct Case {
    std::string where;
    std::vector<Value> args;
    const char* way;
  } cases[] = {
      {"id > $1 AND v <> $2 AND b <> $3", {Value::Int(5), Value::Text("it's \\ 'v9'"),
                                           Value::FromBytes(std::string("\x00\x0a", 2))},
       "COPY ("},
      {"id > $1::int8 AND v IS DISTINCT FROM $2 AND $3::text IS NULL",
       {Value::Text("5"), Value::Null(), Value::Null()}, "COPY ("},
      // One marker in two places, and an E-string that a following line
      // could continue.
      {"id > $1 AND id > $1 - 1 AND $2::int IS NULL AND $3::int IS NULL",
       {Value::Int(5), Value::Null(), Value::Null()}, "FETCH FORWARD"},
      {"id > $1 AND v <> E'x'\n'y' AND $2::int IS NULL AND $3::int IS NULL",
       {Value::Int(5), Value::Null(), Value::Null()}, "FETCH FORWARD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    std::vector<Value> args = c.args;
    args.push_back(Value::Int(10));
    const std::string sql = "SELECT id, v, b FROM " + t + " WHERE " + seen_ + "() AND " +
                            c.where + " ORDER BY id LIMIT $4";
    Read plain = ReadAll(conn_->Query(Bg(), sql, args), sql);
    (void)Seen();
    Read page = ReadAll(conn_->QueryBounded(Bg(), sql, args, 10), sql);
    std::vector<std::string> seen = Seen();
    EXPECT_TRUE(AllStartWith(seen, c.way)) << (seen.empty() ? "" : seen[0]);
    if (std::string_view(c.way) == "COPY (") {
      for (const auto& q : seen) EXPECT_EQ(q.find('$'), std::string::npos) << q;
    }
    ASSERT_EQ(page.rows.size(), 10u);
    EXPECT_EQ(page.rows, plain.rows);
    EXPECT_EQ(page.rows[0][0], Value::Int(6));
    EXPECT_EQ(page.rows[0][2], Value::FromBytes("\x06"));
    EXPECT_FALSE(InTransaction(*conn_));
  }

  // A type the driver knows no name for is named once the connection is
  // free: at once for a page without rows, and from the session's cache
  // for a page with rows after it.
  MustExec(*conn_, "DROP TYPE IF EXISTS ko_pgcopy_mood_" + suffix_ + " CASCADE");
  MustExec(*conn_, "CREATE TYPE ko_pgcopy_mood_" + suffix_ + " AS ENUM ('sad', 'ok')");
  const std::string moods = Table("moods", "id int4, m ko_pgcopy_mood_" + suffix_);
  MustExec(*conn_, "INSERT INTO " + moods + " VALUES (1, 'ok'), (2, NULL)");
  for (const char* where : {"false", "true"}) {
    Read r = ReadAll(conn_->QueryBounded(Bg(),
                                         "SELECT id, m FROM " + moods + " WHERE " + where +
                                             " AND " + seen_ + "() ORDER BY id LIMIT $1",
                                         std::vector<Value>{Value::Int(10)}, 10),
                     where);
    ASSERT_EQ(r.columns.size(), 2u);
    EXPECT_EQ(r.columns[1].name, "m");
    EXPECT_EQ(r.columns[1].database_type, "ENUM");
    EXPECT_EQ(r.rows.size(), std::string(where) == "true" ? 2u : 0u);
  }
  EXPECT_TRUE(AllStartWith(Seen(), "COPY ("));
  MustExec(*conn_, "DROP TABLE " + moods);
  MustExec(*conn_, "DROP TYPE ko_pgcopy_mood_" + suffix_);
}

// The operator's filter is raw SQL in the page's text: markers inside its
// strings, dollar quotes, quoted names and comments are its own text, and
// the pages still go through COPY.
TEST_F(PostgresCopyPage, AFilterHoldingMarkersInItsQuotesReadsItsRows) {
  const std::string t = Table("filter", "id int4 PRIMARY KEY, v text, \"w$1\" text");
  MustExec(*conn_, "INSERT INTO " + t +
                       " SELECT g, CASE g % 4 WHEN 0 THEN '$1' WHEN 1 THEN ' $2 ' ELSE 'v' END, "
                       "CASE WHEN g % 5 = 0 THEN '''$3' END FROM generate_series(1, 40) g");
  auto client = New(TestDsn());
  ASSERT_TRUE(client) << client.error().Message();
  const std::string where =
      "v <> '$1' AND v <> $q$ $2 $q$ AND \"w$1\" IS DISTINCT FROM E'\\'$3' "
      "AND w$1 IS NOT DISTINCT FROM \"w$1\" /* AND $4 /* nested $5 */ */ AND " +
      seen_ + "() -- $6";
  std::vector<int64_t> ids;
  std::vector<Value> after;
  size_t pages = 0;
  for (;;) {
    auto page = (*client)->FetchRows(Bg(), t, {"id", "v"}, {"id"}, where, after, 3);
    ASSERT_TRUE(page) << page.error().Message();
    ++pages;
    if (page->empty()) break;
    for (const auto& row : *page) ids.push_back(row.RawAt(0).as_int());
    after = page->back().KeyRaw;
  }
  std::vector<int64_t> want;
  for (int64_t g = 1; g <= 40; ++g) {
    if (g % 4 >= 2 && g % 5 != 0) want.push_back(g);
  }
  EXPECT_EQ(ids, want);
  std::vector<std::string> seen = Seen();
  EXPECT_TRUE(AllStartWith(seen, "COPY (")) << (seen.empty() ? "" : seen[0]);
  // One text for each page (each after key differs), but perhaps the last,
  // which found no rows.
  EXPECT_GE(seen.size(), pages - 1);
  EXPECT_LE(seen.size(), pages);
  EXPECT_EQ(pages, (want.size() + 2) / 3 + 1);
  EXPECT_TRUE((*client)->Close());
}

// A page outside a transaction runs in one of its own, which it ends
// (committed once the page was read, whether to its end or only as far as
// the caller wanted while the rest had come); inside a caller's
// transaction it reads there and leaves it open and usable.
TEST_F(PostgresCopyPage, APageEndsItsOwnTransactionAndLeavesACallersOpen) {
  const std::string t = Table("tx", "id int4 PRIMARY KEY");
  MustExec(*conn_, "INSERT INTO " + t + " SELECT generate_series(1, 5000)");
  auto other = MustConnect();
  ASSERT_NE(other, nullptr);
  const std::string sql =
      "SELECT id FROM " + t + " WHERE id > $1 AND " + seen_ + "() ORDER BY id LIMIT $2";
  auto page = [&](int64_t after, int64_t limit) {
    return conn_->QueryBounded(Bg(), sql, std::vector<Value>{Value::Int(after), Value::Int(limit)},
                               limit);
  };
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction);
    if (in_transaction) {
      ASSERT_TRUE(conn_->Begin(Bg()));
    }
    // Whole, empty, and closed early after its first row, the rest read
    // or cancelled. What the page's filter wrote is seen from another
    // session once its own transaction committed, and not while it is the
    // caller's.
    EXPECT_EQ(ReadAll(page(10, 100), "whole").rows.size(), 100u);
    EXPECT_EQ(InTransaction(*conn_), in_transaction);
    EXPECT_EQ(Seen(other.get()).size(), in_transaction ? 0u : 1u);
    EXPECT_EQ(ReadAll(page(5000, 100), "empty").rows.size(), 0u);
    EXPECT_EQ(InTransaction(*conn_), in_transaction);
    for (int64_t limit : {10, 5000}) {
      auto rows = page(0, limit);
      ASSERT_TRUE(rows) << rows.error().Message();
      auto first = (*rows)->Next();
      ASSERT_TRUE(first && *first);
      EXPECT_EQ((*rows)->Current()[0], Value::Int(1));
      ASSERT_TRUE((*rows)->Close());
      EXPECT_TRUE(conn_->Healthy());
      EXPECT_EQ(InTransaction(*conn_), in_transaction);
      // Committed or cancelled, as far as the page had come.
      std::vector<std::string> seen = Seen(other.get());
      if (in_transaction) {
        EXPECT_TRUE(seen.empty());
      }
    }
    if (in_transaction) {
      // The caller's transaction is not aborted: it goes on, with what the
      // pages wrote.
      Read r = ReadAll(conn_->Query(Bg(), "SELECT count(*) FROM " + log_, {}), "count");
      ASSERT_EQ(r.rows.size(), 1u);
      EXPECT_GT(r.rows[0][0].as_int(), 0);
      ASSERT_TRUE(conn_->Rollback(Bg()));
      EXPECT_TRUE(Seen().empty());
    }
  }
  // A failing page rolls its own transaction back and leaves a caller's
  // aborted, as a failing query does.
  const std::string failing = "SELECT 10 / (1500 - id) FROM " + t + " ORDER BY id LIMIT $1";
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction);
    if (in_transaction) {
      ASSERT_TRUE(conn_->Begin(Bg()));
    }
    auto rows = conn_->QueryBounded(Bg(), failing, std::vector<Value>{Value::Int(3000)}, 3000);
    ASSERT_TRUE(rows) << rows.error().Message();
    int64_t n = 0;
    Result<bool> more;
    while ((more = (*rows)->Next()) && *more) ++n;
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().Message(), "ERROR: division by zero (SQLSTATE 22012)");
    EXPECT_EQ(n, 1499);
    auto next = conn_->Query(Bg(), "SELECT 1", {});
    EXPECT_EQ(bool(next), !in_transaction);
    if (next) {
      EXPECT_TRUE((*next)->Close());
    }
    if (in_transaction) {
      ASSERT_TRUE(conn_->Rollback(Bg()));
    }
    EXPECT_FALSE(InTransaction(*conn_));
  }
}

// A JSON text in a form the server keeps (json) or rewrites (jsonb).
const char* const kJsonTexts[] = {
    "{\"a\": \"tab\\tand\\\\back\\\\slash\"}", "[1, 2.50, null, true]", "\"  spaced  \"",
    "{\"q\": \"'\\\"$1\\\"'\", \"n\": {\"x\": []}}", "\"\\\\N\"", "{}",
    "{\"nul\": \"\\u0000\"}"};

// Texts that COPY's text format escapes or marks.
const char* const kCopyTexts[] = {"\\N", "\\\\N", "N", "\t", "\n", "\r", "\r\n", "a\tb\\c\nd",
                                  "\\", "\\\\", "'quoted' \"dq\"", "trailing  ", "  ", "",
                                  "$1", "\\x41", "\\101", "\x7f\x01"};

// An array literal of texts, each element quoted and escaped.
std::string TextArray(EdgeValues& g) {
  std::string out = "{";
  const size_t n = g.Below(4);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    if (g.OneIn(5)) {
      out += "NULL";
      continue;
    }
    const std::string t = g.OneIn(2) ? kCopyTexts[g.Below(std::size(kCopyTexts))] : g.Text(20);
    out += '"';
    for (char c : t) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// A column of the edge table: its type and the maker of the argument that
// writes one of its cells.
struct EdgeColumn {
  const char* name;
  const char* type;
  Value (*make)(EdgeValues&);
};

const EdgeColumn kEdgeColumns[] = {
    {"tx", "text", [](EdgeValues& g) {
       return Value::Text(g.OneIn(3) ? kCopyTexts[g.Below(std::size(kCopyTexts))]
                                     : g.Text(1 << 20, true));
     }},
    {"vc", "varchar(200)", [](EdgeValues& g) { return Value::Text(g.Text(200)); }},
    {"ch", "char(12)", [](EdgeValues& g) { return Value::Text(g.Text(12)); }},
    {"by", "bytea", [](EdgeValues& g) { return Value::FromBytes(g.Bytes(1 << 20, true)); }},
    {"nu", "numeric(30,10)", [](EdgeValues& g) { return Value::Text(g.Decimal(20, 10)); }},
    {"nf", "numeric", [](EdgeValues& g) {
       static const char* const kSpecial[] = {"NaN", "Infinity", "-Infinity"};
       return Value::Text(g.OneIn(6) ? std::string(kSpecial[g.Below(3)]) : g.FreeDecimal());
     }},
    {"f4", "real", [](EdgeValues& g) { return Value::Float32(g.Float()); }},
    {"f8", "double precision", [](EdgeValues& g) {
       return Value::Float64(g.OneIn(6) ? g.NonFiniteDouble() : g.Double());
     }},
    {"ts", "timestamp(6)", [](EdgeValues& g) { return Value::Text(g.DateTime(6, true)); }},
    {"tz", "timestamptz", [](EdgeValues& g) { return Value::Text(g.DateTime(6, true) + "+00"); }},
    {"d", "date", [](EdgeValues& g) {
       return Value::Text(g.OneIn(4) ? g.PostgresOnlyDate() : g.Date());
     }},
    {"b", "bool", [](EdgeValues& g) { return Value::Bool(g.OneIn(2)); }},
    {"i2", "int2", [](EdgeValues& g) {
       return Value::Int(g.OneIn(3) ? (g.OneIn(2) ? -32768 : 32767)
                                    : static_cast<int64_t>(g.Below(65536)) - 32768);
     }},
    {"i4", "int4", [](EdgeValues& g) {
       return Value::Int(g.OneIn(3) ? (g.OneIn(2) ? INT32_MIN : INT32_MAX)
                                    : static_cast<int64_t>(g.Below(1ull << 32)) + INT32_MIN);
     }},
    {"i8", "int8", [](EdgeValues& g) { return Value::Int(g.Int64()); }},
    {"js", "json", [](EdgeValues& g) { return Value::Text(kJsonTexts[g.Below(std::size(kJsonTexts))]); }},
    {"jb", "jsonb", [](EdgeValues& g) { return Value::Text(kJsonTexts[g.Below(std::size(kJsonTexts) - 1)]); }},
    {"ta", "text[]", [](EdgeValues& g) { return Value::Text(TextArray(g)); }},
    {"ia", "int4[]", [](EdgeValues& g) {
       return Value::Text(g.OneIn(3) ? "{}" : fmt::format("{{{},NULL,-{}}}", g.Below(100), g.Below(100)));
     }},
    {"iv", "interval", [](EdgeValues& g) {
       return Value::Text(fmt::format("{} days {}:00:0{}.5", g.Below(400), g.Below(30), g.Below(10)));
     }},
};

// Every page, at every size, holds cell for cell the values that a plain
// query of the same rows reads row by row, through each way a caller takes
// them (a whole page's Current(), the page reads' TakeInto); the keys are
// texts of the same edges, so that the after keys written into each
// page's text carry quotes, backslashes, tabs and markers too.
TEST_F(PostgresCopyPage, PagesReadTheValuesARowByRowQueryReads) {
  std::string columns = "id text COLLATE \"C\" PRIMARY KEY";
  std::string markers = "$1";
  std::vector<std::string> names = {"id"};
  int n = 1;
  for (const auto& c : kEdgeColumns) {
    columns += fmt::format(", {} {}", c.name, c.type);
    markers += fmt::format(", ${}", ++n);
    names.push_back(c.name);
  }
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
  auto client = New(TestDsn());
  ASSERT_TRUE(client) << client.error().Message();
  for (uint64_t seed : testing::EdgeSeeds({11, 12, 13})) {
    SCOPED_TRACE(testing::EdgeSeedNote(seed));
    EdgeValues g(seed);
    const std::string t = Table("edges", columns);
    std::set<std::string> keys;
    for (int row = 0; row < 40; ++row) {
      std::string key;
      do {
        key = g.OneIn(3) ? kCopyTexts[g.Below(std::size(kCopyTexts))] : g.Text(30);
      } while (!keys.insert(key).second);
      std::vector<Value> args = {Value::Text(key)};
      for (const auto& c : kEdgeColumns) args.push_back(g.OneIn(8) ? Value() : c.make(g));
      MustExec(*conn_, "INSERT INTO " + t + " VALUES (" + markers + ")", args);
    }
    const std::string select = "SELECT " + list + " FROM " + t + " ORDER BY id";
    Read plain = ReadAll(conn_->Query(Bg(), select, {}), select);
    ASSERT_EQ(plain.rows.size(), 40u);
    auto expect_same = [&](const std::vector<Value>& got, const std::vector<Value>& want,
                           size_t row) {
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(Same(got[i], want[i])) << "row " << row << ", column " << names[i] << ": "
                                           << Shown(got[i]) << " where " << Shown(want[i]);
      }
    };
    auto cells = [](const Row& r) {
      std::vector<Value> out;
      for (size_t i = 0; i < r.size(); ++i) out.push_back(r.RawAt(i));
      return out;
    };
    // The rows as the client streams them, row by row, built as its pages
    // build theirs; in key order, which is byte order under "C".
    std::map<std::string, std::vector<Value>> streamed;
    ASSERT_TRUE((*client)->StreamRows(Bg(), t, names, "", [&](Row& r) -> Result<void> {
      streamed[r.RawAt(0).as_text()] = cells(r);
      return {};
    }));
    ASSERT_EQ(streamed.size(), plain.rows.size());

    Read whole = ReadAll(conn_->QueryBounded(Bg(), select + " LIMIT $1",
                                             std::vector<Value>{Value::Int(1000)}, 1000),
                         select);
    ASSERT_EQ(whole.rows.size(), plain.rows.size());
    ASSERT_EQ(whole.columns.size(), plain.columns.size());
    for (size_t i = 0; i < whole.columns.size(); ++i) {
      EXPECT_EQ(whole.columns[i].name, plain.columns[i].name);
      EXPECT_EQ(whole.columns[i].database_type, plain.columns[i].database_type);
      EXPECT_EQ(whole.columns[i].nullable, plain.columns[i].nullable);
    }
    for (size_t r = 0; r < whole.rows.size(); ++r) expect_same(whole.rows[r], plain.rows[r], r);

    for (int limit : {1, 7, 1000}) {
      SCOPED_TRACE(fmt::format("pages of {}", limit));
      std::vector<Value> after;
      auto want = streamed.begin();
      size_t row = 0;
      for (;;) {
        auto page = (*client)->FetchRows(Bg(), t, names, {"id"}, seen_ + "()", after, limit);
        ASSERT_TRUE(page) << page.error().Message();
        if (page->empty()) break;
        for (const Row& r : *page) {
          ASSERT_NE(want, streamed.end());
          expect_same(cells(r), want->second, row++);
          ++want;
        }
        after = page->back().KeyRaw;
      }
      EXPECT_EQ(want, streamed.end());
      std::vector<std::string> seen = Seen();
      EXPECT_TRUE(AllStartWith(seen, "COPY (")) << (seen.empty() ? "" : seen[0]);
      EXPECT_EQ(seen.size(), (plain.rows.size() + limit - 1) / limit);
    }
    MustExec(*conn_, "DROP TABLE " + t);
  }
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace kelpotter::datasource::postgres
