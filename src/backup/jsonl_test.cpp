// JSON Lines backups read back with the program's own JSON reader: every
// value must come back exactly, or the write must fail before any byte of
// the record reaches the file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "base/json.h"

namespace kelpotter::backup {
namespace {

using base::json::Json;
using datasource::Value;

// Each test gets a directory of its own, and only the path of the file is prepared: the writer
// creates the file itself and refuses one that exists.
class JSONLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/backup_jsonl_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/out.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The record lines, after the file's opening commit mark.
  std::vector<std::string> Lines() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the file ends inside a record";
    std::vector<std::string> out;
    size_t start = 0;
    // Every line ends in its checksum, which the tests below leave out.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      // A line is intact only if the sum at its end matches the sum of the part it covers. Only
      // that part is returned, so the tests compare plain records; a line without a sum fails the
      // expectation and is returned whole.
      auto split = SplitSum(line);
      EXPECT_TRUE(split && LineSum(split->covered) == split->sum) << line;
      out.push_back(split ? split->covered : line);
    }
    if (out.empty()) return out;
    // The first line must be the mark with 0 batches that Open writes. It is taken off so that
    // lines[0] is the first record.
    EXPECT_TRUE(out.front().ends_with(R"("kind":"committed","batches":0})")) << out.front();
    out.erase(out.begin());
    return out;
  }

  Json ParseLine(const std::string& line) {
    auto parsed = base::json::Parse(line);
    // ASSERT cannot be used in a function that returns a value, so a failed parse is reported here
    // and the test goes on with a default Json.
    EXPECT_TRUE(parsed) << parsed.error().Message() << ": " << line;
    Json j = parsed ? std::move(*parsed) : Json();
    return j;
  }

  std::string dir_, path_;
};

base::Instant At(int64_t seconds, int32_t nanos, int32_t offset, std::string zone) {
  return base::Instant{seconds, nanos, offset, std::move(zone)};
}

TEST_F(JSONLTest, ValuesReadBackExactly) {
  Record r;
  r.Mode = "sync";
  r.Table = "public.items";
  r.Kind = "update";
  r.Key = "id=7";
  r.KeyColumns = {"id"};
  // The length of 3 keeps the NUL, where a plain literal would end after the a. The rest brings
  // quotes, a backslash, control characters, text that looks already escaped, and UTF-8 sequences
  // of two and four bytes.
  const std::string hostile = std::string("a\0b", 3) + "'\"\\\n\r\t<tag>&amp;\xc5\xbc\xf0\x9f\x90\xa2";
  // The numbers sit where a conversion would lose something: the largest uint64 fits neither a
  // signed 64-bit integer nor a double exactly, 3.0 and -0.0 could pass for integers, and
  // denorm_min is the smallest double above zero.
  r.Before = {
      {"id", Value::Int(7)},
      {"u64", Value::Uint(std::numeric_limits<uint64_t>::max())},
      {"i64", Value::Int(std::numeric_limits<int64_t>::min())},
      {"negzero", Value::Float64(-0.0)},
      {"whole", Value::Float64(3.0)},
      {"huge", Value::Float64(1e300)},
      {"tiny", Value::Float64(std::numeric_limits<double>::denorm_min())},
      {"tenth", Value::Float64(0.1)},
      {"single", Value::Float32(0.1f)},
      {"text", Value::Text(hostile)},
      {"empty", Value::Text("")},
      {"bytes", Value::FromBytes("plain bytes")},
      {"null", Value::Null()},
      {"flag", Value::Bool(false)},
      {"at_offset", Value::FromInstant(At(1709294400, 123456789, 7200, "+02"))},
      {"at_utc", Value::FromInstant(At(1709294400, 500000000, 0, "UTC"))},
  };
  r.After = {{"id", Value::Int(7)}, {"text", Value::Text("new")}};

  JSONLWriter w(path_, config::Driver::kPostgres);
  ASSERT_TRUE(w.Write(r));
  ASSERT_TRUE(w.Close());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Raw form: escapes of the program's JSON writer, shortest float digits
  // that still read as floats.
  EXPECT_NE(lines[0].find("\\u003ctag\\u003e\\u0026amp;"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"negzero\":-0.0"), std::string::npos) << lines[0];
  // The comma in the searched text proves that the number ends at 0.1; without it 0.10000000149
  // would match too.
  EXPECT_NE(lines[0].find("\"single\":0.1,"), std::string::npos) << lines[0];

  Json j = ParseLine(lines[0]);
  const Json& b = j["before"];
  EXPECT_TRUE(b["u64"].is_number_unsigned());
  EXPECT_EQ(b["u64"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(b["i64"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(b["negzero"].is_number_float());
  // -0.0 equals 0.0 in a comparison, so only the sign bit shows that the sign came back.
  EXPECT_TRUE(std::signbit(b["negzero"].get<double>()));
  ASSERT_TRUE(b["whole"].is_number_float()) << "a float must not read back as an integer";
  EXPECT_EQ(b["whole"].get<double>(), 3.0);
  EXPECT_EQ(b["huge"].get<double>(), 1e300);
  EXPECT_EQ(b["tiny"].get<double>(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(b["tenth"].get<double>(), 0.1);
  EXPECT_EQ(static_cast<float>(b["single"].get<double>()), 0.1f);
  EXPECT_EQ(b["text"].get<std::string>(), hostile);
  EXPECT_EQ(b["empty"].get<std::string>(), "");
  EXPECT_EQ(b["bytes"].get<std::string>(), "\\x706c61696e206279746573");  // "plain bytes"
  // The content is valid UTF-8, yet the column is listed: the list follows the kind of the value
  // and not what it holds.
  EXPECT_EQ(j["bytes"], Json::array({"bytes"}));
  EXPECT_TRUE(b["null"].is_null());
  EXPECT_EQ(b["flag"].get<bool>(), false);
  // Both instants are the same second, 1709294400, which is 12:00:00 UTC; the offset of 7200
  // seconds moves this one to 14:00:00. Trailing zeros of the fraction are dropped, so 500000000
  // nanoseconds read .5 below.
  EXPECT_EQ(b["at_offset"].get<std::string>(), "2024-03-01T14:00:00.123456789+02:00");
  EXPECT_EQ(b["at_utc"].get<std::string>(), "2024-03-01T12:00:00.5Z");
  EXPECT_EQ(j["after"]["text"].get<std::string>(), "new");
}

TEST_F(JSONLTest, MembersInRecordOrderColumnsInByteOrderEmptiesLeftOut) {
  Record sync;
  sync.Mode = "sync";
  sync.Table = "t";
  sync.Kind = "insert";
  sync.Key = "id=1";
  sync.KeyColumns = {"id"};
  // Byte order puts A (0x41) before a (0x61), so the expected line runs A, a, b, id whatever the
  // order given here.
  sync.After = {{"b", Value::Int(2)}, {"A", Value::Int(1)}, {"a", Value::Int(3)}, {"id", Value::Int(1)}};
  Record dedupe = DedupeRecord("t", datasource::Row());
  dedupe.Key = "id=2";
  dedupe.Before = {{"id", Value::Int(2)}, {"ignored", Value::Text("x")}};
  Record bare;
  bare.Mode = "sync";
  bare.Table = "t";
  bare.Kind = "delete";

  JSONLWriter w("  " + path_ + "  ", config::Driver::kPostgres);
  for (const Record* r : {&sync, &dedupe, &bare}) ASSERT_TRUE(w.Write(*r));
  ASSERT_TRUE(w.Close());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // With a key column the condition names only the key and not the other columns of after.
  EXPECT_EQ(lines[0],
            R"({"mode":"sync","table":"t","kind":"insert","key":"id=1","key_columns":["id"],)"
            R"("after":{"A":1,"a":3,"b":2,"id":1},"check":{"expect":"present","where":"\"id\" = 1"}})");
  // This record has a key text but no key columns, so the condition covers both columns of before,
  // and the expectation is "one" instead of "present".
  EXPECT_EQ(lines[1],
            R"({"mode":"dedupe","table":"t","kind":"delete","key":"id=2",)"
            R"("before":{"id":2,"ignored":"x"},"reason":"identical_duplicate",)"
            R"("check":{"expect":"one","where":"\"id\" = 2 AND \"ignored\" = 'x'"}})");
  EXPECT_EQ(lines[2], R"({"mode":"sync","table":"t","kind":"delete"})");
}

// A byte string of any driver is kept in bytea's hex input form and its
// column named in "bytes", so that any bytes (not only UTF-8) come back
// exactly; a text that merely looks like hex stays a text.
TEST_F(JSONLTest, ByteStringsAreWrittenInByteaHex) {
  Record r;
  r.Mode = "sync";
  r.Table = "t";
  r.Kind = "insert";
  // The four bytes are 00 ff 5c 78, so the data holds a backslash and an x of its own; the
  // explicit length keeps the leading NUL.
  r.After = {{"b", Value::FromBytes(std::string("\x00\xff\\x", 4))}, {"t", Value::Text("\\x41")}};
  // Backslashes multiply on the way: the value has one, the E'' literal doubles it to two, and
  // JSON doubles those to four.
  EXPECT_EQ(EncodeRecordLine(r, config::Driver::kPostgres).value(),
            R"({"mode":"sync","table":"t","kind":"insert","after":{"b":"\\x00ff5c78","t":"\\x41"},"bytes":["b"],)"
            R"("check":{"expect":"present","where":"\"b\" = E'\\\\x00ff5c78' AND \"t\" = E'\\\\x41'"}})");
  // 0xe7 at the end of a text would be refused as invalid UTF-8; as bytes it passes and reads
  // 61e7. The MySQL condition uses backticks and an X'' literal, so it holds no backslash to
  // escape.
  r.After = {{"b", Value::FromBytes("a\xe7")}};
  EXPECT_EQ(EncodeRecordLine(r, config::Driver::kMySQL).value(),
            R"({"mode":"sync","table":"t","kind":"insert","after":{"b":"\\x61e7"},"bytes":["b"],)"
            R"("check":{"expect":"present","where":"`b` = X'61e7'"}})");

  JSONLWriter w(path_, config::Driver::kPostgres);
  r.After = {{"b", Value::FromBytes(std::string("\x00\xff", 2))}};
  ASSERT_TRUE(w.Write(r));
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         R"({"mode":"sync","table":"t","kind":"insert","after":{"b":"\\x00ff"},"bytes":["b"],)"
                         R"("check":{"expect":"present","where":"\"b\" = E'\\\\x00ff'"}})"});
}

// A value that JSON cannot carry unchanged fails the write, and nothing of
// that record reaches the file; the writer stays usable.
TEST_F(JSONLTest, UnwritableValuesFailBeforeAnyByteIsWritten) {
  struct Case {
    const char* name;
    Value value;
    const char* message;
  };
  // In caf followed by 0xe9 the bad byte has offset 3, counted from 0. 253402300800 is the first
  // second of year 10000 and -62198755200 the first of year -1, the nearest years on either side
  // of the range.
  const Case cases[] = {
      {"text", Value::Text("caf\xe9"), "column \"v\": text is not valid UTF-8 (byte 0xe9 at offset 3)"},
      {"nan", Value::Float64(std::nan("")), "column \"v\": JSON has no number for NaN"},
      {"inf", Value::Float32(std::numeric_limits<float>::infinity()), "JSON has no number for +Inf"},
      {"-inf", Value::Float64(-std::numeric_limits<double>::infinity()), "JSON has no number for -Inf"},
      {"year", Value::FromInstant(At(253402300800, 0, 0, "UTC")),
       "time year 10000 outside of range [0,9999] of RFC 3339; a JSON Lines backup cannot hold "
       "it, --backup-format sql can"},
      {"BC date", Value::FromInstant(At(-62198755200, 0, 0, "UTC")),
       "time year -1 outside of range [0,9999] of RFC 3339; a JSON Lines backup cannot hold it, "
       "--backup-format sql can"},
  };
  Record good;
  good.Mode = "dedupe";
  good.Table = "t";
  good.Kind = "delete";
  good.Before = {{"v", Value::Int(1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());  // a writer never replaces a file
    JSONLWriter w(path_, config::Driver::kPostgres);
    ASSERT_TRUE(w.Write(good));
    Record bad = good;
    // id sorts before v, so part of the record is already encoded when v fails; the line count
    // below shows that none of it was written.
    bad.Before = {{"id", Value::Int(2)}, {"v", c.value}};
    auto res = w.Write(bad);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(c.message), std::string::npos) << res.error().Message();
    EXPECT_NE(res.error().Message().find("table \"t\""), std::string::npos);
    // Append only gathers lines in memory, so a sync is needed before Lines can count them in the
    // file.
    ASSERT_TRUE(w.Sync());
    EXPECT_EQ(Lines().size(), 1u);
    ASSERT_TRUE(w.Write(good));
    ASSERT_TRUE(w.Sync());
    EXPECT_EQ(Lines().size(), 2u);
    ASSERT_TRUE(w.Close());
  }
  // Not only values: every text of the record is checked.
  Record bad_key = good;
  bad_key.Key = "id=\xff";
  std::remove(path_.c_str());
  JSONLWriter w(path_, config::Driver::kPostgres);
  auto res = w.Write(bad_key);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("key text is not valid UTF-8"), std::string::npos);
}

TEST(RecordTest, SyncAndDedupeRecordsCarryTheirRows) {
  auto shape = std::make_shared<datasource::RowShape>(std::vector<std::string>{"id", "name", "note"});
  datasource::Row left(shape), right(shape);
  left.Key = "id=007";
  right.Key = "id=7";
  left.SetCell(0, Value::Text("007"), "007", "");
  left.SetCell(1, Value::Text("old"), "old", "");
  left.SetCell(2, Value::Null(), "NULL", "");
  right.SetCell(0, Value::Text("7"), "7", "");
  right.SetCell(1, Value::Text("new"), "new", "");
  right.SetCell(2, Value::Text("n"), "n", "");

  datasource::Mutation del{datasource::MutationKind::kDelete, left, {}, {Value::Text("007")}};
  Record d = SyncRecord("t", {"id"}, del);
  EXPECT_EQ(d.Mode, "sync");
  EXPECT_EQ(d.Kind, "delete");
  EXPECT_EQ(d.Key, "id=007");
  // The null cell is kept as a null entry, which tells it apart from a column that the row did not
  // have.
  EXPECT_EQ(d.Before, (Values{{"id", Value::Text("007")}, {"name", Value::Text("old")}, {"note", Value::Null()}}));
  EXPECT_TRUE(d.After.empty());

  datasource::Mutation upd{datasource::MutationKind::kUpdate, left, right, {}};
  Record u = SyncRecord("t", {"id"}, upd);
  EXPECT_EQ(u.Kind, "update");
  // The key of an update comes from the new row, while Before keeps the old spelling 007.
  EXPECT_EQ(u.Key, "id=7");
  EXPECT_EQ(u.Before.at("id"), Value::Text("007"));
  EXPECT_EQ(u.After.at("name"), Value::Text("new"));

  datasource::Mutation ins{datasource::MutationKind::kInsert, {}, right, {}};
  Record i = SyncRecord("t", {}, ins);
  EXPECT_EQ(i.Kind, "insert");
  EXPECT_TRUE(i.Before.empty());
  EXPECT_EQ(i.After.size(), 3u);

  // A dedupe record is a delete of the row it is given, so all three cells, the null one included,
  // are in Before.
  Record dd = DedupeRecord("t", left);
  EXPECT_EQ(dd.Mode, "dedupe");
  EXPECT_EQ(dd.Reason, "identical_duplicate");
  EXPECT_EQ(dd.Before.size(), 3u);
}

}  // namespace
}  // namespace kelpotter::backup
