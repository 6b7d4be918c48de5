// The MariaDB driver's batch forms against the live MariaDB server: which
// tables take a batch grouped by kind, and that grouped batches write and
// fail as list order does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "datasource/row.h"
#include "datasource/testing/live_writes.h"

namespace kelpotter::datasource::mysql {
namespace {

using namespace testing;

// On a MariaDB table whose catalogue shows that the order of a batch's
// writes cannot be seen, the batch goes grouped by kind (its deletes, then
// its updates, then its inserts, each as multi-row statements) and writes
// what list order writes. Anything that could see the order keeps list
// order: a trigger, a foreign key either way, another unique index, a key
// without a unique index, a key twice in the batch, replace-on-conflict
// columns, a column each statement stamps, a table whose savepoints undo
// nothing.
TEST(LiveMariaDBByKindTest, OnlyATableThatCannotSeeTheOrderTakesTheBatchGroupedByKind) {
  const std::string plain = "id INT PRIMARY KEY, name VARCHAR(20)";
  const ByKindCase cases[] = {
      {"nothing can see the order", plain, {}, {}, "", {}, false, true},
      {"a decimal key", "id DECIMAL(12,0) PRIMARY KEY, name VARCHAR(20)", {}, {}, "", {}, false,
       true},
      {"a trigger", plain, {},
       {"CREATE TRIGGER {t}_seen AFTER INSERT ON {t} FOR EACH ROW SET @ko_seen = NEW.id"}, "",
       {}, false, false},
      {"a foreign key to another table",
       plain + ", pid INT NULL, FOREIGN KEY (pid) REFERENCES {t}_p (id)",
       {"DROP TABLE IF EXISTS {t}_p", "CREATE TABLE {t}_p (id INT PRIMARY KEY)"}, {}, "", {},
       false, false},
      {"a foreign key from another table", plain, {},
       {"CREATE TABLE {t}_c (tid INT, FOREIGN KEY (tid) REFERENCES {t} (id))"}, "", {}, false,
       false},
      {"a second unique index", plain + ", UNIQUE KEY (name)", {}, {}, "", {}, false, false},
      {"a key without a unique index", "id INT NOT NULL, name VARCHAR(20), KEY (id)", {}, {},
       "", {}, false, false},
      {"a key twice in the batch", plain, {}, {}, "", {}, true, false},
      {"replace-on-conflict columns", plain, {}, {}, "", {"name"}, false, false},
      {"a column stamped by each update",
       plain + ", seen TIMESTAMP(6) NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP(6)", {}, {},
       "", {}, false, false},
      {"a column defaulting to the statement's time",
       plain + ", made DATETIME(6) DEFAULT CURRENT_TIMESTAMP(6)", {}, {}, "", {}, false, false},
      {"a table whose savepoints undo nothing", plain, {}, {}, " ENGINE=MyISAM", {}, false,
       false},
  };
  ExpectGroupedOnlyWhereTheOrderCannotBeSeen(
      kServers[1], "bykind", cases,
      {"DROP TABLE IF EXISTS {t}_c", "DROP TABLE IF EXISTS {t}", "DROP TABLE IF EXISTS {t}_p"});
}

TEST(LiveMariaDBByKindTest, AFailingGroupedBatchFailsAsInListOrder) {
  ExpectGroupedBatchFailsAsInListOrder(
      {kServers[1], "fail", {},
       "CREATE TRIGGER {t}_seen AFTER INSERT ON {t} FOR EACH ROW SET @ko_seen = NEW.id",
       "ERROR 1062 (23000): Duplicate entry '110' for key 'PRIMARY'",
       "ERROR 1406 (22001): Data too long for column 'name' at row 1", {}});
}

using LoggedMariaDBTable = testing::LoggedTableOn<1>;  // the MariaDB server

// Multi-row updates set only the columns whose value changes, each chunk
// one set of columns, and still find each row by its whole before-image: a
// batch of updates changing different columns of every type family (from
// and to NULL, NULLs in a chunk's first row) writes what the same batch
// writes row by row into a twin table whose key has no unique index, and a
// column another session changed since the read fails the batch even when
// the update leaves that column out. A column that takes the time of each
// change (ON UPDATE) keeps the value written when it is among the update
// columns, so there every column is set.
TEST(LiveMariaDBByKindTest, UpdatesSetOnlyTheColumnsTheyChange) {
  const Strings columns{"id", "name", "d", "t", "dt", "n", "f", "bin", "bits"};
  const Strings update_columns(columns.begin() + 1, columns.end());
  const std::string body =
      ", name VARCHAR(20), d DECIMAL(10,2), t DATETIME(6), dt DATE, n INT, f DOUBLE, bin "
      "VARBINARY(8), bits BIT(8)";
  // The columns each pair of updates changes, in turn; the last changes
  // nothing and so sets every column.
  const std::vector<Strings> changes{
      {"name"}, {"d"}, {"name", "t"}, {"dt", "n", "bin"}, {"f", "bits"}, {}};
  auto set_list = [&](const Strings& set) {
    std::string out;
    for (size_t j = 0; j < set.size(); ++j) {
      out += fmt::format("{}`{}` = ko_v.ko_s{}", j > 0 ? ", " : "", set[j], j);
    }
    return out;
  };
  auto new_value = [](const std::string& column, int id) -> Value {
    if (column == "name") return id % 3 == 2 ? Value() : Value::Text(fmt::format("new{}", id));
    if (column == "d") return Value::Text(fmt::format("{}.25", 1000 + id));
    if (column == "t") return Value::Text(fmt::format("2030-05-06 07:08:{:02}.123456", id));
    if (column == "dt") return Value::Text("2031-02-03");
    if (column == "n") return id % 4 == 0 ? Value() : Value::Int(-id);
    if (column == "f") return Value::Float64(0.5 + id);
    if (column == "bin") return Value::FromBytes(std::string("\x00\xfe", 2) + char(id));
    return Value::FromBytes(std::string(1, static_cast<char>(id | 0x40)));
  };
  struct Case {
    const char* name;
    std::string key_type;
    std::string extra;    // more columns
    std::string after;    // a statement run after the table is made
    bool only_changed;    // SET lists hold only the changed columns
    // Multi-row updates sent: grouped by kind one per set of columns, in
    // list order one per run of updates that set the same columns.
    size_t updates;
  };
  const Case cases[] = {
      {"grouped by kind, INT key", "INT", "", "", true, 6},
      {"grouped by kind, DECIMAL key", "DECIMAL(12,0)", "", "", true, 6},
      {"runs in list order, DECIMAL key", "DECIMAL(12,0)", "",
       "CREATE TRIGGER {t}_seen BEFORE UPDATE ON {t} FOR EACH ROW SET @ko_seen = NEW.id", true,
       18},
      {"a column stamped by each change", "INT",
       ", seen TIMESTAMP(6) NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP(6)", "", false, 1},
  };
  for (const auto& c : cases) {
    for (bool meanwhile : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (meanwhile ? ", a row changed since the read" : ""));
      Strings all = columns, set_columns = update_columns;
      if (!c.extra.empty()) {
        all.push_back("seen");
        set_columns.push_back("seen");
      }
      // The table and its twin, whose key has no unique index: its updates
      // go one statement per row, every column set.
      std::vector<std::string> contents[2];
      std::string errors[2];
      std::vector<std::string> set_lists;
      size_t updates = 0;
      for (int twin = 0; twin < 2; ++twin) {
        const std::string key = twin == 0 ? "id " + c.key_type + " PRIMARY KEY"
                                          : "id " + c.key_type + " NOT NULL, KEY (id)";
        LoggedMariaDBTable t(twin == 0 ? "upcols" : "upcolsrow", key + body + c.extra, {});
        ASSERT_TRUE(t.ok());
        if (!c.after.empty()) t.plain().Exec(t.Fill(c.after));
        // Rows 1, 7, 13, ... are NULL but for their key; grouped by kind,
        // such a row leads the chunks of the first and the fourth set of
        // columns, and a new NULL that of the third.
        t.plain().Exec(t.Fill(
            "UPDATE {t} SET d = id / 4, t = TIMESTAMP('2024-01-01 00:00:00.5') + INTERVAL id "
            "SECOND, dt = DATE('2024-01-01') + INTERVAL id DAY, n = id * 3, f = id / 8e0, bin = "
            "UNHEX(HEX(id)), bits = id"));
        t.plain().Exec(t.Fill(
            "UPDATE {t} SET name = NULL, d = NULL, t = NULL, dt = NULL, n = NULL, f = NULL, bin = "
            "NULL, bits = NULL WHERE id % 6 = 1"));
        if (!c.extra.empty()) t.plain().Exec(t.Fill("UPDATE {t} SET seen = '2020-01-01 00:00:00'"));
        auto read = t.logged().FetchRows(Bg(), t.plain().table(), all, {"id"}, "", {}, 1000);
        ASSERT_TRUE(read) << read.error().Message();
        std::vector<Mutation> batch;
        for (const Row& before : *read) {
          const int id = std::stoi(before.Key);
          if (id > 36) break;
          const Strings& changed = changes[((id - 1) / 2) % changes.size()];
          std::vector<std::pair<std::string, Value>> cells;
          for (const auto& column : all) {
            const bool changes_it =
                std::find(changed.begin(), changed.end(), column) != changed.end();
            cells.emplace_back(column,
                               changes_it ? new_value(column, id) : *before.RawValue(column));
          }
          Mutation m;
          m.Kind = MutationKind::kUpdate;
          m.Row = MakeRow(std::move(cells), before.KeyRaw);
          m.Row.Key = before.Key;
          m.Before = before;
          batch.push_back(std::move(m));
        }
        ASSERT_EQ(batch.size(), 36u);
        if (meanwhile) {
          // Row 22's update changes only "f" and "bits"; its "n" changes
          // meanwhile ("seen = seen" keeps the stamp as it is).
          t.plain().Exec(t.Fill(c.extra.empty()
                                    ? "UPDATE {t} SET n = 0 WHERE id = 22"
                                    : "UPDATE {t} SET n = 0, seen = seen WHERE id = 22"));
        }
        auto r = t.logged().ApplyMutations(Bg(), t.plain().table(), {"id"}, all, set_columns, {},
                                           batch, nullptr);
        errors[twin] = r ? "applied" : r.error().Message();
        contents[twin] = t.plain().Rows(t.Fill("SELECT * FROM {t} ORDER BY id"));
        if (twin == 0 && !meanwhile) {
          for (const auto& sql : t.TakeLog()) {
            if (!sql.starts_with("UPDATE `" + t.plain().table() + "`")) continue;
            const size_t at = sql.find(" SET ");
            EXPECT_TRUE(sql.find(" JOIN (") < at) << "updated row by row: " << sql;
            ++updates;
            const std::string list = sql.substr(at + 5);
            if (std::find(set_lists.begin(), set_lists.end(), list) == set_lists.end()) {
              set_lists.push_back(list);
            }
          }
        }
      }
      EXPECT_EQ(errors[0], errors[1]);
      EXPECT_EQ(contents[0], contents[1]);
      if (meanwhile) {
        EXPECT_EQ(errors[0],
                  "update of key \"22\": row changed since it was read; run the sync again");
        continue;
      }
      EXPECT_EQ(errors[0], "applied");
      std::vector<std::string> want;
      if (c.only_changed) {
        for (const auto& set : changes) want.push_back(set_list(set.empty() ? set_columns : set));
      } else {
        want.push_back(set_list(set_columns));
      }
      std::sort(want.begin(), want.end());
      std::sort(set_lists.begin(), set_lists.end());
      EXPECT_EQ(set_lists, want);
      EXPECT_EQ(updates, c.updates);
      // The stamped column kept the value written.
      if (!c.extra.empty()) {
        EXPECT_NE(contents[0].at(2).find("2020-01-01"), std::string::npos) << contents[0].at(2);
      }
    }
  }
}

}  // namespace
}  // namespace kelpotter::datasource::mysql
