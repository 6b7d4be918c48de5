// How much the MariaDB server and its client library spend to hand over a
// table in key order: the text protocol (a plain query, the form
// `mariadb --quick` reads) against the binary protocol of a prepared
// statement (the form the program reads pages in), each as one query over
// the whole table and as pages of N rows, each page starting after the
// last key of the one before (the program's page read). Run on demand by
// bench/protocols.sh; not part of the build's default targets or of CI.
//
//   mariadb_read HOST PORT USER DATABASE TABLE COLUMNS KEY PAGE SERVER_PID ROUNDS
//
// The password comes from MYSQL_PWD. KEY is one integer column or an
// integer and a text column ("a" or "a,b"). Prints, for each form, the
// medians over the rounds of the wall time, this process's processor
// time and the server process's processor time (from /proc), in seconds.
#include <mysql.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "measure.h"

namespace {

using kelpotter::bench::Die;

struct Key {
  long long a = 0;
  std::string b;
  bool two = false;
};

std::string Quoted(MYSQL* db, const std::string& s) {
  std::string out(s.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(db, out.data() + 1, s.data(), s.size());
  out.resize(n + 1);
  out += '\'';
  return out;
}

struct Reader {
  MYSQL* db;
  std::string table, columns, key_a, key_b;
  int page;
  size_t bytes = 0;  // touched, so that nothing is optimised away

  std::string Query(bool after, bool text, const Key& k, bool paged) const {
    std::string q = "SELECT " + columns + " FROM " + table;
    if (after) {
      std::string a = text ? std::to_string(k.a) : "?";
      if (k.two) {
        std::string b = text ? Quoted(db, k.b) : "?";
        q += " WHERE " + key_a + " >= " + a + " AND ((" + key_a + " > " + a + ") OR (" + key_a +
             " = " + a + " AND " + key_b + " > " + b + "))";
      } else {
        q += " WHERE " + key_a + " > " + a;
      }
    }
    q += " ORDER BY " + key_a + (key_b.empty() ? "" : ", " + key_b);
    if (paged) q += " LIMIT " + std::to_string(page);
    return q;
  }

  // One page (or the whole table) in the text protocol; returns the rows
  // read and leaves the last key in k.
  long TextRead(bool after, Key& k, bool paged) {
    std::string q = Query(after, true, k, paged);
    if (mysql_real_query(db, q.data(), q.size()) != 0) Die("query", mysql_error(db));
    MYSQL_RES* res = mysql_use_result(db);
    if (!res) Die("use result", mysql_error(db));
    const unsigned n = mysql_num_fields(res);
    long rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      for (unsigned i = 0; i < n; ++i) bytes += len[i];
      k.a = std::strtoll(row[0], nullptr, 10);
      if (k.two) k.b.assign(row[1], len[1]);
      ++rows;
    }
    mysql_free_result(res);
    return rows;
  }

  long BinaryRead(bool after, Key& k, bool paged) {
    std::string q = Query(after, false, k, paged);
    MYSQL_STMT* st = mysql_stmt_init(db);
    if (mysql_stmt_prepare(st, q.data(), q.size()) != 0) Die("prepare", mysql_stmt_error(st));
    MYSQL_BIND params[5];
    std::memset(params, 0, sizeof params);
    long long a = k.a;
    unsigned long blen = k.b.size();
    std::string b = k.b;
    int np = 0;
    if (after) {
      const int uses = k.two ? 3 : 1;  // a, then a and b of the chain
      for (int i = 0; i < uses; ++i) {
        params[np].buffer_type = MYSQL_TYPE_LONGLONG;
        params[np].buffer = &a;
        ++np;
      }
      if (k.two) {
        // The chain reads a >= ?, a > ?, a = ?, b > ?: bound in that order.
        params[np].buffer_type = MYSQL_TYPE_STRING;
        params[np].buffer = b.data();
        params[np].buffer_length = blen;
        params[np].length = &blen;
        ++np;
      }
      if (mysql_stmt_bind_param(st, params) != 0) Die("bind", mysql_stmt_error(st));
    }
    if (mysql_stmt_execute(st) != 0) Die("execute", mysql_stmt_error(st));
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // Each column bound in its own type, as the program binds them; long
    // values get a buffer of their declared length.
    std::vector<MYSQL_BIND> out(n);
    std::vector<std::vector<char>> bufs(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n), errs(n);
    for (unsigned i = 0; i < n; ++i) {
      std::memset(&out[i], 0, sizeof out[i]);
      enum_field_types t = fields[i].type;
      size_t size = 8;
      switch (t) {
        case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_INT24:
          t = MYSQL_TYPE_LONGLONG;
          break;
        case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
          t = MYSQL_TYPE_DOUBLE;
          break;
        case MYSQL_TYPE_DATE: case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIME:
          size = sizeof(MYSQL_TIME);
          break;
        default:
          t = MYSQL_TYPE_STRING;
          size = std::min<unsigned long>(std::max<unsigned long>(fields[i].length, 64), 1 << 20);
      }
      bufs[i].resize(size);
      out[i].buffer_type = t;
      out[i].buffer = bufs[i].data();
      out[i].buffer_length = size;
      out[i].length = &lens[i];
      out[i].is_null = &nulls[i];
      out[i].error = &errs[i];
    }
    if (mysql_stmt_bind_result(st, out.data()) != 0) Die("bind result", mysql_stmt_error(st));
    long rows = 0;
    for (;;) {
      int r = mysql_stmt_fetch(st);
      if (r == MYSQL_NO_DATA) break;
      if (r == 1) Die("fetch", mysql_stmt_error(st));
      for (unsigned i = 0; i < n; ++i) bytes += lens[i];
      std::memcpy(&k.a, bufs[0].data(), sizeof k.a);
      if (k.two) k.b.assign(bufs[1].data(), std::min<size_t>(lens[1], bufs[1].size()));
      ++rows;
    }
    mysql_free_result(meta);
    mysql_stmt_close(st);
    return rows;
  }

  long Walk(bool text, bool paged) {
    Key k;
    k.two = !key_b.empty();
    long total = 0;
    bool after = false;
    for (;;) {
      long got = text ? TextRead(after, k, paged) : BinaryRead(after, k, paged);
      total += got;
      if (!paged || got < page) break;
      after = true;
    }
    return total;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::fprintf(stderr,
                 "usage: %s HOST PORT USER DATABASE TABLE COLUMNS KEY PAGE SERVER_PID ROUNDS\n",
                 argv[0]);
    return 2;
  }
  MYSQL* db = mysql_init(nullptr);
  const char* pwd = std::getenv("MYSQL_PWD");
  if (!mysql_real_connect(db, argv[1], argv[3], pwd, argv[4], std::atoi(argv[2]), nullptr, 0)) {
    Die("connect", mysql_error(db));
  }
  Reader r{db, argv[5], argv[6], "", "", std::atoi(argv[8])};
  std::string key = argv[7];
  if (auto comma = key.find(','); comma != std::string::npos) {
    r.key_a = key.substr(0, comma);
    r.key_b = key.substr(comma + 1);
  } else {
    r.key_a = key;
  }
  const long server = std::atol(argv[9]);
  const int rounds = std::atoi(argv[10]);
  struct Form {
    const char* name;
    bool text, paged;
    kelpotter::bench::Figures figures;
    long rows = 0;
  } forms[] = {{"text, one query", true, false, {}},
               {"binary, one query", false, false, {}},
               {"text, pages", true, true, {}},
               {"binary, pages", false, true, {}}};
  for (int round = 0; round < rounds; ++round) {
    for (auto& f : forms) f.figures.Take(server, [&] { f.rows = r.Walk(f.text, f.paged); });
  }
  kelpotter::bench::PrintHead();
  for (const auto& f : forms) kelpotter::bench::PrintRow(f.name, f.rows, f.figures);
  std::fprintf(stderr, "(bytes touched: %zu)\n", r.bytes);
  mysql_close(db);
  return 0;
}
