// One table held by the TDS test server, answering the statements that the
// tool's SQL Server dialect sends for it: the description, counts, key
// pages and streams, the staged apply (staging tables, bulk loads, the
// set-based insert, update and delete, each staged row's check against the
// rows it must match, deferred inserts), single-row writes
// by key, and transactions, which a rollback undoes; snapshot isolation as
// a database that does not allow it answers it. Its rows are the
// server's text forms (tds_server.h). One integer or decimal key column.
//
// Thread safety: the handler may be called from every connection at once.
#pragma once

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

  // The rows now, in key order.
  std::vector<Row> Rows() const;
  void SetRows(std::vector<Row> rows);
  const std::vector<Column>& columns() const { return state_->columns; }

 private:
  struct State {
    // Set while the table is made, read-only after.
    std::string name;
    std::vector<Column> columns;

    base::Mutex mu;  // held for the whole of a statement's answer
    std::vector<Row> rows KO_GUARDED_BY(mu);
    std::vector<Row> saved KO_GUARDED_BY(mu);  // the rows at BEGIN TRANSACTION
    bool in_transaction KO_GUARDED_BY(mu) = false;
    // Connections whose next transaction is under snapshot isolation, and
    // those in such a transaction.
    std::set<int> snapshot_level KO_GUARDED_BY(mu);
    std::set<int> snapshot_tx KO_GUARDED_BY(mu);
    uint64_t last_version KO_GUARDED_BY(mu) = 2000;  // the last rowversion stamped
    struct Stage {
      std::string name;
      std::vector<std::string> columns;
      std::vector<Column> types;  // as the stage describes each column
      std::vector<Row> rows;
    };
    std::vector<Stage> stages KO_GUARDED_BY(mu);
    // The staging table a connection's next bulk load fills.
    std::vector<std::pair<int, std::string>> bulk_target KO_GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelpotter::datasource::sqlserver::testing
