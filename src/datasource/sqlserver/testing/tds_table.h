// One table held by the TDS test server, answering the statements that the
// tool's SQL Server dialect sends for it: the description, counts, key
// pages and streams, the staged apply (staging tables, bulk loads, the
// set-based insert, update and delete, each staged row's check against the
// rows it must match, deferred inserts), single-row writes
// by key, and transactions, which a rollback undoes; snapshot isolation as
// a database that does not allow it answers it. Identity columns take
// a value only while the session holds IDENTITY_INSERT on for their table,
// in every insert form, and a stage made by SELECT INTO inherits the
// identity as the server's rules say. The duplicate removal's statements
// are evaluated on the rows (the row filter is not: tests pass none, or one
// that no row outside it would change), and so are the counts and reads
// under the conditions restore's lookups send, texts under a
// case-insensitive collation, "=" on text, ntext, image and xml refused as
// the server refuses it. Its rows are the
// server's text forms (tds_server.h). One integer or decimal key column.
//
// Thread safety: the handler may be called from every connection at once.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "datasource/sqlserver/testing/tds_server.h"

namespace kelpotter::datasource::sqlserver::testing {

// The answer to a read of a table's columns from sys.columns (name, type
// name, code page of the collation): CHAR and VARCHAR in code page 1252,
// NCHAR and NVARCHAR without one.
Reply SysColumnsReply(const std::vector<Column>& columns);

class TdsTable {
 public:
  // `name` as the dialect quotes it, "[dbo].[items]"; the key is the
  // first column.
  TdsTable(std::string quoted_name, std::vector<Column> columns, std::vector<Row> rows);

  // Answers this table's statements; everything else goes to `fallback`
  // (Done() when it is empty).
  TdsServer::Handler Handler(TdsServer::Handler fallback = {});

  // A foreign key of another table that references this one, as
  // sys.foreign_keys and sys.foreign_key_columns describe it; the actions
  // as their *_referential_action_desc ("NO_ACTION", "CASCADE",
  // "SET_NULL", "SET_DEFAULT").
  struct ReferencingKey {
    std::string name, child_schema, child_table;
    std::vector<std::string> child_columns, parent_columns;
    std::string on_delete = "NO_ACTION", on_update = "NO_ACTION";
  };
  // Set before the handler serves; read-only after.
  void SetReferencingKeys(std::vector<ReferencingKey> keys) {
    state_->referencing = std::move(keys);
  }

  // The rows now, in key order.
  std::vector<Row> Rows() const;
  void SetRows(std::vector<Row> rows);
  // A table larger than a test can hold: rows a count of the whole table
  // includes beyond those held, none of which any key matches.
  void SetUnheldRows(int64_t n);
  const std::vector<Column>& columns() const { return state_->columns; }

 private:
  struct State {
    // Set while the table is made, read-only after.
    std::string name;
    std::vector<Column> columns;
    std::vector<ReferencingKey> referencing;

    base::Mutex mu;  // held for the whole of a statement's answer
    std::vector<Row> rows KO_GUARDED_BY(mu);
    std::vector<Row> saved KO_GUARDED_BY(mu);  // the rows at BEGIN TRANSACTION
    bool in_transaction KO_GUARDED_BY(mu) = false;
    // Connections whose next transaction is under snapshot isolation, and
    // those in such a transaction.
    std::set<int> snapshot_level KO_GUARDED_BY(mu);
    std::set<int> snapshot_tx KO_GUARDED_BY(mu);
    uint64_t last_version KO_GUARDED_BY(mu) = 2000;  // the last rowversion stamped
    int64_t unheld KO_GUARDED_BY(mu) = 0;
    struct Stage {
      std::string name;
      std::vector<std::string> columns;
      std::vector<Column> types;  // as the stage describes each column
      std::vector<Row> rows;
    };
    std::vector<Stage> stages KO_GUARDED_BY(mu);
    // The staging table a connection's next bulk load fills.
    std::vector<std::pair<int, std::string>> bulk_target KO_GUARDED_BY(mu);
    // The table, as its statements name it, that a connection's session
    // holds IDENTITY_INSERT on for; at most one per session.
    std::map<int, std::string> identity_insert KO_GUARDED_BY(mu);
    // A duplicate removal's staged %%physloc%% values: a row's place in the
    // clustered order, which moves when a row is inserted before it.
    std::map<std::string, std::vector<size_t>> located KO_GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelpotter::datasource::sqlserver::testing
