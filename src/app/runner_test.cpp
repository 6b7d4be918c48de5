#include "app/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/mismatch_file.h"
#include "app/secrets.h"

namespace kelpotter::app {
namespace {

namespace fs = std::filesystem;

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
  }
  static constexpr const char* kVars[] = {
      "KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER", "KELPOTTER_LEFT_DSN",
      "KELPOTTER_RIGHT_DSN",   "KO_TEST_NAMED",          "KO_TEST_EMPTY"};
};

TEST_F(EnvTest, ResolveEnvPrefersTheNamedVariable) {
  setenv("KELPOTTER_LEFT_DSN", "  default-dsn  ", 1);
  setenv("KO_TEST_NAMED", " named-dsn ", 1);
  setenv("KO_TEST_EMPTY", "", 1);
  EXPECT_EQ(ResolveEnv("", "KELPOTTER_LEFT_DSN"), "default-dsn");
  EXPECT_EQ(ResolveEnv("   ", "KELPOTTER_LEFT_DSN"), "default-dsn");
  EXPECT_EQ(ResolveEnv(" KO_TEST_NAMED ", "KELPOTTER_LEFT_DSN"), "named-dsn");
  // A named variable that is empty or unset gives nothing; the default is
  // not read then.
  EXPECT_EQ(ResolveEnv("KO_TEST_EMPTY", "KELPOTTER_LEFT_DSN"), "");
  EXPECT_EQ(ResolveEnv("KO_TEST_UNSET", "KELPOTTER_LEFT_DSN"), "");
}

TEST_F(EnvTest, ResolversFillOnlyBlankFields) {
  setenv("KELPOTTER_LEFT_DRIVER", "postgres", 1);
  setenv("KELPOTTER_RIGHT_DRIVER", "mysql", 1);
  setenv("KELPOTTER_LEFT_DSN", "left-from-env", 1);
  setenv("KO_TEST_NAMED", "right-from-named", 1);
  config::CompareConfig c;
  c.Left.Driver = "  ";           // blank: filled
  c.Right.Driver = " SQLServer ";  // given: kept untrimmed
  c.Right.DSNEnv = "KO_TEST_NAMED";
  ResolveDrivers(c);
  ResolveDSNs(c);
  EXPECT_EQ(c.Left.Driver, "postgres");
  EXPECT_EQ(c.Right.Driver, " SQLServer ");
  EXPECT_EQ(c.Left.DSN, "left-from-env");
  EXPECT_EQ(c.Right.DSN, "right-from-named");

  config::CompareConfig blank;
  blank.Left.DSN = "   ";
  blank.Left.DSNEnv = "KO_TEST_UNSET";
  ResolveDSNs(blank);
  EXPECT_EQ(blank.Left.DSN, "   ");  // the fallback was empty: the field keeps its value
}

TEST_F(EnvTest, RunCompareStopsBeforeConnectingAndLeavesTheRecordAlone) {
  setenv("KELPOTTER_LEFT_DRIVER", "postgres", 1);
  setenv("KELPOTTER_RIGHT_DRIVER", "mysql", 1);
  setenv("KELPOTTER_LEFT_DSN", "host=nowhere", 1);
  setenv("KELPOTTER_RIGHT_DSN", "mysql://u:p@nowhere/db", 1);
  auto ctx = Context::Background();
  struct Case {
    std::function<void(config::CompareConfig&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {[](config::CompareConfig& c) { c.Table = " "; },
       "table is required unless both left-table and right-table are provided"},
      {[](config::CompareConfig& c) {
         c.Table = "";
         c.LeftTable = "a";
       },
       "table is required unless both left-table and right-table are provided"},
      // A named variable that is unset leaves the connection string blank,
      // even though the default variable is set.
      {[](config::CompareConfig& c) { c.Left.DSNEnv = "KO_TEST_UNSET"; },
       "left-dsn is required (environment variable KO_TEST_UNSET is unset or empty)"},
      {[](config::CompareConfig& c) { c.Output = "yaml"; },
       "output must be text, json, or markdown"},
      // A driver the runner cannot open is refused before any is opened.
      {[](config::CompareConfig& c) { c.Right.Driver = "oracle"; },
       "right-driver must be mysql, postgres, or sqlserver"},
  };
  for (const auto& tc : cases) {
    config::CompareConfig cfg = config::DefaultCompareConfig();
    cfg.Table = "t";
    tc.edit(cfg);
    config::CompareConfig before = cfg;
    base::StringWriter progress;
    auto r = RunCompare(*ctx, &progress, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.message);
    EXPECT_EQ(progress.Text(), "");  // nothing was opened, nothing reported
    EXPECT_EQ(cfg, before);
  }
}

TEST(KeyChecks, KeyColumnsStayOutOfTheLists) {
  EXPECT_TRUE(EnsureDisjointKeyAndIgnore("", {"id"}));
  EXPECT_TRUE(EnsureDisjointKeyAndIgnore("id", {}));
  EXPECT_TRUE(EnsureDisjointKeyAndIgnore("id,region", {"name", "notes"}));
  auto hit = EnsureDisjointKeyAndIgnore("id, Region ", {" REGION", "id"});
  ASSERT_FALSE(hit);
  // The first key column in key order decides, named as the key gives it.
  EXPECT_EQ(hit.error().Message(), "ignore-column cannot include key column \"id\"");
  auto second = EnsureDisjointKeyAndIgnore("id, Region ", {" REGION"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "ignore-column cannot include key column \"Region\"");
  auto bad_key = EnsureDisjointKeyAndIgnore("id,,x", {"a"});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().Message(), "key contains an empty identifier");

  auto rules = ParseOptionalEquivalentValues("Status:1=Yes|0=No");
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_TRUE(EnsureDisjointKeyAndEquivalentValues("id", *rules));
  EXPECT_TRUE(EnsureDisjointKeyAndEquivalentValues("", *rules));
  EXPECT_TRUE(EnsureDisjointKeyAndEquivalentValues("status", std::nullopt));
  auto eq = EnsureDisjointKeyAndEquivalentValues("id,STATUS", *rules);
  ASSERT_FALSE(eq);
  EXPECT_EQ(eq.error().Message(), "equivalent-value cannot include key column \"STATUS\"");
}

TEST(OptionalParsers, BlankMeansAbsent) {
  auto list = ParseOptionalIdentifierList("  ", "ignore-column");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto zones = ParseOptionalDateTimeTimezones(" ");
  ASSERT_TRUE(zones);
  EXPECT_FALSE(zones->has_value());
  auto eq = ParseOptionalEquivalentValues("");
  ASSERT_TRUE(eq);
  EXPECT_FALSE(eq->has_value());
  auto dup = ParseOptionalIdentifierList("a,A", "date-only-column");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "date-only-column contains duplicate identifier \"A\"");
}

TEST(Secrets, PasswordsAndConnectionStringsAreMasked) {
  struct Case {
    std::string dsn, text, want;
  };
  const Case cases[] = {
      {"mysql://app:s3cr%2Ft@db:3306/shop", "bad dsn mysql://app:s3cr%2Ft@db:3306/shop",
       "bad dsn mysql://app:xxxxx@db:3306/shop"},
      {"mysql://app:s3cr%2Ft@db:3306/shop", "auth s3cr/t failed", "auth xxxxx failed"},
      {"app:hunter22@tcp(db:3306)/shop", "near hunter22", "near xxxxx"},
      // The Go form's password runs to the "@" before "tcp(", whatever the
      // options after it hold.
      {"app:p@ss=1@tcp(db:3306)/shop?x=a@b", "echo app:p@ss=1@tcp(db:3306)/shop?x=a@b",
       "echo app:xxxxx@tcp(db:3306)/shop?x=a@b"},
      {"host=db user=app password='pa ss' dbname=x", "got pa ss here", "got xxxxx here"},
      {"host=db user=app password=Secret1 dbname=x", "missing = after \"Secret1 dbname\"",
       "missing = after \"xxxxx dbname\""},
      {"server=db,1433;user id=sa;Password = Tr0ub4dor;database=x", "login Tr0ub4dor",
       "login xxxxx"},
      {"server=db;uid=sa;pwd={a;b c};database=x", "value a;b c", "value xxxxx"},
      // Nothing secret in the text: unchanged.
      {"host=db user=app", "connection refused", "connection refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactConnectionSecrets(c.text, c.dsn), c.want) << c.dsn;
  }
  Error kept("plain failure", ErrorKind::kOutcomeUnknown);
  Error same = RedactError(kept, {"password=topsecret"});
  EXPECT_EQ(same.Message(), "plain failure");
  Error cleaned = RedactError(Wrap("connect left datasource", Error("bad topsecret")),
                              {"", "password=topsecret"});
  EXPECT_EQ(cleaned.Message(), "connect left datasource: bad xxxxx");
}

// A password is hidden where the message carries it as a password, and
// nowhere else: a short one does not blot out letters of every word, and
// one equal to the user or database name leaves those names readable.
TEST(Secrets, OtherWordsStayReadable) {
  struct Case {
    std::string dsn, text, want;
  };
  const std::string pg_e = "host=127.0.0.1 port=43837 user=secure password=e dbname=kelpotter";
  const std::string my_same = "mysql://kelpotter:kelpotter@127.0.0.1:3306/kelpotter";
  const std::string pg_same = "host=h user=postgres password=orders dbname=orders";
  const Case cases[] = {
      {pg_e,
       "connection to server at \"127.0.0.1\", port 43837 failed: FATAL:  password "
       "authentication failed for user \"secure\"",
       ""},
      {my_same, "Error 1045 (28000): Access denied for user 'kelpotter'@'localhost'", ""},
      {my_same, "Error 1146 (42S02): Table 'kelpotter.only_pg' doesn't exist", ""},
      {pg_same, "FATAL:  database \"orders\" does not exist", ""},
      {"server=db;user id=sa;password=sa;database=x", "Login failed for user 'sa'.", ""},
      // Where the password stands as a password, even a short one goes.
      {pg_e, "bad option password=e dbname", "bad option password=xxxxx dbname"},
      {pg_e, "echo: e", "echo: xxxxx"},
      {my_same, "url mysql://kelpotter:kelpotter@127.0.0.1:3306/kelpotter",
       "url mysql://kelpotter:xxxxx@127.0.0.1:3306/kelpotter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactConnectionSecrets(c.text, c.dsn), c.want.empty() ? c.text : c.want)
        << c.dsn << " | " << c.text;
  }
  // A message of no known side: password fields and echoes of either
  // string, never a bare word.
  EXPECT_EQ(RedactConnectionStrings("near hunter22 in mysql://app:hunter22@db/shop or "
                                    "host=h password=topsecret",
                                    {"app:hunter22@tcp(db:3306)/shop", "password=topsecret"}),
            "near hunter22 in mysql://app:xxxxx@db/shop or host=h password=xxxxx");
  EXPECT_EQ(RedactConnectionStringsOf(Error("read right rows: Access denied for user 'kelpotter'"),
                                      {"password=kelpotter", my_same})
                .Message(),
            "read right rows: Access denied for user 'kelpotter'");
}

class MismatchFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ko-mismatch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_mask_ = umask(022);
  }
  void TearDown() override {
    umask(old_mask_);
    fs::remove_all(dir_);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
  mode_t old_mask_ = 0;
};

TEST_F(MismatchFileTest, MadeAtTheFirstRecordWithEachRecordOnItsOwnLine) {
  std::string path = dir_ + "/out/sub/mismatches.jsonl";
  {
    MismatchFile file(path);
    EXPECT_FALSE(fs::exists(dir_ + "/out"));
    diff::MismatchRecord changed;
    changed.Category = "changed";
    changed.Key = "7";
    changed.MismatchedColumns = {"name"};
    changed.Left = {{"name", "a<b"}};
    changed.Right = {{"name", "a&b"}};
    ASSERT_TRUE(file.Write(changed));
    // Written through to the file before the run goes on.
    EXPECT_EQ(Read(path),
              "{\"category\":\"changed\",\"key\":\"7\",\"mismatched_columns\":[\"name\"],"
              "\"left\":{\"name\":\"a\\u003cb\"},\"right\":{\"name\":\"a\\u0026b\"}}\n");
    diff::MismatchRecord missing;
    missing.Category = "missing_in_right";
    missing.Key = "8";
    missing.Values = {{"z", "1"}, {"a", "2"}};
    ASSERT_TRUE(file.Write(missing));
    EXPECT_TRUE(file.Close());
  }
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 under the mask
  EXPECT_TRUE(Read(path).ends_with(
      "{\"category\":\"missing_in_right\",\"key\":\"8\",\"values\":{\"a\":\"2\",\"z\":\"1\"}}\n"));
}

TEST_F(MismatchFileTest, ExistingFileIsReplacedOnlyWhenARecordArrives) {
  std::string path = dir_ + "/m.jsonl";
  std::ofstream(path) << "earlier run\n";
  { MismatchFile untouched(path); }
  EXPECT_EQ(Read(path), "earlier run\n");
  MismatchFile file(path);
  diff::MismatchRecord r;
  r.Category = "extra_in_right";
  ASSERT_TRUE(file.Write(r));
  EXPECT_EQ(Read(path).find("earlier"), std::string::npos);
}

TEST_F(MismatchFileTest, FailuresNameTheirStep) {
  std::string blocker = dir_ + "/plain";
  std::ofstream(blocker) << "x";
  MismatchFile under_file(blocker + "/m.jsonl");
  auto r = under_file.Write(diff::MismatchRecord{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("create mismatch file directory: mkdir " + blocker))
      << r.error().Message();

  fs::create_directory(dir_ + "/taken");
  MismatchFile on_folder(dir_ + "/taken");
  auto o = on_folder.Write(diff::MismatchRecord{});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "open mismatch file: open " + dir_ + "/taken: is a directory");
}

}  // namespace
}  // namespace kelpotter::app
