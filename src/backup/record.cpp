/*
 * Builds the records that a writer stores and applies the column rules kept in the Writer base.
 * SyncRecord and DedupeRecord turn rows into before and after values through RowValues.
 * SetGeneratedColumns and SetColumnTypes store trimmed, lower-cased column names; Writable and
 * CarriesIdentity compare against the generated ones, so these have to be set before the records
 * they should affect.
 */
#include "backup/backup.h"

#include <algorithm>

#include "base/strings.h"

namespace kelpotter::backup {

Values RowValues(const datasource::Row& row) {
  Values out;
  if (!row.shape()) return out;
  // SortedNames already holds one entry per name, the later cell of a name
  // reported twice, in byte order: the map is built by appending at its end.
  for (const auto& [name, pos] : row.shape()->SortedNames()) {
    // The shape can name more columns than the row has cells; such columns are left out, not
    // stored as null.
    if (static_cast<size_t>(pos) < row.size()) {
      out.emplace_hint(out.end(), name, row.RawAt(static_cast<size_t>(pos)));
    }
  }
  return out;
}

Record SyncRecord(const std::string& table, const std::vector<std::string>& key_columns,
                  const datasource::Mutation& mutation) {
  Record r;
  r.Mode = kModeSync;
  r.Table = table;
  r.Kind = std::string(datasource::MutationKindName(mutation.Kind));
  r.KeyColumns = key_columns;
  switch (mutation.Kind) {
    case datasource::MutationKind::kDelete:
      r.Key = mutation.Before.Key;
      r.Before = RowValues(mutation.Before);
      break;
    case datasource::MutationKind::kInsert:
      r.Key = mutation.Row.Key;
      r.After = RowValues(mutation.Row);
      break;
    case datasource::MutationKind::kUpdate:
      r.Key = mutation.Row.Key;
      r.Before = RowValues(mutation.Before);
      r.After = RowValues(mutation.Row);
      break;
  }
  return r;
}

void Writer::SetGeneratedColumns(const std::vector<datasource::GeneratedColumn>& columns) {
  computed_.clear();
  identity_.clear();
  for (const auto& c : columns) {
    if (c.Computed) computed_.push_back(base::TrimLower(c.Name));
    if (c.IdentityAlways) identity_.push_back(base::TrimLower(c.Name));
  }
}

void Writer::SetColumnTypes(const std::vector<datasource::CatalogueColumn>& columns) {
  types_.clear();
  for (const auto& c : columns) types_.emplace(base::TrimLower(c.Name), c.Type);
}

// Returns the record itself when no rule applies, otherwise a copy in writable_ that a later call
// overwrites. Computed columns are dropped for every kind, identity columns only for updates and
// only outside the key: with key id, an identity column id stays and an identity column seq goes.
const Record& Writer::Writable(const Record& record) {
  if (computed_.empty() && (identity_.empty() || record.Kind != "update")) return record;
  writable_ = record;
  std::vector<std::string> drop = computed_;
  if (record.Kind == "update") {
    for (const auto& id : identity_) {
      bool key = std::any_of(record.KeyColumns.begin(), record.KeyColumns.end(),
                             [&id](const std::string& k) { return base::TrimLower(k) == id; });
      if (!key) drop.push_back(id);
    }
  }
  auto strip = [&drop](Values& values) {
    std::erase_if(values, [&drop](const auto& entry) {
      return std::find(drop.begin(), drop.end(), base::TrimLower(entry.first)) != drop.end();
    });
  };
  strip(writable_.Before);
  strip(writable_.After);
  return writable_;
}

// Looks at Before only, so a plain insert, which has no before values, gives false.
bool Writer::CarriesIdentity(const Record& record) const {
  return std::any_of(record.Before.begin(), record.Before.end(), [this](const auto& entry) {
    return std::find(identity_.begin(), identity_.end(), base::TrimLower(entry.first)) !=
           identity_.end();
  });
}

Record DedupeRecord(const std::string& table, const datasource::Row& row) {
  Record r;
  r.Mode = kModeDedupe;
  r.Table = table;
  r.Kind = "delete";
  r.Key = row.Key;
  r.Before = RowValues(row);
  r.Reason = "identical_duplicate";
  return r;
}

}  // namespace kelpotter::backup
