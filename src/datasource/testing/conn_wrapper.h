// Test support: forwarding wrappers of the access layer. A ConnWrapper
// passes every call on to the connection it wraps and wraps each statement
// that it prepares, so that a test which notes or changes what statements
// do overrides only those calls; a DriverWrapper hands out such
// connections to a pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "datasource/access/access.h"

namespace kelpotter::datasource::testing {

class StmtWrapper : public Stmt {
 public:
  StmtWrapper(std::unique_ptr<Stmt> inner, std::string sql)
      : inner_(std::move(inner)), sql_(std::move(sql)) {}
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::span<const Value> args) override {
    return inner_->Query(ctx, args);
  }
  Result<int64_t> Exec(const Context& ctx, std::span<const Value> args) override {
    return inner_->Exec(ctx, args);
  }
  Stmt* inner() const { return inner_.get(); }
  const std::string& sql() const { return sql_; }

 private:
  std::unique_ptr<Stmt> inner_;
  std::string sql_;
};

// QueryBounded, PrepareKept and BeginBulkCopy keep Conn's own forms, which
// go through Query and Prepare: every statement passes a call that a test
// can override.
class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  Result<void> Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args) override {
    return inner_->Query(ctx, sql, args);
  }
  Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                       std::span<const Value> args) override {
    return inner_->Exec(ctx, sql, args);
  }
  Result<int64_t> ExecOne(const Context& ctx, const std::string& sql) override {
    return inner_->ExecOne(ctx, sql);
  }
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, const std::string& sql) override {
    KO_TRY(auto stmt, inner_->Prepare(ctx, sql));
    return std::unique_ptr<Stmt>(WrapStmt(std::move(stmt), sql));
  }
  // The runs' statements are this connection's, so each is a StmtWrapper:
  // the wrapped connection runs the statements it prepared.
  Result<std::vector<int64_t>> ExecRun(const Context& ctx,
                                       std::span<const StmtRun> runs) override {
    std::vector<StmtRun> inner;
    inner.reserve(runs.size());
    for (const auto& r : runs) {
      inner.push_back({static_cast<const StmtWrapper*>(r.stmt)->inner(), r.args});
    }
    return inner_->ExecRun(ctx, inner);
  }
  Result<void> Begin(const Context& ctx) override { return inner_->Begin(ctx); }
  Result<void> Commit(const Context& ctx) override { return inner_->Commit(ctx); }
  Result<void> Rollback(const Context& ctx) override { return inner_->Rollback(ctx); }
  bool Healthy() const override { return inner_->Healthy(); }
  Result<std::string> Warnings(const Context& ctx) override { return inner_->Warnings(ctx); }

 protected:
  // What Prepare hands out for a statement that the wrapped connection
  // prepared from `sql`.
  virtual std::unique_ptr<StmtWrapper> WrapStmt(std::unique_ptr<Stmt> inner,
                                                const std::string& sql) {
    return std::make_unique<StmtWrapper>(std::move(inner), sql);
  }

 private:
  std::unique_ptr<Conn> inner_;
};

// The wrapped driver's connections, each as `wrap` makes it.
class DriverWrapper final : public Driver {
 public:
  using Wrap = std::function<std::unique_ptr<Conn>(std::unique_ptr<Conn>)>;
  DriverWrapper(std::shared_ptr<Driver> inner, Wrap wrap)
      : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
  std::string Name() const override { return inner_->Name(); }
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& dsn) override {
    KO_TRY(auto conn, inner_->Connect(ctx, dsn));
    return wrap_(std::move(conn));
  }

 private:
  std::shared_ptr<Driver> inner_;
  Wrap wrap_;
};

}  // namespace kelpotter::datasource::testing
