// Every form in which a mutation batch reaches a live server stores exactly
// the values it was handed, byte for byte. A seeded generator makes tables
// of edge values (testing/edge_values.h) and random changes to them; each
// form writes the changes, and the server's own dump of the table is held
// against the values given and against the same rows written one by one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/testing/background.h"
#include "datasource/access/access.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/row.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/conn_wrapper.h"
#include "datasource/testing/edge_values.h"
#include "datasource/testing/live_server.h"
#include "datasource/testing/query_rows.h"

namespace kelpotter::datasource {
namespace {

using base::testing::Bg;
using testing::EdgeColumn;
using testing::EdgeSample;
using testing::EdgeValues;

struct SkewState {
  std::atomic<int> skews{0};      // multi-row statements still to report one row too many
  std::atomic<int> multi_row{0};  // multi-row statements run
};

// Statements wrapped so that the first multi-row write of a batch reports
// one row more than it changed: the grouped attempt then looks failed, is
// undone and the batch replayed in list order, on the same values.
class SkewedStmt final : public testing::StmtWrapper {
 public:
  SkewedStmt(std::unique_ptr<Stmt> inner, const std::string& sql, std::shared_ptr<SkewState> left)
      : StmtWrapper(std::move(inner), sql), left_(std::move(left)) {}
  Result<int64_t> Exec(const Context& ctx, std::span<const Value> args) override {
    KO_TRY(int64_t n, StmtWrapper::Exec(ctx, args));
    return n + Skew();
  }
  // 1 for the first multi-row statement while the skew lasts.
  int Skew() const {
    // Rows of VALUES lists, or of a derived table's selects.
    const bool multi = sql().find("), (") != std::string::npos ||
                       sql().find(" UNION ALL ") != std::string::npos;
    if (!multi) return 0;
    left_->multi_row += 1;
    return left_->skews.fetch_sub(1) > 0 ? 1 : 0;
  }

 private:
  std::shared_ptr<SkewState> left_;
};

class SkewedConn final : public testing::ConnWrapper {
 public:
  SkewedConn(std::unique_ptr<Conn> inner, std::shared_ptr<SkewState> left)
      : ConnWrapper(std::move(inner)), left_(std::move(left)) {}
  Result<std::vector<int64_t>> ExecRun(const Context& ctx,
                                       std::span<const StmtRun> runs) override {
    KO_TRY(auto counts, ConnWrapper::ExecRun(ctx, runs));
    for (size_t i = 0; i < counts.size() && i < runs.size(); ++i) {
      counts[i] += static_cast<const SkewedStmt*>(runs[i].stmt)->Skew();
    }
    return counts;
  }

 protected:
  std::unique_ptr<testing::StmtWrapper> WrapStmt(std::unique_ptr<Stmt> inner,
                                                 const std::string& sql) override {
    return std::make_unique<SkewedStmt>(std::move(inner), sql, left_);
  }

 private:
  std::shared_ptr<SkewState> left_;
};

// One write form: how its table is made and how its batches are sent.
struct Form {
  const char* name;
  std::vector<std::string> after;  // statements run once the table is made ("{t}")
  std::string key;                 // the key's declaration, "{t}" for the table
  Strings replace_on_conflict;
  size_t batch;  // mutations per ApplyMutations call; 0 for the whole plan
  bool skew;     // the first grouped statement reports a wrong count
  int multi_row;  // whether multi-row statements write the plan: 1, 0, or -1 for either
  const char* dsn_env = nullptr;  // another server of the same kind
};

struct ServerCase {
  const testing::LiveServer& live;
  std::vector<EdgeColumn> columns;
  std::vector<Form> forms;
  std::vector<std::string> cleanup;  // after each form ("{t}")
};

std::string Fill(std::string text, const std::string& table) {
  for (size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, table);
  return text;
}

std::string ColumnDump(const EdgeColumn& c) {
  std::string expr = c.dump;
  for (size_t at; (at = expr.find("{c}")) != std::string::npos;) expr.replace(at, 3, c.name);
  return expr;
}

using Cells = std::vector<std::string>;  // the key, then each column's dump

using Rows = testing::EdgeRows;

class LiveEdgeTables {
 public:
  LiveEdgeTables(const ServerCase& server, uint64_t seed) : server_(server), seed_(seed) {
    client_ = testing::OpenLive(server.live);
    if (client_ == nullptr) return;
    sql_ = dynamic_cast<SQLClient*>(client_.get());
  }
  ~LiveEdgeTables() {
    if (client_ != nullptr) (void)client_->Close();
  }
  bool ok() const { return sql_ != nullptr; }
  Client& client() { return *client_; }

  std::string Name(const std::string& stem) const {
    return fmt::format("kx_{}_{}_{}", stem, seed_ % 1000, getpid());
  }

  void Exec(const std::string& sql) {
    auto r = sql_->pool().Exec(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  void Create(const std::string& table, const std::string& key) {
    Exec("DROP TABLE IF EXISTS " + table);
    std::string columns = Fill(key, table);
    for (const auto& c : server_.columns) columns += ", " + c.name + " " + c.type;
    Exec("CREATE TABLE " + table + " (" + columns + ")");
  }

  Strings ColumnNames() const {
    Strings out{"id"};
    for (const auto& c : server_.columns) out.push_back(c.name);
    return out;
  }

  // Each row written by the single-row insert.
  void InsertRows(const std::string& table, const Rows& rows) {
    const Strings names = ColumnNames();
    for (const auto& [id, cells] : rows) {
      Row r;
      r.Set("id", Value::Int(id), "", "");
      for (size_t i = 0; i < cells.size(); ++i) r.Set(names[i + 1], cells[i].value, "", "");
      auto done = client_->InsertRow(Bg(), table, names, r);
      ASSERT_TRUE(done) << "row " << id << ": " << done.error().Message();
    }
  }

  std::vector<Row> Read(const std::string& table) {
    auto rows = client_->FetchRows(Bg(), table, ColumnNames(), {"id"}, "", {}, 1000);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? std::move(*rows) : std::vector<Row>{};
  }

  // The server's own dump of every row, in key order.
  std::vector<Cells> Dump(const std::string& table) {
    std::string select = "SELECT id";
    for (const auto& c : server_.columns) select += ", " + ColumnDump(c);
    select += " FROM " + table + " ORDER BY id";
    std::vector<Cells> out;
    for (const auto& cells : testing::QueryRows(*sql_, select)) {
      Cells line;
      for (const auto& v : cells) {
        line.push_back(v.kind() == Value::Kind::kNull ? "<null>" : FormatQueryValue(v));
      }
      out.push_back(std::move(line));
    }
    // In the key's numeric order, whatever its type.
    std::sort(out.begin(), out.end(), [](const Cells& a, const Cells& b) {
      return std::stoll(a[0]) < std::stoll(b[0]);
    });
    return out;
  }

 private:
  const ServerCase& server_;
  uint64_t seed_;
  std::unique_ptr<Client> client_;
  SQLClient* sql_ = nullptr;
};

// Where a dump differs from the expected cells: the key and column of the
// first few differences ("*" in an expected cell matches anything).
std::string Differences(const std::vector<Cells>& want, const std::vector<Cells>& got,
                        const Strings& names) {
  std::string out;
  int shown = 0;
  if (want.size() != got.size()) out += fmt::format("{} rows, {} expected; ", got.size(), want.size());
  for (size_t r = 0; r < std::min(want.size(), got.size()) && shown < 5; ++r) {
    for (size_t c = 0; c < want[r].size() && c < got[r].size(); ++c) {
      if (want[r][c] == "*" || want[r][c] == got[r][c]) continue;
      auto cut = [](const std::string& s) { return s.size() > 80 ? s.substr(0, 80) + "..." : s; };
      out += fmt::format("key {} column {}: {} stored, {} expected; ", got[r][0], names[c],
                         cut(got[r][c]), cut(want[r][c]));
      ++shown;
    }
  }
  return out;
}

std::vector<Cells> Expected(const Rows& rows) {
  std::vector<Cells> out;
  for (const auto& [id, cells] : rows) {
    Cells line{std::to_string(id)};
    for (const auto& s : cells) {
      line.push_back(s.by_read ? "*" : s.dump ? *s.dump : "<null>");
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::unique_ptr<SQLClient> OpenSkewed(const testing::LiveServer& live, const std::string& dsn,
                                      std::shared_ptr<SkewState> left) {
  const bool postgres = &live == &testing::kLivePostgres;
  auto driver = postgres ? postgres::NewDriver() : mysql::NewDriver();
  auto pool = Pool::Open(std::make_shared<testing::DriverWrapper>(
                              std::move(driver),
                              [left](std::unique_ptr<Conn> conn) -> std::unique_ptr<Conn> {
                                return std::make_unique<SkewedConn>(std::move(conn), left);
                              }),
                          dsn);
  return postgres ? postgres::NewClient(std::move(pool)) : mysql::NewClient(std::move(pool));
}

// For every seed and every form of the server: the left table holds the
// generated rows as the single-row insert stores them, which are the
// values given; the plan that makes it the right table, applied in the
// form, leaves it dumping exactly as the right table does, which the
// single-row insert wrote.
void ExpectEveryFormStoresTheValuesGiven(const ServerCase& server,
                                         const std::vector<uint64_t>& seeds) {
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(testing::EdgeSeedNote(seed));
    EdgeValues g(seed);
    const testing::EdgeTables tables = testing::GenerateEdgeTables(g, server.columns);
    const Rows& before = tables.before;
    const Rows& after = tables.after;
    LiveEdgeTables t(server, seed);
    ASSERT_TRUE(t.ok());
    const Strings names = t.ColumnNames();
    const Strings update_columns(names.begin() + 1, names.end());
    const std::string right = t.Name("right");
    t.Create(right, "id INT PRIMARY KEY");
    t.InsertRows(right, after);
    const std::vector<Cells> want = t.Dump(right);
    const std::vector<Row> right_rows = t.Read(right);
    {
      SCOPED_TRACE("the single-row insert");
      EXPECT_EQ(Differences(Expected(after), want, names), "");
      for (const Row& r : right_rows) {
        const auto& cells = after.at(std::stoi(r.Key));
        for (size_t c = 0; c < cells.size(); ++c) {
          if (!cells[c].by_read) continue;
          EXPECT_TRUE(testing::SameFloat(cells[c].value, r.RawValue(update_columns[c])))
              << "key " << r.Key << " column " << update_columns[c] << ": "
              << FormatQueryValue(cells[c].value) << " given, "
              << FormatQueryValue(*r.RawValue(update_columns[c])) << " read";
        }
      }
    }
    for (const Form& form : server.forms) {
      SCOPED_TRACE(form.name);
      const std::string left = t.Name("left");
      t.Create(left, form.key);
      for (const auto& sql : form.after) t.Exec(Fill(sql, left));
      t.InsertRows(left, before);
      const std::vector<Row> left_rows = t.Read(left);
      const std::vector<Mutation> plan = testing::PlanEdgeSync(left_rows, right_rows, update_columns);
      std::string dsn = testing::LiveDSN(server.live);
      if (form.dsn_env != nullptr) {
        const char* other = std::getenv(form.dsn_env);
        ASSERT_TRUE(other != nullptr && *other != '\0') << form.dsn_env << " is not set";
        dsn = other;
      }
      auto skew = std::make_shared<SkewState>();
      skew->skews = form.skew ? 1 : 0;
      auto writer = OpenSkewed(server.live, dsn, skew);
      if (form.dsn_env != nullptr) {
        // That server holds its own copy of the table.
        auto made = writer->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + left);
        ASSERT_TRUE(made) << made.error().Message();
        std::string columns = Fill(form.key, left);
        for (const auto& c : server.columns) columns += ", " + c.name + " " + c.type;
        ASSERT_TRUE(writer->ExecStatement(Bg(), "CREATE TABLE " + left + " (" + columns + ")"));
        for (const Mutation& m : plan) {
          if (m.Kind == MutationKind::kInsert) continue;
          ASSERT_TRUE(writer->InsertRow(Bg(), left, names, m.Before));
        }
        // The unchanged rows too.
        std::set<int64_t> planned;
        for (const Mutation& m : plan) {
          planned.insert(std::stoll(m.Kind == MutationKind::kInsert ? m.Row.Key : m.Before.Key));
        }
        for (const Row& r : left_rows) {
          if (!planned.contains(std::stoll(r.Key))) {
            ASSERT_TRUE(writer->InsertRow(Bg(), left, names, r));
          }
        }
      }
      const size_t step = form.batch == 0 ? std::max<size_t>(plan.size(), 1) : form.batch;
      for (size_t at = 0; at < plan.size(); at += step) {
        const size_t n = std::min(step, plan.size() - at);
        auto applied = writer->ApplyMutations(Bg(), left, {"id"}, names, update_columns,
                                              form.replace_on_conflict,
                                              std::span(plan).subspan(at, n), nullptr);
        ASSERT_TRUE(applied) << applied.error().Message();
      }
      if (form.multi_row >= 0) {
        EXPECT_EQ(skew->multi_row > 0, form.multi_row == 1)
            << skew->multi_row << " multi-row statements";
      }
      if (form.dsn_env != nullptr) {
        // Dumped on the server that holds it.
        std::string select = "SELECT id";
        for (const auto& c : server.columns) select += ", " + ColumnDump(c);
        select += " FROM " + left + " ORDER BY id";
        auto rows = writer->pool().Query(Bg(), select);
        ASSERT_TRUE(rows) << rows.error().Message();
        std::vector<Cells> got;
        while (true) {
          auto more = (*rows)->Next();
          ASSERT_TRUE(more) << more.error().Message();
          if (!*more) break;
          Cells line;
          for (const auto& v : (*rows)->Current()) {
            line.push_back(v.kind() == Value::Kind::kNull ? "<null>" : FormatQueryValue(v));
          }
          got.push_back(std::move(line));
        }
        (void)(*rows)->Close();
        EXPECT_EQ(Differences(want, got, names), "");
        (void)writer->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + left);
      } else {
        EXPECT_EQ(Differences(want, t.Dump(left), names), "");
      }
      (void)writer->Close();
      for (const auto& sql : server.cleanup) t.Exec(Fill(sql, left));
    }
    t.Exec("DROP TABLE IF EXISTS " + right);
  }
}

// The faults a user meets first on MariaDB, each on an ordinary table: a
// multi-row update storing "new " as "new", a multi-row delete whose
// before-image ends in a space matching no row ("delete of 2 rows ...
// removed 1 rows"), whatever the column's collation; and a long text in a
// multi-row write (which the server cannot take through a derived table)
// next to a byte string.
TEST(LiveWriteFormsTest, MariaDBMultiRowWritesKeepEveryByte) {
  struct Case {
    const char* name;
    std::string type;
    std::string old1, old2;  // the rows to update, and those to delete
    std::string new1, new2;
  };
  const std::string long_text = std::string(20000, 'x') + " ";
  const Case cases[] = {
      {"VARCHAR", "VARCHAR(20)", "old1", "old2", "new ", "two  "},
      {"VARCHAR, binary collation", "VARCHAR(20) COLLATE utf8mb4_bin", "a ", "b  ", "c ", " "},
      {"VARCHAR, no-pad collation", "VARCHAR(20) COLLATE utf8mb4_nopad_bin", "x", "y ", "x ",
       "y  "},
      {"VARCHAR, latin1", "VARCHAR(20) CHARACTER SET latin1", "p", "q ", "p ", "\t "},
      {"TEXT", "TEXT", "t ", "u\t", "t  ", "u "},
      {"MEDIUMTEXT of long texts", "MEDIUMTEXT", long_text, long_text + "y", long_text + " ",
       long_text},
  };
  auto open = testing::OpenLive(testing::kLiveMySQL);
  ASSERT_NE(open, nullptr);
  auto& client = dynamic_cast<SQLClient&>(*open);
  const std::string table = fmt::format("kx_spaces_{}", getpid());
  auto exec = [&](const std::string& sql) {
    auto r = client.pool().Exec(Bg(), sql);
    ASSERT_TRUE(r) << sql.substr(0, 200) << ": " << r.error().Message();
  };
  auto hex = [&]() {
    std::vector<std::string> out;
    auto rows = client.pool().Query(Bg(), "SELECT id, HEX(v) FROM " + table + " ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    while (true) {
      auto more = (*rows)->Next();
      if (!more || !*more) break;
      out.push_back(FormatQueryValue((*rows)->Current()[0]) + "|" +
                    FormatQueryValue((*rows)->Current()[1]));
    }
    return out;
  };
  auto text = [](const std::string& t) { return Value::Text(t); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE TABLE " + table + " (id INT PRIMARY KEY, v " + c.type + ", b VARBINARY(8))");
    // Rows 1, 2 are updated, 3, 4 deleted.
    for (int id = 1; id <= 4; ++id) {
      Row r;
      r.Set("id", Value::Int(id), "", "");
      r.Set("v", text(id % 2 ? c.old1 : c.old2), "", "");
      r.Set("b", Value::FromBytes(std::string("\0\xff", 2)), "", "");
      ASSERT_TRUE(client.InsertRow(Bg(), table, {"id", "v", "b"}, r));
    }
    auto read = client.FetchRows(Bg(), table, {"id", "v", "b"}, {"id"}, "", {}, 10);
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_EQ(read->size(), 4u);
    std::vector<Mutation> batch;
    for (const Row& before : *read) {
      Mutation m;
      m.Before = before;
      if (before.RawValue("id")->as_int() <= 2) {
        m.Kind = MutationKind::kUpdate;
        m.Row = before;
        m.Row.SetRawAt(1, text(before.RawValue("id")->as_int() == 1 ? c.new1 : c.new2));
      } else {
        m.Kind = MutationKind::kDelete;
        m.KeyValue = before.KeyRaw;
      }
      batch.push_back(std::move(m));
    }
    auto applied = client.ApplyMutations(Bg(), table, {"id"}, {"id", "v", "b"}, {"v", "b"}, {},
                                         batch, nullptr);
    if (!applied) {
      ADD_FAILURE() << applied.error().Message();
      continue;
    }
    EXPECT_EQ(hex(), (std::vector<std::string>{"1|" + testing::HexOf(c.new1, true),
                                               "2|" + testing::HexOf(c.new2, true)}));
  }
  exec("DROP TABLE IF EXISTS " + table);
  (void)open->Close();
}

const std::vector<uint64_t> kSeeds = {1, 2, 3, 20261216};

// Everything a row read shows of itself, one text per line, NaN and the
// sign of zero kept (the texts of their values tell them).
std::string RowText(const Row& r) {
  std::string out = "key " + r.Key + " (";
  for (const auto& v : r.KeyRaw) out += FormatQueryValue(v) + ";";
  out += ")\n";
  for (size_t i = 0; i < r.size(); ++i) {
    out += fmt::format("  {} kind {} raw {} display {} canonical {}\n", r.shape()->names()[i],
                       static_cast<int>(r.RawAt(i).kind()), FormatQueryValue(r.RawAt(i)),
                       r.DisplayAt(i), r.CanonicalAt(i));
  }
  return out;
}

// A page read into the rows of one handed back (the compare's streams hand
// theirs back page after page) holds exactly what a fresh read of that page
// holds, whatever those rows held before: other values, NULLs elsewhere,
// another width, more rows. The hook sees each row once, in order, built.
void ExpectARecycledPageReadsAsAFreshOne(const ServerCase& server,
                                         const std::vector<uint64_t>& seeds) {
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(testing::EdgeSeedNote(seed));
    EdgeValues g(seed);
    const testing::EdgeTables tables = testing::GenerateEdgeTables(g, server.columns);
    LiveEdgeTables t(server, seed);
    ASSERT_TRUE(t.ok());
    const Strings names = t.ColumnNames();
    const std::string before = t.Name("pbefore"), after = t.Name("pafter");
    t.Create(before, "id INT PRIMARY KEY");
    t.InsertRows(before, tables.before);
    t.Create(after, "id INT PRIMARY KEY");
    t.InsertRows(after, tables.after);
    for (int limit : {1, 7, 1000}) {
      SCOPED_TRACE(fmt::format("pages of {}", limit));
      // The page starts out as a whole read of the other table, of every
      // column and then of the key and one column.
      std::vector<Row> page;
      ASSERT_TRUE(t.client().FetchPageInto(Bg(), after, names, {"id"}, "", {}, 1000, {}, page, {}));
      const Strings narrow{"id", names[1]};
      std::vector<Value> after_key;
      int pages = 0;
      for (;;) {
        auto fresh = t.client().FetchRows(Bg(), before, names, {"id"}, "", after_key, limit);
        ASSERT_TRUE(fresh) << fresh.error().Message();
        std::vector<std::string> prepared;
        auto read = t.client().FetchPageInto(Bg(), before, names, {"id"}, "", after_key, limit,
                                             {}, page, [&](Row& r) {
                                               prepared.push_back(RowText(r));
                                             });
        ASSERT_TRUE(read) << read.error().Message();
        ASSERT_EQ(page.size(), fresh->size());
        ASSERT_EQ(prepared.size(), fresh->size());
        for (size_t i = 0; i < page.size(); ++i) {
          EXPECT_EQ(RowText(page[i]), RowText((*fresh)[i]));
          EXPECT_EQ(prepared[i], RowText((*fresh)[i]));
        }
        if (page.empty()) break;
        after_key = page.back().KeyRaw;
        // Every other page goes through a narrow read of the other table
        // first, so that rows of another width are built again too.
        if (++pages % 2 == 0) {
          ASSERT_TRUE(
              t.client().FetchPageInto(Bg(), after, narrow, {"id"}, "", {}, 1000, {}, page, {}));
        }
      }
    }
    t.Exec("DROP TABLE " + before);
    t.Exec("DROP TABLE " + after);
  }
}

TEST(LivePageReuseTest, ARecycledMariaDBPageReadsAsAFreshOne) {
  ServerCase server{testing::kLiveMySQL, testing::MySQLEdgeColumns(), {}, {}};
  ExpectARecycledPageReadsAsAFreshOne(server, testing::EdgeSeeds(kSeeds));
}

TEST(LivePageReuseTest, ARecycledPostgresPageReadsAsAFreshOne) {
  ServerCase server{testing::kLivePostgres, testing::PostgresEdgeColumns(), {}, {}};
  ExpectARecycledPageReadsAsAFreshOne(server, testing::EdgeSeeds(kSeeds));
}

// The lookups that a restore sends together, each value compared in the
// form its column's index answers (ValueCondition), count exactly the rows
// that the NULL-safe comparison of a sync's checks counts one lookup at a
// time, for every edge value of every column, as given and as read back,
// and for every row's columns at once; none of the compared columns has an
// index.
void ExpectLookupsCountAsThePlainCondition(const ServerCase& server,
                                           const std::vector<uint64_t>& seeds) {
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(testing::EdgeSeedNote(seed));
    EdgeValues g(seed);
    const testing::EdgeTables tables = testing::GenerateEdgeTables(g, server.columns);
    LiveEdgeTables t(server, seed);
    ASSERT_TRUE(t.ok());
    const std::string table = t.Name("look");
    t.Create(table, "id INT PRIMARY KEY");
    t.InsertRows(table, tables.before);
    // Twins, so that a lookup may count more than one row.
    const Strings names = t.ColumnNames();
    t.Exec("INSERT INTO " + table + " SELECT id + 1000, " +
           base::Join(Strings(names.begin() + 1, names.end()), ", ") + " FROM " + table);
    auto schema = t.client().Schema(Bg(), table);
    ASSERT_TRUE(schema) << schema.error().Message();
    std::map<std::string, std::string> types;
    for (const auto& c : *schema) types[base::ToLower(c.Name)] = c.DatabaseType;
    const Dialect& dialect = Dialect::ForDriver(t.client().Rules().Which());
    // Each probe is a lookup of the values of some columns: one column's
    // value, or a row's every column at once, as a dedupe's group is
    // looked up (the lookups of one pattern of NULLs share a form).
    using Cells = std::vector<std::pair<std::string, Value>>;
    std::vector<Cells> probes;
    for (const auto& [id, cells] : tables.after) {
      for (size_t i = 0; i < cells.size(); ++i) {
        probes.push_back(Cells{{server.columns[i].name, cells[i].value}});
      }
    }
    const std::vector<Row> stored = t.Read(table);
    for (const Row& row : stored) {
      for (const auto& c : server.columns) {
        if (const Value* v = row.RawValue(c.name)) probes.push_back(Cells{{c.name, *v}});
      }
    }
    for (const Row& row : stored) {
      Cells cells;
      for (const auto& c : server.columns) {
        if (const Value* v = row.RawValue(c.name)) cells.emplace_back(c.name, *v);
      }
      probes.push_back(std::move(cells));
    }
    auto type_of = [&](const std::string& column) { return types.at(base::ToLower(column)); };
    std::vector<Client::RowLookup> lookups;
    std::vector<int64_t> plain;
    std::vector<std::string> texts;
    for (const Cells& cells : probes) {
      std::string text;
      for (const auto& [col, v] : cells) {
        text += fmt::format("{}{} = {}", text.empty() ? "" : ", ", col, FormatQueryValue(v));
      }
      lookups.push_back(Client::RowLookup{
          table, [&dialect, type_of, cells](const Client::MarkerFunc& marker) {
            std::string out;
            for (const auto& [col, v] : cells) {
              if (!out.empty()) out += " AND ";
              out += dialect.ValueCondition(dialect.QuoteIdentifierPath(col), type_of(col),
                                            v.is_null(), [&] { return marker(v, col); });
            }
            return out;
          }});
      std::vector<Value> args;
      std::string condition;
      for (const auto& [col, v] : cells) {
        if (!condition.empty()) condition += " AND ";
        condition += dialect.ImageCondition(dialect.QuoteIdentifierPath(col), type_of(col), [&] {
          args.push_back(v);
          return dialect.Placeholder(static_cast<int>(args.size()));
        });
      }
      auto n = t.client().CountRowsMatching(Bg(), table, condition, args);
      ASSERT_TRUE(n) << text << ": " << n.error().Message();
      plain.push_back(*n);
      texts.push_back(std::move(text));
    }
    auto together = t.client().CountRowsMatchingEach(Bg(), lookups);
    ASSERT_TRUE(together) << together.error().Message();
    ASSERT_EQ(together->size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ((*together)[i], plain[i]) << texts[i];
    t.Exec("DROP TABLE IF EXISTS " + table);
  }
}

TEST(LiveLookupFormsTest, MariaDBLookupsSentTogetherCountAsThePlainCondition) {
  ServerCase server{testing::kLiveMySQL, testing::MySQLEdgeColumns(), {}, {}};
  ExpectLookupsCountAsThePlainCondition(server, testing::EdgeSeeds(kSeeds));
}

TEST(LiveLookupFormsTest, PostgresLookupsSentTogetherCountAsThePlainCondition) {
  ServerCase server{testing::kLivePostgres, testing::PostgresEdgeColumns(), {}, {}};
  ExpectLookupsCountAsThePlainCondition(server, testing::EdgeSeeds(kSeeds));
}

TEST(LiveWriteFormsTest, EveryMariaDBFormStoresTheValuesGiven) {
  const std::string trigger =
      "CREATE TRIGGER {t}_seen BEFORE UPDATE ON {t} FOR EACH ROW SET @ko_seen = NEW.id";
  ServerCase server{
      testing::kLiveMySQL,
      testing::MySQLEdgeColumns(),
      {
          {"grouped by kind", {}, "id INT PRIMARY KEY", {}, 0, false, 1},
          {"grouped by kind in chunks of 7", {}, "id INT PRIMARY KEY", {}, 7, false, 1},
          {"a grouped attempt undone and replayed in list order", {}, "id INT PRIMARY KEY", {},
           0, true, 1},
          {"multi-row runs of one kind in list order", {trigger}, "id INT PRIMARY KEY", {}, 0,
           false, -1},
          // Updates and deletes go in runs of single-row statements, and
          // inserts that neighbour each other as multi-row statements.
          {"runs of single-row statements", {}, "id INT NOT NULL, KEY (id)", {}, 0, false, -1},
          {"grouped by kind on a server whose own SQL mode is empty", {}, "id INT PRIMARY KEY",
           {}, 0, false, -1, "KELPOTTER_TEST_MYSQL_PERMISSIVE_DSN"},
          {"one row per batch", {}, "id INT PRIMARY KEY", {}, 1, false, 0},
          {"single statements before each of which a conflict is cleared", {},
           "id INT PRIMARY KEY", {"id"}, 0, false, 0},
          // Deletes of neighbouring rows as one statement of OR-ed matches.
          {"multi-row runs in list order on a text key", {}, "id VARCHAR(12) PRIMARY KEY", {}, 0,
           false, -1},
      },
      {"DROP TABLE IF EXISTS {t}"}};
  ExpectEveryFormStoresTheValuesGiven(server, testing::EdgeSeeds(kSeeds));
}

TEST(LiveWriteFormsTest, EveryPostgresFormStoresTheValuesGiven) {
  ServerCase server{
      testing::kLivePostgres,
      testing::PostgresEdgeColumns(),
      {
          {"grouped by kind", {}, "id INT PRIMARY KEY", {}, 0, false, 1},
          {"grouped by kind in chunks of 7", {}, "id INT PRIMARY KEY", {}, 7, false, 1},
          {"a grouped attempt undone and replayed in list order", {}, "id INT PRIMARY KEY", {},
           0, true, 1},
          {"pipelined in list order",
           {"CREATE OR REPLACE FUNCTION {t}_f() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN RETURN NEW; END$$",
            "CREATE TRIGGER {t}_seen BEFORE UPDATE ON {t} FOR EACH ROW EXECUTE FUNCTION {t}_f()"},
           "id INT PRIMARY KEY", {}, 0, false, 0},
          {"one row per batch", {}, "id INT PRIMARY KEY", {}, 1, false, 0},
          {"single statements before each of which a conflict is cleared", {},
           "id INT PRIMARY KEY", {"id"}, 0, false, 0},
          {"pipelined in list order on a text key", {}, "id TEXT PRIMARY KEY", {}, 0, false, 0},
      },
      {"DROP TABLE IF EXISTS {t}", "DROP FUNCTION IF EXISTS {t}_f()"}};
  ExpectEveryFormStoresTheValuesGiven(server, testing::EdgeSeeds(kSeeds));
}

}  // namespace
}  // namespace kelpotter::datasource
