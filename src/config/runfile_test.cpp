/*
 * Feeds run-file texts to the real reader and compares the decoded record or the exact error with
 * what is expected. Most tests go through a fixture that writes the text into its own temporary
 * directory and hands the path to LoadRunFile, so opening, size and depth limits, decoding and
 * validation are exercised together. Decode failures carry the prefix "decode <base name>: " and
 * validation failures do not, which is how the tests tell the two stages apart. The last two tests
 * need no file: one calls Validate on a record built in memory, the other checks IsConnectionName
 * alone.
 */
#include "config/runfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelpotter::config {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no test sees the files of another and a
// name such as run.yaml can be reused freely. Within one test a second Load with the same name
// overwrites the first file.
class RunFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six trailing X characters in place, so the template must be a
    // writable string and must keep them at its very end.
    std::string tmpl = (fs::temp_directory_path() / "ko-runfile-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Copied only after mkdtemp has succeeded, because from then on tmpl holds the real directory
    // name instead of the template.
    dir_ = tmpl;
  }
  // Removal is recursive because a test may create subfolders, as PathHandling does.
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path of the written file, ready for LoadRunFile. The name may contain a
  // subfolder, but that folder must exist already, since opening an ofstream does not create
  // directories.
  std::string Write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // Binary mode keeps the bytes as given, which the size-limit and column checks depend on. The
    // stream is a temporary: it is flushed and closed at the end of this statement, before the
    // caller can read the file.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // The default name matters to the callers: decode errors quote the base name, and several tests
  // expect the prefix "decode run.yaml: ". Pass another name when the extension is part of the
  // test.
  Result<RunFile> Load(const std::string& content, const std::string& name = "run.yaml") {
    return LoadRunFile(Write(name, content));
  }

  fs::path dir_;
};

// Shared by the field-by-field test and the JSON comparison, so a change here needs the same
// change in the JSON text and in the expectations. It mixes in forms that JSON lacks: a comment,
// `yes` for true, `~` for null, a hexadecimal number, unquoted text and a second document after
// `---` whose unknown key would fail if it were read.
const char* kFullYaml = R"(# nightly checks
parallel: 3
continue_on_error: true
animate: false
summary_only: yes
output_dir: " out "
summary_file: true
summary_format: JSON
exception_file: false
exception_format: markdown
defaults:
  left: prod
  output_file: true
  chunk_size: 5000
  where: "  region = 'eu'  "
connections:
  prod:
    driver: postgres
    dsn: host=db1 dbname=app
  replica-2:
    driver: MySQL
    dsn_env: REPLICA_DSN
jobs:
  - name: orders
    mode: compare
    right: replica-2
    table: orders
    key: id
    fail_on_diff: false
    empty_string_as_null: ~
    sample_limit: 0x10
  - mode: " Dedupe "
    connection: prod
    table: events
    key: id
    batch_size: -7
    apply: true
    backup_file: true
---
this second document: is never read
)";

TEST_F(RunFileTest, DecodesEveryKindOfField) {
  auto r = Load(kFullYaml);
  // A fatal assertion, because the dereference below is valid only when the load succeeded.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const RunFile& f = *r;
  EXPECT_EQ(f.Parallel, 3);
  EXPECT_TRUE(f.ContinueOnError);
  EXPECT_FALSE(f.Animate);
  EXPECT_TRUE(f.SummaryOnly);
  EXPECT_EQ(f.OutputDir, " out ");  // texts stay as written
  EXPECT_TRUE(f.SummaryFile);
  EXPECT_EQ(f.SummaryFormat, "JSON");
  EXPECT_EQ(f.ExceptionFormat, "markdown");

  EXPECT_EQ(f.Defaults.Left, "prod");
  EXPECT_EQ(f.Defaults.OutputFile, std::optional<bool>(true));
  EXPECT_EQ(f.Defaults.ChunkSize, 5000);
  EXPECT_EQ(f.Defaults.Where, "  region = 'eu'  ");
  // A switch that the defaults never mention stays nullopt; reading it as false would hide from a
  // later merge that nobody set it.
  EXPECT_EQ(f.Defaults.Apply, std::nullopt);

  ASSERT_EQ(f.Connections.size(), 2u);
  // The unquoted value contains spaces and "=" signs and must still arrive as one text.
  EXPECT_EQ(f.Connections.at("prod").DSN, "host=db1 dbname=app");
  EXPECT_EQ(f.Connections.at("replica-2").Driver, "MySQL");
  EXPECT_EQ(f.Connections.at("replica-2").DSNEnv, "REPLICA_DSN");

  ASSERT_EQ(f.Jobs.size(), 2u);
  const RunJob& compare = f.Jobs[0];
  EXPECT_EQ(compare.Name, "orders");
  EXPECT_EQ(compare.Mode, "compare");
  EXPECT_EQ(compare.Right, "replica-2");
  // An explicit false differs from an absent switch, and null is absent.
  EXPECT_EQ(compare.FailOnDiff, std::optional<bool>(false));
  // The key is present here with the value `~`, whereas mismatch_file below is missing altogether;
  // both have to give nullopt.
  EXPECT_EQ(compare.EmptyStringAsNull, std::nullopt);
  EXPECT_EQ(compare.MismatchFile, std::nullopt);
  // The file says 0x10, which is 1 * 16 + 0 = 16.
  EXPECT_EQ(compare.SampleLimit, 16);
  const RunJob& dedupe = f.Jobs[1];
  EXPECT_EQ(dedupe.Mode, " Dedupe ");
  EXPECT_EQ(dedupe.Name, "");
  EXPECT_EQ(dedupe.BatchSize, -7);  // accepted: only a size above 0 is ever used
  EXPECT_EQ(dedupe.Apply, std::optional<bool>(true));
  EXPECT_EQ(dedupe.BackupFile, std::optional<bool>(true));
}

// Every one of the 49 job keys reaches its own field. Every value differs
// from the others, so a key wired to the wrong field shows.
TEST_F(RunFileTest, EveryJobKeyFillsItsOwnField) {
  // The keys sit in `defaults` so that fields bound to different modes can be set side by side; in
  // a job, mismatch_file and replace_on_conflict could not both pass. The rest of the text exists
  // to get through validation: c1, c2 and c3 must be defined because they are referenced, one job
  // is required, and output_dir is needed because event_file is true for the sync job.
  auto r = Load(R"(output_dir: out
connections: {c1: {}, c2: {}, c3: {}}
jobs: [{mode: sync}]
defaults:
  connection: c1
  driver: mysql
  driver_env: E1
  dsn: d1
  dsn_env: E2
  left: c2
  right: c3
  left_driver: postgres
  left_driver_env: E3
  left_dsn: d2
  left_dsn_env: E4
  right_driver: sqlserver
  right_driver_env: E5
  right_dsn: d3
  right_dsn_env: E6
  table: t1
  left_table: t2
  right_table: t3
  input_file: f1
  input_format: sql
  key: k1
  ignore_columns: k2
  date_only_columns: k3
  datetime_timezones: a=UTC
  replace_on_conflict: k4
  equivalent_values: s:a=b
  empty_string_as_null: true
  where: w1
  output: json
  output_file: false
  event_file: true
  backup_file: false
  backup_format: jsonl
  mismatch_file: true
  fail_on_diff: false
  strict_types: true
  chunk_size: 1
  batch_size: 2
  sample_limit: 3
  write_batch_size: 4
  max_statements: 5
  max_writes: 6
  max_deletes: 7
  require_where: false
  transaction: true
  verify_only: false
  apply: true
  delete_missing: false
  insert_only: true
)");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const RunDefaults& d = r->Defaults;
  // Pairs each field with the text given for its key. When a text key is added to the reader, it
  // needs a line in the YAML above and an entry here, with a value not used by another key.
  const std::pair<std::string, std::string> texts[] = {
      {d.Connection, "c1"}, {d.Datasource.Driver, "mysql"}, {d.Datasource.DriverEnv, "E1"}, {d.Datasource.DSN, "d1"},
      {d.Datasource.DSNEnv, "E2"}, {d.Left, "c2"}, {d.Right, "c3"}, {d.Pair.Left.Driver, "postgres"},
      {d.Pair.Left.DriverEnv, "E3"}, {d.Pair.Left.DSN, "d2"}, {d.Pair.Left.DSNEnv, "E4"},
      {d.Pair.Right.Driver, "sqlserver"}, {d.Pair.Right.DriverEnv, "E5"}, {d.Pair.Right.DSN, "d3"},
      {d.Pair.Right.DSNEnv, "E6"}, {d.Pair.Table, "t1"}, {d.Pair.LeftTable, "t2"}, {d.Pair.RightTable, "t3"},
      {d.InputFile, "f1"}, {d.InputFormat, "sql"}, {d.Key, "k1"}, {d.IgnoreColumns, "k2"},
      {d.DateOnlyColumns, "k3"}, {d.DateTimeTimezones, "a=UTC"}, {d.ReplaceOnConflict, "k4"},
      {d.EquivalentValues, "s:a=b"}, {d.Where, "w1"}, {d.Output, "json"},
      {d.BackupFormat, "jsonl"}};
  for (const auto& [got, want] : texts) EXPECT_EQ(got, want);
  // Compared as optionals, so a key that never reached its field shows as nullopt even where false
  // is expected. The values alternate between true and false, so swapping two neighbours in this
  // list is noticed.
  const std::pair<std::optional<bool>, bool> switches[] = {
      {d.EmptyStringAsNull, true}, {d.OutputFile, false}, {d.EventFile, true},
      {d.BackupFile, false}, {d.MismatchFile, true}, {d.FailOnDiff, false},
      {d.StrictTypes, true}, {d.RequireWhere, false}, {d.Transaction, true},
      {d.VerifyOnly, false}, {d.Apply, true}, {d.DeleteMissing, false}, {d.InsertOnly, true}};
  for (size_t i = 0; i < std::size(switches); ++i) {
    // The index is printed because a bare true/false mismatch would not tell which field failed:
    // "switch 3" is BackupFile, counting from 0.
    EXPECT_EQ(switches[i].first, std::optional<bool>(switches[i].second)) << "switch " << i;
  }
  const int64_t numbers[] = {d.ChunkSize, d.BatchSize, d.SampleLimit, d.WriteBatchSize,
                             d.MaxStatements, d.MaxWrites, d.MaxDeletes};
  // The YAML numbers the seven keys 1 to 7 in the order of this array, so index 0 (ChunkSize) must
  // hold 1 and index 6 (MaxDeletes) must hold 7. Keep both orders in step.
  for (size_t i = 0; i < std::size(numbers); ++i) EXPECT_EQ(numbers[i], int64_t(i + 1));
}

TEST_F(RunFileTest, JsonFileReadsLikeYaml) {
  auto yaml = Load(kFullYaml);
  ASSERT_TRUE(yaml.has_value()) << yaml.error().Message();
  // The same content as kFullYaml with JSON spellings: `yes` becomes true, `~` becomes null and
  // 0x10 becomes 16. Part of it is indented with tabs and one object has no space after its
  // colons, both ordinary in JSON although a tab is refused as indentation in block YAML.
  const char* json = R"({
  "parallel": 3, "continue_on_error": true, "animate": false, "summary_only": true,
  "output_dir": " out ", "summary_file": true, "summary_format": "JSON",
  "exception_file": false, "exception_format": "markdown",
  "defaults": {"left": "prod", "output_file": true, "chunk_size": 5000,
               "where": "  region = 'eu'  "},
  "connections": {
    "prod": {"driver": "postgres", "dsn": "host=db1 dbname=app"},
    "replica-2": {"driver":"MySQL","dsn_env":"REPLICA_DSN"}
  },
	"jobs": [
		{"name": "orders", "mode": "compare", "right": "replica-2", "table": "orders",
		 "key": "id", "fail_on_diff": false, "empty_string_as_null": null, "sample_limit": 16},
		{"mode": " Dedupe ", "connection": "prod", "table": "events", "key": "id",
		 "batch_size": -7, "apply": true, "backup_file": true}
	]
})";
  auto from_json = Load(json, "run.json");
  ASSERT_TRUE(from_json.has_value()) << from_json.error().Message();
  // The defaulted operator== compares member by member, including the RunJobFields base, the
  // connections and the jobs in order. It also keeps nullopt apart from false, so a null read
  // differently by the two forms would fail here.
  EXPECT_EQ(*from_json, *yaml);
}

TEST_F(RunFileTest, RejectsWhatNoRecordDefines) {
  const std::string job = "jobs:\n  - mode: compare\n";
  struct Case {
    std::string content;
    // Only a part is compared, so that most cases need not repeat the position; the prefix is
    // checked once for all of them in the loop.
    std::string fragment;  // part of the reader's error
  };
  // Covers, in turn, missing documents, unknown keys, wrong node kinds, wrong scalar forms,
  // repeated keys and broken syntax. Quoting matters: "true" and "10" in quotes are texts, not a
  // switch or a number. 9223372036854775808 is one more than the largest int64_t, so it must be
  // refused and not wrapped. A `<<` key gets no merge treatment. For the last two cases the
  // wording belongs to the YAML parser, so only the mention of a line is expected.
  const std::vector<Case> cases = {
      {"", "no document"},
      {"# only a comment\n\n", "no document"},
      {job + "paralel: 2\n", "line 3, column 1: unknown key \"paralel\" in the run file"},
      {job + "Parallel: 2\n", "unknown key \"Parallel\""},  // keys match with case
      {job + "defaults:\n  chunk_sizee: 5\n", "unknown key \"chunk_sizee\" in defaults"},
      {job + "defaults:\n  mode: sync\n", "unknown key \"mode\" in defaults"},
      {"jobs:\n  - mode: compare\n    Key: id\n", "unknown key \"Key\" in jobs[0]"},
      {job + "connections:\n  prod:\n    password: x\n",
       "unknown key \"password\" in connections.prod"},
      {"{\"jobs\": [{\"mode\": \"compare\", \"tabel\": \"t\"}]}", "unknown key \"tabel\" in jobs[0]"},
      {job + "<<: {parallel: 1}\n", "unknown key \"<<\""},
      {"- mode: compare\n", "the run file must be a mapping"},
      {"jobs: {mode: compare}\n", "jobs must be a list"},
      {"jobs:\n  - compare\n", "jobs[0] must be a mapping"},
      {job + "defaults: [1]\n", "defaults must be a mapping"},
      {"jobs:\n  - mode: [compare]\n", "jobs[0].mode must be a text value"},
      {"jobs:\n  - mode: compare\n    apply: maybe\n",
       "jobs[0].apply must be true or false (got \"maybe\")"},
      {"jobs:\n  - mode: compare\n    apply: \"true\"\n", "jobs[0].apply must be true or false"},
      {job + "animate: 1\n", "animate must be true or false"},
      {"jobs:\n  - mode: compare\n    chunk_size: 1.5\n", "jobs[0].chunk_size must be a whole number"},
      {"jobs:\n  - mode: compare\n    chunk_size: \"10\"\n", "jobs[0].chunk_size must be a whole number"},
      {job + "parallel: 9223372036854775808\n", "parallel must be a whole number"},
      {"jobs:\n  - mode: compare\n    key: a\n    key: b\n",
       "line 4, column 5: key \"key\" in jobs[0] is already defined at line 3"},
      {job + "jobs: []\n", "key \"jobs\" in the run file is already defined"},
      {"jobs: [\n", "line"},
      {"jobs:\n  - mode: compare\n\tkey: id\n", "line"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.content);
    // Has to stop the test on an unexpected success, because r.error() may not be used on a result
    // that holds a value.
    ASSERT_FALSE(r.has_value()) << c.content;
    const std::string msg = r.error().Message();
    EXPECT_TRUE(msg.starts_with("decode run.yaml: ")) << msg;
    EXPECT_NE(msg.find(c.fragment), std::string::npos) << c.content << "\n-> " << msg;
  }
}

// JSON writes a character beyond U+FFFF as an escaped surrogate pair; YAML
// double quotes take the same escapes. Only double-quoted scalars decode
// escapes: elsewhere the text is kept as written.
TEST_F(RunFileTest, EscapedSurrogatePairs) {
  // The UTF-8 bytes of the character. Its surrogate pair follows from 0x1F9A6 - 0x10000 = 0xF9A6:
  // the upper ten bits are 0x3E, giving 0xD800 + 0x3E = 0xD83E, and the lower ten are 0x1A6,
  // giving 0xDC00 + 0x1A6 = 0xDDA6.
  const std::string otter = "\xf0\x9f\xa6\xa6";  // U+1F9A6
  struct Case {
    std::string content;
    std::string name;  // the first job's name
  };
  // In the raw strings a backslash reaches the file as typed; in the ordinary ones it is doubled
  // for C++. The doubled backslash inside a raw string is therefore an escaped backslash in the
  // file, and what follows it is plain text. The folded case turns its line break into one space,
  // and the block scalar keeps both its quotes and its final newline. Quotes inside a plain
  // scalar, a block scalar or a comment must not be taken for the start of a double-quoted scalar.
  const std::vector<Case> cases = {
      {R"({"jobs": [{"mode": "compare", "name": "\ud83e\udda6"}]})", otter},
      {R"({"jobs": [{"mode": "compare", "name": "a\uD83E\uDDA6b\ud83e\udda6"}]})",
       "a" + otter + "b" + otter},
      {R"({"jobs": [{"mode": "compare", "name": "\\ud83e\\udda6"}]})", "\\ud83e\\udda6"},
      {R"({"jobs": [{"mode": "compare", "name": "\"\ud83e\udda6\""}]})", "\"" + otter + "\""},
      {"jobs:\n  - mode: compare\n    name: \"x\\ud83e\\udda6\"\n", "x" + otter},
      {"jobs:\n  - mode: compare\n    name: \"two\n      lines \\ud83e\\udda6\"\n", "two lines " + otter},
      {"jobs:\n  - mode: compare\n    name: '\\ud83e\\udda6'\n", "\\ud83e\\udda6"},
      {"jobs:\n  - mode: compare\n    name: \\ud83e\\udda6\n", "\\ud83e\\udda6"},
      {"jobs:\n  - mode: compare\n    name: a \"\\ud83e\\udda6\"\n", "a \"\\ud83e\\udda6\""},
      {"jobs:\n  - mode: compare\n    name: |\n      \"\\ud83e\\udda6\"\n", "\"\\ud83e\\udda6\"\n"},
      {"jobs:\n  - mode: compare # \"\\ud83e\\udda6\"\n    name: n\n", "n"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.content);
    ASSERT_TRUE(r.has_value()) << c.content << "\n-> " << r.error().Message();
    EXPECT_EQ(r->Jobs.at(0).Name, c.name) << c.content;
  }

  // Messages point into the file as written, after a pair on the same line
  // too.
  auto later = Load(R"({"jobs": [{"mode": "compare", "name": "\ud83e\udda6", "bogus": 1}]})");
  ASSERT_FALSE(later.has_value());
  // The name value covers columns 39 to 52 as written: two quotes and two escapes of six
  // characters. The comma and the space follow, so the key starts at column 55. Counting the
  // decoded character in place of the twelve escape characters would give a smaller column.
  EXPECT_NE(later.error().Message().find("line 1, column 55: unknown key \"bogus\""),
            std::string::npos)
      << later.error().Message();

  // A high half alone, the halves in reverse order, the halves with text between them, and two
  // high halves in a row. A pair counts only when a high half is directly followed by a low one.
  const std::vector<std::string> lone = {
      R"({"jobs": [{"mode": "compare", "name": "\ud83e"}]})",
      R"({"jobs": [{"mode": "compare", "name": "\udda6\ud83e"}]})",
      R"({"jobs": [{"mode": "compare", "name": "\ud83e x \udda6"}]})",
      R"({"jobs": [{"mode": "compare", "name": "\ud83e\ud83e"}]})",
  };
  for (const auto& content : lone) {
    auto r = Load(content);
    ASSERT_FALSE(r.has_value()) << content;
    EXPECT_NE(r.error().Message().find("is half of a UTF-16 surrogate pair without its other half"),
              std::string::npos)
        << content << "\n-> " << r.error().Message();
  }
}

// A wrong path (a device, a huge or generated file) is refused without
// reading it whole or recursing through it.
TEST_F(RunFileTest, RefusesFilesPastTheLimits) {
  // The device never ends and reports no useful size, so the limit has to be enforced while
  // reading. The message begins with "read" and the path, as decoding has not started.
  auto device = LoadRunFile("/dev/zero");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().Message(), "read /dev/zero: a run file may hold at most 16 MiB");

  // Ends by opening a comment, so the filler added next is valid YAML of any length and size is
  // the sole reason for a refusal.
  std::string big = "jobs:\n  - mode: compare\n#";
  // One byte past the limit: 16 * 1024 * 1024 + 1 = 16777217 bytes.
  big.resize((size_t{16} << 20) + 1, 'x');
  auto large = Load(big);
  ASSERT_FALSE(large.has_value());
  EXPECT_NE(large.error().Message().find("a run file may hold at most 16 MiB"), std::string::npos)
      << large.error().Message();
  // Cuts off the last byte, leaving exactly 16777216. The limit is inclusive, so this text must
  // load.
  big.resize(size_t{16} << 20);
  auto at_limit = Load(big);
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error().Message();

  // The root mapping is the first level; `x` holds the others.
  auto nested = [](size_t levels) {
    // One level is the root mapping, so levels - 1 brackets are opened and closed: nested(64)
    // holds 63 of them and nested(65) holds 64.
    return "jobs:\n  - mode: compare\nx: " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\n";
  };
  auto deepest = Load(nested(64));
  ASSERT_FALSE(deepest.has_value());
  // Failing on the unknown key shows that 64 levels pass the depth check. With one level more the
  // depth message takes its place, so depth is judged before key names.
  EXPECT_NE(deepest.error().Message().find("unknown key \"x\""), std::string::npos)
      << deepest.error().Message();
  // Each "- " on the same line opens another block list inside the previous one, giving 200 nested
  // lists without a single bracket. Depth must be counted for this form as well.
  std::string dashes;
  for (int i = 0; i < 200; ++i) dashes += "- ";
  // The middle text has 8 MiB of unclosed brackets, below the size limit. It must fail on depth
  // early, before a parser recurses once per bracket or reaches the missing closing ones.
  for (const std::string& content :
       {nested(65), "x: " + std::string(size_t{8} << 20, '['), "x:\n" + dashes + "1\n"}) {
    auto r = Load(content);
    ASSERT_FALSE(r.has_value());
    // The printed message is cut to 200 characters so that a failure which quotes the input does
    // not flood the log.
    EXPECT_NE(r.error().Message().find("nest deeper than 64 levels"), std::string::npos)
        << r.error().Message().substr(0, 200);
  }
}

TEST_F(RunFileTest, AcceptsScalarFormsOfEachType) {
  // `-0` equals zero and therefore passes the rule that parallel may not be negative. The tag
  // `!!bool` leaves a plain true acceptable, and `where:` without a value is a null.
  auto r = Load(R"(parallel: -0
animate: ON
continue_on_error: ~
jobs:
  - mode: compare
    left_dsn: 2024
    key: true
    apply: No
    strict_types: !!bool true
    max_writes: +12
    max_deletes: 0o17
    where:
)");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->Animate);
  // A run-wide switch is a plain bool, so null leaves its initial false; only the switches of jobs
  // and defaults can stay unset.
  EXPECT_FALSE(r->ContinueOnError);
  const RunJob& job = r->Jobs[0];
  // Any scalar becomes a text as written; the validation judges it later.
  EXPECT_EQ(job.Pair.Left.DSN, "2024");
  EXPECT_EQ(job.Key, "true");
  EXPECT_EQ(job.Apply, std::optional<bool>(false));
  EXPECT_EQ(job.StrictTypes, std::optional<bool>(true));
  EXPECT_EQ(job.MaxWrites, 12);
  // 0o17 is octal: 1 * 8 + 7 = 15.
  EXPECT_EQ(job.MaxDeletes, 15);
  EXPECT_EQ(job.Where, "");
}

TEST_F(RunFileTest, AliasesShareTheirNode) {
  // The alias puts the whole defaults mapping in the place of the second job. Its keys, key and
  // apply, are valid in both places, so decoding succeeds and the failure is left to validation.
  auto r = Load(R"(
defaults: &base
  key: id
  apply: false
jobs:
  - mode: compare
    table: a
  - *base
)");
  // The second job is the defaults mapping: it has no mode.
  ASSERT_FALSE(r.has_value());
  // The message has no "decode" prefix, which confirms that the alias itself was accepted and the
  // mode check refused the entry.
  EXPECT_EQ(r.error().Message(), "jobs[1].mode is required");

  // The list contains an alias to itself. The reader must end with a decode error here; following
  // the alias without a guard would never finish.
  auto cyclic = Load("jobs: &j\n  - mode: compare\n  - *j\n");
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_TRUE(cyclic.error().Message().starts_with("decode run.yaml: ")) << cyclic.error().Message();
}

TEST_F(RunFileTest, PathHandling) {
  auto blank = LoadRunFile("  \t");
  ASSERT_FALSE(blank.has_value());
  // Trimming leaves nothing, and that is reported before the file system is asked; otherwise the
  // message would be about opening an empty name.
  EXPECT_EQ(blank.error().Message(), "config path is required");

  auto missing = LoadRunFile((dir_ / "absent.yaml").string());
  ASSERT_FALSE(missing.has_value());
  // The system's reason follows the full path, without the decode prefix and without shortening to
  // the base name.
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir_ / "absent.yaml").string() + ": No such file or directory");

  auto directory = LoadRunFile(dir_.string());
  ASSERT_FALSE(directory.has_value());
  // Depending on the system a directory may fail at opening or at reading, so only the absence of
  // the decode prefix is checked.
  EXPECT_FALSE(directory.error().Message().starts_with("decode")) << directory.error().Message();

  // The path is trimmed, and a decode error names the file's base name only.
  fs::create_directory(dir_ / "sub");
  std::string path = Write("sub/Nightly.YAML", "jobs:\n  - mode: compare\n    bogus: 1\n");
  // Spaces before and a newline after the path must both be removed, or the file would not be
  // found. The upper-case extension must neither stop the read nor be changed in the message.
  auto r = LoadRunFile("  " + path + "\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("decode Nightly.YAML: line 3")) << r.error().Message();
}

// Each case is a whole run file and the validation message it must give
// ("" when it must load).
struct ValidationCase {
  // Says which rule, or which order of two rules, the case is about; it is printed when the case
  // fails.
  const char* name;
  std::string content;
  // Compared as a whole, so a change in the wording of a message must be repeated here.
  std::string want;
};

// Ends in a newline, so a case can append further top-level keys such as `defaults` or
// `summary_file` directly.
const std::string kCompareJob = "jobs:\n  - mode: compare\n";
// Defines two names, one with a hyphen, and has no jobs of its own: it is meant to be joined with
// the text from Jobs, in either order, since top-level keys may come in any sequence.
const std::string kConnections =
    "connections:\n  prod:\n    driver: postgres\n  db-main:\n    dsn: x\n";

// Puts each flow mapping on a line of its own as a list entry: Jobs({"{mode: sync}"}) gives
// "jobs:\n  - {mode: sync}\n". The position in the vector is the index shown in "jobs[<i>]".
std::string Jobs(const std::vector<std::string>& jobs) {
  std::string out = "jobs:\n";
  for (const auto& j : jobs) out += "  - " + j + "\n";
  return out;
}

// Order is tested with texts that break two rules at once and expect the message of the earlier
// one. Negative parallel comes before an empty job list, that before the fields of defaults, and
// those before the output folder of the summary files. Jobs are then finished one by one,
// references included, so an unknown connection in jobs[0] hides a bad mode in jobs[1]. The
// references of defaults come after all jobs.
TEST_F(RunFileTest, ValidatesTheFileInOrder) {
  // Within a job the mode is checked first, then a duplicate name, the field forms, the fields of
  // other modes, the output folder and last the references. Names clash when equal after trimming
  // and without case, as "Nightly" and " nightly " do, and the message quotes the later one as
  // written. An unknown reference is quoted trimmed instead. A mode-bound switch set to false
  // passes on any job, and one in defaults counts only for jobs of a fitting mode that do not
  // switch it off.
  const std::vector<ValidationCase> cases = {
      {"negative parallel before empty jobs", "parallel: -1\njobs: []\n",
       "parallel must be zero or greater"},
      {"empty jobs before defaults", "parallel: 2\ndefaults: {driver: oracle}\njobs: []\n",
       "jobs must contain at least one entry"},
      {"no jobs key", "parallel: 0\n", "jobs must contain at least one entry"},
      {"null document", "---\n", "jobs must contain at least one entry"},
      {"defaults fields", kCompareJob + "defaults: {driver: oracle}\n",
       "defaults.driver must be mysql, postgres, or sqlserver"},
      {"summary file needs output dir", kCompareJob + "summary_file: true\noutput_dir: ' '\n",
       "output_dir is required when summary_file or exception_file is enabled"},
      {"exception file needs output dir", kCompareJob + "exception_file: true\n",
       "output_dir is required when summary_file or exception_file is enabled"},
      {"defaults before output dir",
       kCompareJob + "exception_file: true\ndefaults: {output: pdf}\n",
       "defaults.output must be text, json, or markdown"},
      {"summary format", kCompareJob + "summary_format: csv\nexception_format: csv\n",
       "summary_format must be text, json, or markdown"},
      {"exception format", kCompareJob + "summary_format: ' Text '\nexception_format: csv\n",
       "exception_format must be text, json, or markdown"},
      {"connection name with digit", kCompareJob + "connections:\n  1db: {}\n",
       "connection \"1db\" must start with a letter or underscore and contain only letters, "
       "numbers, underscores, or hyphens"},
      {"connection name with dot", kCompareJob + "connections:\n  db.main: {}\n",
       "connection \"db.main\" must start with a letter or underscore and contain only letters, "
       "numbers, underscores, or hyphens"},
      {"connection driver", kCompareJob + "connections:\n  _db-2:\n    driver: db2\n",
       "connection _db-2.driver must be mysql, postgres, or sqlserver"},
      {"connection with only env names", kCompareJob + "connections:\n  a: {dsn_env: '$?!'}\n",
       ""},
      {"mode required", Jobs({"{name: a}"}), "jobs[0].mode is required"},
      {"blank mode", Jobs({"{mode: compare}", "{mode: '  '}"}), "jobs[1].mode is required"},
      {"unknown mode", Jobs({"{mode: merge}"}),
       "jobs[0].mode must be compare, sync, dedupe, restore, or doctor"},
      {"mode in upper case with spaces", Jobs({"{mode: ' COMPARE '}", "{mode: Doctor}"}), ""},
      {"duplicate names", Jobs({"{name: Nightly, mode: compare}", "{mode: sync}",
                                "{name: ' nightly ', mode: doctor}"}),
       "jobs contain duplicate name \" nightly \""},
      {"unnamed jobs never clash", Jobs({"{mode: compare}", "{mode: compare, name: ''}"}), ""},
      {"mode before name", Jobs({"{name: a, mode: compare}", "{name: a, mode: x}"}),
       "jobs[1].mode must be compare, sync, dedupe, restore, or doctor"},
      {"name before fields", Jobs({"{name: a, mode: compare}", "{name: A, mode: compare, driver: x}"}),
       "jobs contain duplicate name \"A\""},
      {"job driver", Jobs({"{mode: dedupe, driver: ' MYSQL '}", "{mode: dedupe, driver: x}"}),
       "jobs[1].driver must be mysql, postgres, or sqlserver"},
      {"invalid connection reference", Jobs({"{mode: compare, left: 'bad name'}"}),
       "jobs[0].left references invalid connection name \"bad name\""},
      {"connection before left", Jobs({"{mode: dedupe, left: 9, connection: 'a.b'}"}),
       "jobs[0].connection references invalid connection name \"a.b\""},
      {"right driver", Jobs({"{mode: compare, left_driver: mysql, right_driver: oracle}"}),
       "jobs[0].right_driver must be mysql, postgres, or sqlserver"},
      {"table", Jobs({"{mode: compare, table: 'a b'}"}),
       "jobs[0].table must be a bare identifier or dot-qualified identifier"},
      {"right table", Jobs({"{mode: compare, right_table: '.x'}"}),
       "jobs[0].right_table must be a bare identifier or dot-qualified identifier"},
      {"input format", Jobs({"{mode: restore, input_format: csv}"}),
       "jobs[0].input_format must be jsonl or sql"},
      {"key", Jobs({"{mode: compare, key: 'a, A'}"}),
       "jobs[0].key contains duplicate identifier \"A\""},
      {"ignore columns", Jobs({"{mode: compare, ignore_columns: 'a,'}"}),
       "jobs[0].ignore_columns contains an empty identifier"},
      {"date-only columns", Jobs({"{mode: compare, date_only_columns: '9a'}"}),
       "jobs[0].date_only_columns must be a bare identifier or dot-qualified identifier"},
      {"time-zone rules", Jobs({"{mode: compare, datetime_timezones: a}"}),
       "jobs[0].datetime_timezones: datetime-timezone must use column[,column]=timezone mappings"},
      {"replace-on-conflict list", Jobs({"{mode: sync, replace_on_conflict: ','}"}),
       "jobs[0].replace_on_conflict contains an empty identifier"},
      {"equivalence rules", Jobs({"{mode: compare, equivalent_values: c}"}),
       "jobs[0].equivalent_values: equivalent-value rule \"c\" must use "
       "column[,column]:value=value syntax"},
      {"output", Jobs({"{mode: compare, output: pdf}"}),
       "jobs[0].output must be text, json, or markdown"},
      {"backup format", Jobs({"{mode: sync, backup_format: csv}"}),
       "jobs[0].backup_format must be jsonl or sql"},
      {"negative chunk size", Jobs({"{mode: dedupe, chunk_size: -1, sample_limit: -1}"}),
       "jobs[0].chunk_size must be zero or greater"},
      {"negative sample limit", Jobs({"{mode: doctor, sample_limit: -1}"}),
       "jobs[0].sample_limit must be zero or greater"},
      {"negative write batch", Jobs({"{mode: sync, write_batch_size: -1}"}),
       "jobs[0].write_batch_size must be zero or greater"},
      {"negative statements before apply", Jobs({"{mode: restore, max_statements: -1, "
                                                 "apply: true, verify_only: true}"}),
       "jobs[0].max_statements must be zero or greater"},
      {"apply with verify-only", Jobs({"{mode: restore, apply: true, verify_only: true}"}),
       "jobs[0].verify_only cannot be used with apply"},
      {"verify-only with apply before limits",
       Jobs({"{mode: restore, apply: true, verify_only: true, max_writes: -1}"}),
       "jobs[0].verify_only cannot be used with apply"},
      {"negative max writes", Jobs({"{mode: sync, max_writes: -1, max_deletes: -1}"}),
       "jobs[0].max_writes must be zero or greater"},
      {"negative max deletes", Jobs({"{mode: sync, max_deletes: -1}"}),
       "jobs[0].max_deletes must be zero or greater"},
      {"zero numbers and negative batch size",
       Jobs({"{mode: dedupe, chunk_size: 0, batch_size: -9, max_deletes: 0}"}), ""},
      {"mismatch file on sync", Jobs({"{mode: sync, mismatch_file: true}"}),
       "jobs[0].mismatch_file is only valid for compare jobs"},
      {"mismatch file false on sync", Jobs({"{mode: sync, mismatch_file: false}"}), ""},
      {"replace-on-conflict on compare", Jobs({"{mode: compare, replace_on_conflict: email}"}),
       "jobs[0].replace_on_conflict is only valid for sync jobs"},
      {"fail-on-diff on sync", Jobs({"{mode: sync, fail_on_diff: true}"}),
       "jobs[0].fail_on_diff is only valid for compare jobs"},
      {"fail-on-diff in defaults with sync", "defaults: {fail_on_diff: true}\n" +
                                                 Jobs({"{mode: sync}"}), ""},
      {"backup file on compare", Jobs({"{mode: compare, backup_file: true}"}),
       "jobs[0].backup_file is only valid for sync and dedupe jobs"},
      {"mismatch before backup", Jobs({"{mode: restore, backup_file: true, mismatch_file: true}"}),
       "jobs[0].mismatch_file is only valid for compare jobs"},
      {"input file on compare", Jobs({"{mode: compare, input_file: b.jsonl}"}),
       "jobs[0].input_file, input_format, transaction, and verify_only are only valid for "
       "restore jobs"},
      {"transaction on dedupe", Jobs({"{mode: dedupe, transaction: true}"}),
       "jobs[0].input_file, input_format, transaction, and verify_only are only valid for "
       "restore jobs"},
      {"verify-only false on sync", Jobs({"{mode: sync, verify_only: false}"}), ""},
      {"restore-only fields on restore",
       Jobs({"{mode: restore, input_file: b.sql, input_format: SQL, transaction: true}"}), ""},
      {"mismatch file in defaults with only sync jobs",
       "defaults: {mismatch_file: true, backup_file: true}\n" +
           Jobs({"{mode: compare, mismatch_file: false}", "{mode: doctor}"}), ""},
      {"mismatch file in defaults with a compare job",
       "defaults: {mismatch_file: true}\n" + Jobs({"{mode: sync}", "{mode: compare}"}),
       "output_dir is required when jobs[1] enables output_file, event_file, mismatch_file, or "
       "backup_file"},
      {"backup file in defaults with a dedupe job",
       "defaults: {backup_file: true}\n" + Jobs({"{mode: compare}", "{mode: dedupe}"}),
       "output_dir is required when jobs[1] enables output_file, event_file, mismatch_file, or "
       "backup_file"},
      {"job switch beats defaults",
       "defaults: {output_file: true}\n" + Jobs({"{mode: compare, output_file: false}"}), ""},
      {"defaults switch applies", "defaults: {output_file: true}\n" +
                                      Jobs({"{mode: compare, output_file: false}", "{mode: sync}"}),
       "output_dir is required when jobs[1] enables output_file, event_file, mismatch_file, or "
       "backup_file"},
      {"event file with output dir", "output_dir: out\n" +
                                         Jobs({"{mode: compare, event_file: true}"}), ""},
      {"event file without output dir", Jobs({"{mode: restore, event_file: true}"}),
       "output_dir is required when jobs[0] enables output_file, event_file, mismatch_file, or "
       "backup_file"},
      {"hyphenated connection found", kConnections + Jobs({"{mode: compare, left: db-main, "
                                                           "right: ' prod '}"}), ""},
      {"reference in other case", kConnections + Jobs({"{mode: compare, left: Prod}"}),
       "jobs[0].left references unknown connection \"Prod\""},
      {"unknown right", kConnections + Jobs({"{mode: compare, right: '  replica  '}"}),
       "jobs[0].right references unknown connection \"replica\""},
      {"unknown connection", kConnections + Jobs({"{mode: dedupe, connection: nope}"}),
       "jobs[0].connection references unknown connection \"nope\""},
      {"left before right", Jobs({"{mode: compare, right: r, left: l}"}),
       "jobs[0].left references unknown connection \"l\""},
      {"unknown reference after the job's other checks",
       Jobs({"{mode: sync, left: nowhere, event_file: true}"}),
       "output_dir is required when jobs[0] enables output_file, event_file, mismatch_file, or "
       "backup_file"},
      {"unknown reference before later jobs",
       Jobs({"{mode: sync, left: nowhere}", "{mode: bad}"}),
       "jobs[0].left references unknown connection \"nowhere\""},
      {"defaults reference after every job", "defaults: {left: nowhere}\n" +
                                                 Jobs({"{mode: compare}", "{mode: bad}"}),
       "jobs[1].mode must be compare, sync, dedupe, restore, or doctor"},
      {"defaults reference", "defaults: {right: x, connection: y}\n" + kConnections +
                                 Jobs({"{mode: compare}"}),
       "defaults.right references unknown connection \"x\""},
      {"defaults connection", "defaults: {connection: y}\n" + Jobs({"{mode: compare}"}),
       "defaults.connection references unknown connection \"y\""},
  };
  for (const auto& c : cases) {
    auto r = Load(c.content);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so r.error() is not
      // touched on a successful load.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      continue;
    }
    // Stops at the first case that loads by mistake, since the comparison below needs an error to
    // read.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(RunFileValidate, ErrorsOfTheRuleParsersKeepTheirCause) {
  // A default RunFile needs just a job with a mode to be valid: parallel is 0, nothing asks for an
  // output folder and no connection is referenced. The time-zone rule is thus the single failure.
  RunFile f;
  f.Jobs.push_back(RunJob{});
  f.Jobs[0].Mode = "compare";
  f.Jobs[0].DateTimeTimezones = "a=Mars/Olympus";
  auto r = f.Validate();
  ASSERT_FALSE(r.has_value());
  // Own() holds the field label alone and Cause() the parser's error. Message() joins such parts
  // with ": ", as the time-zone case of the table above shows. Pasting the cause into the label
  // text would give the same message but lose the separate cause.
  EXPECT_EQ(r.error().Own(), "jobs[0].datetime_timezones");
  ASSERT_NE(r.error().Cause(), nullptr);
  // Only the beginning is compared, because what follows "is invalid: " is the reason given by the
  // time-zone lookup.
  EXPECT_TRUE(r.error().Cause()->Message().starts_with(
      "datetime-timezone timezone \"Mars/Olympus\" is invalid: "))
      << r.error().Message();
}

TEST(ConnectionName, Pattern) {
  // Covers a one-character minimum after "_", upper case, and a digit, underscore and hyphen after
  // the first character.
  for (const char* ok : {"prod", "_x", "db-main", "A9_-"}) EXPECT_TRUE(IsConnectionName(ok)) << ok;
  // The whole name must match: a leading space or a trailing newline is refused, not trimmed. A
  // digit or hyphen is refused only in first place, and the last name ends in the UTF-8 bytes of
  // an accented letter, which is not an ASCII letter.
  for (const char* bad : {"", "9db", "-db", "db.main", "db main", " db", "db\n", "caf\xc3\xa9"}) {
    EXPECT_FALSE(IsConnectionName(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelpotter::config
