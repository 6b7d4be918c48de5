// Test support: every row a query returns, read through the client's own
// pool, for tests that check what a table holds by a native query.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "datasource/sql/sql_client.h"
#include "datasource/value.h"

namespace kelpotter::datasource::testing {

// A failed query or read fails the test and ends the list there.
inline std::vector<std::vector<Value>> QueryRows(SQLClient& sql, const std::string& select) {
  std::vector<std::vector<Value>> out;
  auto rows = sql.pool().Query(*Context::Background(), select);
  if (!rows) {
    ADD_FAILURE() << select << ": " << rows.error().Message();
    return out;
  }
  while (true) {
    auto more = (*rows)->Next();
    if (!more) {
      ADD_FAILURE() << select << ": " << more.error().Message();
      break;
    }
    if (!*more) break;
    auto cells = (*rows)->Current();
    out.emplace_back(cells.begin(), cells.end());
  }
  return out;
}

// Every row as its cells' message texts joined by "|", in the order read.
inline std::vector<std::string> QueryLines(SQLClient& sql, const std::string& select) {
  std::vector<std::string> out;
  for (const auto& cells : QueryRows(sql, select)) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += "|";
      line += FormatQueryValue(cells[i]);
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kelpotter::datasource::testing
