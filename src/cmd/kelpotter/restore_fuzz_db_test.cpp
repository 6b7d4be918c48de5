// Restore of damaged backups: real syncs and dedupes on the live servers
// write their backups in both formats; copies of them are damaged (cut at
// a byte, lines merged, doubled, dropped or swapped, NUL runs, flipped
// bytes, key texts changed, checksums taken off as in files written before
// them) and each copy is verified and applied on a fresh copy of the table
// as the run left it. Every copy must either be refused with the table
// unchanged or give back exactly the table before the run, as the server's
// own dump shows it. KELPOTTER_RESTORE_FUZZ_SEEDS runs any seeds; a
// failure names its seed, the file and the damage.
#include <cstdio>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/testing/resummed.h"
#include "cmd/kelpotter/db_test_support.h"
#include "datasource/row.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/edge_values.h"
#include "datasource/testing/query_rows.h"

namespace kelpotter::cmd {
namespace {

using namespace dbtest;
using datasource::Value;
using datasource::testing::EdgeColumn;
using datasource::testing::EdgeRows;
using datasource::testing::EdgeSample;
using datasource::testing::EdgeValues;
using datasource::testing::HexOf;

constexpr char kSeedVariable[] = "KELPOTTER_RESTORE_FUZZ_SEEDS";
// Damaged copies of each backup file per seed.
constexpr int kTrials = 10;

template <typename F>
std::function<EdgeSample(EdgeValues&)> Nullable(F f) {
  return [f](EdgeValues& g) { return g.OneIn(8) ? EdgeSample{Value(), std::nullopt} : f(g); };
}

std::function<EdgeSample(EdgeValues&)> AsText(std::function<std::string(EdgeValues&)> f) {
  return Nullable([f](EdgeValues& g) { return EdgeSample{Value::Text(f(g)), std::nullopt}; });
}

std::string Uuid(EdgeValues& g) {
  std::string h;
  for (int i = 0; i < 16; ++i) h += fmt::format("{:02x}", g.Below(256));
  // Version 4, RFC 4122 variant: MariaDB takes no other.
  h[12] = '4';
  h[16] = "89ab"[g.Below(4)];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Every type family of the backup tests, with short values so that a
// damage lands in every part of a line: texts with spaces at their ends
// and empty ones, byte strings, numbers at their scale, floats, moments of
// every precision, times, dates, UUIDs and NULLs.
std::vector<EdgeColumn> Columns(bool postgres) {
  auto text = [](size_t max, bool no_trailing) {
    return Nullable([=](EdgeValues& g) {
      return EdgeSample{Value::Text(g.Text(max, false, no_trailing)), std::nullopt};
    });
  };
  auto bytes = Nullable([](EdgeValues& g) {
    return EdgeSample{Value::FromBytes(g.Bytes(24, false)), std::nullopt};
  });
  auto big = Nullable([](EdgeValues& g) { return EdgeSample{Value::Int(g.Int64()), {}}; });
  const std::string hex = postgres ? "encode(convert_to({c}, 'UTF8'), 'hex')" : "HEX({c})";
  const std::string as_text = postgres ? "{c}::text" : "CAST({c} AS CHAR)";
  if (postgres) {
    return {
        {"v", "VARCHAR(40)", hex, text(40, false)},
        {"ch", "CHAR(8)", "encode(bpcharsend({c}), 'hex')", text(8, false)},
        {"by", "BYTEA", "encode({c}, 'hex')", bytes},
        {"num", "NUMERIC(24,6)", as_text, AsText([](EdgeValues& g) { return g.Decimal(16, 6); })},
        {"numu", "NUMERIC", as_text, AsText([](EdgeValues& g) { return g.FreeDecimal(); })},
        {"big", "BIGINT", as_text, big},
        {"f8", "DOUBLE PRECISION", "encode(float8send({c}), 'hex')",
         Nullable([](EdgeValues& g) { return EdgeSample{Value::Float64(g.Double()), {}}; })},
        {"f4", "REAL", "encode(float4send({c}), 'hex')",
         Nullable([](EdgeValues& g) { return EdgeSample{Value::Float32(g.Float()), {}}; })},
        {"ts6", "TIMESTAMP(6)", as_text, AsText([](EdgeValues& g) { return g.DateTime(6, true); })},
        {"ts3", "TIMESTAMP(3)", as_text, AsText([](EdgeValues& g) { return g.DateTime(3, true); })},
        {"ts0", "TIMESTAMP(0)", as_text, AsText([](EdgeValues& g) { return g.DateTime(0, true); })},
        {"tz", "TIMESTAMPTZ", "({c} AT TIME ZONE 'UTC')::text",
         AsText([](EdgeValues& g) { return g.DateTime(6, true) + "+00"; })},
        {"tm", "TIME(6)", as_text, AsText([](EdgeValues& g) { return g.Clock(6, true); })},
        {"d", "DATE", as_text, AsText([](EdgeValues& g) { return g.Date(); })},
        {"u", "UUID", as_text, AsText(Uuid)},
        {"ok", "BOOLEAN", as_text,
         Nullable([](EdgeValues& g) { return EdgeSample{Value::Bool(g.OneIn(2)), {}}; })},
    };
  }
  const std::string float_dump =
      "CONCAT(CAST({c} + 0e0 AS CHAR), IF({c} = 0 AND ATAN2({c}, -1) < 0, ' negative', ''))";
  return {
      {"v", "VARCHAR(40)", hex, text(40, false)},
      {"ch", "CHAR(8)", hex, text(8, true)},
      {"vbin", "VARBINARY(40)", "HEX({c})", bytes},
      {"amount", "DECIMAL(24,6)", as_text, AsText([](EdgeValues& g) { return g.Decimal(16, 6); })},
      {"whole", "DECIMAL(18,0)", as_text, AsText([](EdgeValues& g) { return g.Decimal(18, 0); })},
      {"big", "BIGINT", as_text, big},
      {"dbl", "DOUBLE", float_dump,
       Nullable([](EdgeValues& g) { return EdgeSample{Value::Float64(g.Double(false)), {}}; })},
      {"flt", "FLOAT", float_dump,
       Nullable([](EdgeValues& g) { return EdgeSample{Value::Float32(g.Float(false)), {}}; })},
      {"dt6", "DATETIME(6)", as_text, AsText([](EdgeValues& g) { return g.DateTime(6, false); })},
      {"dt3", "DATETIME(3)", as_text, AsText([](EdgeValues& g) { return g.DateTime(3, false); })},
      {"dt0", "DATETIME", as_text, AsText([](EdgeValues& g) { return g.DateTime(0, false); })},
      {"tm6", "TIME(6)", as_text, AsText([](EdgeValues& g) { return g.MySQLTime(6); })},
      {"d", "DATE", as_text, AsText([](EdgeValues& g) { return g.Date(); })},
      {"u", "UUID", as_text, AsText(Uuid)},
      {"ok", "TINYINT(1)", as_text,
       Nullable([](EdgeValues& g) { return EdgeSample{Value::Int(g.OneIn(2) ? 1 : 0), {}}; })},
  };
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    out.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// The file without its checksums, as a program that wrote none left it.
std::string WithoutSums(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    static constexpr std::string_view kSum = ",\"sum\":\"";
    if (text.compare(i, kSum.size(), kSum) == 0 && i + kSum.size() + 9 <= text.size() &&
        text[i + kSum.size() + 8] == '"') {
      i += kSum.size() + 9;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

using backup::testing::Resummed;

struct Damaged {
  std::string text;
  std::string what;
};

// One damage of the file, chosen by rng. `key` is the spelling of the key
// column before its value ("\"id\":" in JSON Lines, "\"id\" = " or
// "`id` = " in SQL).
Damaged Damage(const std::string& file, const std::string& key, std::mt19937_64& rng) {
  auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  std::vector<std::string> lines = SplitLines(file);
  const size_t kind = below(9);
  switch (kind) {
    case 0: {
      const size_t at = below(file.size());
      return {file.substr(0, at), fmt::format("cut at byte {}", at)};
    }
    case 1: {
      const size_t i = below(lines.size() - 1);
      if (!lines[i].empty() && lines[i].back() == '\n') lines[i].pop_back();
      return {JoinLines(lines), fmt::format("line {} merged with the next", i + 1)};
    }
    case 2: {
      const size_t i = below(lines.size());
      lines.insert(lines.begin() + static_cast<long>(i), lines[i]);
      return {JoinLines(lines), fmt::format("line {} doubled", i + 1)};
    }
    case 3: {
      const size_t i = below(lines.size());
      lines.erase(lines.begin() + static_cast<long>(i));
      return {JoinLines(lines), fmt::format("line {} dropped", i + 1)};
    }
    case 4: {
      std::string out = file;
      const size_t at = below(out.size());
      const size_t n = 1 + below(40);
      if (rng() % 2 == 0) {
        for (size_t i = at; i < std::min(out.size(), at + n); ++i) out[i] = '\0';
        return {out, fmt::format("{} bytes from byte {} zeroed", n, at)};
      }
      out.insert(at, std::string(n, '\0'));
      return {out, fmt::format("{} NUL bytes put in at byte {}", n, at)};
    }
    case 5: {
      std::string out = file;
      std::string what = "bytes changed:";
      const size_t n = 1 + below(3);
      for (size_t k = 0; k < n; ++k) {
        const size_t at = below(out.size());
        const char was = out[at];
        out[at] = rng() % 2 == 0 ? static_cast<char>(was ^ (1 << below(8)))
                                 : static_cast<char>(below(256));
        what += fmt::format(" {} (0x{:02x} to 0x{:02x})", at, static_cast<unsigned char>(was),
                            static_cast<unsigned char>(out[at]));
      }
      return {out, what};
    }
    case 6:
    case 7: {
      // A key text changed; with the checksums taken off too (kind 7, half
      // of the time), as in a file written before them, only to texts that
      // are not the column's own form, which no check but the form's can
      // catch; or (kind 7, the other half) with every sum computed again
      // over the changed lines, which leaves the checks of the records'
      // own values to find it.
      const bool resum = kind == 7 && rng() % 2 == 0;
      const bool strip = kind == 7 && !resum;
      std::string out = strip ? WithoutSums(file) : file;
      std::vector<size_t> at;
      for (size_t p = out.find(key); p != std::string::npos; p = out.find(key, p + 1)) {
        const size_t v = p + key.size();
        if (v < out.size() && (std::isdigit(static_cast<unsigned char>(out[v])) || out[v] == '-')) {
          at.push_back(v);
        }
      }
      if (at.empty()) return {out, strip ? "checksums taken off, no key text found" : "no key"};
      const size_t v = at[below(at.size())];
      size_t end = v + 1;
      while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
      const std::string n = out.substr(v, end - v);
      const bool sql = key.find(" = ") != std::string::npos;
      const std::string q = sql ? "'" : "\"";
      std::vector<std::string> variants = {q + n + "abc" + q,        q + " " + n + " " + q,
                                           n + ".0000000001",        q + n + " OR 1=1" + q,
                                           q + "0" + n + q,          q + "+" + n + q,
                                           q + n + ".0" + q,         q + n + "e0" + q};
      if (!strip) {
        variants.insert(variants.end(), {std::to_string(std::stoll(n) + 1), "-" + n, "0"});
      }
      const std::string to = variants[below(variants.size())];
      out.replace(v, end - v, to);
      if (resum) out = Resummed(out);
      return {out, fmt::format("{}key text {} at byte {} made {}",
                               strip ? "checksums taken off, " : resum ? "sums computed again, " : "",
                               n, v, to)};
    }
    default: {
      const size_t i = below(lines.size()), j = below(lines.size());
      std::swap(lines[i], lines[j]);
      return {JoinLines(lines), fmt::format("lines {} and {} swapped", i + 1, j + 1)};
    }
  }
}

class RestoreFuzzTest : public ServerPairTest {
 protected:
  struct Side {
    datasource::Client* client;
    std::string driver, dsn;
    std::vector<EdgeColumn> columns;
  };

  void SetUp() override {
    OpenServers("cmdfuzz", {"KELPOTTER_DRIVER", "KELPOTTER_DSN", "KELPOTTER_LEFT_DRIVER",
                            "KELPOTTER_RIGHT_DRIVER", "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN",
                            "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    MakeDir("/tmp/ko-cmdfuzz-XXXXXX");
    copy_ = table_ + "_copy";
  }
  void TearDown() override {
    if (pg_) Exec(*pg_, "DROP TABLE IF EXISTS " + copy_);
    if (my_) Exec(*my_, "DROP TABLE IF EXISTS " + copy_);
    ServerPairTest::TearDown();
  }

  // The table made anew; with a key, or without one and every row of
  // `copies` ids given that many times more, for a dedupe to remove.
  void Fill(const Side& s, const std::string& table, const EdgeRows& rows, bool keyed,
            const std::set<int>& revised = {}) {
    Exec(*s.client, "DROP TABLE IF EXISTS " + table);
    std::string columns = keyed ? "id INT PRIMARY KEY, rev INT" : "id INT, rev INT";
    for (const auto& c : s.columns) columns += ", " + c.name + " " + c.type + " NULL";
    Exec(*s.client, "CREATE TABLE " + table + " (" + columns + ")");
    datasource::Strings names{"id", "rev"};
    for (const auto& c : s.columns) names.push_back(c.name);
    for (const auto& [id, cells] : rows) {
      datasource::Row r;
      r.Set("id", Value::Int(id), "", "");
      r.Set("rev", Value::Int(revised.contains(id) ? 1 : 0), "", "");
      for (size_t i = 0; i < cells.size(); ++i) r.Set(s.columns[i].name, cells[i].value, "", "");
      const int times = keyed ? 1 : 1 + (id % 3 == 0) + (id % 7 == 0);
      for (int k = 0; k < times; ++k) {
        auto done = s.client->InsertRow(*Context::Background(), table, names, r);
        ASSERT_TRUE(done) << "row " << id << ": " << done.error().Message();
      }
    }
  }

  // The server's own dump, a line per row, in key order and then by every
  // column (so that identical rows of a table without a key line up).
  std::vector<std::string> Dump(const Side& s) {
    std::string select = "SELECT id, rev";
    for (const auto& c : s.columns) {
      std::string expr = c.dump;
      for (size_t at; (at = expr.find("{c}")) != std::string::npos;) expr.replace(at, 3, c.name);
      select += ", " + expr;
    }
    select += " FROM " + table_ + " ORDER BY 1";
    for (size_t i = 2; i <= s.columns.size() + 2; ++i) select += ", " + std::to_string(i);
    auto* sql = dynamic_cast<datasource::SQLClient*>(s.client);
    std::vector<std::string> out;
    if (sql == nullptr) {
      ADD_FAILURE() << "not an SQL client";
      return out;
    }
    for (const auto& cells : datasource::testing::QueryRows(*sql, select)) {
      std::string line;
      for (const auto& v : cells) {
        line += (v.kind() == datasource::Value::Kind::kNull ? "<null>"
                                                            : datasource::FormatQueryValue(v)) +
                "|";
      }
      out.push_back(std::move(line));
    }
    return out;
  }

  void KeepCopy(const Side& s) {
    Exec(*s.client, "DROP TABLE IF EXISTS " + copy_);
    Exec(*s.client, "CREATE TABLE " + copy_ + " AS SELECT * FROM " + table_);
  }
  void Reset(const Side& s) {
    Exec(*s.client, "DELETE FROM " + table_);
    Exec(*s.client, "INSERT INTO " + table_ + " SELECT * FROM " + copy_);
  }

  Outcome Restore(const Side& s, const std::string& file, std::vector<std::string> more) {
    std::vector<std::string> args = {"restore", "--driver", s.driver, "--dsn", s.dsn,
                                     "--input-file", file, "--output", "json"};
    args.insert(args.end(), more.begin(), more.end());
    return RunArgs(args);
  }

  // Damaged copies of the backup, each verified and applied on the table
  // as the run left it (`after`): refused with the table unchanged, or the
  // table of `before` given back.
  void Trials(const Side& s, uint64_t seed, const std::string& run, const std::string& backup,
              const std::string& format, const std::vector<std::string>& before,
              const std::vector<std::string>& after) {
    const std::string original = ReadFile(backup);
    ASSERT_FALSE(original.empty());
    const std::string key = format == "sql" ? (s.driver == "mysql" ? "`id` = " : "\"id\" = ")
                                            : "\"id\":";
    const std::string damaged = dir_ + "/damaged." + format;
    int refused = 0, restored = 0;
    for (int trial = -2; trial < kTrials; ++trial) {
      std::mt19937_64 rng(seed * 7919 + static_cast<uint64_t>(trial + 2) +
                          std::hash<std::string>{}(run + format) % 100000 * 131);
      Damaged d = trial == -2   ? Damaged{original, "none"}
                  : trial == -1 ? Damaged{WithoutSums(original), "checksums taken off"}
                                : Damage(original, key, rng);
      const std::string note = fmt::format(
          "{} (run again with {}={}), {} backup in {}, trial {}, damage: {}", seed,
          kSeedVariable, seed, run, format, trial, d.what);
      {
        std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
        out << d.text;
      }
      Reset(s);
      ASSERT_EQ(Dump(s), after) << note;
      Outcome verify = Restore(s, damaged, {"--verify-only"});
      ASSERT_EQ(Dump(s), after) << "verify-only changed the table; seed " << note;
      std::vector<std::string> apply = {"--apply"};
      if (trial % 2 != 0) apply.push_back("--transaction");
      Outcome applied = Restore(s, damaged, apply);
      const auto now = Dump(s);
      if (trial < 0) {
        ASSERT_EQ(applied.status, 0) << "seed " << note << ": " << applied.err;
        ASSERT_EQ(now, before) << "seed " << note;
        continue;
      }
      if (applied.status != 0) {
        ++refused;
        EXPECT_EQ(now, after) << "refused after a change; seed " << note << ": " << applied.err;
        continue;
      }
      if (now == before) {
        ++restored;
        continue;
      }
      // Only a file left without a record may pass and change nothing.
      auto doc = ParseJson(applied.out);
      const bool nothing = doc.is_object() && doc["summary"]["applied_statements"] == 0;
      EXPECT_TRUE(nothing && now == after)
          << "exit 0 with a table that is neither as before nor unchanged; seed " << note
          << "\n" << applied.err << "\n" << applied.out;
    }
    EXPECT_GT(refused, 0) << run << " " << format;
  }

  void Fuzz(const Side& s) {
    for (uint64_t seed : datasource::testing::SeedsFrom(kSeedVariable, {1, 2})) {
      EdgeValues g(seed);
      const auto tables = datasource::testing::GenerateEdgeTables(g, s.columns);
      for (const std::string format : {"jsonl", "sql"}) {
        SCOPED_TRACE(fmt::format("seed {}, sync, {}", seed, format));
        Fill(s, table_, tables.before, true);
        Fill(s, same_, tables.after, true, tables.changed);
        if (HasFatalFailure()) return;
        const auto before = Dump(s);
        const std::string backup = dir_ + "/sync." + format;
        std::remove(backup.c_str());  // each seed's own backup: a taken path is refused
        Outcome synced = RunArgs({"sync", "--left-driver", s.driver, "--left-dsn", s.dsn,
                                  "--right-driver", s.driver, "--right-dsn", s.dsn,
                                  "--left-table", table_, "--right-table", same_, "--key", "id",
                                  "--apply", "--delete-missing", "--backup-file", backup,
                                  "--backup-format", format});
        ASSERT_EQ(synced.status, 0) << synced.err;
        const auto after = Dump(s);
        ASSERT_NE(after, before);
        KeepCopy(s);
        Trials(s, seed, "sync", backup, format, before, after);
        if (HasFatalFailure()) return;
      }
      for (const std::string format : {"jsonl", "sql"}) {
        SCOPED_TRACE(fmt::format("seed {}, dedupe, {}", seed, format));
        Fill(s, table_, tables.before, false);
        if (HasFatalFailure()) return;
        const auto before = Dump(s);
        const std::string backup = dir_ + "/dedupe." + format;
        std::remove(backup.c_str());  // each seed's own backup: a taken path is refused
        Outcome deduped = RunArgs({"dedupe", "--driver", s.driver, "--dsn", s.dsn, "--table",
                                   table_, "--key", "id", "--apply", "--backup-file", backup,
                                   "--backup-format", format});
        ASSERT_EQ(deduped.status, 0) << deduped.err;
        const auto after = Dump(s);
        ASSERT_NE(after, before);
        KeepCopy(s);
        Trials(s, seed, "dedupe", backup, format, before, after);
        if (HasFatalFailure()) return;
      }
    }
  }

  std::string copy_;
};

TEST_F(RestoreFuzzTest, DamagedBackupsOnPostgresAreRefusedOrRestoreExactly) {
  Fuzz({pg_.get(), "postgres", pg_dsn_, Columns(true)});
}

TEST_F(RestoreFuzzTest, DamagedBackupsOnMariaDBAreRefusedOrRestoreExactly) {
  Fuzz({my_.get(), "mysql", my_dsn_, Columns(false)});
}

}  // namespace
}  // namespace kelpotter::cmd
