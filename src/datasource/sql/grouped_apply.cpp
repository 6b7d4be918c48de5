// The pieces of the multi-row batch forms that the PostgreSQL and
// MySQL/MariaDB drivers share.
#include "datasource/sql/grouped_apply.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace kelpotter::datasource {

namespace {

// The one text of a key value that is a plain number ("007.50" and "7.5"
// both give "7.5", "-0" gives "0"), or nothing for any other value.
std::optional<std::string> NumberText(const Value& v) {
  // A view into the value's own storage; the trimming below only narrows it, and nothing is copied
  // until `out` is built.
  std::string_view s;
  switch (v.kind()) {
    case Value::Kind::kInt: return std::to_string(v.as_int());
    case Value::Kind::kUint: return std::to_string(v.as_uint());
    case Value::Kind::kText: s = v.as_text(); break;
    case Value::Kind::kOther: s = v.as_other(); break;
    default: return std::nullopt;
  }
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Without a point, `dot` is npos and the whole text is the integer part, so "5" and "5." end
  // alike.
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Refuses "", "-" and "."; one empty side is fine, so ".5" goes on and becomes "0.5".
  if (whole.empty() && fraction.empty()) return std::nullopt;
  // Other notations such as "1e3" or " 7" give nothing, which makes OrderFree refuse the batch.
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  while (!whole.empty() && whole[0] == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // The sign is kept only if a digit survived the trimming: "-0.00" gives "0", "-07.50" gives
  // "-7.5".
  std::string out = negative && !(whole.empty() && fraction.empty()) ? "-" : "";
  out += whole.empty() ? "0" : whole;
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return out;
}

}  // namespace

// A failed read is not an error here: facts_ stays as it was.
void GroupedApply::LearnTable(const Context& ctx) {
  if (!replace_on_conflict_.empty() || keys_.empty()) return;
  if (auto facts = client_.TableWriteFacts(ctx, table_, keys_)) facts_ = *facts;
}

// Destroys the prepared statements, so no Stmt* got from GroupStmt may be used afterwards.
void GroupedApply::EndStatements() {
  insert_groups_.clear();
  delete_groups_.clear();
  update_groups_.clear();
}

// Each key becomes one string, its parts each closed by a comma, which no number text contains:
// (1, 23) gives "1,23," and (12, 3) gives "12,3,".
bool GroupedApply::OrderFree(std::span<const Mutation> mutations) const {
  std::unordered_set<std::string> seen;
  seen.reserve(mutations.size());
  std::string id;
  for (const Mutation& m : mutations) {
    id.clear();
    auto add = [&](const Value* v) {
      if (v == nullptr) return false;
      auto text = NumberText(*v);
      if (!text) return false;
      id += *text;
      id += ',';
      return true;
    };
    switch (m.Kind) {
      case MutationKind::kInsert:
        if (insert_columns_.empty()) return false;
        for (const auto& k : keys_) {
          // A key column the insert doesn't write has no value here to compare.
          if (std::find(insert_columns_.begin(), insert_columns_.end(), k) ==
                  insert_columns_.end() ||
              !add(m.Row.RawValue(k))) {
            return false;
          }
        }
        break;
      case MutationKind::kUpdate:
        if (!groups_updates_ || m.Row.KeyRaw.size() != keys_.size()) return false;
        for (const auto& v : m.Row.KeyRaw) {
          if (!add(&v)) return false;
        }
        break;
      case MutationKind::kDelete:
        if (match_.sources.empty() || m.KeyValue.size() != keys_.size()) return false;
        for (const auto& v : m.KeyValue) {
          if (!add(&v)) return false;
        }
        break;
      default: return false;
    }
    // One set serves all three kinds, so deleting key 7 and inserting key "7.0" in one batch
    // collide as "7,".
    if (!seen.insert(id).second) return false;
  }
  return true;
}

Result<bool> GroupedApply::AppliedByKind(const Context& ctx, Tx& tx,
                                         std::span<const Mutation> mutations,
                                         const MutationProgressFunc& progress) {
  if (!facts_.order_free || !OrderFree(mutations)) return false;
  KO_TRY(bool applied, ApplyByKind(ctx, tx, mutations));
  if (!applied) return false;
  const auto total = static_cast<int64_t>(mutations.size());
  ReportApplied(progress, 1, total, total);
  return true;
}

size_t GroupedApply::ValueBytes(const Value& v) {
  if (v.kind() == Value::Kind::kText) return v.as_text().size() + 9;
  if (v.kind() == Value::Kind::kBytes) return v.as_bytes().size() + 9;
  return 16;
}

// Width 10 allows 6553 rows by parameters, so kGroupRows caps it at 500; width 200 gives 327. The
// outer max keeps a very wide row from giving 0, and the inner one avoids dividing by zero.
size_t GroupedApply::RowsPerChunk(size_t width) {
  return std::max<size_t>(1, std::min(kGroupRows, kMaxParams / std::max<size_t>(1, width)));
}

size_t GroupedApply::AppendInsertRows(std::span<const Mutation* const> run,
                                      std::vector<Value>& args) const {
  const size_t width = insert_columns_.size();
  const size_t limit = RowsPerChunk(width);
  size_t n = 0, bytes = 0;
  // The bytes are checked before a row is added, so a chunk may pass kGroupBytes by its last row:
  // of three 3 MiB rows it takes two. A non-empty run therefore yields at least one row.
  while (n < run.size() && n < limit && bytes < kGroupBytes) {
    const Mutation& m = *run[n];
    for (const auto& c : insert_columns_) {
      AssignColumnArg(args.emplace_back(), m.Row, c);
      bytes += ValueBytes(args.back());
    }
    ++n;
  }
  return n;
}

size_t GroupedApply::AppendDerivedRow(const Mutation& m, std::span<const size_t> set,
                                      std::span<const Value> key,
                                      std::vector<Value>& args) const {
  const size_t at = args.size();
  for (size_t c : set) AssignColumnArg(args.emplace_back(), m.Row, update_columns_[c]);
  args.insert(args.end(), key.begin(), key.end());
  for (const auto& c : update_columns_) AssignColumnArg(args.emplace_back(), m.Before, c);
  size_t bytes = 0;
  // Counts from `at`, since args may already hold the chunk's earlier rows.
  for (size_t c = at; c < args.size(); ++c) bytes += ValueBytes(args[c]);
  return bytes;
}

Result<bool> GroupedApply::UndoUnlessApplied(const Context& ctx, Tx& tx, Result<bool> applied) {
  if (applied && *applied) return true;
  if (!applied && !ctx.Err()) return std::unexpected(applied.error());
  // PostgreSQL refuses further statements in a transaction after an error until this rollback, so
  // it must come before the batch is tried again in list order.
  if (auto undone = tx.Exec(ctx, "ROLLBACK TO SAVEPOINT ko_by_kind"); !undone) {
    // The attempt's own error wins over that of the rollback.
    return std::unexpected(applied ? undone.error() : applied.error());
  }
  return false;
}

// run_ points into `mutations`, which must outlive its use, and each call replaces the previous
// kind's list.
void GroupedApply::GatherKind(std::span<const Mutation> mutations, MutationKind kind) {
  run_.clear();
  for (const Mutation& m : mutations) {
    if (m.Kind == kind) run_.push_back(&m);
  }
}

}  // namespace kelpotter::datasource
