// The doctor engine against the live servers, on same-server and
// cross-server pairs. Tables are named doc_<pid>_* and dropped again.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/identifiers.h"
#include "datasource/testing/client_wrapper.h"
#include "diff/db_test_support.h"
#include "doctor/doctor.h"

namespace kelpotter::doctor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace diff::testing;
using datasource::Strings;
using datasource::Value;

// Forwards the reads that a doctor may make and logs them as "<side>.<op>";
// every other operation fails the test and is refused, so a doctor run
// provably writes nothing and streams no row.
class ReadOnlyClient final : public datasource::testing::ClientWrapper {
 public:
  // The two wrappers of a run are given the same log, so the order of calls across both sides can
  // be read from it. The log is held by reference and must outlive the wrapper.
  ReadOnlyClient(datasource::Client& inner, std::string side, std::vector<std::string>& log)
      : ClientWrapper(inner), side_(std::move(side)), log_(log) {}

  kelpotter::Result<void> ApplyMutations(const Context&, const std::string&, const Strings&,
                                         const Strings&, const Strings&, const Strings&,
                                         std::span<const datasource::Mutation>,
                                         const datasource::MutationProgressFunc&,
                                         const datasource::BatchCheck& = {}) override {
    return Refuse("ApplyMutations");
  }
  // Succeeds without forwarding: the fixture owns the client underneath and still needs it open
  // after the run, to drop what the test created.
  kelpotter::Result<void> Close() override { return {}; }
  kelpotter::Result<int64_t> CountRowsForKey(const Context&, const std::string&, const Strings&,
                                             std::span<const Value>, const std::string&) override {
    return Refuse("CountRowsForKey");
  }
  kelpotter::Result<int64_t> DeleteIdenticalDuplicates(
      const Context&, const std::string&, const Strings&, const std::string&,
      const datasource::DuplicateRemoval&) override {
    return Refuse("DeleteIdenticalDuplicates");
  }
  kelpotter::Result<void> DeleteRow(const Context&, const std::string&, const Strings&,
                                    std::span<const Value>) override {
    return Refuse("DeleteRow");
  }
  kelpotter::Result<datasource::DuplicateKeyStats> DuplicateKeyStats(
      const Context& ctx, const std::string& table, const Strings& keys, const std::string& where,
      int sample_limit) override {
    // Logged before the call is forwarded, so a read that fails on the server still shows in the
    // log. The other logged reads do the same.
    Log("DuplicateKeyStats");
    return ClientWrapper::DuplicateKeyStats(ctx, table, keys, where, sample_limit);
  }
  kelpotter::Result<void> ExecStatement(const Context&, const std::string&) override {
    return Refuse("ExecStatement");
  }
  kelpotter::Result<std::vector<datasource::Row>> FetchRows(const Context&, const std::string&,
                                                            const Strings&, const Strings&,
                                                            const std::string&,
                                                            std::span<const Value>,
                                                            int) override {
    return Refuse("FetchRows");
  }
  kelpotter::Result<std::vector<datasource::Row>> FetchRowsMatching(
      const Context&, const std::string&, const Strings&, const Strings&, const Strings&,
      std::span<const std::vector<Value>>) override {
    return Refuse("FetchRowsMatching");
  }
  kelpotter::Result<std::vector<datasource::GeneratedColumn>> GeneratedColumns(
      const Context&, const std::string&) override {
    // Refused although its result only describes columns: a read is allowed here only when a
    // doctor run is expected to make it.
    return Refuse("GeneratedColumns");
  }
  kelpotter::Result<std::vector<datasource::IndexInfo>> Indexes(const Context& ctx,
                                                                const std::string& table) override {
    Log("Indexes");
    return ClientWrapper::Indexes(ctx, table);
  }
  kelpotter::Result<void> InsertRow(const Context&, const std::string&, const Strings&,
                                    const datasource::Row&) override {
    return Refuse("InsertRow");
  }
  kelpotter::Result<int64_t> RowCount(const Context& ctx, const std::string& table,
                                      const std::string& where) override {
    Log("RowCount");
    return ClientWrapper::RowCount(ctx, table, where);
  }
  kelpotter::Result<void> RunInTransaction(const Context&,
                                           const datasource::TxCallback&) override {
    return Refuse("RunInTransaction");
  }
  kelpotter::Result<void> RunInOneSession(const Context&, const datasource::TxCallback&) override {
    return Refuse("RunInOneSession");
  }
  kelpotter::Result<std::vector<datasource::ColumnInfo>> Schema(const Context& ctx,
                                                                const std::string& table) override {
    Log("Schema");
    return ClientWrapper::Schema(ctx, table);
  }
  kelpotter::Result<void> StreamRows(const Context&, const std::string&, const Strings&,
                                     const std::string&, const datasource::RowCallback&) override {
    return Refuse("StreamRows");
  }
  kelpotter::Result<Strings> TriggerNames(const Context& ctx, const std::string& table) override {
    Log("TriggerNames");
    return ClientWrapper::TriggerNames(ctx, table);
  }
  kelpotter::Result<void> UpdateRow(const Context&, const std::string&, const Strings&,
                                    const Strings&, const datasource::Row&) override {
    return Refuse("UpdateRow");
  }

 private:
  // Joins side and operation, so a schema read on the left side becomes "left.Schema", the form
  // that the tests compare with.
  void Log(const char* op) { log_.push_back(side_ + "." + op); }
  // ADD_FAILURE records the failure without leaving the function, so the error can still be
  // returned to the engine. The test therefore fails even if the engine were to swallow that
  // error.
  std::unexpected<Error> Refuse(const char* op) {
    ADD_FAILURE() << "doctor called " << op << " on the " << side_ << " side";
    return Fail(std::string("refused ") + op);
  }
  std::string side_;
  std::vector<std::string>& log_;
};

// The servers of one test instance; both members may name the same one, and then the two tables
// live side by side there.
struct Pair {
  Db left, right;
};

// Each test opens its own pair of clients. Tables, indexes and triggers are set up through left_
// and right_ directly, and only Run puts the read-only wrappers around them, so the setup writes
// are neither refused nor logged.
class DoctorDb : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
    left_ = OpenDb(GetParam().left);
    right_ = OpenDb(GetParam().right);
    // A fatal failure in SetUp skips the test body but not TearDown, which is why TearDown tests
    // left_ before using it.
    ASSERT_TRUE(left_ && right_);
  }
  // By now the Table objects of the test body are gone, so no trigger depends on the function any
  // more; PostgreSQL would refuse the drop otherwise. IF EXISTS covers the tests that never call
  // Trigger, and a failed drop is ignored on purpose.
  void TearDown() override {
    // Dropping a table drops its triggers; PostgreSQL keeps the function.
    if (left_ && GetParam().left == Db::kPostgres) {
      (void)left_->ExecStatement(Bg(), "DROP FUNCTION IF EXISTS " + Name("fn") + "()");
    }
  }
  Db ldb() const { return GetParam().left; }
  Db rdb() const { return GetParam().right; }
  // Unique per process and pair: PostgreSQL index names share the schema,
  // MySQL trigger names the database.
  std::string Name(const std::string& base) const {
    // With process id 4711 and base "ix_id" this gives "doc_4711_", then the two server names run
    // together, then "_ix_id". Within one test each object needs its own base, since both sides of
    // a same-server pair share these names.
    return fmt::format("doc_{}_{}{}_{}", getpid(), DbName(ldb()), DbName(rdb()), base);
  }
  // The column list goes into the statement as written, so "id, region" makes one index over two
  // columns, in that order.
  void Index(datasource::Client& c, const std::string& table, const std::string& name,
             const std::string& columns, bool unique = false) {
    Exec(c, fmt::format("CREATE {}INDEX {} ON {} ({})", unique ? "UNIQUE " : "", name, table,
                        columns));
  }
  // Adds a trigger that leaves the row as it is; the tests need only its presence and its name. It
  // can be made on the left side only, and the table must have a note column for the MySQL form.
  void Trigger(const std::string& table) {
    if (ldb() == Db::kPostgres) {
      // PostgreSQL keeps the body in a function of its own, which must exist before the trigger
      // that names it.
      Exec(*left_, "CREATE OR REPLACE FUNCTION " + Name("fn") +
                       "() RETURNS trigger AS $$ BEGIN RETURN NEW; END $$ LANGUAGE plpgsql");
      Exec(*left_, "CREATE TRIGGER " + Name("trg") + " BEFORE INSERT ON " + table +
                       " FOR EACH ROW EXECUTE FUNCTION " + Name("fn") + "()");
    } else {
      // MySQL takes the body inline. Assigning note to itself is a valid statement that changes
      // nothing.
      Exec(*left_, "CREATE TRIGGER " + Name("trg") + " BEFORE INSERT ON " + table +
                       " FOR EACH ROW SET NEW.note = NEW.note");
    }
  }

  // Wraps both clients for the length of one run. The log is not cleared here, so a second run in
  // the same test would append to the first one's entries.
  kelpotter::Result<Result> Run(const Options& o) {
    ReadOnlyClient left(*left_, "left", log_);
    ReadOnlyClient right(*right_, "right", log_);
    return Engine().Run(Bg(), left, right, o);
  }

  std::unique_ptr<datasource::Client> left_, right_;
  std::vector<std::string> log_;
};

// A left copy with duplicate keys, an extra column, a key index that
// covers only the first key column, a filter index and a trigger, against
// a clean right copy with a unique index on the key but none on the filter.
TEST_P(DoctorDb, FindsWhatAPlannedApplyWouldMeet) {
  // The filter drops the void row and leaves six: the key (1, eu) three times, (2, us) twice and
  // (3, eu) once. The note column exists on this side only.
  Table l(*left_, ldb(), Name("l"), "id {int}, region {text}, status {text}, note {text}",
          {"1,'eu','ok','a'", "1,'eu','ok','b'", "1,'eu','ok','c'", "2,'us','ok','d'",
           "2,'us','ok','e'", "3,'eu','ok','f'", "4,'us','void','g'"});
  // Four rows pass the filter here, each with a key of its own, which the unique index below
  // needs.
  Table r(*right_, rdb(), Name("r"), "id {int}, region {text}, status {text}",
          {"1,'eu','ok'", "2,'us','ok'", "3,'eu','ok'", "4,'us','ok'", "5,'eu','void'"});
  // Matches the first key column and then ends, so it reaches one of the two key columns. The
  // index on status starts with no key column and must not be listed for the key.
  Index(*left_, l.name(), Name("ix_id"), "id");
  Index(*left_, l.name(), Name("ix_status"), "status");
  Index(*right_, r.name(), Name("uq_key"), "id, region", true);
  Trigger(l.name());

  Options o;
  o.LeftTable = l.name();
  o.RightTable = r.name();
  // REGION is spelled unlike the column to show where the spelling matters: the index match and
  // the duplicate figures find the column in any case, while the report and the warnings repeat
  // the key as written.
  o.Key = "id, REGION";
  o.KeyColumns = {"id", "REGION"};
  // Of the words in this filter only status names a column; void is a word too, but no column has
  // that name.
  o.Where = "status <> 'void'";
  o.SampleLimit = 5;
  // The delete-missing, trigger and limit warnings appear only with apply on. MaxDeletes is not
  // set, so no line about it is expected.
  o.Apply = true;
  o.DeleteMissing = true;
  o.MaxWrites = 10;
  auto run = Run(o);
  ASSERT_TRUE(run) << run.error().Message();
  const Result& res = *run;

  // ElementsAre accepts exactly these calls in this order. Each step asks the left side before the
  // right, and the triggers are read for the left table alone, the side whose rows the planned run
  // would change.
  EXPECT_THAT(log_, ElementsAre("left.Schema", "right.Schema", "left.RowCount", "right.RowCount",
                                "left.Indexes", "right.Indexes", "left.DuplicateKeyStats",
                                "right.DuplicateKeyStats", "left.TriggerNames"));
  EXPECT_EQ(res.LeftTable, l.name());
  EXPECT_EQ(res.Key, "id, REGION");
  EXPECT_FALSE(res.Schema.Match);
  EXPECT_THAT(res.Schema.LeftOnly, ElementsAre("note"));
  // Both counts are taken under the filter: seven rows less one on the left, five less one on the
  // right.
  EXPECT_EQ(res.Counts.Left, 6);
  EXPECT_EQ(res.Counts.Right, 4);

  EXPECT_TRUE(res.LeftDuplicates.Checked);
  EXPECT_EQ(res.LeftDuplicates.DuplicateGroups, 2);
  // Rows beyond the first of each group: (3 - 1) + (2 - 1) = 3. The single (3, eu) row forms no
  // group.
  EXPECT_EQ(res.LeftDuplicates.DuplicateRows, 3);
  EXPECT_EQ(res.LeftDuplicates.MaxGroupSize, 3);
  // Both groups fit under the limit of five. The samples name the column as the table does,
  // region, and the larger group comes first.
  EXPECT_THAT(res.LeftDuplicates.Samples,
              ElementsAre("id=1, region=eu, rows=3", "id=2, region=us, rows=2"));
  // Checked with zero groups means that the figures were read and nothing was found, unlike a
  // check that was skipped.
  EXPECT_TRUE(res.RightDuplicates.Checked);
  EXPECT_EQ(res.RightDuplicates.DuplicateGroups, 0);
  EXPECT_THAT(res.RightDuplicates.Samples, IsEmpty());

  EXPECT_FALSE(res.LeftKeyIndex.Covered);
  EXPECT_EQ(res.LeftKeyIndex.BestMatchPrefix, 1);
  EXPECT_THAT(res.LeftKeyIndex.Indexes, ElementsAre(Name("ix_id") + " (id)"));
  EXPECT_TRUE(res.RightKeyIndex.Covered);
  EXPECT_THAT(res.RightKeyIndex.Indexes, ElementsAre(Name("uq_key") + " (id,region)"));

  EXPECT_TRUE(res.LeftWhereIndex.Covered);
  EXPECT_THAT(res.LeftWhereIndex.FilterColumns, ElementsAre("status"));
  EXPECT_THAT(res.LeftWhereIndex.LeadingIndexes, ElementsAre(Name("ix_status") + " (status)"));
  // The right table has a status column, so the filter is judged there as well, and its only index
  // starts with id.
  EXPECT_TRUE(res.RightWhereIndex.Checked);
  EXPECT_FALSE(res.RightWhereIndex.Covered);

  // The table was created without a primary key, so both indexes count as secondary.
  EXPECT_EQ(res.LeftIndexes.Total, 2);
  EXPECT_EQ(res.LeftIndexes.Primary, 0);
  EXPECT_EQ(res.LeftIndexes.Secondary, 2);
  EXPECT_THAT(res.LeftTriggers, ElementsAre(Name("trg")));

  // The full list, in order. The right side's duplicates and key index add nothing, and two
  // secondary indexes stay below both limits: eight on their own, five together with a trigger.
  EXPECT_THAT(
      res.Warnings,
      ElementsAre("schema differences detected", "row counts differ: left=6 right=4",
                  "left table has 2 duplicate key groups (3 deletable duplicate rows)",
                  "left table key is only partially indexed (1 leading column(s) matched of id, "
                  "REGION); best match: " + Name("ix_id") + " (id)",
                  "right table where columns (status) are not the leading columns of any "
                  "detected index; filtered scans may still be expensive",
                  "delete-missing will remove rows that exist only on the left",
                  "left table has 1 trigger(s) that will fire during sync/dedupe apply",
                  "max-writes guardrail is enabled at 10"));
  EXPECT_FALSE(res.Healthy);
}

// Without a key no duplicate figures are read and nothing about the key is
// judged; the primary key still leads for a filter on it. The two servers
// name their integer types outside one family, so the key is a decimal.
TEST_P(DoctorDb, KeylessPairWithPrimaryKeyFilterIsHealthy) {
  // The primary key is the only index on either side, and no key is passed in the options: the two
  // are separate things to the doctor.
  Table l(*left_, ldb(), Name("l"), "id {dec3} PRIMARY KEY, amount {dec2}",
          {"1,1.50", "2,2.00", "3,3.00"});
  Table r(*right_, rdb(), Name("r"), "id {dec3} PRIMARY KEY, amount {dec2}",
          {"1,1.50", "2,2.00", "3,3.00"});
  Options o;
  o.LeftTable = l.name();
  o.RightTable = r.name();
  o.Where = "id > 1";
  o.InsertOnly = true;
  auto run = Run(o);
  ASSERT_TRUE(run) << run.error().Message();
  const Result& res = *run;

  // The two DuplicateKeyStats calls are missing because no key columns were given; every other
  // step runs as it does with a key.
  EXPECT_THAT(log_, ElementsAre("left.Schema", "right.Schema", "left.RowCount", "right.RowCount",
                                "left.Indexes", "right.Indexes", "left.TriggerNames"));
  EXPECT_TRUE(res.Schema.Match);
  // The filter id > 1 leaves the rows 2 and 3.
  EXPECT_EQ(res.Counts.Left, 2);
  EXPECT_FALSE(res.LeftDuplicates.Checked);
  EXPECT_FALSE(res.RightKeyIndex.Checked);
  // Only the coverage is compared, not the index names, because the servers name a primary key's
  // index differently.
  EXPECT_TRUE(res.LeftWhereIndex.Covered);
  EXPECT_TRUE(res.RightWhereIndex.Covered);
  EXPECT_EQ(res.LeftIndexes.Total, 1);
  EXPECT_EQ(res.LeftIndexes.Primary, 1);
  EXPECT_THAT(res.LeftTriggers, IsEmpty());
  EXPECT_THAT(res.Warnings, IsEmpty());
  EXPECT_TRUE(res.Healthy);
  // The insert-only setting is carried into the result, and as the empty list above shows, it
  // raises no warning.
  EXPECT_TRUE(res.InsertOnly);
}

// Every key that references the left table is named with its actions:
// those that act on their own table's rows as what a sync apply refuses,
// the others as what fails a write batch.
TEST_P(DoctorDb, WarnsOfForeignKeysThatReferenceTheLeft) {
  Table l(*left_, ldb(), Name("l"), "id {int} PRIMARY KEY, note {text}", {"1,'a'"});
  Table r(*right_, rdb(), Name("r"), "id {int} PRIMARY KEY, note {text}", {"1,'a'"});
  // Declared after the table it references: that table must exist first, and since locals are
  // destroyed in reverse order, the referencing tables are dropped before it.
  Table moved(*left_, ldb(), Name("moved"),
              "id {int}, ref {int}, CONSTRAINT " + Name("fk_moved") + " FOREIGN KEY (ref) "
                  "REFERENCES " + l.name() + " (id) ON DELETE CASCADE",
              {"1,1"});
  // This table holds no rows, yet its key must be named too: the warning follows from the key's
  // definition, not from rows that use it now.
  Table kept(*left_, ldb(), Name("kept"),
             "id {int}, ref {int}, CONSTRAINT " + Name("fk_kept") + " FOREIGN KEY (ref) "
                 "REFERENCES " + l.name() + " (id) ON DELETE RESTRICT ON UPDATE RESTRICT");
  Options o;
  o.LeftTable = l.name();
  o.RightTable = r.name();
  o.Key = "id";
  o.KeyColumns = {"id"};
  auto run = Run(o);
  ASSERT_TRUE(run) << run.error().Message();
  // The warnings name the referencing table with its schema, which on MySQL is the database.
  const std::string schema = ldb() == Db::kPostgres ? "public." : "kelpotter.";
  // The first key states no action for updates, so its warning shows what the server reports by
  // default, and the two servers differ in that word. The second key states both actions and reads
  // the same on either.
  const std::string no_update = ldb() == Db::kPostgres ? "NO ACTION" : "RESTRICT";
  // A superset match, because other warnings may stand beside these two: on a mixed pair the
  // integer columns have different type names, which counts as a schema difference. The order of
  // the two keys is left open as well.
  EXPECT_THAT(run->Warnings,
              ::testing::IsSupersetOf(
                  {"left table is referenced by foreign key " + Name("fk_moved") + " of " +
                       schema + moved.name() + " (ON DELETE CASCADE, ON UPDATE " + no_update +
                       "): a sync's deletes or key updates would change rows of " + schema +
                       moved.name() + ", and sync --apply refuses while any would",
                   "left table is referenced by foreign key " + Name("fk_kept") + " of " +
                       schema + kept.name() +
                       " (ON DELETE RESTRICT, ON UPDATE RESTRICT): a sync's delete or key update "
                       "of a referenced row fails its write batch"}));
  // The options ask for no apply, so the foreign-key warnings do not wait for one, unlike those
  // about triggers.
  EXPECT_FALSE(run->Healthy);
}

// Each case is built to pass the steps before the one it names. The first stops at the first read;
// the second needs both schemas, as region exists only on the left; the third has a valid key and
// so gets as far as the first count, where the server rejects the unknown column.
TEST_P(DoctorDb, FailuresNameTheirStep) {
  Table l(*left_, ldb(), Name("l"), "id {int}, region {text}", {"1,'eu'"});
  Table r(*right_, rdb(), Name("r"), "id {int}", {"1"});
  struct Case {
    const char* name;
    std::string left_table, key, where;
    std::string message;  // exact, or the leading part when it ends in ": "
  };
  // The missing key column is the doctor's own finding, so its text is known in full. The other
  // two wrap a server's error, whose text depends on the server.
  const Case cases[] = {
      {"left table missing", Name("absent"), "id", "", "inspect left schema: "},
      {"key missing on the right", l.name(), "id, region", "",
       "key column \"region\" not found in right schema"},
      {"filter naming no column of the left", l.name(), "id", "nosuch > 1",
       "count left rows: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.LeftTable = c.left_table;
    o.RightTable = r.name();
    o.Key = c.key;
    // Dereferenced without a check, which requires each key text in the cases to be a well-formed
    // list.
    o.KeyColumns = *config::ParseIdentifierList(c.key, "key");
    o.Where = c.where;
    auto run = Run(o);
    // A run that succeeds ends the whole test here, since the error read below would not exist.
    ASSERT_FALSE(run);
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(run.error().Message(), ::testing::StartsWith(c.message));
      // Something must follow the step's name, so that the cause reported by the client is not
      // lost.
      EXPECT_GT(run.error().Message().size(), c.message.size());
    } else {
      EXPECT_EQ(run.error().Message(), c.message);
    }
  }
}

// Both same-server pairs and both directions of the mixed pair, because the left side has more
// checks than the right.
INSTANTIATE_TEST_SUITE_P(Pairs, DoctorDb,
                         ::testing::Values(Pair{Db::kPostgres, Db::kPostgres},
                                           Pair{Db::kMySQL, Db::kMySQL},
                                           Pair{Db::kPostgres, Db::kMySQL},
                                           Pair{Db::kMySQL, Db::kPostgres}),
                         [](const auto& info) {
                           // GoogleTest needs names that are unique within the suite and made of
                           // letters, digits and underscores; the left name alone would occur
                           // twice.
                           return std::string(DbName(info.param.left)) + "_" +
                                  DbName(info.param.right);
                         });

}  // namespace
}  // namespace kelpotter::doctor
