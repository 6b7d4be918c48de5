/*
 * Answers catalogue queries and a few other statements from tables described in memory, by reading
 * the SQL and running it. Answer decides by the statement's text whether it has a reply; for a
 * SELECT it goes through Tokenize, then Parser, which builds a Select tree and fills in the "?"
 * arguments, then Evaluator, which makes the view's rows and filters, sorts and projects them. A
 * refusal at any of these stages is thrown as ServerError and becomes an error reply in Answer.
 * Serve hooks Answer into a FakeDriver.
 */
#include "datasource/testing/mysql8_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "base/strings.h"

namespace kelpotter::datasource::testing {

namespace {

// A refusal the server would give, carried out of the evaluator.
struct ServerError {
  // Becomes the reply's error text unchanged: either a numbered MySQL error or a "the model ..."
  // text for SQL that the parser or evaluator does not handle.
  std::string message;
};

using ViewRow = std::map<std::string, Value>;  // upper-cased column -> value

Value Text(const std::string& s) { return Value::Text(s); }
Value Int(int64_t i) { return Value::Int(i); }

// The views' columns, in the manual's order.
const std::map<std::string, std::vector<std::string>>& ViewColumns() {
  // Names are upper case because Tokenize upper-cases words, so lookups are plain equality. The
  // lists decide which names resolve, not which hold data: a listed column that ViewRows leaves
  // unset reads as NULL, and a listed view it does not build, such as TRIGGERS, has no rows.
  static const std::map<std::string, std::vector<std::string>> kViews = {
      {"COLUMNS",
       {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME", "ORDINAL_POSITION",
        "COLUMN_DEFAULT", "IS_NULLABLE", "DATA_TYPE", "CHARACTER_MAXIMUM_LENGTH",
        "CHARACTER_OCTET_LENGTH", "NUMERIC_PRECISION", "NUMERIC_SCALE", "DATETIME_PRECISION",
        "CHARACTER_SET_NAME", "COLLATION_NAME", "COLUMN_TYPE", "COLUMN_KEY", "EXTRA", "PRIVILEGES",
        "COLUMN_COMMENT", "GENERATION_EXPRESSION", "SRS_ID"}},
      {"STATISTICS",
       {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "NON_UNIQUE", "INDEX_SCHEMA", "INDEX_NAME",
        "SEQ_IN_INDEX", "COLUMN_NAME", "COLLATION", "CARDINALITY", "SUB_PART", "PACKED",
        "NULLABLE", "INDEX_TYPE", "COMMENT", "INDEX_COMMENT", "IS_VISIBLE", "EXPRESSION"}},
      {"TABLES",
       {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "ENGINE", "VERSION",
        "ROW_FORMAT", "TABLE_ROWS", "AVG_ROW_LENGTH", "DATA_LENGTH", "MAX_DATA_LENGTH",
        "INDEX_LENGTH", "DATA_FREE", "AUTO_INCREMENT", "CREATE_TIME", "UPDATE_TIME", "CHECK_TIME",
        "TABLE_COLLATION", "CHECKSUM", "CREATE_OPTIONS", "TABLE_COMMENT"}},
      {"TRIGGERS",
       {"TRIGGER_CATALOG", "TRIGGER_SCHEMA", "TRIGGER_NAME", "EVENT_MANIPULATION",
        "EVENT_OBJECT_CATALOG", "EVENT_OBJECT_SCHEMA", "EVENT_OBJECT_TABLE", "ACTION_ORDER",
        "ACTION_CONDITION", "ACTION_STATEMENT", "ACTION_ORIENTATION", "ACTION_TIMING",
        "ACTION_REFERENCE_OLD_TABLE", "ACTION_REFERENCE_NEW_TABLE", "ACTION_REFERENCE_OLD_ROW",
        "ACTION_REFERENCE_NEW_ROW", "CREATED", "SQL_MODE", "DEFINER", "CHARACTER_SET_CLIENT",
        "COLLATION_CONNECTION", "DATABASE_COLLATION"}},
      {"REFERENTIAL_CONSTRAINTS",
       {"CONSTRAINT_CATALOG", "CONSTRAINT_SCHEMA", "CONSTRAINT_NAME", "UNIQUE_CONSTRAINT_CATALOG",
        "UNIQUE_CONSTRAINT_SCHEMA", "UNIQUE_CONSTRAINT_NAME", "MATCH_OPTION", "UPDATE_RULE",
        "DELETE_RULE", "TABLE_NAME", "REFERENCED_TABLE_NAME"}},
      {"KEY_COLUMN_USAGE",
       {"CONSTRAINT_CATALOG", "CONSTRAINT_SCHEMA", "CONSTRAINT_NAME", "TABLE_CATALOG",
        "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME", "ORDINAL_POSITION",
        "POSITION_IN_UNIQUE_CONSTRAINT", "REFERENCED_TABLE_SCHEMA", "REFERENCED_TABLE_NAME",
        "REFERENCED_COLUMN_NAME"}},
  };
  return kViews;
}

// The data type of a declared column type: "varchar(20)" -> "varchar".
std::string DataType(const std::string& column_type) {
  std::string out;
  for (char c : column_type) {
    // Stops at the first character that is not a letter, so "bigint unsigned" gives "bigint". The
    // cast is needed because isalpha is undefined for a negative char.
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Builds the view's rows for the tables of every schema; narrowing to one schema is left to the
// query's WHERE. The rows are made anew on each call, so they follow the server's present
// description.
std::vector<ViewRow> ViewRows(const MySQL8Server& server, const std::string& view) {
  std::vector<ViewRow> out;
  // For fields where an empty string means that there is none, as the collation of a number
  // column. EXTRA and GENERATION_EXPRESSION do not go through it and stay empty strings.
  auto null_or = [](const std::string& s) { return s.empty() ? Value::Null() : Text(s); };
  for (const auto& t : server.tables) {
    // The cells that the rows of all three views below share.
    auto base = [&]() {
      ViewRow r;
      r["TABLE_CATALOG"] = Text("def");
      r["TABLE_SCHEMA"] = Text(t.schema);
      r["TABLE_NAME"] = Text(t.name);
      return r;
    };
    if (view == "TABLES") {
      ViewRow r = base();
      r["TABLE_TYPE"] = Text("BASE TABLE");
      r["ENGINE"] = Text(t.engine);
      out.push_back(std::move(r));
    } else if (view == "COLUMNS") {
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const auto& c = t.columns[i];
        ViewRow r = base();
        r["COLUMN_NAME"] = Text(c.name);
        // Positions count from 1, in the order the columns are declared.
        r["ORDINAL_POSITION"] = Int(static_cast<int64_t>(i + 1));
        // No default reads as NULL, while a default that is the empty string stays an empty
        // string.
        r["COLUMN_DEFAULT"] = c.default_value ? Text(*c.default_value) : Value::Null();
        r["IS_NULLABLE"] = Text(c.nullable ? "YES" : "NO");
        r["DATA_TYPE"] = Text(DataType(c.column_type));
        r["COLLATION_NAME"] = null_or(c.collation);
        r["COLUMN_TYPE"] = Text(c.column_type);
        r["EXTRA"] = Text(c.extra);
        r["GENERATION_EXPRESSION"] = Text(c.generation_expression);
        out.push_back(std::move(r));
      }
    } else if (view == "STATISTICS") {
      for (const auto& idx : t.indexes) {
        for (size_t i = 0; i < idx.parts.size(); ++i) {
          const auto& p = idx.parts[i];
          ViewRow r = base();
          r["NON_UNIQUE"] = Int(idx.unique ? 0 : 1);
          r["INDEX_SCHEMA"] = Text(t.schema);
          r["INDEX_NAME"] = Text(idx.name);
          r["SEQ_IN_INDEX"] = Int(static_cast<int64_t>(i + 1));
          // A part over an expression names no column, so COLUMN_NAME is NULL there and EXPRESSION
          // is set; for a plain column it is the other way round.
          r["COLUMN_NAME"] = null_or(p.column);
          r["SUB_PART"] = p.sub_part ? Int(*p.sub_part) : Value::Null();
          // Taken from the table's column of that name, in any case. A part that matches no column
          // keeps false. The view says "" rather than "NO" for a column that is not nullable.
          bool nullable = false;
          for (const auto& c : t.columns) {
            if (base::EqualFold(c.name, p.column)) nullable = c.nullable;
          }
          r["NULLABLE"] = Text(nullable ? "YES" : "");
          r["INDEX_TYPE"] = Text("BTREE");
          r["IS_VISIBLE"] = Text("YES");
          r["EXPRESSION"] = null_or(p.expression);
          out.push_back(std::move(r));
        }
      }
    }
  }
  return out;
}

// ---- the evaluator --------------------------------------------------------

struct Token {
  enum Kind { kWord, kString, kNumber, kSymbol, kMarker, kEnd } kind = kEnd;
  std::string text;  // a word upper-cased; a string's value
};

// Never fails: a character it does not know becomes a one-character symbol for the parser to
// refuse. The list always ends in a kEnd token, which Parser needs to stay within bounds.
std::vector<Token> Tokenize(const std::string& sql) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'') {
      std::string s;
      for (++i; i < sql.size(); ++i) {
        // The character after a backslash is taken as it is, so \' does not end the string.
        if (sql[i] == '\\' && i + 1 < sql.size()) {
          s += sql[++i];
        } else if (sql[i] == '\'') {
          // A doubled quote is one quote inside the string: 'it''s' gives it's.
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            s += '\'';
            ++i;
          } else {
            break;
          }
        } else {
          s += sql[i];
        }
      }
      // Steps over the closing quote. If the string was never closed, i is already at the end and
      // the outer loop stops.
      ++i;
      out.push_back({Token::kString, s});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      out.push_back({Token::kNumber, sql.substr(i, j - i)});
      i = j;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
      size_t j = i;
      // Dots and @ belong to a word, so INFORMATION_SCHEMA.COLUMNS is one token and ParseSelect
      // can split off the prefix.
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) ||
                                sql[j] == '_' || sql[j] == '.' || sql[j] == '@')) {
        ++j;
      }
      out.push_back({Token::kWord, base::ToUpper(sql.substr(i, j - i))});
      i = j;
    } else if (c == '?') {
      out.push_back({Token::kMarker, "?"});
      ++i;
    } else {
      static const char* const kTwo[] = {"<>", "!=", "<=", ">="};
      std::string sym(1, c);
      for (const char* t : kTwo) {
        // Without this "<=" would come out as "<" and "=". At the last character compare sees just
        // what is left, so it does not read past the end.
        if (sql.compare(i, 2, t) == 0) sym = t;
      }
      out.push_back({Token::kSymbol, sym});
      i += sym.size();
    }
  }
  out.push_back({Token::kEnd, ""});
  return out;
}

// Expr and Select refer to each other: a subquery is an expression that holds a Select.
struct Expr;
using ExprPtr = std::shared_ptr<Expr>;
struct Select;

// One node type for all expressions; the kind decides which fields count. A fresh node is a
// literal with a default Value, which ParsePrimary returns for NULL.
struct Expr {
  enum Kind { kLiteral, kColumn, kCall, kBinary, kNot, kIsNull, kCase, kSubquery, kCountAll };
  Kind kind = kLiteral;
  Value value;
  std::string name;  // column, function or operator
  // Two operands for kBinary, one for kNot and kIsNull, the arguments for kCall. For kCase the
  // conditions and results alternate, and an odd last entry is the ELSE.
  std::vector<ExprPtr> args;
  bool negated = false;  // IS NOT NULL
  std::shared_ptr<Select> subquery;
};

struct Select {
  std::vector<ExprPtr> items;
  std::string view;  // empty: no FROM
  ExprPtr where;
  std::vector<std::pair<ExprPtr, bool>> order;  // expression, descending
};

// A recursive descent parser with one method per level of binding, loosest first: OR, AND, NOT,
// comparison, sum, primary. A subquery goes back into ParseSelect on the same tokens and
// arguments. Each level takes what it knows and leaves the rest, so unsupported syntax shows up as
// tokens left over or as a failed Expect.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::span<const Value> args)
      : t_(std::move(tokens)), args_(args) {}

  std::shared_ptr<Select> ParseSelect() {
    Expect("SELECT");
    auto s = std::make_shared<Select>();
    do {
      s->items.push_back(ParseExpr());
      // The alias is read and dropped: Answer names the result columns itself, and an ORDER BY on
      // an alias would not resolve.
      if (Accept("AS")) Next();
    } while (AcceptSymbol(","));
    if (Accept("FROM")) {
      // Reads one view name. A join or a table alias after it is not consumed here and makes the
      // query fail later.
      const std::string from = Next().text;
      if (!from.starts_with("INFORMATION_SCHEMA.")) {
        throw ServerError{fmt::format("the model reads no table {}", from)};
      }
      s->view = from.substr(std::string_view("INFORMATION_SCHEMA.").size());
      if (!ViewColumns().contains(s->view)) {
        throw ServerError{fmt::format(
            "ERROR 1109 (42S02): Unknown table '{}' in information_schema", s->view)};
      }
    }
    if (Accept("WHERE")) s->where = ParseExpr();
    if (Accept("ORDER")) {
      Expect("BY");
      do {
        ExprPtr e = ParseExpr();
        bool desc = false;
        if (Accept("DESC")) {
          desc = true;
        } else {
          // The result does not matter, since ascending is the default.
          Accept("ASC");
        }
        s->order.emplace_back(e, desc);
      } while (AcceptSymbol(","));
    }
    return s;
  }
  bool AtEnd() const { return t_[pos_].kind == Token::kEnd || Peek().text == ")"; }

 private:
  const Token& Peek() const { return t_[pos_]; }
  // Does not move past the final kEnd, so Peek stays valid however often this is called.
  Token Next() { return t_[pos_ < t_.size() - 1 ? pos_++ : pos_]; }
  bool Accept(std::string_view word) {
    // The kind is checked too: the string 'AND' has the same text as the keyword AND.
    if (Peek().kind == Token::kWord && Peek().text == word) return ++pos_, true;
    return false;
  }
  bool AcceptSymbol(std::string_view sym) {
    if (Peek().kind == Token::kSymbol && Peek().text == sym) return ++pos_, true;
    return false;
  }
  void Expect(std::string_view word) {
    if (!Accept(word)) throw ServerError{fmt::format("the model expected {}", word)};
  }
  void ExpectSymbol(std::string_view sym) {
    if (!AcceptSymbol(sym)) throw ServerError{fmt::format("the model expected {}", sym)};
  }

  ExprPtr Binary(std::string op, ExprPtr a, ExprPtr b) {
    auto e = std::make_shared<Expr>();
    e->kind = Expr::kBinary;
    e->name = std::move(op);
    e->args = {std::move(a), std::move(b)};
    return e;
  }
  // Operators of one level group from the left, and AND binds tighter: "a OR b AND c" becomes
  // OR(a, AND(b, c)).
  ExprPtr ParseExpr() {
    ExprPtr e = ParseAnd();
    while (Accept("OR")) e = Binary("OR", e, ParseAnd());
    return e;
  }
  ExprPtr ParseAnd() {
    ExprPtr e = ParseNot();
    while (Accept("AND")) e = Binary("AND", e, ParseNot());
    return e;
  }
  ExprPtr ParseNot() {
    // NOT takes in a whole comparison, so "NOT a = b" is NOT (a = b). The recursion allows NOT
    // NOT.
    if (Accept("NOT")) {
      auto e = std::make_shared<Expr>();
      e->kind = Expr::kNot;
      e->args = {ParseNot()};
      return e;
    }
    return ParseCompare();
  }
  ExprPtr ParseCompare() {
    ExprPtr e = ParseSum();
    // At most one comparison is taken: in "a = b = c" the second "=" is left over and the query is
    // refused. The order of this list does not matter, as the tokens already hold whole operators.
    for (const char* op : {"=", "<>", "!=", "<=", ">=", "<", ">"}) {
      if (AcceptSymbol(op)) return Binary(op, e, ParseSum());
    }
    if (Accept("IS")) {
      auto n = std::make_shared<Expr>();
      n->kind = Expr::kIsNull;
      n->negated = Accept("NOT");
      Expect("NULL");
      n->args = {e};
      return n;
    }
    return e;
  }
  // Groups from the left: 5 - 2 + 1 is (5 - 2) + 1 = 4.
  ExprPtr ParseSum() {
    ExprPtr e = ParsePrimary();
    while (true) {
      if (AcceptSymbol("+")) {
        e = Binary("+", e, ParsePrimary());
      } else if (AcceptSymbol("-")) {
        e = Binary("-", e, ParsePrimary());
      } else {
        return e;
      }
    }
  }
  ExprPtr ParsePrimary() {
    auto e = std::make_shared<Expr>();
    const Token tok = Next();
    if (tok.kind == Token::kString) {
      e->value = Text(tok.text);
      return e;
    }
    if (tok.kind == Token::kNumber) {
      e->value = Int(std::strtoll(tok.text.c_str(), nullptr, 10));
      return e;
    }
    if (tok.kind == Token::kMarker) {
      // Markers take the arguments in the order they stand in the text, subqueries included,
      // because one parser reads the whole statement. The value goes into the tree, so evaluation
      // needs no arguments.
      if (marker_ >= args_.size()) throw ServerError{"the model got too few arguments"};
      e->value = args_[marker_++];
      return e;
    }
    if (tok.kind == Token::kSymbol && tok.text == "-") {
      ExprPtr inner = ParsePrimary();
      // A leading minus becomes a subtraction from zero: -5 is 0 - 5. It binds to the next primary
      // alone, so -a + b is (0 - a) + b.
      return Binary("-", std::make_shared<Expr>(Expr{Expr::kLiteral, Int(0), "", {}, false, {}}),
                    inner);
    }
    if (tok.kind == Token::kSymbol && tok.text == "(") {
      // An opening parenthesis starts a subquery if SELECT follows, and otherwise just groups an
      // expression.
      if (Peek().kind == Token::kWord && Peek().text == "SELECT") {
        e->kind = Expr::kSubquery;
        e->subquery = ParseSelect();
      } else {
        e = ParseExpr();
      }
      ExpectSymbol(")");
      return e;
    }
    if (tok.kind != Token::kWord) throw ServerError{fmt::format("the model cannot read {}", tok.text)};
    // The untouched node already is the NULL literal.
    if (tok.text == "NULL") return e;
    if (tok.text == "CASE") {
      e->kind = Expr::kCase;
      while (Accept("WHEN")) {
        e->args.push_back(ParseExpr());
        Expect("THEN");
        e->args.push_back(ParseExpr());
      }
      if (Accept("ELSE")) e->args.push_back(ParseExpr());
      Expect("END");
      return e;
    }
    // A word is a function only if "(" follows, so this test must come before the word is taken
    // for a column. Whether the function exists is checked in Eval.
    if (AcceptSymbol("(")) {
      e->kind = Expr::kCall;
      e->name = tok.text;
      // Only COUNT(*) gets its own kind; COUNT of an expression stays a call, which Eval refuses.
      // This branch still has its ")" to read, which happens after the if.
      if (tok.text == "COUNT" && AcceptSymbol("*")) {
        e->kind = Expr::kCountAll;
      } else if (!AcceptSymbol(")")) {
        do {
          e->args.push_back(ParseExpr());
        } while (AcceptSymbol(","));
        ExpectSymbol(")");
        return e;
      } else {
        return e;
      }
      ExpectSymbol(")");
      return e;
    }
    // The name cannot be checked yet, since the select list is read before FROM names the view.
    // Evaluator::Resolve does it.
    e->kind = Expr::kColumn;
    e->name = tok.text;
    return e;
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
  std::span<const Value> args_;
  size_t marker_ = 0;
};

bool IsNumber(const Value& v) { return v.kind() == Value::Kind::kInt; }

// Text counts by its leading digits, "12abc" as 12 and "abc" as 0. Callers rule out NULL first.
int64_t AsNumber(const Value& v) {
  if (IsNumber(v)) return v.as_int();
  return std::strtoll(v.as_text().c_str(), nullptr, 10);
}

// The catalogue's names compare without regard to case.
int Compare(const Value& a, const Value& b) {
  // One number makes the comparison numeric: '10' against 9 is greater, while the texts '10' and
  // '9' compare as text, where '10' is less.
  if (IsNumber(a) || IsNumber(b)) {
    const int64_t x = AsNumber(a), y = AsNumber(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const std::string x = base::ToLower(a.as_text()), y = base::ToLower(b.as_text());
  return x < y ? -1 : x > y ? 1 : 0;
}

// NULL is not true, so a WHERE that gives NULL drops the row.
bool Truthy(const Value& v) { return !v.is_null() && AsNumber(v) != 0; }

class Evaluator {
 public:
  explicit Evaluator(const MySQL8Server& server) : server_(server) {}

  // Runs in the order resolve, filter, sort, then count or project. Sorting comes before
  // projection so that ORDER BY can use columns that are not selected.
  std::vector<std::vector<Value>> Run(const Select& s) const {
    // The server resolves every name before it reads a row.
    for (const auto& e : s.items) Resolve(*e, s.view);
    if (s.where) Resolve(*s.where, s.view);
    for (const auto& [e, desc] : s.order) Resolve(*e, s.view);
    std::vector<ViewRow> rows;
    if (s.view.empty()) {
      // A SELECT without FROM, such as SELECT VERSION(), still gives one row; the empty row stands
      // in for it.
      rows.emplace_back();
    } else {
      for (auto& r : ViewRows(server_, s.view)) {
        if (!s.where || Truthy(Eval(*s.where, r, s.view))) rows.push_back(std::move(r));
      }
    }
    // The sort is stable, so ties keep the order in which ViewRows made the rows.
    if (!s.order.empty()) {
      std::stable_sort(rows.begin(), rows.end(), [&](const ViewRow& a, const ViewRow& b) {
        for (const auto& [e, desc] : s.order) {
          const Value x = Eval(*e, a, s.view), y = Eval(*e, b, s.view);
          // NULL sorts before every value when ascending and after every value when descending, as
          // on MySQL.
          if (x.is_null() != y.is_null()) return desc ? y.is_null() : x.is_null();
          // Both are NULL here, so the next ORDER BY expression decides.
          if (x.is_null()) continue;
          const int c = Compare(x, y);
          if (c != 0) return desc ? c > 0 : c < 0;
        }
        return false;
      });
    }
    // A COUNT(*) among the items turns the result into exactly one row, with 0 when nothing
    // matched.
    const bool aggregate = std::ranges::any_of(
        s.items, [](const ExprPtr& e) { return e->kind == Expr::kCountAll; });
    std::vector<std::vector<Value>> out;
    if (aggregate) {
      std::vector<Value> row;
      for (const auto& e : s.items) {
        // The other items have no single row to read, so a column gives NULL there, while
        // DATABASE() and the like still work.
        row.push_back(e->kind == Expr::kCountAll ? Int(static_cast<int64_t>(rows.size()))
                                                 : Eval(*e, ViewRow{}, s.view));
      }
      out.push_back(std::move(row));
      return out;
    }
    for (const auto& r : rows) {
      std::vector<Value> row;
      for (const auto& e : s.items) row.push_back(Eval(*e, r, s.view));
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  // Refuses any column that the view does not list, and every column when there is no FROM,
  // because no view has an empty name. It does not go into subqueries: their names belong to
  // another view and are checked when Run is called for them.
  static void Resolve(const Expr& e, const std::string& view) {
    if (e.kind == Expr::kColumn) {
      const auto& columns = ViewColumns();
      auto it = columns.find(view);
      if (it == columns.end() || std::ranges::find(it->second, e.name) == it->second.end()) {
        throw ServerError{
            fmt::format("ERROR 1054 (42S22): Unknown column '{}' in 'field list'", e.name)};
      }
    }
    for (const auto& a : e.args) Resolve(*a, view);
  }

  Value Eval(const Expr& e, const ViewRow& row, const std::string& view) const {
    switch (e.kind) {
      case Expr::kLiteral: return e.value;
      case Expr::kColumn: {
        auto v = row.find(e.name);
        // The name has passed Resolve, so a missing cell is a column that ViewRows does not fill.
        return v == row.end() ? Value::Null() : v->second;
      }
      // Reached when a count sits inside another expression, as in COUNT(*) + 1, since Run handles
      // only an item that is a count itself.
      case Expr::kCountAll: throw ServerError{"the model counts only at the top"};
      case Expr::kSubquery: {
        // The value is the first cell of the first row, or NULL without rows. The outer row is not
        // passed on, so a subquery cannot refer to it, and it runs again for each row it is
        // evaluated for.
        auto rows = Run(*e.subquery);
        return rows.empty() || rows[0].empty() ? Value::Null() : rows[0][0];
      }
      case Expr::kNot: {
        const Value v = Eval(*e.args[0], row, view);
        // NOT of NULL is NULL, not true.
        return v.is_null() ? v : Int(Truthy(v) ? 0 : 1);
      }
      case Expr::kIsNull: {
        const bool null = Eval(*e.args[0], row, view).is_null();
        // The comparison flips the test for IS NOT NULL: a NULL value with negated set gives 0,
        // any other value 1.
        return Int(null != e.negated ? 1 : 0);
      }
      case Expr::kCase: {
        size_t i = 0;
        // Walks the pairs and leaves i at the ELSE if there is one. With three entries i stops at
        // 2, the ELSE; with four it stops at 4 and the result is NULL.
        for (; i + 1 < e.args.size(); i += 2) {
          if (Truthy(Eval(*e.args[i], row, view))) return Eval(*e.args[i + 1], row, view);
        }
        return i < e.args.size() ? Eval(*e.args[i], row, view) : Value::Null();
      }
      case Expr::kCall: {
        if (e.name == "DATABASE") return Text(server_.database);
        if (e.name == "VERSION") return Text(server_.version);
        if (e.name == "COALESCE") {
          for (const auto& a : e.args) {
            Value v = Eval(*a, row, view);
            if (!v.is_null()) return v;
          }
          return Value::Null();
        }
        if ((e.name == "LOWER" || e.name == "UPPER") && e.args.size() == 1) {
          Value v = Eval(*e.args[0], row, view);
          if (v.is_null()) return v;
          return Text(e.name == "LOWER" ? base::ToLower(v.as_text()) : base::ToUpper(v.as_text()));
        }
        throw ServerError{fmt::format("the model has no function {}", e.name)};
      }
      case Expr::kBinary: {
        const Value a = Eval(*e.args[0], row, view);
        if (e.name == "AND" || e.name == "OR") {
          const Value b = Eval(*e.args[1], row, view);
          const bool is_and = e.name == "AND";
          // Three-valued logic: a false operand decides AND and a true one decides OR, even when
          // the other is NULL. So NULL AND 0 is 0, but NULL AND 1 is NULL.
          if (!a.is_null() && Truthy(a) != is_and) return Int(is_and ? 0 : 1);
          if (!b.is_null() && Truthy(b) != is_and) return Int(is_and ? 0 : 1);
          if (a.is_null() || b.is_null()) return Value::Null();
          return Int(is_and ? 1 : 0);
        }
        const Value b = Eval(*e.args[1], row, view);
        // Any comparison or sum with NULL is NULL, which is why "x = NULL" selects nothing.
        if (a.is_null() || b.is_null()) return Value::Null();
        if (e.name == "+") return Int(AsNumber(a) + AsNumber(b));
        if (e.name == "-") return Int(AsNumber(a) - AsNumber(b));
        const int c = Compare(a, b);
        if (e.name == "=") return Int(c == 0);
        if (e.name == "<>" || e.name == "!=") return Int(c != 0);
        if (e.name == "<") return Int(c < 0);
        if (e.name == ">") return Int(c > 0);
        if (e.name == "<=") return Int(c <= 0);
        // The parser makes no other operator, so this one is ">=".
        return Int(c >= 0);
      }
    }
    return Value::Null();
  }

  // Not owned; the server must outlive the evaluator.
  const MySQL8Server& server_;
};

Reply Refusal(std::string message) {
  Reply r;
  r.error = Error(std::move(message));
  return r;
}

}  // namespace

// Gives a reply, or nullopt for a statement this model has nothing to say about. Errors come back
// as replies too; a ServerError does not leave this method.
std::optional<Reply> MySQL8Server::Answer(const std::string& sql,
                                          std::span<const Value> args) const {
  // Used only to recognise the statement. The tokenizer gets the original text, so that string
  // literals keep their case.
  const std::string upper = base::ToUpper(sql);
  if (upper.starts_with("CREATE TEMPORARY TABLE") || upper.starts_with("CREATE TABLE")) {
    // The table's own definition comes before its SELECT.
    const size_t select = upper.find(" SELECT ");
    // Without a SELECT, find gives npos and substr takes the whole statement. With one, a "PRIMARY
    // KEY" inside the SELECT does not count as the table's own.
    const std::string definition = upper.substr(0, select);
    if (require_primary_key && definition.find("PRIMARY KEY") == std::string::npos) {
      return Refusal(
          "ERROR 3750 (HY000): Unable to create or change a table without a primary key, when "
          "the system variable 'sql_require_primary_key' is set. Add a primary key to the table "
          "or unset this variable to avoid this message. Note that tables without a primary key "
          "can cause performance problems in row-based replication, so please consult your DBA "
          "before changing this setting.");
    }
    // An allowed CREATE is not recorded: it adds nothing to the tables that the catalogue shows.
    return std::nullopt;
  }
  // Matched as a whole, since it names no catalogue view and would otherwise fall through to
  // nullopt.
  if (upper == "SELECT @@SESSION.SQL_MODE") {
    return Reply::Table({"@@SESSION.sql_mode"}, {{Text(sql_mode)}});
  }
  const bool catalogue = upper.find("INFORMATION_SCHEMA.") != std::string::npos;
  const bool version = upper.starts_with("SELECT VERSION()");
  if (!catalogue && !version) return std::nullopt;
  try {
    Parser parser(Tokenize(sql), args);
    auto select = parser.ParseSelect();
    // Leftover tokens mean syntax that the parser does not know; refusing is better than answering
    // only the part that was read.
    if (!parser.AtEnd()) throw ServerError{"the model reads one SELECT"};
    Reply reply;
    for (size_t i = 0; i < select->items.size(); ++i) {
      // Columns are named c0, c1 and so on by position, whatever alias the query gave.
      reply.columns.push_back(ColumnMeta{fmt::format("c{}", i), "", true});
    }
    // Name errors arise only here, while the query runs, so this call has to stay inside the try.
    reply.rows = Evaluator(*this).Run(*select);
    return reply;
  } catch (const ServerError& e) {
    return Refusal(e.message);
  }
}

void MySQL8Server::Serve(FakeDriver& fake) const {
  // The responder keeps a pointer to this server, which must therefore outlive its use by the
  // fake. It reads the fields at each statement, so later changes to the description show in later
  // answers.
  fake.SetResponder(
      [this](const std::string& sql, std::span<const Value> args) { return Answer(sql, args); });
}

}  // namespace kelpotter::datasource::testing
