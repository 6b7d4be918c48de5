// Tables keyed on dates, timestamps and UUIDs, end to end across the live
// PostgreSQL and MariaDB servers, each way round: identical tables compare
// equal; a changed left copy syncs (an update found by the left's own key,
// an insert, a delete), after which the same compare finds nothing, a
// second sync plans nothing and both databases' own clients show the same
// rows; and the sync's backup restores the left table byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/kelpotter/db_test_support.h"

namespace kelpotter::cmd {
namespace {

using namespace dbtest;

// One key kind: each server's column definitions (the key column or
// columns first, then v INT), the key's SQL literals for every row on each
// server, the literal of one more key that only the left table gets, and
// for each server the expression its client shows the key by: `*_show` as
// stored (the restore must give back exactly that), `*_same` in one form
// for both servers.
struct KeyCase {
  std::string name;
  std::string pg_columns, my_columns;
  std::string key;
  std::vector<std::string> pg_keys, my_keys;
  std::string pg_extra, my_extra;
  std::string pg_show, my_show;
  std::string pg_same, my_same;
  // Run on the left table (its name in place of {}) after the changes
  // above, and the further updates it makes.
  std::string left_change;
  size_t left_changed = 0;
};

// A server's key case side.
struct Side {
  bool pg;
};

std::vector<std::string> Literals(std::vector<std::string> values) {
  for (auto& v : values) v = "'" + v + "'";
  return values;
}

const std::string kTimeShowPg = "to_char(k, 'YYYY-MM-DD HH24:MI:SS.US')";
const std::string kTimeShowMy = "DATE_FORMAT(k, '%Y-%m-%d %H:%i:%s.%f')";

KeyCase Temporal(std::string name, std::string pg_type, std::string my_type,
                 std::vector<std::string> values, std::string extra) {
  KeyCase c;
  c.name = std::move(name);
  c.pg_columns = "k " + pg_type + " PRIMARY KEY, v INT";
  c.my_columns = "k " + my_type + " PRIMARY KEY, v INT";
  c.key = "k";
  c.pg_keys = c.my_keys = Literals(std::move(values));
  c.pg_extra = c.my_extra = "'" + extra + "'";
  return c;
}

const char kUuidChar[] = "CHAR(36) CHARACTER SET ascii COLLATE ascii_bin";

KeyCase UuidCase(std::string name, std::string my_type, bool upper) {
  const std::vector<std::string> uuids = {
      "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "00000000-0000-0000-0000-000000000000",
      "ffffffff-0000-4000-8000-123456789abc", "9f000000-0000-1000-8000-000000000001",
      "b1e2c3d4-0000-1000-a000-00000000000b", "C0000000-0000-4000-8000-00000000000c"};
  KeyCase c;
  c.name = std::move(name);
  c.pg_columns = "k UUID PRIMARY KEY, v INT";
  c.my_columns = "k " + my_type + " PRIMARY KEY, v INT";
  c.key = "k";
  for (const auto& u : uuids) {
    c.pg_keys.push_back("'" + u + "'");
    std::string spelled = u;
    for (char& ch : spelled) {
      ch = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    c.my_keys.push_back("'" + spelled + "'");
  }
  c.pg_extra = "'12345678-0000-4000-8000-000000000000'";
  c.my_extra = upper ? "'DDDDDDDD-0000-4000-8000-000000000000'" : "'dddddddd-0000-4000-8000-000000000000'";
  c.pg_show = c.pg_same = "k::text";
  c.my_show = "CAST(k AS CHAR)";
  c.my_same = "LOWER(CAST(k AS CHAR))";
  return c;
}

std::vector<KeyCase> Cases() {
  std::vector<KeyCase> out;
  {
    KeyCase c = Temporal("date", "DATE", "DATE",
                         {"2024-01-01", "1999-12-31", "2024-02-29", "2000-01-01", "1970-01-01"},
                         "2030-06-15");
    c.pg_show = c.pg_same = "k::text";
    c.my_show = c.my_same = "CAST(k AS CHAR)";
    out.push_back(c);
  }
  const std::vector<std::string> whole = {"2024-01-01 00:00:00", "2024-01-01 00:00:01",
                                          "1999-12-31 23:59:59", "2024-02-29 12:00:00",
                                          "2038-01-19 03:14:07"};
  // A fraction sorts after its whole second, although its text sorts before.
  const std::vector<std::string> millis = {"2024-01-01 00:00:00", "2024-01-01 00:00:00.5",
                                           "2024-01-01 00:00:00.001", "1999-12-31 23:59:59.999",
                                           "2024-01-01 00:00:01"};
  const std::vector<std::string> micros = {"2024-01-01 00:00:00", "2024-01-01 00:00:00.000001",
                                           "2024-01-01 00:00:00.5", "1999-12-31 23:59:59.999999",
                                           "2024-01-01 00:00:01"};
  struct Precision {
    const char* name;
    const char* pg;
    const char* my;
    const std::vector<std::string>* values;
    const char* extra;
  };
  for (const Precision& p :
       {Precision{"timestamp0", "TIMESTAMP(0)", "DATETIME", &whole, "2031-01-01 00:00:00"},
        Precision{"timestamp3", "TIMESTAMP(3)", "DATETIME(3)", &millis, "2024-01-01 00:00:00.25"},
        Precision{"timestamp6", "TIMESTAMP(6)", "DATETIME(6)", &micros,
                  "2024-01-01 00:00:00.000002"}}) {
    KeyCase c = Temporal(p.name, p.pg, p.my, *p.values, p.extra);
    c.pg_show = c.pg_same = kTimeShowPg;
    c.my_show = c.my_same = kTimeShowMy;
    out.push_back(c);
  }
  {
    // Moments: PostgreSQL's written with offsets, MariaDB's in the session
    // zone the tool and the test's client both set to UTC.
    KeyCase c = Temporal("timestamptz", "TIMESTAMPTZ", "TIMESTAMP(6)", micros,
                         "2024-01-01 00:00:00.000002");
    c.pg_keys = {"'2024-01-01 02:00:00+02'", "'2023-12-31 19:00:00.000001-05'",
                 "'2024-01-01 00:00:00.5+00'", "'1999-12-31 23:59:59.999999+00'",
                 "'2024-01-01 00:00:01Z'"};
    c.pg_extra = "'2024-01-01 00:00:00.000002+00'";
    c.pg_show = c.pg_same = "to_char(k AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')";
    c.my_show = c.my_same = kTimeShowMy;
    out.push_back(c);
  }
  {
    KeyCase c;
    c.name = "date_and_number";
    c.pg_columns = "d DATE, n INT, v INT, PRIMARY KEY (d, n)";
    c.my_columns = c.pg_columns;
    c.key = "d,n";
    c.pg_keys = c.my_keys = {"'2024-01-01', 2", "'2024-01-01', 10", "'1999-12-31', 1",
                             "'2024-02-29', 1", "'2024-01-02', 1"};
    c.pg_extra = c.my_extra = "'2024-01-01', 3";
    c.pg_show = c.pg_same = "d::text || '/' || n";
    c.my_show = c.my_same = "CONCAT(d, '/', n)";
    out.push_back(c);
  }
  out.push_back(UuidCase("uuid_uuid", "UUID", false));
  out.push_back(UuidCase("uuid_char36_lower", kUuidChar, false));
  out.push_back(UuidCase("uuid_char36_upper", kUuidChar, true));
  {
    // The text on PostgreSQL's side, in upper case, against MariaDB's UUID.
    KeyCase c = UuidCase("char36_upper_uuid", "UUID", true);
    c.pg_columns = "k CHAR(36) COLLATE \"C\" PRIMARY KEY, v INT";
    std::swap(c.pg_keys, c.my_keys);
    std::swap(c.pg_extra, c.my_extra);
    c.pg_show = "k::text";
    c.pg_same = "lower(k::text)";
    c.my_show = c.my_same = "CAST(k AS CHAR)";
    out.push_back(c);
  }
  return out;
}

// Random version 1 and version 4 UUIDs in lower case: MariaDB sorts the two
// versions' segments in different ways.
std::vector<std::string> RandomUuids(std::mt19937_64& rng, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    uint64_t hi = rng();
    uint64_t lo = rng();
    hi = (hi & ~0xF000ULL) | (i % 2 == 0 ? 0x1000ULL : 0x4000ULL);
    lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48);
    out.push_back(fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                              hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class KeyKindsTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdkeys", {"KELPOTTER_DRIVER", "KELPOTTER_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    MakeDir("/tmp/ko-cmdkeys-XXXXXX");
  }

  datasource::Client& ClientOf(Side s) { return s.pg ? *pg_ : *my_; }
  std::string Driver(Side s) const { return s.pg ? "postgres" : "mysql"; }
  std::string Dsn(Side s) const { return s.pg ? pg_dsn_ : my_dsn_; }

  // Rows as a database's own command-line client prints them, one line a
  // row, sorted.
  std::vector<std::string> Native(Side s, const std::string& select) {
    std::string cmd;
    if (s.pg) {
      cmd = "psql -h 127.0.0.1 -p " + Env("KELPOTTER_TEST_PG_PORT") +
            " -U postgres -d kelpotter -X -qAt -P null=NULL -c \"" + select + "\"";
    } else {
      cmd = "mariadb --no-defaults -ukelpotter -pkelpotter -h127.0.0.1 -P" +
            Env("KELPOTTER_TEST_MYSQL_PORT") + " kelpotter -N -B --raw -e \"SET time_zone = " +
            "'+00:00'; " + select + "\"";
    }
    std::vector<std::string> out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    // psql separates columns by "|", the mariadb client by a tab.
    std::replace(text.begin(), text.end(), '\t', '|');
    out = Lines(text);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> Shown(Side s, const KeyCase& c, const std::string& table, bool same) {
    const std::string& show = s.pg ? (same ? c.pg_same : c.pg_show) : (same ? c.my_same : c.my_show);
    return Native(s, "SELECT " + show + ", v FROM " + table);
  }

  void Create(Side s, const KeyCase& c, const std::string& table,
              const std::vector<std::string>& keys) {
    datasource::Client& client = ClientOf(s);
    Exec(client, "DROP TABLE IF EXISTS " + table);
    Exec(client, "CREATE TABLE " + table + " (" + (s.pg ? c.pg_columns : c.my_columns) + ")");
    for (size_t start = 0; start < keys.size(); start += 500) {
      std::string sql = "INSERT INTO " + table + " VALUES ";
      for (size_t i = start; i < std::min(keys.size(), start + 500); ++i) {
        if (i > start) sql += ", ";
        sql += "(" + keys[i] + ", " + std::to_string(i) + ")";
      }
      Exec(client, sql);
    }
  }

  std::vector<std::string> Pair(Side left, Side right, const std::string& batch) {
    return {"--left-driver", Driver(left), "--left-dsn", Dsn(left), "--right-driver",
            Driver(right), "--right-dsn", Dsn(right), "--left-table", table_, "--right-table",
            same_, "--chunk-size", batch, "--output", "json"};
  }

  base::json::Json RunJson(std::vector<std::string> args) {
    Outcome o = RunArgs(std::move(args));
    EXPECT_EQ(o.status, 0) << o.err;
    return ParseJson(o.out);
  }

  // The whole round for one key kind: `changed` rows of the left copy are
  // updated, as many deleted and as many keys added.
  void Round(Side left, Side right, const KeyCase& c, const std::string& batch, size_t changed) {
    const auto& lkeys = left.pg ? c.pg_keys : c.my_keys;
    const auto& rkeys = right.pg ? c.pg_keys : c.my_keys;
    const size_t n = rkeys.size();
    Create(left, c, table_, lkeys);
    Create(right, c, same_, rkeys);
    if (HasFatalFailure()) return;
    auto pair = Pair(left, right, batch);
    auto with = [&](std::vector<std::string> head, std::vector<std::string> more = {}) {
      head.insert(head.end(), pair.begin(), pair.end());
      head.insert(head.end(), more.begin(), more.end());
      return head;
    };

    base::json::Json same = RunJson(with({"compare", "--key", c.key}));
    EXPECT_EQ(same["summary"]["matched_rows"], static_cast<int64_t>(n));
    EXPECT_EQ(same["summary"]["changed_rows"], 0);
    EXPECT_EQ(same["summary"]["missing_in_right"], 0);
    EXPECT_EQ(same["summary"]["extra_in_right"], 0);

    datasource::Client& lc = ClientOf(left);
    for (size_t i = 0; i < changed; ++i) {
      Exec(lc, "UPDATE " + table_ + " SET v = -1 WHERE v = " + std::to_string(2 * i));
      Exec(lc, "DELETE FROM " + table_ + " WHERE v = " + std::to_string(2 * i + 1));
    }
    const std::string& extra = left.pg ? c.pg_extra : c.my_extra;
    Exec(lc, "INSERT INTO " + table_ + " VALUES (" + extra + ", -2)");
    if (!c.left_change.empty()) Exec(lc, fmt::format(fmt::runtime(c.left_change), table_));
    const auto before = Shown(left, c, table_, false);

    const std::string backup = dir_ + "/" + c.name + ".jsonl";
    std::remove(backup.c_str());  // each round's own backup: a taken path is refused
    base::json::Json synced = RunJson(with({"sync", "--key", c.key, "--apply", "--delete-missing"},
                               {"--backup-file", backup}));
    EXPECT_EQ(synced["summary"]["applied_updates"], static_cast<int64_t>(changed + c.left_changed));
    EXPECT_EQ(synced["summary"]["applied_inserts"], static_cast<int64_t>(changed));
    EXPECT_EQ(synced["summary"]["applied_deletes"], 1);
    EXPECT_EQ(Shown(left, c, table_, true), Shown(right, c, same_, true));

    base::json::Json after = RunJson(with({"compare", "--key", c.key}));
    EXPECT_EQ(after["summary"]["matched_rows"], static_cast<int64_t>(n));
    EXPECT_EQ(after["summary"]["changed_rows"], 0);
    EXPECT_EQ(after["summary"]["missing_in_right"], 0);
    EXPECT_EQ(after["summary"]["extra_in_right"], 0);
    base::json::Json again = RunJson(with({"sync", "--key", c.key, "--delete-missing"}));
    EXPECT_EQ(again["summary"]["to_insert"], 0);
    EXPECT_EQ(again["summary"]["to_update"], 0);
    EXPECT_EQ(again["summary"]["to_delete"], 0);

    Outcome restored = RunArgs({"restore", "--driver", Driver(left), "--dsn", Dsn(left),
                                "--input-file", backup, "--apply", "--transaction"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(Shown(left, c, table_, false), before);
  }
};

TEST_F(KeyKindsTest, EveryKeyKindPairsSyncsAndRestoresBothWays) {
  for (const KeyCase& c : Cases()) {
    for (Side left : {Side{true}, Side{false}}) {
      SCOPED_TRACE(c.name + (left.pg ? ": PostgreSQL left" : ": MariaDB left"));
      Round(left, Side{!left.pg}, c, "2", 2);
      if (HasFatalFailure()) return;
    }
  }
}

// An enum column, PostgreSQL's enum type against MariaDB's ENUM: the
// labels compare and are written as text.
TEST_F(KeyKindsTest, EnumColumnsPairSyncAndRestoreBothWays) {
  const std::string type = "ko_keys_mood_" + std::to_string(getpid());
  Exec(*pg_, "DROP TYPE IF EXISTS " + type + " CASCADE");
  Exec(*pg_, "CREATE TYPE " + type + " AS ENUM ('sad', 'ok', 'happy')");
  KeyCase c;
  c.name = "enum";
  c.pg_columns = "k INT PRIMARY KEY, e " + type + ", v INT";
  c.my_columns = "k INT PRIMARY KEY, e ENUM('sad', 'ok', 'happy'), v INT";
  c.key = "k";
  c.pg_keys = c.my_keys = {"1, 'sad'", "2, 'ok'", "3, 'happy'", "4, NULL", "5, 'ok'"};
  c.pg_extra = c.my_extra = "6, 'happy'";
  c.pg_show = c.pg_same = "k || '/' || coalesce(e::text, 'null')";
  c.my_show = c.my_same = "CONCAT(k, '/', coalesce(e, 'null'))";
  c.left_change = "UPDATE {} SET e = 'sad' WHERE k = 5";
  c.left_changed = 1;
  for (Side left : {Side{true}, Side{false}}) {
    SCOPED_TRACE(left.pg ? "PostgreSQL left" : "MariaDB left");
    Round(left, Side{!left.pg}, c, "2", 2);
    if (HasFatalFailure()) break;
  }
  Exec(*pg_, "DROP TABLE IF EXISTS " + table_);
  Exec(*pg_, "DROP TABLE IF EXISTS " + same_);
  Exec(*pg_, "DROP TYPE IF EXISTS " + type);
}

// Thousands of random version 1 and version 4 UUIDs over several pages:
// MariaDB's UUID type against PostgreSQL's, each way round, and against
// itself.
TEST_F(KeyKindsTest, ManyRandomUuidsOverSeveralPages) {
  const uint64_t seed = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  std::vector<std::string> uuids = RandomUuids(rng, 3200);
  std::shuffle(uuids.begin(), uuids.end(), rng);
  KeyCase c = UuidCase("uuid_many", "UUID", false);
  c.pg_keys = c.my_keys = Literals(uuids);
  for (auto [left, right] : {std::pair{Side{true}, Side{false}}, std::pair{Side{false}, Side{true}},
                             std::pair{Side{false}, Side{false}}}) {
    SCOPED_TRACE(std::string(left.pg ? "PostgreSQL" : "MariaDB") + " left, " +
                 (right.pg ? "PostgreSQL" : "MariaDB") + " right");
    Round(left, right, c, "500", 20);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kelpotter::cmd
