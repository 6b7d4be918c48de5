/*
 * Pins down the default option records and the validation of the five records: the exact message
 * of the first failure, and the driver and format kinds returned on success. The Valid* builders
 * start from the Default* records and fill in the fields a run must name. A table test hands one
 * of them to RunCases, which applies each case's change to a fresh copy and calls Validate. A case
 * differs from a passing record only by its own change, so a case that spoils two fields shows
 * which check runs first.
 */
#include "config/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelpotter::config {
namespace {

// One mutation of a valid record and the message Validate must return
// ("" when the record must pass).
template <typename Config>
struct Case {
  // Appended to each assertion's output, since all the cases of a table share one TEST and the
  // name is what tells them apart.
  const char* name;
  // Edits the copy in place. The tables pass generic lambdas, and this signature fixes their
  // parameter to the record type under test.
  std::function<void(Config&)> change;
  // Compared for equality with the whole message, so rewording a message in the validator means
  // changing it here too.
  std::string want;
};

// Runs one table against one record. Failures inside are reported under the calling TEST, and a
// failed ASSERT leaves only this function.
template <typename Config>
void RunCases(const Config& valid, const std::vector<Case<Config>>& cases) {
  // Without a passing base record no case below would prove anything, so the table stops here. The
  // streamed text is evaluated only when the assertion fails, which is why error() may be called
  // in it.
  ASSERT_TRUE(valid.Validate().has_value()) << valid.Validate().error().Message();
  for (const auto& c : cases) {
    // A new copy for every case keeps one change from leaking into the next, so cases can be
    // reordered or removed freely.
    Config cfg = valid;
    c.change(cfg);
    // DedupeConfig and RestoreConfig also inherit ConnectionSpec's Validate(label), but their own
    // Validate hides it, so this call without arguments reaches the record's full check.
    auto r = cfg.Validate();
    if (c.want.empty()) {
      // EXPECT rather than ASSERT: an unexpected failure is recorded and the remaining cases still
      // run.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      continue;
    }
    // Must be an ASSERT, because the next line reads error(), which a passing result does not
    // have. If it fires, the rest of the table is skipped.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

// Fits the compare, sync and doctor records alike: they share TablePair, and each has a Key, from
// MatchRules in the first two and of its own in the doctor record. Table stays blank, so a bad
// name is reported under left-table or right-table.
template <typename Config>
void FillTwoSided(Config& c) {
  // The two sides get different drivers, so that a mix-up of left and right would show in the
  // returned kinds.
  c.Left.Driver = "postgres";
  c.Right.Driver = "mysql";
  c.Left.DSN = "host=a";
  c.Right.DSN = "mysql://u@b/db";
  c.LeftTable = "public.orders";
  c.RightTable = "orders";
  c.Key = "id";
}

CompareConfig ValidCompare() {
  // An empty record would not do as a start: its blank output and its chunk size of 0 are both
  // refused.
  CompareConfig c = DefaultCompareConfig();
  FillTwoSided(c);
  return c;
}

SyncConfig ValidSync() {
  // Besides the output and chunk size, the defaults supply the write batch size, which must also
  // be above zero.
  SyncConfig c = DefaultSyncConfig();
  FillTwoSided(c);
  return c;
}

DoctorConfig ValidDoctor() {
  // This record has no chunk or batch size, so the required value it takes from the defaults is
  // the output format.
  DoctorConfig c = DefaultDoctorConfig();
  FillTwoSided(c);
  return c;
}

// The connection fields sit directly on this record, so its messages say "driver" and "dsn"
// without a side.
DedupeConfig ValidDedupe() {
  DedupeConfig c = DefaultDedupeConfig();
  c.Driver = "sqlserver";
  c.DSN = "sqlserver://u@h?database=d";
  c.Table = "dbo.orders";
  c.Key = "id";
  return c;
}

// InputFormat keeps its blank default. The kinds test relies on that when it expects no input
// kind.
RestoreConfig ValidRestore() {
  RestoreConfig c = DefaultRestoreConfig();
  c.Driver = "mysql";
  c.DSN = "mysql://u@h/db";
  c.InputFile = "backup.jsonl";
  return c;
}

// Shared by the tables because the label and wording are the same for each record. A blank output
// gives this error too, whereas a blank backup format is accepted.
const std::string kOutput = "output must be text, json, or markdown";

// The expected values are written out rather than taken from the kDefault* constants, so changing
// a constant fails here until the new default is confirmed.
TEST(OptionDefaults, MatchTheCommandDefaults) {
  CompareConfig compare = DefaultCompareConfig();
  EXPECT_EQ(compare.Output, "text");
  EXPECT_EQ(compare.ChunkSize, 10000);
  EXPECT_EQ(compare.SampleLimit, 10);

  SyncConfig sync = DefaultSyncConfig();
  EXPECT_EQ(sync.Output, "text");
  EXPECT_EQ(sync.BackupFormat, "jsonl");
  EXPECT_EQ(sync.ChunkSize, 10000);
  EXPECT_EQ(sync.SampleLimit, 10);
  EXPECT_EQ(sync.WriteBatchSize, 500);
  // Zero means no limit, so a sync started from the defaults has no cap on its writes.
  EXPECT_EQ(sync.MaxWrites, 0);

  DedupeConfig dedupe = DefaultDedupeConfig();
  EXPECT_EQ(dedupe.BackupFormat, "jsonl");
  EXPECT_EQ(dedupe.SampleLimit, 10);
  EXPECT_EQ(dedupe.BatchSize, 1000);

  EXPECT_EQ(DefaultDoctorConfig().SampleLimit, 5);
  EXPECT_EQ(DefaultRestoreConfig().SampleLimit, 10);
  // Stays blank so that the format is chosen from the file name; a default of "jsonl" would
  // override that choice.
  EXPECT_EQ(DefaultRestoreConfig().InputFormat, "");

  // The empty record is all blank, false and 0.
  EXPECT_EQ(CompareConfig{}.ChunkSize, 0);
  // The empty record is therefore not a valid one: whoever starts from it has to set at least
  // these two fields.
  EXPECT_EQ(CompareConfig{}.Output, "");
}

// The cases with two faults fix the order: left driver before right, both drivers before either
// DSN, column lists before value rules, time zones before equivalences, output before chunk size.
// Moving a check in Validate across one of these pairs changes the message an operator sees.
TEST(CompareConfigValidate, ChecksInOrder) {
  RunCases<CompareConfig>(ValidCompare(), {
      {"upper-case driver with spaces", [](auto& c) { c.Left.Driver = "  MySQL \t"; }, ""},
      {"sqlserver driver", [](auto& c) { c.Right.Driver = "SQLServer"; }, ""},
      {"blank driver", [](auto& c) { c.Left.Driver = " "; },
       "left-driver must be mysql, postgres, or sqlserver"},
      {"unknown right driver", [](auto& c) { c.Right.Driver = "oracle"; },
       "right-driver must be mysql, postgres, or sqlserver"},
      {"both drivers bad", [](auto& c) { c.Left.Driver = "x"; c.Right.Driver = "y"; },
       "left-driver must be mysql, postgres, or sqlserver"},
      {"driver before dsn", [](auto& c) { c.Right.Driver = ""; c.Left.DSN = ""; },
       "right-driver must be mysql, postgres, or sqlserver"},
      {"blank left dsn", [](auto& c) { c.Left.DSN = " \n"; }, "left-dsn is required"},
      {"blank right dsn", [](auto& c) { c.Right.DSN = ""; }, "right-dsn is required"},
      // The variable the runner read for it is named.
      {"blank right dsn from a named variable",
       [](auto& c) {
         c.Right.DSN = "";
         // The name is trimmed for the message: " ORDERS_DSN " is reported as ORDERS_DSN, without
         // quotes.
         c.Right.DSNEnv = " ORDERS_DSN ";
       },
       "right-dsn is required (environment variable ORDERS_DSN is unset or empty)"},
      {"blank left dsn from a named variable",
       [](auto& c) {
         // A DSN of blanks counts as missing, just like an empty one, so the variable is named
         // here too.
         c.Left.DSN = " ";
         c.Left.DSNEnv = "EU_DSN";
       },
       "left-dsn is required (environment variable EU_DSN is unset or empty)"},
      {"unresolved left table", [](auto& c) { c.LeftTable = ""; }, "left-table is required"},
      {"bad right table", [](auto& c) { c.RightTable = "a..b"; },
       "right-table must be a bare identifier or dot-qualified identifier"},
      // Under the flag that was given: --table for a name both sides took
      // from it, --left-table for the one given beside it.
      {"bad shared table",
       [](auto& c) {
         // Trimmed, this equals both side names, so the fault is put down to the shared flag. The
         // hyphen is what makes the name invalid.
         c.Table = " orders-eu ";
         c.LeftTable = c.RightTable = "orders-eu";
       },
       "table must be a bare identifier or dot-qualified identifier"},
      {"bad own table beside a shared one",
       [](auto& c) {
         c.Table = "orders";
         // Differs from Table, so the message names left-table although a shared name was given as
         // well.
         c.LeftTable = "orders eu";
         c.RightTable = "orders";
       },
       "left-table must be a bare identifier or dot-qualified identifier"},
      {"blank key compares without a key", [](auto& c) { c.Key = "  "; }, ""},
      {"duplicate key", [](auto& c) { c.Key = "id, ID"; },
       "key contains duplicate identifier \"ID\""},
      {"ignore list", [](auto& c) { c.IgnoreColumns = "a,,b"; },
       "ignore-column contains an empty identifier"},
      {"date-only list", [](auto& c) { c.DateOnlyColumns = "created at"; },
       "date-only-column must be a bare identifier or dot-qualified identifier"},
      {"time-zone rules", [](auto& c) { c.DateTimeTimezones = "a"; },
       "datetime-timezone must use column[,column]=timezone mappings"},
      {"equivalence rules", [](auto& c) { c.EquivalentValues = "c"; },
       "equivalent-value rule \"c\" must use column[,column]:value=value syntax"},
      {"valid rules", [](auto& c) {
         c.DateTimeTimezones = "updated=UTC";
         // One column with two value pairs separated by a bar: active matches 1 and inactive
         // matches 0.
         c.EquivalentValues = "status:active=1|inactive=0";
       }, ""},
      {"time-zone before equivalence", [](auto& c) {
         // Both rule texts are malformed, and only the first one checked is reported.
         c.DateTimeTimezones = "a";
         c.EquivalentValues = "c";
       }, "datetime-timezone must use column[,column]=timezone mappings"},
      {"lists before rules", [](auto& c) { c.DateOnlyColumns = ","; c.DateTimeTimezones = "a"; },
       "date-only-column contains an empty identifier"},
      {"blank output", [](auto& c) { c.Output = ""; }, kOutput},
      {"upper-case output with spaces", [](auto& c) { c.Output = " JSON "; }, ""},
      {"markdown", [](auto& c) { c.Output = "Markdown"; }, ""},
      {"unknown output", [](auto& c) { c.Output = "html"; }, kOutput},
      {"zero chunk size", [](auto& c) { c.ChunkSize = 0; }, "chunk-size must be greater than zero"},
      {"negative chunk size", [](auto& c) { c.ChunkSize = -5; },
       "chunk-size must be greater than zero"},
      {"output before chunk size", [](auto& c) { c.Output = ""; c.ChunkSize = 0; }, kOutput},
      {"zero sample limit", [](auto& c) { c.SampleLimit = 0; }, ""},
      {"negative sample limit", [](auto& c) { c.SampleLimit = -1; },
       "sample-limit must be zero or greater"},
      {"fields no check reads", [](auto& c) {
         // Passes because neither side's name equals it and both of those are valid; the shared
         // name serves only to choose the label of a failure.
         c.Table = "not a table";
         c.Where = "";
         c.OutputFile = " ";
         // The variable's name matters only when the DSN is blank, and here the DSN is set.
         c.Left.DSNEnv = "???";
       }, ""},
  });
}

// Insert-only lifts the need for a key but not its parsing: a blank key passes, while "a," still
// fails for its empty second identifier.
TEST(SyncConfigValidate, ChecksInOrder) {
  RunCases<SyncConfig>(ValidSync(), {
      {"blank key", [](auto& c) { c.Key = ""; },
       "key is required unless insert-only mode is enabled"},
      {"blank key with insert-only", [](auto& c) { c.Key = ""; c.InsertOnly = true; }, ""},
      {"bad key with insert-only", [](auto& c) { c.Key = "a,"; c.InsertOnly = true; },
       "key contains an empty identifier"},
      {"tables before key", [](auto& c) { c.Key = ""; c.LeftTable = " "; },
       "left-table is required"},
      {"replace-on-conflict list", [](auto& c) { c.ReplaceOnConflict = "email,Email"; },
       "replace-on-conflict contains duplicate identifier \"Email\""},
      {"time-zone before replace-on-conflict", [](auto& c) {
         // Has the equals sign but nothing after it, which gives a different message from a text
         // with no mapping at all.
         c.DateTimeTimezones = "x=";
         c.ReplaceOnConflict = ",";
       }, "datetime-timezone timezone is required"},
      {"replace-on-conflict before equivalence", [](auto& c) {
         // With the case above, this places the replace-on-conflict list between the two rule
         // texts rather than beside the other column lists.
         c.ReplaceOnConflict = ",";
         c.EquivalentValues = "c";
       }, "replace-on-conflict contains an empty identifier"},
      {"zero chunk size", [](auto& c) { c.ChunkSize = 0; }, "chunk-size must be greater than zero"},
      {"zero write batch", [](auto& c) { c.WriteBatchSize = 0; },
       "write-batch-size must be greater than zero"},
      {"sample limit before write batch", [](auto& c) {
         c.SampleLimit = -1;
         c.WriteBatchSize = 0;
       }, "sample-limit must be zero or greater"},
      {"blank backup format", [](auto& c) { c.BackupFormat = "  "; }, ""},
      {"upper-case sql", [](auto& c) { c.BackupFormat = "SQL"; }, ""},
      {"unknown backup format", [](auto& c) { c.BackupFormat = "csv"; },
       "backup-format must be jsonl or sql"},
      {"zero limits", [](auto& c) { c.MaxWrites = 0; c.MaxDeletes = 0; }, ""},
      {"negative max writes", [](auto& c) { c.MaxWrites = -1; c.MaxDeletes = -1; },
       "max-writes must be zero or greater"},
      {"negative max deletes", [](auto& c) { c.MaxDeletes = -1; },
       "max-deletes must be zero or greater"},
      {"require-where without apply", [](auto& c) { c.RequireWhere = true; }, ""},
      {"require-where with apply", [](auto& c) {
         c.RequireWhere = true;
         c.Apply = true;
         // Blanks do not count as a filter. RequireWhere alone passes, as an earlier case shows;
         // it takes Apply as well to make the filter compulsory.
         c.Where = " \t";
       }, "where is required when require-where is enabled with --apply"},
      {"require-where with apply and filter", [](auto& c) {
         c.RequireWhere = true;
         c.Apply = true;
         c.Where = "region = 'eu'";
       }, ""},
      {"delete-missing with insert-only", [](auto& c) {
         // Apply is left off, so the two switches are refused together even for a run that writes
         // nothing.
         c.DeleteMissing = true;
         c.InsertOnly = true;
       }, "delete-missing cannot be used with insert-only"},
      {"delete-missing with insert-only is reported last", [](auto& c) {
         c.DeleteMissing = true;
         c.InsertOnly = true;
         // With three fields changed, the negative limit is reported and the clash of the switches
         // is not, so limits are checked before it.
         c.MaxDeletes = -3;
       }, "max-deletes must be zero or greater"},
  });
}

// There is no insert-only mode here, so a blank key always fails. The backup format is checked
// before the sample limit.
TEST(DedupeConfigValidate, ChecksInOrder) {
  RunCases<DedupeConfig>(ValidDedupe(), {
      {"blank driver", [](auto& c) { c.Driver = ""; },
       "driver must be mysql, postgres, or sqlserver"},
      {"blank dsn", [](auto& c) { c.DSN = "  "; }, "dsn is required"},
      // Looked up as written: blanks around the name show in the message.
      {"blank dsn from a named variable",
       [](auto& c) {
         c.DSN = "";
         // Unlike the compare and restore cases, this one expects the name untrimmed and in
         // quotes, which make the leading blank visible.
         c.DSNEnv = " DEDUPE_DSN";
       },
       "dsn is required (environment variable \" DEDUPE_DSN\" is unset or empty)"},
      {"blank table", [](auto& c) { c.Table = ""; }, "table is required"},
      {"bad table", [](auto& c) { c.Table = "1orders"; },
       "table must be a bare identifier or dot-qualified identifier"},
      {"blank key", [](auto& c) { c.Key = " "; }, "key is required"},
      {"composite key", [](auto& c) { c.Key = "tenant, id"; }, ""},
      {"ignore list", [](auto& c) { c.IgnoreColumns = "a-b"; },
       "ignore-column must be a bare identifier or dot-qualified identifier"},
      {"blank output", [](auto& c) { c.Output = ""; }, kOutput},
      {"backup format", [](auto& c) { c.BackupFormat = "xml"; },
       "backup-format must be jsonl or sql"},
      {"blank backup format", [](auto& c) { c.BackupFormat = ""; }, ""},
      {"backup format before sample limit", [](auto& c) {
         c.BackupFormat = "xml";
         c.SampleLimit = -1;
       }, "backup-format must be jsonl or sql"},
      {"negative sample limit", [](auto& c) { c.SampleLimit = -1; },
       "sample-limit must be zero or greater"},
      {"zero batch size", [](auto& c) { c.BatchSize = 0; }, "batch-size must be greater than zero"},
      {"negative max deletes", [](auto& c) { c.MaxDeletes = -1; },
       "max-deletes must be zero or greater"},
      {"require-where with apply", [](auto& c) { c.RequireWhere = true; c.Apply = true; },
       "where is required when require-where is enabled with --apply"},
  });
}

// The limits, the filter rule and the switch clash give the same messages as for a sync, so a
// planned sync is refused here in the same words.
TEST(DoctorConfigValidate, ChecksInOrder) {
  RunCases<DoctorConfig>(ValidDoctor(), {
      {"both drivers bad", [](auto& c) { c.Left.Driver = "db2"; c.Right.Driver = ""; },
       "left-driver must be mysql, postgres, or sqlserver"},
      {"blank key", [](auto& c) { c.Key = ""; },
       "key is required unless insert-only mode is enabled"},
      {"blank key with insert-only", [](auto& c) { c.Key = ""; c.InsertOnly = true; }, ""},
      {"ignore list", [](auto& c) { c.IgnoreColumns = "id,ID"; },
       "ignore-column contains duplicate identifier \"ID\""},
      {"blank output", [](auto& c) { c.Output = "\t"; }, kOutput},
      {"zero sample limit", [](auto& c) { c.SampleLimit = 0; }, ""},
      {"negative sample limit", [](auto& c) { c.SampleLimit = -2; },
       "sample-limit must be zero or greater"},
      {"negative max writes", [](auto& c) { c.MaxWrites = -1; },
       "max-writes must be zero or greater"},
      {"negative max deletes", [](auto& c) { c.MaxDeletes = -1; },
       "max-deletes must be zero or greater"},
      {"require-where with apply", [](auto& c) { c.RequireWhere = true; c.Apply = true; },
       "where is required when require-where is enabled with --apply"},
      {"delete-missing with insert-only", [](auto& c) {
         c.DeleteMissing = true;
         c.InsertOnly = true;
       }, "delete-missing cannot be used with insert-only"},
  });
}

// Verify-only and apply exclude each other, while a transaction is accepted with or without apply.
// The input format is checked before the output.
TEST(RestoreConfigValidate, ChecksInOrder) {
  RunCases<RestoreConfig>(ValidRestore(), {
      {"driver", [](auto& c) { c.Driver = "sqlite"; },
       "driver must be mysql, postgres, or sqlserver"},
      {"blank dsn", [](auto& c) { c.DSN = ""; }, "dsn is required"},
      {"blank dsn from a named variable",
       [](auto& c) {
         c.DSN = "";
         c.DSNEnv = " RESTORE_DSN ";
       },
       "dsn is required (environment variable RESTORE_DSN is unset or empty)"},
      {"blank input file", [](auto& c) { c.InputFile = " "; }, "input-file is required"},
      {"blank input format", [](auto& c) { c.InputFormat = ""; }, ""},
      {"upper-case sql", [](auto& c) { c.InputFormat = " SQL "; }, ""},
      {"unknown input format", [](auto& c) { c.InputFormat = "csv"; },
       "input-format must be jsonl or sql"},
      {"input format before output", [](auto& c) { c.InputFormat = "csv"; c.Output = ""; },
       "input-format must be jsonl or sql"},
      {"blank output", [](auto& c) { c.Output = ""; }, kOutput},
      {"negative sample limit", [](auto& c) { c.SampleLimit = -1; },
       "sample-limit must be zero or greater"},
      {"zero max statements", [](auto& c) { c.MaxStatements = 0; }, ""},
      {"negative max statements", [](auto& c) { c.MaxStatements = -1; },
       "max-statements must be zero or greater"},
      {"verify-only with apply", [](auto& c) { c.VerifyOnly = true; c.Apply = true; },
       "verify-only cannot be used with apply"},
      {"transaction alone", [](auto& c) { c.Transaction = true; }, ""},
      {"transaction with apply", [](auto& c) { c.Transaction = true; c.Apply = true; }, ""},
  });
}

// What each record's validation read is what later packages act on: the
// drivers that open the clients, the formats that pick the renderer and the
// backup writer. Every kind other than the first of its enum, so that a
// field left at its default shows.
TEST(ValidateKinds, EachRecordReturnsTheKindsItRead) {
  {
    CompareConfig c = ValidCompare();
    // Blanks and mixed case must not only pass but yield the right kind, so the odd spelling is
    // checked through to the enum value.
    c.Left.Driver = " SQLServer ";
    c.Output = "Markdown";
    auto k = c.Validate();
    // ASSERT, because the lines below read through k, which holds kinds only on success.
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(k->LeftDriver, Driver::kSQLServer);
    EXPECT_EQ(k->RightDriver, Driver::kMySQL);
    EXPECT_EQ(k->Output, ReportFormat::kMarkdown);
  }
  {
    SyncConfig c = ValidSync();
    c.Left.Driver = "MYSQL";
    c.Right.Driver = "sqlserver";
    c.Output = " json";
    c.BackupFormat = " SQL ";
    auto k = c.Validate();
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(k->LeftDriver, Driver::kMySQL);
    EXPECT_EQ(k->RightDriver, Driver::kSQLServer);
    EXPECT_EQ(k->Output, ReportFormat::kJSON);
    EXPECT_EQ(k->Backup, BackupFormat::kSQL);
    // A blank backup format yields a definite kind, unlike a blank restore input format, which is
    // returned as absent.
    c.BackupFormat = "  ";
    EXPECT_EQ(c.Validate()->Backup, BackupFormat::kJSONL);  // the runners' default
  }
  {
    DoctorConfig c = ValidDoctor();
    c.Left.Driver = "sqlserver";
    c.Output = "json";
    auto k = c.Validate();
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(k->LeftDriver, Driver::kSQLServer);
    // Comes from FillTwoSided, untouched here, which shows that changing the left driver leaves
    // the right one alone.
    EXPECT_EQ(k->RightDriver, Driver::kMySQL);
    EXPECT_EQ(k->Output, ReportFormat::kJSON);
  }
  {
    DedupeConfig c = ValidDedupe();
    c.Output = "markdown";
    c.BackupFormat = "sql";
    auto k = c.Validate();
    ASSERT_TRUE(k) << k.error().Message();
    // A record with one datasource fills OneDriver; LeftDriver and RightDriver keep their first
    // kind and say nothing about it.
    EXPECT_EQ(k->OneDriver, Driver::kSQLServer);
    EXPECT_EQ(k->Output, ReportFormat::kMarkdown);
    EXPECT_EQ(k->Backup, BackupFormat::kSQL);
  }
  {
    RestoreConfig c = ValidRestore();
    c.Output = "JSON";
    auto k = c.Validate();
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(k->OneDriver, Driver::kMySQL);
    EXPECT_EQ(k->Output, ReportFormat::kJSON);
    EXPECT_EQ(k->Input, std::nullopt);  // chosen from the file's name later
    // Once a format is named the optional is filled, so a named format can be told apart from one
    // still to be chosen.
    c.InputFormat = " Sql";
    EXPECT_EQ(c.Validate()->Input, BackupFormat::kSQL);
  }
}

}  // namespace
}  // namespace kelpotter::config
