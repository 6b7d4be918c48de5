// What the end-to-end command tests share: running a command with captured
// streams, reading files and lines back, and a fixture that holds one client
// for each live server (PostgreSQL of KELPOTTER_TEST_POSTGRES_DSN, MariaDB of
// KELPOTTER_TEST_MYSQL_DSN), the names of its two tables and a scratch
// folder, dropped and removed again after each test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "cmd/kelpotter/cli.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::cmd::dbtest {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

inline base::json::Json ParseJson(const std::string& text) {
  auto parsed = base::json::Parse(text);
  EXPECT_TRUE(parsed) << parsed.error().Message() << ": " << text;
  base::json::Json doc = parsed ? std::move(*parsed) : base::json::Json();
  return doc;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline Outcome RunArgs(std::vector<std::string> args) {
  base::StringWriter out, err;
  int status = Run(args, out, err);
  return {status, out.Text(), err.Text()};
}

// The rows of a table with columns id and name, in key order, as "id|name".
inline std::vector<std::string> DumpIdName(datasource::Client& c, const std::string& table) {
  auto rows = c.FetchRows(*Context::Background(), table, {"id", "name"}, {"id"}, "", {}, 1000);
  EXPECT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& row : *rows) out.push_back(row.DisplayAt(0) + "|" + row.DisplayAt(1));
  return out;
}

inline void Exec(datasource::Client& c, const std::string& sql) {
  auto r = c.ExecStatement(*Context::Background(), sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

class ServerPairTest : public ::testing::Test {
 protected:
  // Clears the given variables, names the tables <prefix>_<pid>_orders and
  // <prefix>_<pid>_same and opens both servers. The caller stops on a fatal
  // failure.
  void OpenServers(const std::string& prefix, std::initializer_list<const char*> unset_vars) {
    using datasource::testing::kLiveMySQL;
    using datasource::testing::kLivePostgres;
    pg_dsn_ = datasource::testing::LiveDSN(kLivePostgres);
    my_dsn_ = datasource::testing::LiveDSN(kLiveMySQL);
    ASSERT_FALSE(pg_dsn_.empty() || my_dsn_.empty());
    for (const char* v : unset_vars) unsetenv(v);
    table_ = prefix + "_" + std::to_string(getpid()) + "_orders";
    same_ = prefix + "_" + std::to_string(getpid()) + "_same";
    pg_ = datasource::testing::OpenLive(kLivePostgres);
    ASSERT_NE(pg_, nullptr);
    my_ = datasource::testing::OpenLive(kLiveMySQL);
    ASSERT_NE(my_, nullptr);
  }

  // A fresh scratch folder from a mkdtemp template.
  void MakeDir(std::string tmpl) {
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    for (const auto& name : {table_, same_}) {
      if (pg_) Exec(*pg_, "DROP TABLE IF EXISTS " + name);
      if (my_) Exec(*my_, "DROP TABLE IF EXISTS " + name);
    }
    if (pg_) (void)pg_->Close();
    if (my_) (void)my_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string pg_dsn_, my_dsn_, table_, same_, dir_;
  std::unique_ptr<datasource::Client> pg_, my_;
};

}  // namespace kelpotter::cmd::dbtest
