// Live-server helpers of the engine tests: clients on the servers of
// KELPOTTER_TEST_POSTGRES_DSN and KELPOTTER_TEST_MYSQL_DSN, dialect-aware
// tables, and a Client wrapper that counts the reads it forwards.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testing/background.h"
#include "datasource/client.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/testing/client_wrapper.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::diff::testing {

enum class Db { kPostgres, kMySQL };

inline const char* DbName(Db db) { return db == Db::kPostgres ? "pg" : "my"; }

using base::testing::Bg;

// Fails the test (never skips) when the server is not configured or cannot
// be reached.
inline std::unique_ptr<datasource::Client> OpenDb(Db db) {
  return datasource::testing::OpenLive(db == Db::kPostgres ? datasource::testing::kLivePostgres
                                                           : datasource::testing::kLiveMySQL);
}

// Column types written once for both dialects: {int}, {text}, {dec2},
// {dec3}, {date}, {ts} (an instant column: TIMESTAMPTZ / DATETIME(6)),
// {wall} (a wall clock: TIMESTAMP / DATETIME); and collations: {bin}, one
// that orders texts byte by byte, {ci}, a case-insensitive one.
inline std::string Dialect(Db db, std::string sql) {
  struct W {
    const char* token;
    const char* pg;
    const char* my;
  };
  static const W kWords[] = {
      {"{int}", "INTEGER", "INT"},           {"{text}", "VARCHAR(40)", "VARCHAR(40)"},
      {"{dec2}", "NUMERIC(10,2)", "DECIMAL(10,2)"}, {"{dec3}", "NUMERIC(10,3)", "DECIMAL(10,3)"},
      {"{date}", "DATE", "DATE"},            {"{ts}", "TIMESTAMPTZ", "DATETIME(6)"},
      {"{wall}", "TIMESTAMP", "DATETIME"},
      {"{bin}", "COLLATE \"C\"", "COLLATE utf8mb4_bin"},
      {"{ci}", "COLLATE \"en-x-icu\"", "COLLATE utf8mb4_general_ci"},
  };
  for (const auto& w : kWords) {
    for (size_t at; (at = sql.find(w.token)) != std::string::npos;) {
      sql.replace(at, std::string(w.token).size(), db == Db::kPostgres ? w.pg : w.my);
    }
  }
  return sql;
}

inline void Exec(datasource::Client& c, const std::string& sql) {
  auto r = c.ExecStatement(Bg(), sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

// A table that is dropped again when the holder goes.
class Table {
 public:
  Table(datasource::Client& client, Db db, std::string name, const std::string& columns,
        const std::vector<std::string>& rows = {})
      : client_(client), name_(std::move(name)) {
    Exec(client_, "DROP TABLE IF EXISTS " + name_);
    Exec(client_, "CREATE TABLE " + name_ + " (" + Dialect(db, columns) + ")");
    Insert(rows);
  }
  ~Table() { (void)client_.ExecStatement(Bg(), "DROP TABLE IF EXISTS " + name_); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Each entry is the text between the parentheses of one VALUES tuple.
  void Insert(const std::vector<std::string>& rows) {
    for (size_t i = 0; i < rows.size(); i += 500) {
      std::string sql = "INSERT INTO " + name_ + " VALUES ";
      for (size_t j = i; j < rows.size() && j < i + 500; ++j) {
        if (j > i) sql += ", ";
        sql += "(" + rows[j] + ")";
      }
      Exec(client_, sql);
    }
  }
  const std::string& name() const { return name_; }

 private:
  datasource::Client& client_;
  std::string name_;
};

// Forwards every call to a real client and counts the reads.
class CountingClient final : public datasource::testing::ClientWrapper {
 public:
  using ClientWrapper::ClientWrapper;

  // Called as a Schema ("schema"), RowCount ("count") or FetchRows ("page")
  // call begins, on the thread that makes it.
  std::function<void(const std::string& call)> on_read;

  int fetches = 0;
  int key_counts = 0;
  int streams = 0;
  std::vector<std::vector<datasource::Value>> after_keys;  // one per fetch
  std::vector<int> limits;
  std::vector<std::vector<std::string>> fetched_columns;

  Result<int64_t> CountRowsForKey(const Context& ctx, const std::string& table,
                                  const datasource::Strings& keys,
                                  std::span<const datasource::Value> key_values,
                                  const std::string& where) override {
    ++key_counts;
    return ClientWrapper::CountRowsForKey(ctx, table, keys, key_values, where);
  }
  Result<int64_t> CountRowsForKeyCaseFolded(const Context& ctx, const std::string& table,
                                            const datasource::Strings& keys,
                                            std::span<const datasource::Value> key_values,
                                            const std::string& where,
                                            const std::vector<bool>& fold_case) override {
    ++key_counts;
    return ClientWrapper::CountRowsForKeyCaseFolded(ctx, table, keys, key_values, where,
                                                    fold_case);
  }
  Result<std::vector<datasource::Row>> FetchRows(const Context& ctx, const std::string& table,
                                                 const datasource::Strings& columns,
                                                 const datasource::Strings& keys,
                                                 const std::string& where,
                                                 std::span<const datasource::Value> after_key,
                                                 int limit) override {
    if (on_read) on_read("page");
    ++fetches;
    after_keys.emplace_back(after_key.begin(), after_key.end());
    limits.push_back(limit);
    fetched_columns.push_back(columns);
    return ClientWrapper::FetchRows(ctx, table, columns, keys, where, after_key, limit);
  }
  Result<int64_t> RowCount(const Context& ctx, const std::string& table,
                           const std::string& where) override {
    if (on_read) on_read("count");
    return ClientWrapper::RowCount(ctx, table, where);
  }
  Result<std::vector<datasource::ColumnInfo>> Schema(const Context& ctx,
                                                     const std::string& table) override {
    if (on_read) on_read("schema");
    return ClientWrapper::Schema(ctx, table);
  }
  Result<void> StreamRows(const Context& ctx, const std::string& table,
                          const datasource::Strings& columns, const std::string& where,
                          const datasource::RowCallback& fn) override {
    ++streams;
    return ClientWrapper::StreamRows(ctx, table, columns, where, fn);
  }
};

}  // namespace kelpotter::diff::testing
