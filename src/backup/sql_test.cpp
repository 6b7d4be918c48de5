// Undo SQL as text. PostgreSQL and MariaDB read the scripts back for real
// in backup_db_test; SQL Server cannot run here, so its forms are pinned
// down as text, and the statement shapes of all three are checked here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "backup/sql.h"

namespace kelpotter::backup {
namespace {

using datasource::Value;

// Returns the message of a result that must be an error. On success it records a failure and gives
// "", so that the comparison in the caller fails too and no missing error is read.
std::string Err(Result<std::string> r) {
  EXPECT_FALSE(r) << "unexpected success: " << (r ? *r : "");
  return r ? "" : r.error().Message();
}

// Fills the record's fields by position, so a change to their order in Record must be followed
// here. The two-part table name makes each dialect show how it quotes a qualified path.
Record Sync(const char* kind, std::vector<std::string> keys, Values before, Values after) {
  return Record{"sync", "s.t", kind, "", std::move(keys), std::move(before), std::move(after), "", {}};
}

// Pins the exact text for each record kind, with each fallback for a missing key and each case
// that yields no statement.
TEST(UndoStatementTest, StatementsOfEachRecord) {
  // The NULL note shows both forms: "IS NULL" when a row is searched for, "= NULL" when an update
  // puts it back.
  const Values row{{"id", Value::Int(1)}, {"name", Value::Text("a")}, {"note", Value::Null()}};
  const Values changed{{"id", Value::Int(1)}, {"name", Value::Text("b")}, {"note", Value::Text("n")}};
  struct Case {
    const char* name;
    const Dialect& dialect;
    Record record;
    const char* statement;
  };
  // Some cases hinge on small differences. The SQL Server update has key 7 in Before and 8 in
  // After, so WHERE [ID] = 7 proves that Before wins. The key "code" is absent from After, so the
  // delete falls back to all columns. The key " Id " still counts as the column id once trimmed
  // and lower-cased, so nothing is left to set and the text is empty. "Delete" with a capital
  // shows that kinds are case-sensitive.
  const Case cases[] = {
      {"delete -> insert", Dialect::MySQL(), Sync("delete", {"id"}, row, {}),
       "INSERT INTO `s`.`t` (`id`, `name`, `note`) VALUES (1, 'a', NULL);"},
      {"insert -> delete by key", Dialect::SQLServer(), Sync("insert", {"id"}, {}, changed),
       "DELETE FROM [s].[t] WHERE [id] = 1;"},
      {"insert without key -> one row, postgres", Dialect::Postgres(), Sync("insert", {}, {}, row),
       "DELETE FROM \"s\".\"t\" WHERE (tableoid, ctid) = (SELECT tableoid, ctid FROM \"s\".\"t\" "
       "WHERE \"id\" = 1 AND \"name\" = 'a' AND \"note\" IS NULL LIMIT 1);"},
      {"insert without key -> one row, mysql", Dialect::MySQL(), Sync("insert", {}, {}, row),
       "DELETE FROM `s`.`t` WHERE `id` = 1 AND `name` = 'a' AND `note` IS NULL LIMIT 1;"},
      {"insert without key -> one row, sqlserver", Dialect::SQLServer(), Sync("insert", {}, {}, row),
       "DELETE TOP (1) FROM [s].[t] WHERE [id] = 1 AND [name] = N'a' AND [note] IS NULL;"},
      {"insert with key missing from after -> all columns", Dialect::MySQL(),
       Sync("insert", {"code"}, {}, row),
       "DELETE FROM `s`.`t` WHERE `id` = 1 AND `name` = 'a' AND `note` IS NULL LIMIT 1;"},
      {"update -> set before, key of before", Dialect::SQLServer(),
       Sync("update", {"ID"}, {{"ID", Value::Int(7)}, {"name", Value::Text("a")}, {"note", Value::Null()}},
            {{"ID", Value::Int(8)}}),
       "UPDATE [s].[t] SET [name] = N'a', [note] = NULL WHERE [ID] = 7;"},
      {"update -> key of after when before lacks it", Dialect::Postgres(),
       Sync("update", {"id"}, {{"name", Value::Text("a")}}, changed),
       "UPDATE \"s\".\"t\" SET \"name\" = 'a' WHERE \"id\" = 1;"},
      {"update of key columns only -> none", Dialect::MySQL(),
       Sync("update", {" Id "}, {{"id", Value::Int(1)}}, changed), ""},
      {"update without any key -> none", Dialect::MySQL(), Sync("update", {}, row, changed), ""},
      {"insert without values -> none", Dialect::MySQL(), Sync("insert", {}, {}, {}), ""},
      {"other kind -> none", Dialect::MySQL(), Sync("Delete", {"id"}, row, {}), ""},
      {"dedupe delete -> insert of every column", Dialect::Postgres(),
       Record{"dedupe", "t", "delete", "id=1", {}, row, {}, "identical_duplicate", {}},
       "INSERT INTO \"t\" (\"id\", \"name\", \"note\") OVERRIDING SYSTEM VALUE VALUES (1, 'a', NULL);"},
      {"dedupe other kind -> none", Dialect::Postgres(),
       Record{"dedupe", "t", "update", "", {}, row, {}, "", {}}, ""},
  };
  for (const auto& c : cases) {
    auto got = UndoStatement(c.dialect, c.record);
    // An empty statement is still a success, so the cases without a statement must pass this check
    // as well.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.statement) << c.name;
  }
}

// The full messages are compared, which fixes how many layers of context each failure gets.
TEST(UndoStatementTest, ErrorsNameTableAndColumn) {
  Record other = Sync("delete", {"id"}, {{"id", Value::Int(1)}}, {});
  // The mode is refused before a statement is built, so the message has no table prefix.
  other.Mode = "compare";
  EXPECT_EQ(Err(UndoStatement(Dialect::MySQL(), other)),
            "unsupported SQL backup record mode \"compare\"");
  // NaN fails while its literal is written, which adds the column inside the table's context.
  EXPECT_EQ(Err(UndoStatement(Dialect::MySQL(),
                              Sync("delete", {"id"}, {{"score", Value::Float64(std::nan(""))}}, {}))),
            "undo SQL for table \"s.t\": column \"score\": mysql has no literal for the "
            "floating-point value NaN");
  // A name that is no plain identifier is refused instead of quoted, so no statement results. The
  // message shows the name with its double quote escaped and has no column layer.
  EXPECT_EQ(Err(UndoStatement(Dialect::Postgres(),
                              Sync("delete", {"id"}, {{"x\"); DROP TABLE t; --", Value::Int(1)}}, {}))),
            "undo SQL for table \"s.t\": name \"x\\\"); DROP TABLE t; --\" is not a bare or "
            "dot-qualified identifier");
}

// Every statement the undo writer makes, hostile values included, passes.
TEST(IsSingleStatementTest, EveryUndoStatementIsOne) {
  // Each text tries another way out of a literal: a plain quote, a quote behind a backslash,
  // dollar quoting, and a line break with the closing characters of quoted names.
  Values hostile = {{"id", Value::Int(1)},
                    {"a", Value::Text("'; DELETE FROM t; --")},
                    {"b", Value::Text("\\'; DELETE FROM t; /*")},
                    {"c", Value::Text("$$; DELETE FROM t; $$")},
                    {"d", Value::Text("line\nbreak; ]; `; \"")}};
  for (const Dialect* d : {&Dialect::Postgres(), &Dialect::MySQL(), &Dialect::SQLServer()}) {
    for (const char* kind : {"delete", "insert", "update"}) {
      // Both images hold the same values. The delete record carries them into an INSERT and the
      // update record into its SET list, while the insert record, found by its key, needs only id
      // = 1.
      Record r{"sync", "t", kind, "", {"id"}, hostile, hostile, "", {}};
      auto stmt = UndoStatement(*d, r);
      ASSERT_TRUE(stmt) << stmt.error().Message();
      EXPECT_TRUE(d->IsSingleStatement(*stmt)) << *stmt;
    }
  }
  // The opening lines of a script must pass the same test and also be recognised as session
  // statements, a check that is asked without naming a dialect.
  for (const Dialect* d : {&Dialect::MySQL(), &Dialect::Postgres()}) {
    for (std::string_view s : d->SessionStatements()) {
      EXPECT_TRUE(d->IsSingleStatement(s)) << s;
      EXPECT_TRUE(Dialect::IsSessionStatement(s)) << s;
    }
  }
}

}  // namespace
}  // namespace kelpotter::backup
