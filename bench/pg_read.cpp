// What PostgreSQL's binary result format would save the program's page
// reads: a table read in key order through a cursor in pages of N rows, as
// the program reads it, once in the text format with every cell decoded
// by the program's own decoder, once in the binary format with each cell
// decoded from its network form into the same kind of value (integers,
// floats, booleans, dates and timestamps from their binary words; a
// numeric from its base-10000 digits to the decimal text the program keeps
// numbers in; texts as they are). Two more forms read each format and
// decode nothing: libpq's share. Three more give the server's share and
// COPY's: the table read by COPY (what psql's COPY costs), the same with
// each line split, unescaped and decoded as the text cells are, and the
// table read in pages of the program's own query (each page after the
// last key of the one before, by the row comparison of the key columns),
// not decoded. Run on demand by bench/protocols.sh; not part of the
// build's default targets or of CI.
//
//   pg_read CONNINFO TABLE COLUMNS KEY PAGE ROUNDS
//
// KEY's columns must be the first of COLUMNS. Prints, per form, the
// medians over the rounds of the wall time, of this process's processor
// time and of the server process's (its backend, from /proc), in seconds.
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "measure.h"

#include "datasource/postgres/internal.h"
#include "datasource/value.h"

namespace {

using kelpotter::bench::Die;

namespace pgi = kelpotter::datasource::postgres::internal;
using kelpotter::datasource::Instant;
using kelpotter::datasource::Value;

uint16_t U16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return ntohs(v);
}
uint32_t U32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}
uint64_t U64(const char* p) { return (static_cast<uint64_t>(U32(p)) << 32) | U32(p + 4); }

constexpr int64_t kEpoch2000 = 946684800;  // 2000-01-01 in Unix seconds
constexpr pgi::TypeOid kNumericOid = 1700;

// A numeric's binary form: digit count, weight of the first base-10000
// digit, sign, display scale, then the digits.
std::string NumericText(const char* p, size_t len) {
  if (len < 8) return {};
  const int n = U16(p), weight = static_cast<int16_t>(U16(p + 2)), sign = U16(p + 4),
            dscale = U16(p + 6);
  if (sign == 0xC000) return "NaN";
  if (sign == 0xD000) return "Infinity";
  if (sign == 0xF000) return "-Infinity";
  std::string out;
  out.reserve(static_cast<size_t>(std::max(weight + 1, 1) * 4 + dscale + 2));
  if (sign == 0x4000) out += '-';
  auto digit = [&](int i) -> int { return i >= 0 && i < n ? U16(p + 8 + 2 * i) : 0; };
  auto four = [&out](int d) {
    out += static_cast<char>('0' + d / 1000);
    out += static_cast<char>('0' + d / 100 % 10);
    out += static_cast<char>('0' + d / 10 % 10);
    out += static_cast<char>('0' + d % 10);
  };
  if (weight < 0) {
    out += '0';
  } else {
    // The first digit without its leading zeros.
    const int d = digit(0);
    if (d >= 1000) out += static_cast<char>('0' + d / 1000);
    if (d >= 100) out += static_cast<char>('0' + d / 100 % 10);
    if (d >= 10) out += static_cast<char>('0' + d / 10 % 10);
    out += static_cast<char>('0' + d % 10);
    for (int i = 1; i <= weight; ++i) four(digit(i));
  }
  if (dscale > 0) {
    out += '.';
    const size_t point = out.size();
    for (int i = weight + 1; static_cast<int>(out.size() - point) < dscale; ++i) four(digit(i));
    out.resize(point + static_cast<size_t>(dscale));
  }
  return out;
}

Value Binary(pgi::TypeOid oid, const char* p, size_t len) {
  switch (oid) {
    case pgi::kBoolOid: return Value::Bool(p[0] != 0);
    case pgi::kInt2Oid: return Value::Int(static_cast<int16_t>(U16(p)));
    case pgi::kInt4Oid: return Value::Int(static_cast<int32_t>(U32(p)));
    case pgi::kInt8Oid: return Value::Int(static_cast<int64_t>(U64(p)));
    case pgi::kFloat4Oid: {
      uint32_t w = U32(p);
      float f;
      std::memcpy(&f, &w, 4);
      return Value::Float32(f);
    }
    case pgi::kFloat8Oid: {
      uint64_t w = U64(p);
      double d;
      std::memcpy(&d, &w, 8);
      return Value::Float64(d);
    }
    case pgi::kTimestampOid:
    case pgi::kTimestampTzOid: {
      const int64_t us = static_cast<int64_t>(U64(p));
      Instant t;
      int64_t s = us / 1000000, r = us % 1000000;
      if (r < 0) { r += 1000000; --s; }
      t.seconds = kEpoch2000 + s;
      t.nanos = static_cast<int32_t>(r * 1000);
      return Value::FromInstant(std::move(t));
    }
    case pgi::kDateOid: {
      Instant t;
      t.seconds = kEpoch2000 + static_cast<int64_t>(static_cast<int32_t>(U32(p))) * 86400;
      return Value::FromInstant(std::move(t));
    }
    case kNumericOid: return Value::Text(NumericText(p, len));
    default: return Value::Text(std::string(p, len));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s CONNINFO TABLE COLUMNS KEY PAGE ROUNDS\n", argv[0]);
    return 2;
  }
  PGconn* conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) Die("connect", PQerrorMessage(conn));
  const std::string query = std::string("SELECT ") + argv[3] + " FROM " + argv[2] + " ORDER BY " + argv[4];
  const std::string fetch = "FETCH " + std::string(argv[5]) + " FROM kelpotter_bench";
  const int rounds = std::atoi(argv[6]);
  const long backend = PQbackendPID(conn);
  std::vector<std::string> keys;
  {
    std::istringstream in(argv[4]);
    for (std::string k; std::getline(in, k, ',');) {
      k.erase(0, k.find_first_not_of(' '));
      keys.push_back(k);
    }
  }
  std::string tuple, params;
  for (size_t i = 0; i < keys.size(); ++i) {
    tuple += (i ? ", " : "") + keys[i];
    params += (i ? ", $" : "$") + std::to_string(i + 1);
  }
  const std::string page_query = std::string("SELECT ") + argv[3] + " FROM " + argv[2] + " WHERE (" +
                                 tuple + ") > (" + params + ") ORDER BY " + argv[4] + " LIMIT " + argv[5];
  const std::string first_page = query + " LIMIT " + argv[5];
  enum class How { kCursor, kCopy, kPages };
  struct Form {
    const char* name;
    How how;
    int format;  // 0 text, 1 binary
    bool decode;
    kelpotter::bench::Figures figures;
    long rows = 0;
  } forms[] = {{"COPY, not decoded", How::kCopy, 0, false, {}},
               {"COPY, decoded", How::kCopy, 0, true, {}},
               {"text, pages of the page query, not decoded", How::kPages, 0, false, {}},
               {"text, not decoded (libpq alone)", How::kCursor, 0, false, {}},
               {"text, decoded", How::kCursor, 0, true, {}},
               {"binary, not decoded (libpq alone)", How::kCursor, 1, false, {}},
               {"binary, decoded", How::kCursor, 1, true, {}}};
  size_t touched = 0;
  std::vector<Value> cells;
  // COPY names no column types: they come from the query's description.
  std::vector<pgi::TypeOid> copy_oids;
  {
    PGresult* d = PQexec(conn, (query + " LIMIT 0").c_str());
    if (PQresultStatus(d) != PGRES_TUPLES_OK) Die("describe", PQerrorMessage(conn));
    for (int c = 0; c < PQnfields(d); ++c) copy_oids.push_back(PQftype(d, c));
    PQclear(d);
  }
  auto take = [&](PGresult* r, const Form& f) {
    const int n = PQntuples(r), w = PQnfields(r);
    std::vector<pgi::TypeOid> oids(static_cast<size_t>(w));
    for (int c = 0; c < w; ++c) oids[static_cast<size_t>(c)] = PQftype(r, c);
    for (int i = 0; i < n; ++i) {
      cells.clear();
      for (int c = 0; c < w; ++c) {
        if (PQgetisnull(r, i, c)) {
          if (f.decode) cells.push_back(Value::Null());
          continue;
        }
        const char* v = PQgetvalue(r, i, c);
        const size_t len = static_cast<size_t>(PQgetlength(r, i, c));
        if (!f.decode) {
          touched += len + static_cast<unsigned char>(v[0]);
        } else if (f.format == 0) {
          cells.push_back(pgi::DecodeCell(oids[static_cast<size_t>(c)], v, len));
        } else {
          cells.push_back(Binary(oids[static_cast<size_t>(c)], v, len));
        }
      }
      touched += cells.size();
    }
    return n;
  };
  for (int round = 0; round < rounds; ++round) {
    for (auto& f : forms) {
      f.figures.Take(backend, [&] {
        long rows = 0;
        if (f.how == How::kCopy) {
          PGresult* c = PQexec(conn, ("COPY (" + query + ") TO STDOUT").c_str());
          if (PQresultStatus(c) != PGRES_COPY_OUT) Die("copy", PQerrorMessage(conn));
          PQclear(c);
          char* line = nullptr;
          std::string cell;
          for (int n; (n = PQgetCopyData(conn, &line, 0)) > 0; PQfreemem(line)) {
            touched += static_cast<size_t>(n);
            ++rows;
            if (!f.decode) continue;
            // Fields split at tabs, "\N" for NULL, backslash escapes undone,
            // then the same decoder as the text result format's cells.
            cells.clear();
            const char* p = line;
            const char* end = line + n - (n > 0 && line[n - 1] == '\n' ? 1 : 0);
            for (size_t c = 0; p <= end; ++c) {
              const char* q = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)));
              if (q == nullptr) q = end;
              const pgi::TypeOid oid = c < copy_oids.size() ? copy_oids[c] : pgi::kTextOid;
              if (q - p == 2 && p[0] == '\\' && p[1] == 'N') {
                cells.push_back(Value::Null());
              } else if (std::memchr(p, '\\', static_cast<size_t>(q - p)) == nullptr) {
                // Most fields hold no escape: decoded where they stand.
                cells.push_back(pgi::DecodeCell(oid, p, static_cast<size_t>(q - p)));
              } else {
                cell.clear();
                for (const char* r = p; r < q; ++r) {
                  if (*r != '\\' || r + 1 == q) {
                    cell += *r;
                    continue;
                  }
                  switch (*++r) {
                    case 'n': cell += '\n'; break;
                    case 't': cell += '\t'; break;
                    case 'r': cell += '\r'; break;
                    case 'b': cell += '\b'; break;
                    case 'f': cell += '\f'; break;
                    case 'v': cell += '\v'; break;
                    default: cell += *r;
                  }
                }
                cells.push_back(pgi::DecodeCell(oid, cell.data(), cell.size()));
              }
              p = q + 1;
            }
            touched += cells.size();
          }
          PQclear(PQgetResult(conn));
        } else if (f.how == How::kPages) {
          std::vector<std::string> last(keys.size());
          for (bool first = true;; first = false) {
            std::vector<const char*> values;
            for (const auto& v : last) values.push_back(v.c_str());
            PGresult* r = first ? PQexec(conn, first_page.c_str())
                                : PQexecParams(conn, page_query.c_str(), static_cast<int>(keys.size()),
                                               nullptr, values.data(), nullptr, nullptr, 0);
            if (PQresultStatus(r) != PGRES_TUPLES_OK) Die("page", PQerrorMessage(conn));
            const int n = take(r, f);
            if (n > 0) {
              for (size_t k = 0; k < keys.size(); ++k) last[k] = PQgetvalue(r, n - 1, static_cast<int>(k));
            }
            rows += n;
            PQclear(r);
            if (n < std::atoi(argv[5])) break;
          }
        } else {
          PQclear(PQexec(conn, "BEGIN"));
          PGresult* d = PQexec(conn, ("DECLARE kelpotter_bench NO SCROLL CURSOR FOR " + query).c_str());
          if (PQresultStatus(d) != PGRES_COMMAND_OK) Die("declare", PQerrorMessage(conn));
          PQclear(d);
          for (;;) {
            PGresult* r = PQexecParams(conn, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, f.format);
            if (PQresultStatus(r) != PGRES_TUPLES_OK) Die("fetch", PQerrorMessage(conn));
            const int n = take(r, f);
            rows += n;
            PQclear(r);
            if (n == 0) break;
          }
          PQclear(PQexec(conn, "COMMIT"));
        }
        f.rows = rows;
      });
    }
  }
  kelpotter::bench::PrintHead();
  for (const auto& f : forms) kelpotter::bench::PrintRow(f.name, f.rows, f.figures);
  std::fprintf(stderr, "(touched: %zu)\n", touched);
  PQfinish(conn);
  return 0;
}
