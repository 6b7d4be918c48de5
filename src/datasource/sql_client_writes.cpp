// Single-row writes and mutation batches of SQLClient.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "config/identifiers.h"
#include "datasource/client.h"
#include "datasource/row_writers.h"
#include "datasource/sqlserver_apply.h"

namespace kelpotter::datasource {

using config::ValidateIdentifierPath;

void AssignColumnArg(Value& slot, const Row& row, const std::string& column) {
  const Value* v = row.RawValue(column);
  if (v == nullptr) {
    slot = Value();
  } else {
    slot = *v;
  }
}

namespace {

void AssignKeyArg(Value& slot, const Value& v) { slot = v; }

Result<void> ValidateAll(const Strings& names, std::string_view label) {
  for (const auto& name : names) KO_TRY(ValidateIdentifierPath(name, label));
  return {};
}

std::string PlaceholderList(const SQLClient& client, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += client.Placeholder(static_cast<int>(i + 1));
  }
  return out;
}

std::string InsertText(const SQLClient& client, const std::string& table, const Strings& columns) {
  // A row written back keeps its identity value: PostgreSQL takes one for a
  // GENERATED ALWAYS identity only in the override form, which changes
  // nothing for any other column.
  return fmt::format("INSERT INTO {} ({}) {}VALUES ({})", client.QuoteIdentifierPath(table),
                     client.JoinQuotedIdentifiers(columns),
                     client.Driver() == "postgres" ? "OVERRIDING SYSTEM VALUE " : "",
                     PlaceholderList(client, columns.size()));
}

std::string UpdateText(const SQLClient& client, const std::string& table, const Strings& keys,
                       const Strings& columns) {
  std::string set;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) set += ", ";
    set += client.QuoteIdentifierPath(columns[i]);
    set += " = ";
    set += client.Placeholder(static_cast<int>(i + 1));
  }
  return fmt::format("UPDATE {} SET {} WHERE {}", client.QuoteIdentifierPath(table), set,
                     client.KeyEqualityClause(keys, static_cast<int>(columns.size()) + 1));
}

std::string DeleteText(const SQLClient& client, const std::string& table, const Strings& keys) {
  return fmt::format("DELETE FROM {} WHERE {}", client.QuoteIdentifierPath(table),
                     client.KeyEqualityClause(keys, 1));
}

Result<std::string> InsertStatement(const SQLClient& client, const std::string& table,
                                    const Strings& columns) {
  if (columns.empty()) return Fail("insert requires at least one column");
  return InsertText(client, table, columns);
}

Result<std::string> UpdateStatement(const SQLClient& client, const std::string& table,
                                    const Strings& keys, const Strings& columns) {
  if (columns.empty()) return Fail("update requires at least one non-key column");
  return UpdateText(client, table, keys, columns);
}

}  // namespace

int64_t MutationProgressInterval(int64_t total) {
  if (total <= 0) return 1;
  if (total <= 100) return 10;
  if (total <= 500) return 25;
  if (total <= 1000) return 50;
  if (total <= 5000) return 100;
  return 250;
}

std::string ColumnEqualityClause(const SQLClient& client, const Strings& columns, int start) {
  return client.KeyEqualityClause(columns, start);
}

Result<void> InsertRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& columns, const Row& row) {
  KO_TRY(ValidateIdentifierPath(table, "table"));
  if (columns.empty()) return Fail("insert requires at least one column");
  std::vector<Value> args(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    KO_TRY(ValidateIdentifierPath(columns[i], "column"));
    AssignColumnArg(args[i], row, columns[i]);
  }
  KO_TRY(exec.ExecContext(ctx, InsertText(client, table, columns), args));
  return {};
}

Result<void> UpdateRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& columns, const Strings& keys,
                           const Row& row) {
  KO_TRY(ValidateIdentifierPath(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  KO_TRY(ValidateAll(keys, "key"));
  std::vector<Value> args(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    KO_TRY(ValidateIdentifierPath(columns[i], "column"));
    AssignColumnArg(args[i], row, columns[i]);
  }
  // Nothing to set: the key values are not even looked at.
  if (columns.empty()) return {};
  if (row.KeyRaw.size() != keys.size()) {
    return Fail(fmt::format("row key arity {} does not match {} configured key columns",
                            row.KeyRaw.size(), keys.size()));
  }
  args.resize(columns.size() + keys.size());
  for (size_t i = 0; i < keys.size(); ++i) AssignKeyArg(args[columns.size() + i], row.KeyRaw[i]);
  KO_TRY(exec.ExecContext(ctx, UpdateText(client, table, keys, columns), args));
  return {};
}

Result<void> DeleteRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& keys,
                           std::span<const Value> values) {
  KO_TRY(ValidateIdentifierPath(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  KO_TRY(ValidateAll(keys, "key"));
  if (values.size() != keys.size()) {
    return Fail(fmt::format("delete key arity {} does not match {} configured key columns",
                            values.size(), keys.size()));
  }
  KO_TRY(exec.ExecContext(ctx, DeleteText(client, table, keys), values));
  return {};
}

Result<void> SQLClient::InsertRow(const Context& ctx, const std::string& table,
                                  const Strings& columns, const Row& row) {
  PoolExec exec(*pool_);
  return InsertRowExec(*this, ctx, exec, table, columns, row);
}

Result<void> SQLClient::UpdateRow(const Context& ctx, const std::string& table,
                                  const Strings& columns, const Strings& keys, const Row& row) {
  PoolExec exec(*pool_);
  return UpdateRowExec(*this, ctx, exec, table, columns, keys, row);
}

Result<void> SQLClient::DeleteRow(const Context& ctx, const std::string& table, const Strings& keys,
                                  std::span<const Value> values) {
  PoolExec exec(*pool_);
  return DeleteRowExec(*this, ctx, exec, table, keys, values);
}

namespace {

// One batch applied row by row inside one transaction. Each statement shape
// is prepared once, on first use, and reused for every later row of its
// kind: the argument buffers are reused too, so a row costs one round trip
// and no new allocations beyond the values themselves.
class RowWiseApply {
 public:
  RowWiseApply(SQLClient& client, const std::string& table, const Strings& keys,
               const Strings& insert_columns, const Strings& update_columns,
               const Strings& replace_on_conflict)
      : client_(client),
        table_(table),
        keys_(keys),
        insert_columns_(insert_columns),
        update_columns_(update_columns),
        replace_on_conflict_(replace_on_conflict) {}

  Result<void> Run(const Context& ctx, std::span<const Mutation> mutations,
                   const MutationProgressFunc& progress) {
    const auto total = static_cast<int64_t>(mutations.size());
    if (progress) progress(0, total, "starting");
    KO_TRY(auto tx, client_.pool().Begin(ctx));
    auto applied = ApplyAll(ctx, *tx, mutations, progress);
    // Statements end before the transaction does, on every way out.
    delete_stmt_.reset();
    insert_stmt_.reset();
    insert_groups_.clear();
    delete_groups_.clear();
    update_stmt_.reset();
    if (!applied) {
      (void)tx->Rollback(ctx);
      return applied;
    }
    if (progress) progress(total, total, "committing");
    if (auto committed = tx->Commit(ctx); !committed) {
      (void)tx->Rollback(ctx);
      return committed;
    }
    if (progress) progress(total, total, "done");
    return {};
  }

 private:
  Result<void> ApplyAll(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                        const MutationProgressFunc& progress) {
    const auto total = static_cast<int64_t>(mutations.size());
    const int64_t interval = MutationProgressInterval(total);
    KO_TRY(bool grouped, CanGroup(ctx, tx));
    for (int64_t i = 1; i <= total; ++i) {
      const Mutation& m = mutations[static_cast<size_t>(i - 1)];
      if (grouped) {
        KO_TRY(size_t run, ApplyGroup(ctx, tx, mutations, static_cast<size_t>(i - 1)));
        if (run > 0) {
          // The reports are those the rows would have given one by one.
          const int64_t last = i + static_cast<int64_t>(run) - 1;
          for (; i <= last; ++i) {
            if (progress && (i % interval == 0 || i == total)) progress(i, total, "applying");
          }
          --i;
          continue;
        }
      }
      switch (m.Kind) {
        case MutationKind::kDelete:
          KO_TRY(ApplyDelete(ctx, tx, m));
          break;
        case MutationKind::kInsert:
          KO_TRY(ApplyInsert(ctx, tx, m));
          break;
        case MutationKind::kUpdate:
          KO_TRY(ApplyUpdate(ctx, tx, m));
          break;
        default: {
          std::string name(MutationKindName(m.Kind));
          if (name.empty()) name = std::to_string(static_cast<int>(m.Kind));
          return Fail(fmt::format("unsupported mutation kind {}", base::Quote(name)));
        }
      }
      if (progress && (i % interval == 0 || i == total)) progress(i, total, "applying");
    }
    if (progress && updates_inserted_ > 0) progress(updates_inserted_, total, kPhaseUpdatesInserted);
    return {};
  }

  // Runs of inserts and of deletes go to MariaDB/MySQL as multi-row
  // statements, one round trip per chunk. Only without replace-on-conflict
  // (its clearing delete must precede each insert) and only in a strict
  // SQL mode, where a multi-row insert rejects a bad value exactly as a
  // single-row one does instead of storing a substitute with a warning.
  Result<bool> CanGroup(const Context& ctx, Tx& tx) {
    if (client_.Driver() != "mysql" || !replace_on_conflict_.empty()) return false;
    KO_TRY(auto rows, tx.Query(ctx, "SELECT @@SESSION.sql_mode"));
    KO_TRY(bool has, rows->Next());
    if (!has) return false;
    const Value& mode = rows->Current()[0];
    std::string text;
    if (mode.kind() == Value::Kind::kText) text = mode.as_text();
    if (mode.kind() == Value::Kind::kBytes) text = mode.as_bytes();
    KO_TRY(rows->Close());
    return text.find("STRICT_TRANS_TABLES") != std::string::npos ||
           text.find("STRICT_ALL_TABLES") != std::string::npos;
  }

  static constexpr size_t kGroupRows = 500;
  // Keeps a chunk's parameters well below the server's packet limit.
  static constexpr size_t kGroupBytes = 4 << 20;
  static constexpr size_t kMaxParams = 65535;

  static size_t ValueBytes(const Value& v) {
    if (v.kind() == Value::Kind::kText) return v.as_text().size() + 9;
    if (v.kind() == Value::Kind::kBytes) return v.as_bytes().size() + 9;
    return 16;
  }

  size_t RowsPerChunk(size_t width) const {
    return std::max<size_t>(1, std::min(kGroupRows, kMaxParams / std::max<size_t>(1, width)));
  }

  // Applies the run of same-kind mutations starting at `first` as one
  // chunk and returns its length; 0 leaves the mutation to the row path.
  Result<size_t> ApplyGroup(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                            size_t first) {
    const MutationKind kind = mutations[first].Kind;
    if (kind == MutationKind::kInsert) {
      const size_t width = insert_columns_.size();
      if (width == 0) return size_t{0};
      const size_t limit = RowsPerChunk(width);
      size_t n = 0, bytes = 0;
      args_.clear();
      while (first + n < mutations.size() && n < limit && bytes < kGroupBytes &&
             mutations[first + n].Kind == MutationKind::kInsert) {
        const Mutation& m = mutations[first + n];
        args_.resize(args_.size() + width);
        Value* slot = args_.data() + n * width;
        for (size_t c = 0; c < width; ++c) {
          AssignColumnArg(slot[c], m.Row, insert_columns_[c]);
          bytes += ValueBytes(slot[c]);
        }
        ++n;
      }
      if (n < 2) return size_t{0};
      KO_TRY(Stmt * stmt, GroupStmt(ctx, tx, insert_groups_, n, [&] {
        std::string one = "(" + PlaceholderList(client_, width) + ")";
        std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ",
                                      client_.QuoteIdentifierPath(table_),
                                      client_.JoinQuotedIdentifiers(insert_columns_));
        for (size_t r = 0; r < n; ++r) {
          if (r > 0) sql += ", ";
          sql += one;
        }
        return sql;
      }));
      KO_TRY(stmt->Exec(ctx, args_));
      return n;
    }
    if (kind == MutationKind::kDelete) {
      const size_t width = keys_.size();
      if (width == 0) return size_t{0};
      const size_t limit = RowsPerChunk(width);
      size_t n = 0, bytes = 0;
      args_.clear();
      // A delete of the wrong arity stays on the row path and fails there.
      while (first + n < mutations.size() && n < limit && bytes < kGroupBytes &&
             mutations[first + n].Kind == MutationKind::kDelete &&
             mutations[first + n].KeyValue.size() == width) {
        const Mutation& m = mutations[first + n];
        args_.resize(args_.size() + width);
        Value* slot = args_.data() + n * width;
        for (size_t c = 0; c < width; ++c) {
          AssignKeyArg(slot[c], m.KeyValue[c]);
          bytes += ValueBytes(slot[c]);
        }
        ++n;
      }
      if (n < 2) return size_t{0};
      KO_TRY(Stmt * stmt, GroupStmt(ctx, tx, delete_groups_, n, [&] {
        std::string one = "(" + client_.KeyEqualityClause(keys_, 1) + ")";
        std::string sql =
            fmt::format("DELETE FROM {} WHERE ", client_.QuoteIdentifierPath(table_));
        for (size_t r = 0; r < n; ++r) {
          if (r > 0) sql += " OR ";
          sql += one;
        }
        return sql;
      }));
      KO_TRY(stmt->Exec(ctx, args_));
      return n;
    }
    return size_t{0};
  }

  // One prepared statement per chunk length, so full chunks share one and
  // only the short tail of each run needs another.
  template <typename MakeSQL>
  Result<Stmt*> GroupStmt(const Context& ctx, Tx& tx,
                          std::vector<std::pair<size_t, std::unique_ptr<Stmt>>>& cache, size_t n,
                          MakeSQL make) {
    for (auto& [len, stmt] : cache) {
      if (len == n) return stmt.get();
    }
    // Tails of many lengths would pile up server-side statements.
    if (cache.size() >= 8) cache.erase(cache.begin() + 1, cache.end());
    KO_TRY(auto stmt, tx.Prepare(ctx, make()));
    cache.emplace_back(n, std::move(stmt));
    return cache.back().second.get();
  }

  Result<void> ApplyDelete(const Context& ctx, Tx& tx, const Mutation& m) {
    if (!delete_stmt_) {
      KO_TRY(delete_stmt_, tx.Prepare(ctx, DeleteText(client_, table_, keys_)));
    }
    args_.resize(m.KeyValue.size());
    for (size_t i = 0; i < m.KeyValue.size(); ++i) AssignKeyArg(args_[i], m.KeyValue[i]);
    KO_TRY(delete_stmt_->Exec(ctx, args_));
    return {};
  }

  Result<void> ApplyInsert(const Context& ctx, Tx& tx, const Mutation& m) {
    if (!replace_on_conflict_.empty()) {
      // Sent anew for every insert, unprepared: it clears the rows that
      // hold this row's values in the replace-on-conflict columns.
      if (replace_sql_.empty()) {
        replace_sql_ = fmt::format("DELETE FROM {} WHERE {}", client_.QuoteIdentifierPath(table_),
                                   ColumnEqualityClause(client_, replace_on_conflict_, 1));
      }
      args_.resize(replace_on_conflict_.size());
      for (size_t i = 0; i < replace_on_conflict_.size(); ++i) {
        AssignColumnArg(args_[i], m.Row, replace_on_conflict_[i]);
      }
      KO_TRY(tx.Exec(ctx, replace_sql_, args_));
    }
    if (!insert_stmt_) {
      KO_TRY(auto sql, InsertStatement(client_, table_, insert_columns_));
      KO_TRY(insert_stmt_, tx.Prepare(ctx, sql));
    }
    args_.resize(insert_columns_.size());
    for (size_t i = 0; i < insert_columns_.size(); ++i) {
      AssignColumnArg(args_[i], m.Row, insert_columns_[i]);
    }
    KO_TRY(insert_stmt_->Exec(ctx, args_));
    return {};
  }

  Result<void> ApplyUpdate(const Context& ctx, Tx& tx, const Mutation& m) {
    if (!update_stmt_) {
      KO_TRY(auto sql, UpdateStatement(client_, table_, keys_, update_columns_));
      KO_TRY(update_stmt_, tx.Prepare(ctx, sql));
    }
    const size_t n = update_columns_.size();
    args_.resize(n + m.Row.KeyRaw.size());
    for (size_t i = 0; i < n; ++i) AssignColumnArg(args_[i], m.Row, update_columns_[i]);
    for (size_t i = 0; i < m.Row.KeyRaw.size(); ++i) AssignKeyArg(args_[n + i], m.Row.KeyRaw[i]);
    KO_TRY(int64_t matched, update_stmt_->Exec(ctx, args_));
    // A replace-on-conflict delete of an earlier insert may have removed
    // the row this update was meant for; writing the row as an insert keeps
    // it instead of losing it.
    if (matched == 0 && !replace_on_conflict_.empty()) {
      KO_TRY(ApplyInsert(ctx, tx, m));
      ++updates_inserted_;
    }
    return {};
  }

  SQLClient& client_;
  const std::string& table_;
  const Strings& keys_;
  const Strings& insert_columns_;
  const Strings& update_columns_;
  const Strings& replace_on_conflict_;
  std::unique_ptr<Stmt> delete_stmt_;
  std::unique_ptr<Stmt> insert_stmt_;
  std::unique_ptr<Stmt> update_stmt_;
  std::vector<std::pair<size_t, std::unique_ptr<Stmt>>> insert_groups_;
  std::vector<std::pair<size_t, std::unique_ptr<Stmt>>> delete_groups_;
  std::string replace_sql_;
  std::vector<Value> args_;
  int64_t updates_inserted_ = 0;
};

}  // namespace

Result<void> SQLClient::ApplyMutations(const Context& ctx, const std::string& table,
                                       const Strings& keys, const Strings& insert_columns,
                                       const Strings& update_columns,
                                       const Strings& replace_on_conflict,
                                       std::span<const Mutation> mutations,
                                       const MutationProgressFunc& progress) {
  KO_TRY(ValidateIdentifierPath(table, "table"));
  if (!keys.empty()) {
    KO_TRY(ValidateAll(keys, "key"));
  } else {
    for (const auto& m : mutations) {
      if (m.Kind != MutationKind::kInsert) {
        return Fail("keys are required for update and delete mutations");
      }
    }
  }
  if (mutations.empty()) return {};
  KO_TRY(ValidateAll(insert_columns, "column"));
  KO_TRY(ValidateAll(update_columns, "column"));
  KO_TRY(ValidateAll(replace_on_conflict, "replace-on-conflict"));
  if (driver_ == "sqlserver") {
    return ApplyMutationsSQLServer(*this, ctx, table, keys, insert_columns, update_columns,
                                   replace_on_conflict, mutations, progress);
  }
  RowWiseApply apply(*this, table, keys, insert_columns, update_columns, replace_on_conflict);
  return apply.Run(ctx, mutations, progress);
}

}  // namespace kelpotter::datasource
