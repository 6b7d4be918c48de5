// Pieces shared by the keyed sync and the insert-only sync without a key:
// the write batch, its flush (backup records, then one ApplyMutations call),
// the phase texts of a flush and the row helpers around them.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasource/client.h"
#include "diff/row_stream.h"
#include "schema/compatibility.h"
#include "syncer/syncer.h"

namespace kelpotter::syncer::internal {

void Report(const ProgressFunc& progress, std::string_view format,
            std::initializer_list<base::FormatArg> args);

// Gives a right row the left table's names for its cells, by position: the
// writers look values up by the left names, while each side reads under its
// own spelling. A row whose names already match is passed through as is.
class Relabeler {
 public:
  explicit Relabeler(std::vector<std::string> left_names);
  datasource::Row operator()(datasource::Row&& row);

 private:
  std::vector<std::string> names_;
  std::shared_ptr<const datasource::RowShape> shape_;
  // Held so that the shape last seen cannot be freed and its address reused.
  std::shared_ptr<const datasource::RowShape> seen_shape_;
  const datasource::RowShape* seen_ = nullptr;
  bool same_ = false;
};

// The typed values of a row's first `count` cells by name (all cells when
// count is below 0).
ValueMap RawValues(const datasource::Row& row, int count = -1);
// The display texts of a row's first `count` cells by name.
diff::ValueMap DisplayValues(const datasource::Row& row, int count = -1);

// Empty-as-null and equivalences, applied by the engine after the stream's
// own normalisers: the stream would apply them to the key columns too, and
// empty-as-null rewrites typed values, which must not reach a written key
// or a backup's "before" image.
class LateNormalizer {
 public:
  // `columns` are the compared columns as this side names them; `left`
  // keeps the typed values (only the canonical texts change).
  LateNormalizer(std::vector<std::string> columns, bool empty_string_as_null,
                 const std::optional<config::EquivalentValueMap>& equivalents, bool left);
  void Apply(datasource::Row& row);

 private:
  std::vector<std::string> columns_;
  bool empty_string_as_null_;
  bool left_;
  diff::ColumnPlaces places_;
  std::unique_ptr<diff::RowNormalizer> equivalents_;
};

// Brings a right row's values (named and placed as the left columns) into
// the form the left column stores, so that a sync writes what the compare
// saw: a boolean into a flag column as 1 or 0 and a flag into a boolean as
// true or false, a byte string into a text-like column as text, a moment
// into a column read under a time-zone rule as that zone's wall clock (or
// as the moment, where the column keeps one). A value the left column
// cannot hold (any other integer into a boolean, a NaN into a float column
// of a database without one) is refused, naming the column and the row's
// key, before it reaches a batch. With blank texts compared as NULL, a
// blank text bound for a column that holds no NULL is written as it is
// (the two compare equal either way). `rules` must outlive the form.
class LeftForm {
 public:
  LeftForm(const std::vector<std::string>& left_names,
           const std::vector<datasource::ColumnInfo>& left_schema,
           const datasource::DatabaseRules& left_rules, const diff::NormalizationRules& rules, bool empty_string_as_null,
           size_t key_count = 0,
           const std::vector<datasource::CatalogueColumn>& left_catalogue = {});
  kelpotter::Result<void> Apply(datasource::Row& row) const;

 private:
  enum class FlagForm { kNone, kBoolean, kBitText, kInteger };
  struct Column {
    size_t place = 0;
    std::string name;
    std::string type;
    bool keep_blank = false;
    FlagForm flag = FlagForm::kNone;
    // The bits of a PostgreSQL BIT(n) column as its catalogue declares them;
    // 0 where unknown.
    size_t bits = 0;
    bool finite_only = false;
    bool bytes_as_text = false;
    const normalize::Location* zone = nullptr;  // in rules' map
    bool zoneless = false;  // the column reads its values back as wall clocks
    // A MariaDB date or datetime key column: an instant goes in as the text
    // the column reads back, so that the key a backup keeps finds the row.
    std::optional<schema::TypeFamily> key_text;
  };
  template <typename Refuse>
  kelpotter::Result<void> ToZone(const Column& col, datasource::Row& row,
                                 const Refuse& refuse) const;
  std::vector<Column> columns_;
};

// The left description with the nullability its catalogue gives (a
// PostgreSQL result reports every column nullable); columns the catalogue
// does not list keep theirs.
std::vector<datasource::ColumnInfo> WithCatalogueNullability(
    std::vector<datasource::ColumnInfo> schema,
    const std::vector<datasource::CatalogueColumn>& catalogue);

// The pending write batch of one sync.
struct MutationBatch {
  std::vector<datasource::Mutation> mutations;
  // Per mutation: for an update, the key values of the right row as read
  // (the mutation carries the left row's key, by which the row is found);
  // empty otherwise.
  std::vector<std::vector<datasource::Value>> right_keys;
  int64_t inserts = 0;
  int64_t updates = 0;
  int64_t deletes = 0;

  void AddInsert(datasource::Row right);
  void AddUpdate(datasource::Row left, datasource::Row right,
                 std::vector<datasource::Value> right_keys);
  void AddDelete(datasource::Row left);
  bool ShouldFlush(int64_t limit) const {
    return static_cast<int64_t>(mutations.size()) >= limit;
  }
  size_t size() const { return mutations.size(); }
  bool empty() const { return mutations.empty(); }
  void Reset();
};

// What every flush of one sync needs.
struct FlushTarget {
  datasource::Client* left = nullptr;
  std::string table;
  std::vector<std::string> keys;            // left spelling
  std::vector<std::string> insert_columns;  // keys, then compared
  std::vector<std::string> update_columns;  // compared
  std::vector<std::string> replace_on_conflict;  // left spelling
  std::vector<std::string> all_left_columns;     // every column of the left table
  int compared_width = 0;  // key and compared columns: the cells an update backs up
  std::string_view flushing_text;  // "flushing %d pending ... to left"
  const BackupWriter* backup = nullptr;
  const BackupBatchFunc* backup_batch = nullptr;
  const ProgressFunc* progress = nullptr;
  // Checks, inside the batch's transaction and before its commit, that the
  // left stored what the batch wrote; may be empty.
  std::function<kelpotter::Result<void>(const MutationBatch& batch,
                                        const datasource::BatchReader& read)>
      verify;
};

// Flushes the batch: the backup records of its mutations (and of the left
// rows that its replace-on-conflict deletes will remove), then one
// ApplyMutations call; on success the applied figures grow and the batch is
// reset. `committed` counts the batches written.
kelpotter::Result<void> FlushBatch(const Context& ctx, const FlushTarget& target,
                                   MutationBatch& batch, Summary& summary, int64_t& committed);

// In an apply run, the refusal of a plan that has just crossed the run's
// write or delete limit: the caller stops before the batch it was planning
// is written.
kelpotter::Result<void> CheckApplyLimits(const Options& options, const Summary& planned);

// Takes out of the written columns those the database fills itself: computed
// columns from both lists, always-identity columns from the updated ones.
void DropGeneratedColumns(const std::vector<datasource::GeneratedColumn>& generated,
                          std::vector<std::string>& insert_columns,
                          std::vector<std::string>& update_columns);

// Puts the committed batches in front of an error that ended a sync that
// had planned writes (`wrote`): how many committed, or that none did, and,
// when the error is a commit that got no answer, that the batch after them
// may or may not be written.
Error NoteCommitted(Error err, int64_t committed, const Summary& summary, bool wrote);

// What both syncs start from.
struct SyncSetup {
  diff::SchemaComparison comparison;  // the compared columns in both spellings
  diff::NormalizationRules rules;     // the column lists and the time-zone map
  // With a key only: the merge's key order and the left catalogue that the
  // key-collation check read.
  std::vector<datasource::KeyOrder> key_order;
  std::vector<datasource::CatalogueColumn> left_catalogue;
  FlushTarget target;
  // Each side's read snapshot, pinned from the counts on for as long as
  // the setup lives.
  std::unique_ptr<diff::ReadSnapshot> left_moment = std::make_unique<diff::ReadSnapshot>();
  std::unique_ptr<diff::ReadSnapshot> right_moment = std::make_unique<diff::ReadSnapshot>();
};

// The setup the keyed sync and the sync without a key (options.KeyColumns
// empty) share, in this order: the schema check (with a key also the key
// order and both sides' key collations), the column rules, both row counts
// with their progress texts, the report's counts, drivers, date-only
// columns and schema check, and the flush target, whose written columns
// leave out, in an apply run, those the database computes.
kelpotter::Result<SyncSetup> PrepareSync(const Context& ctx, datasource::Client& left,
                                         datasource::Client& right,
                                         const std::vector<datasource::ColumnInfo>& left_schema,
                                         const std::vector<datasource::ColumnInfo>& right_schema,
                                         const Options& options, syncer::Result& result);

// The insert-only sync without a key; `result` holds the report's header.
kelpotter::Result<syncer::Result> SyncInsertOnlyNoKey(
    const Context& ctx, datasource::Client& left, datasource::Client& right,
    const std::vector<datasource::ColumnInfo>& left_schema,
    const std::vector<datasource::ColumnInfo>& right_schema, const Options& options,
    syncer::Result result);

// The columns of a list, each as the left schema spells it when it has the
// column (names matched in their normal form).
std::vector<std::string> LeftSpelling(const std::vector<datasource::ColumnInfo>& left_schema,
                                      const std::vector<std::string>& names);

}  // namespace kelpotter::syncer::internal
