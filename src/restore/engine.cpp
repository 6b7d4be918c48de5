#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <variant>
#include <map>
#include <set>
#include <unordered_map>

#include "backup/sql.h"
#include "base/files.h"
#include "base/strings.h"
#include "datasource/row.h"
#include "datasource/sql/dialect.h"
#include "normalize/normalize.h"
#include "restore/internal.h"
#include "restore/restore.h"

namespace kelpotter::restore {
namespace {

using datasource::Client;
using datasource::RestoreExecutor;
using datasource::Row;
using datasource::RowShape;
using datasource::Strings;
using datasource::Value;
using internal::BackupRecord;


template <typename... Args>
void Report(const ProgressFunc& progress, std::string_view format, Args&&... args) {
  if (!progress) return;
  const base::FormatArg list[] = {base::FormatArg(std::forward<Args>(args))...,
                                  base::FormatArg(false)};
  progress(format, std::span<const base::FormatArg>(list, sizeof...(Args)));
}

// A commit mark as the writers spell it, in either format.
bool LooksLikeMark(std::string_view line) {
  return line.starts_with("-- kelp-otter committed batches:") ||
         line.starts_with("-- kelp-otter committing batch:") ||
         (line.starts_with("{") && (line.find("\"kind\":\"committed\"") != std::string_view::npos ||
                                    line.find("\"kind\":\"committing\"") != std::string_view::npos));
}

// Every line of the file, trimmed, to fn with its number (from 1); reading
// errors after the lines before them were handled.
//
// A file with commit marks was written by this program, which ends every
// line with a line feed and writes a batch's records, and then the mark
// that it is about to commit, before it applies the batch. A run killed
// during such a write leaves the file ending in part of a line, and that
// part is never needed: records without their committing mark are not
// replayed, and a batch whose committed mark was cut is judged by the
// table. Such a last line is left out, so that the backup of a killed run
// still restores. A file without marks is replayed whole, its last line
// with or without a line feed.
template <typename Fn>
kelpotter::Result<void> ForEachLine(const std::string& path, Fn&& fn) {
  internal::LineReader reader(backup::kMaxLineBytes);
  if (auto opened = reader.Open(path); !opened) {
    return FailWrap("open restore input", std::move(opened).error());
  }
  bool marked = false;
  for (int64_t number = 1;; ++number) {
    auto line = reader.Next();
    if (!line) return FailWrap("read restore input", std::move(line).error());
    if (!*line) return {};
    const std::string_view text = base::TrimSpace(**line);
    if (!reader.Terminated() && marked) return {};
    marked = marked || LooksLikeMark(text);
    KO_TRY(fn(number, text));
  }
}

bool IsStatementLine(std::string_view line) { return !line.empty() && !line.starts_with("--"); }

// Bytes that no undo statement of this program holds: a NUL (which ends
// a PostgreSQL statement where it stands, so that the rest of a WHERE
// clause would be lost), bytes that are not UTF-8, and the control
// characters each dialect's literals write as escapes. A file system that
// crashed leaves zero-filled regions; a line holding one must not run.
kelpotter::Result<void> CheckStatementBytes(int64_t number, std::string_view line,
                                            const datasource::Dialect& dialect) {
  // A comment line (a record's JSON) holds a DEL or a tab as JSON leaves
  // them; what it may not hold is what no writer puts in a line at all.
  const bool comment = line.starts_with("--");
  auto refused = [&](size_t at) -> bool {
    const auto c = static_cast<unsigned char>(line[at]);
    if (c == 0 || c == '\r' || c == '\n') return true;
    if (comment) return false;
    if (c >= 0x20 && c != 0x7f) return false;
    if (dialect == datasource::Dialect::MySQL()) return c == '\t' || c == 0x1a;
    if (dialect == datasource::Dialect::SQLServer()) return c != '\t';
    return true;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    if (refused(i)) {
      return Fail(fmt::format("restore line {} holds the byte 0x{:02x} at offset {}, which no "
                              "statement of a backup holds; nothing was run",
                              number, static_cast<unsigned char>(line[i]), i));
    }
  }
  if (!base::ValidUTF8(line)) {
    return Fail(fmt::format("restore line {} is not valid UTF-8; nothing was run", number));
  }
  return {};
}

// The action that undoes a record.
enum class Action { kInsert, kUpdate, kDelete };

std::string_view ActionName(Action a) {
  switch (a) {
    case Action::kInsert: return "insert";
    case Action::kUpdate: return "update";
    case Action::kDelete: return "delete";
  }
  return "statement";
}

kelpotter::Result<Action> ClassifyBackupAction(const BackupRecord& r) {
  std::string mode = base::TrimLower(r.Mode);
  std::string kind = base::TrimLower(r.Kind);
  if (mode == backup::kModeSync) {
    if (kind == "delete") return Action::kInsert;
    if (kind == "insert") return Action::kDelete;
    if (kind == "update") return Action::kUpdate;
  } else if (mode == backup::kModeDedupe) {
    if (kind == "delete") return Action::kInsert;
  }
  return Fail(fmt::format("unsupported restore record mode={} kind={}", base::Quote(r.Mode),
                          base::Quote(r.Kind)));
}

// What the table's catalogue says of the columns a run reads and writes,
// read once per table text as written.
struct TableFacts {
  std::map<std::string, std::string> types;  // lower-cased name: upper-cased type
  std::vector<datasource::GeneratedColumn> generated;
  // The declared types whose texts are checked (PostgreSQL and MySQL).
  std::map<std::string, datasource::ColumnType> declared;
  // Every declared type, for which the writers wrote each literal.
  backup::ColumnTypes literal;

  const std::string& TypeOf(std::string_view column) const {
    static const std::string kNone;
    auto it = types.find(base::TrimLower(column));
    return it == types.end() ? kNone : it->second;
  }
};

class Catalogue {
 public:
  Catalogue(const Context& ctx, Client& client, const datasource::Dialect& dialect)
      : ctx_(ctx), client_(client), dialect_(dialect) {}

  kelpotter::Result<const TableFacts*> Of(const std::string& table) {
    if (auto it = tables_.find(table); it != tables_.end()) return &it->second;
    TableFacts facts;
    auto columns = client_.Schema(ctx_, table);
    if (!columns) {
      return FailWrap(fmt::format("verify restore record for table {}", table),
                      std::move(columns).error());
    }
    for (const auto& c : *columns) facts.types[base::TrimLower(c.Name)] = c.DatabaseType;
    auto generated = client_.GeneratedColumns(ctx_, table);
    if (!generated) {
      return FailWrap(fmt::format("read generated columns of table {}", table),
                      std::move(generated).error());
    }
    facts.generated = std::move(*generated);
    auto read = client_.ColumnCatalogue(ctx_, table);
    if (!read) {
      return FailWrap(fmt::format("verify restore record for table {}", table),
                      std::move(read).error());
    }
    for (auto& c : *read) {
      if (c.Type.Base.empty()) continue;
      facts.literal.emplace(base::TrimLower(c.Name), c.Type);
      // SQL Server reads no text of a value as another type's literal the
      // way the other two do, so its texts are not checked.
      if (dialect_ != datasource::Dialect::SQLServer()) {
        facts.declared.emplace(base::TrimLower(c.Name), std::move(c.Type));
      }
    }
    return &tables_.emplace(table, std::move(facts)).first->second;
  }

 private:
  const Context& ctx_;
  Client& client_;
  const datasource::Dialect& dialect_;
  std::unordered_map<std::string, TableFacts> tables_;
};

// One record, checked: the action, the names, the typed images and the
// key, and for an undo script its statement. Both the check before
// anything runs and the replay use it; nothing of the line is read again.
struct Step {
  int64_t number = 0;
  Action action = Action::kInsert;
  bool dedupe = false;
  std::string table, key;
  Strings key_columns;
  backup::Values before, after;  // what the database fills itself left out
  Strings group_columns;         // dedupe
  std::vector<Value> key_values;  // empty: the record has no usable key
  bool keep_identity = false;
  // Undo script: the statement that runs, the line as checked; for a line
  // an earlier build wrote with a literal its column's type refuses (seven
  // digits of a second's fraction for a SQL Server datetime), the same
  // statement with the literals this build writes.
  std::string statement;
  const backup::ColumnTypes* types = nullptr;  // the table's, for the delete by all columns
};

bool IsKeyColumn(const Strings& keys, std::string_view lower) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& k) { return base::TrimLower(k) == lower; });
}

// The key values under exactly the key columns' names; the first missing
// column otherwise.
std::variant<std::vector<Value>, std::string> KeyValues(const Strings& keys,
                                                        const backup::Values& values) {
  std::vector<Value> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto it = values.find(k);
    if (it == values.end()) return k;
    out.push_back(it->second);
  }
  return out;
}

Strings NonKeyColumns(const backup::Values& values, const Strings& keys) {
  Strings out;
  for (const auto& [name, _] : values) {
    if (!IsKeyColumn(keys, base::TrimLower(name))) out.push_back(name);
  }
  return out;
}

Error ActionError(Action action, const std::string& table, Error cause) {
  if (action == Action::kInsert) return Wrap(fmt::format("restore insert into {}", table), cause);
  if (action == Action::kDelete) return Wrap(fmt::format("restore delete from {}", table), cause);
  return Wrap(fmt::format("restore update on {}", table), cause);
}

Error VerifyError(const std::string& table, std::string what) {
  return Error(fmt::format("verify restore record for table {}: {}", table, what));
}

// A value as the column's type holds it: the JSON Lines form carries an
// instant as its RFC 3339 text and a 32-bit float widened, so that their
// literals and conditions are the ones of the value the row held.
Value Typed(const datasource::Dialect& dialect, const std::string& type, Value v) {
  if (v.kind() == Value::Kind::kText &&
      (type.find("DATE") != std::string::npos || type.find("TIME") != std::string::npos)) {
    const std::string& text = v.as_text();
    if (text.size() > 10 && text[10] == 'T') {
      if (auto instant = normalize::ParseTemporalValue(text);
          instant && base::FormatRFC3339Nano(*instant) == text) {
        return Value::FromInstant(*instant);
      }
    }
  }
  if (v.kind() == Value::Kind::kFloat64) {
    const bool single = dialect == datasource::Dialect::MySQL() ? type == "FLOAT"
                        : dialect == datasource::Dialect::SQLServer()
                            ? type == "REAL"
                            : (type == "FLOAT4" || type == "REAL");
    const float f = static_cast<float>(v.as_float64());
    if (single && base::WidenFloat(f) == v.as_float64()) return Value::Float32(f);
  }
  return v;
}

// Every value of the record in the form this program writes for its
// column's type, so that no text the database would coerce finds a row.
kelpotter::Result<void> CheckCanonicalValue(
    const std::map<std::string, datasource::ColumnType>& columns, int64_t number,
    const std::string& name, const Value& value) {
  auto it = columns.find(base::TrimLower(name));
  if (it == columns.end()) return {};
  if (auto why = internal::NotCanonicalWhy(value, it->second)) {
    return Fail(fmt::format("restore line {}: column {}: {}; the file is damaged or was "
                            "changed, nothing was run",
                            number, base::Quote(name), *why));
  }
  return {};
}

// The record as the writers hold it, for rebuilding what they wrote of it.
backup::Record AsWritten(const BackupRecord& r, const backup::Values& before,
                         const backup::Values& after) {
  backup::Record out;
  out.Mode = base::TrimLower(r.Mode);
  out.Table = r.Table;
  out.Kind = base::TrimLower(r.Kind);
  out.Key = r.Key;
  out.KeyColumns = r.KeyColumns;
  out.Before = before;
  out.After = after;
  out.GroupColumns = r.GroupColumns;
  return out;
}

const datasource::Dialect* const kDialects[] = {&datasource::Dialect::Postgres(),
                                               &datasource::Dialect::MySQL(),
                                               &datasource::Dialect::SQLServer()};

std::unexpected<Error> Damaged(int64_t number, std::string_view what) {
  return Fail(fmt::format("restore line {}: {}; the file is damaged, nothing was run", number,
                          what));
}

Error OtherDatabase(int64_t number, const datasource::Dialect& written,
                    const datasource::Dialect& here) {
  return Error(fmt::format("restore line {}: the undo script was written for {}, and this "
                           "datasource is {}; nothing was run",
                           number, written.Name(), here.Name()));
}

// The one check of a record: its action, the values and key its action
// needs, every name an identifier of the table's catalogue, every value
// in its column's form, and its stored check (and, in an undo script, its
// statement) exactly what the writers make of its values.
kelpotter::Result<Step> CheckRecord(int64_t number, BackupRecord r, Catalogue& catalogue,
                                    const datasource::Dialect& dialect,
                                    std::string_view statement) {
  KO_TRY(Action action, ClassifyBackupAction(r));
  Step step;
  step.number = number;
  step.action = action;
  step.dedupe = base::TrimLower(r.Mode) == backup::kModeDedupe;
  step.table = r.Table;
  step.key = r.Key;
  step.key_columns = r.KeyColumns;
  step.group_columns = r.GroupColumns;
  const backup::Values* values = &r.Before;
  if (action == Action::kInsert && r.Before.empty()) {
    return Fail(fmt::format("restore insert for table {} is missing before values", r.Table));
  }
  if (action == Action::kDelete) {
    if (r.After.empty()) {
      return Fail(fmt::format("restore delete for table {} is missing after values", r.Table));
    }
    values = &r.After;
  }
  if (action == Action::kUpdate) {
    if (r.KeyColumns.empty()) {
      return Fail(fmt::format("restore update for table {} is missing key columns", r.Table));
    }
    if (r.Before.empty()) {
      return Fail(fmt::format("restore update for table {} is missing before values", r.Table));
    }
  }
  auto named = [&]() -> kelpotter::Result<void> {
    KO_TRY(dialect.ValidateName(r.Table, "table"));
    for (const backup::Values* m : {&r.Before, &r.After}) {
      for (const auto& [name, _] : *m) KO_TRY(dialect.ValidateName(name, "column"));
    }
    for (const auto& k : r.KeyColumns) KO_TRY(dialect.ValidateName(k, "key"));
    for (const auto& g : r.GroupColumns) KO_TRY(dialect.ValidateName(g, "column"));
    return {};
  }();
  if (!named) return Fail(ActionError(action, r.Table, std::move(named).error()));

  KO_TRY(const TableFacts* facts, catalogue.Of(r.Table));
  auto exists = [&](const std::string& name) -> kelpotter::Result<void> {
    if (facts->types.contains(base::TrimLower(name))) return {};
    return Fail(VerifyError(r.Table, fmt::format("column {} does not exist", base::Quote(name))));
  };
  if (action != Action::kInsert) {
    for (const auto& k : r.KeyColumns) KO_TRY(exists(k));
  }
  for (const auto& [name, _] : *values) KO_TRY(exists(name));
  for (const auto& g : r.GroupColumns) KO_TRY(exists(g));
  for (const backup::Values* m : {&r.Before, &r.After}) {
    for (const auto& [name, value] : *m) {
      KO_TRY(exists(name));
      KO_TRY(CheckCanonicalValue(facts->declared, number, name, value));
    }
  }

  auto typed = [&](const backup::Values& in) {
    backup::Values out;
    for (const auto& [name, value] : in) {
      out.emplace(name, Typed(dialect, facts->TypeOf(name), value));
    }
    return out;
  };
  const backup::Values before = typed(r.Before), after = typed(r.After);

  // What the writers made of this record, in the dialect of any of the
  // databases: a check or a statement that none of them gives was changed.
  const backup::Record written = AsWritten(r, before, after);
  // The writers write each literal for its column's type; those of
  // earlier builds wrote every one from its value alone.
  const backup::ColumnTypes* const forms_of[] = {&facts->literal, nullptr};
  if (r.HasCheck) {
    bool same = false;
    for (const auto* d : kDialects) {
      for (const auto* types : forms_of) {
        auto image = backup::AfterImageOf(*d, written, types);
        if (image && image->Expect == r.CheckExpect && image->Where == r.CheckWhere) same = true;
      }
    }
    if (!same) return Damaged(number, "its check is not the one its values give");
  }
  if (!statement.empty()) {
    auto undo = [&](const datasource::Dialect& d,
                    const backup::ColumnTypes* types) -> std::vector<std::string> {
      auto plain = backup::UndoStatement(d, written, types);
      if (!plain) return {};
      std::vector<std::string> forms{*plain};
      if (auto kept = backup::KeepingIdentity(d, r.Table, *plain); kept) forms.push_back(*kept);
      return forms;
    };
    // The place of the statement among the forms of either build.
    auto place = [&](const datasource::Dialect& d) -> std::optional<size_t> {
      for (const auto* types : forms_of) {
        auto forms = undo(d, types);
        auto it = std::find(forms.begin(), forms.end(), statement);
        if (it != forms.end()) return static_cast<size_t>(it - forms.begin());
      }
      return std::nullopt;
    };
    const std::optional<size_t> at = place(dialect);
    if (!at) {
      for (const auto* d : kDialects) {
        if (*d != dialect && place(*d)) return Fail(OtherDatabase(number, *d, dialect));
      }
      return Damaged(number, "the statement is not the one its record gives");
    }
    const std::vector<std::string> now = undo(dialect, &facts->literal);
    step.statement = *at < now.size() ? now[*at] : std::string(statement);
  }
  step.types = &facts->literal;

  // What the database fills itself is not written back: a computed column
  // is computed again from the row, and an identity that is no key column
  // can never have been changed by an update. (Backups of this program
  // leave them out already; older ones still hold them.)
  step.before = before;
  step.after = after;
  if (action != Action::kDelete) {
    std::erase_if(step.before, [&](const auto& entry) {
      const std::string lower = base::TrimLower(entry.first);
      return std::any_of(facts->generated.begin(), facts->generated.end(),
                         [&](const datasource::GeneratedColumn& g) {
                           if (base::TrimLower(g.Name) != lower) return false;
                           return g.Computed || (action == Action::kUpdate && g.IdentityAlways &&
                                                 !IsKeyColumn(r.KeyColumns, lower));
                         });
    });
  }
  if (action == Action::kInsert) {
    for (const auto& g : facts->generated) {
      if (!g.IdentityAlways) continue;
      for (const auto& [name, _] : step.before) {
        if (base::TrimLower(name) == base::TrimLower(g.Name)) step.keep_identity = true;
      }
    }
  }

  // The key of the row: a deleted row's from before, an inserted row's
  // from after, an updated row's from before, else from after.
  if (!step.dedupe && !r.KeyColumns.empty()) {
    auto keys = KeyValues(r.KeyColumns, action == Action::kDelete ? after : before);
    if (action == Action::kUpdate && std::holds_alternative<std::string>(keys) && !after.empty()) {
      keys = KeyValues(r.KeyColumns, after);
    }
    if (auto* found = std::get_if<std::vector<Value>>(&keys)) {
      step.key_values = std::move(*found);
    } else if (action == Action::kUpdate) {
      return FailWrap(fmt::format("restore update for table {}", r.Table),
                      Error(fmt::format("missing key column {}",
                                        base::Quote(std::get<std::string>(keys)))));
    }
  }
  return step;
}

// Where a record's row stands against the backup.
enum class RowState : uint8_t {
  kAsLeft,   // as the backup's run left it: undone
  kUndone,   // as it was before the run: already restored
  kChanged,  // neither: changed since
};

// A condition of a lookup: names quoted after the catalogue check, each
// value bound to a marker, compared by type as a sync's before-image
// checks compare (NULL-safe, texts by their bytes), in the form the key's
// or a column's index answers.
struct Condition {
  std::string sql;
  std::vector<Value> args;
};

// The lookups of a step, each a count under a condition this program
// builds from the step's values.
class Lookups {
 public:
  Lookups(const Context& ctx, Client& client, Catalogue& catalogue,
          const datasource::Dialect& dialect)
      : ctx_(ctx), client_(client), catalogue_(catalogue), dialect_(dialect) {}

  // The key columns equal to the step's key, and every named column of
  // `values` holding its value, built with the markers `marker` gives.
  kelpotter::Result<Client::RowLookup> Lookup(const Step& s, bool key,
                                              const backup::Values* values,
                                              const Strings& columns) {
    KO_TRY(const TableFacts* facts, catalogue_.Of(s.table));
    const datasource::Dialect& dialect = dialect_;
    auto build = [&s, key, values, columns, facts, &dialect](const Client::MarkerFunc& marker) {
      std::string out;
      auto add = [&](std::string part) {
        if (!out.empty()) out += " AND ";
        out += part;
      };
      if (key) {
        for (size_t i = 0; i < s.key_columns.size(); ++i) {
          const Value& v = s.key_values[i];
          add(dialect.KeyCondition(dialect.QuoteIdentifierPath(s.key_columns[i]),
                                   facts->TypeOf(s.key_columns[i]),
                                   [&] { return marker(v, s.key_columns[i]); }));
        }
      }
      if (values != nullptr) {
        for (const auto& c : columns) {
          auto it = values->find(c);
          if (it == values->end()) continue;
          const Value& v = it->second;
          add(dialect.ValueCondition(dialect.QuoteIdentifierPath(c), facts->TypeOf(c),
                                     v.is_null(), [&] { return marker(v, c); }));
        }
      }
      return out;
    };
    return Client::RowLookup{s.table, std::move(build)};
  }

  // A lookup's condition with its own markers, numbered from 1.
  kelpotter::Result<Condition> Where(const Step& s, bool key, const backup::Values* values,
                                     const Strings& columns) {
    KO_TRY(auto lookup, Lookup(s, key, values, columns));
    Condition out;
    out.sql = lookup.build([&](const Value& v, const std::string&) {
      out.args.push_back(v);
      return dialect_.Placeholder(static_cast<int>(out.args.size()));
    });
    return out;
  }

  kelpotter::Result<int64_t> Count(const Step& s, const Condition& c) {
    auto n = client_.CountRowsMatching(ctx_, s.table, c.sql, c.args);
    if (!n) return Fail(LookupError(s, std::move(n).error()));
    return *n;
  }

  // The counts of many lookups, sent together.
  kelpotter::Result<std::vector<int64_t>> CountEach(std::span<const Client::RowLookup> lookups) {
    return client_.CountRowsMatchingEach(ctx_, lookups);
  }

  static Error LookupError(const Step& s, Error cause) {
    return Wrap(fmt::format("restore line {}: look up the row in table {}", s.number, s.table),
                std::move(cause));
  }

 private:
  const Context& ctx_;
  Client& client_;
  Catalogue& catalogue_;
  const datasource::Dialect& dialect_;
};

// The image columns that the backup's run left in the row: an updated row's
// compared columns (those before holds) with their new values, an inserted
// row's columns; never the key, which the key condition holds.
Strings LeftColumns(const Step& s) {
  Strings out;
  if (s.action == Action::kUpdate) {
    for (const auto& c : NonKeyColumns(s.before, s.key_columns)) {
      if (s.after.contains(c)) out.push_back(c);
    }
    return out;
  }
  return NonKeyColumns(s.action == Action::kDelete ? s.after : s.before, s.key_columns);
}

// Records without a key, and dedupe records, are judged by the number of
// rows equal to them; the records of one such group together (Judge).
struct Group {
  std::string table, where;
  std::string key;  // the first record's, to name the group by
  // Rows the backup's run left: dedupe one (the row kept), an insert
  // without a key at least one per record.
  bool dedupe = false;
  bool inserted = false;  // the undo deletes (the run inserted the rows)
  int64_t rows = 0;
  std::vector<size_t> entries;  // in file order
};

struct Judged {
  RowState state = RowState::kAsLeft;
  std::optional<std::string> group_where;  // judged with its group
  int64_t rows = 0;
};

// What a step's row is judged by: the lookups it needs, and how their
// counts decide.
enum class Plan : uint8_t {
  kNone,      // nothing in the table tells: as the run left it
  kGroup,     // the rows equal to it, judged with its group
  kInserted,  // undo of a delete: the key, then the key with the before image
  kDeleted,   // undo of an insert: the key with the after image, then the key
  kUpdated,   // the key with the after image, then with the before image
};

Plan PlanOf(const Step& s) {
  // A sync deletes by key only: a record of a deleted row without one was
  // not written by a sync, and nothing in the table tells whether it is
  // back.
  if (!s.dedupe && s.key_values.empty() && s.action == Action::kInsert) return Plan::kNone;
  if (s.dedupe || s.key_values.empty()) return Plan::kGroup;
  // An update that compared no column but the key changed nothing that
  // an undo could put back.
  if (s.action == Action::kUpdate && LeftColumns(s).empty()) return Plan::kNone;
  if (s.action == Action::kInsert) return Plan::kInserted;
  return s.action == Action::kDelete ? Plan::kDeleted : Plan::kUpdated;
}

// The columns a group's rows are equal in.
Strings GroupColumns(const Step& s) {
  if (s.dedupe && !s.group_columns.empty()) return s.group_columns;
  Strings columns;
  for (const auto& [name, _] : s.action == Action::kDelete ? s.after : s.before) {
    columns.push_back(name);
  }
  return columns;
}

const backup::Values& GroupImage(const Step& s) {
  return s.action == Action::kDelete ? s.after : s.before;
}

kelpotter::Result<std::vector<Client::RowLookup>> JudgeLookups(Lookups& look, const Step& s) {
  std::vector<Client::RowLookup> out;
  auto add = [&](bool key, const backup::Values* values,
                 const Strings& columns) -> kelpotter::Result<void> {
    KO_TRY(auto l, look.Lookup(s, key, values, columns));
    out.push_back(std::move(l));
    return {};
  };
  switch (PlanOf(s)) {
    case Plan::kNone: break;
    case Plan::kGroup: KO_TRY(add(false, &GroupImage(s), GroupColumns(s))); break;
    case Plan::kInserted:
      KO_TRY(add(true, nullptr, {}));
      KO_TRY(add(true, &s.before, LeftColumns(s)));
      break;
    case Plan::kDeleted:
      KO_TRY(add(true, &s.after, LeftColumns(s)));
      KO_TRY(add(true, nullptr, {}));
      break;
    case Plan::kUpdated:
      KO_TRY(add(true, &s.after, LeftColumns(s)));
      KO_TRY(add(true, &s.before, LeftColumns(s)));
      break;
  }
  return out;
}

// Whether a step's first count decides its judgement, so that its second
// lookup need not run.
bool DecidedBy(const Step& s, int64_t first) {
  switch (PlanOf(s)) {
    case Plan::kInserted: return first == 0;
    case Plan::kDeleted:
    case Plan::kUpdated: return first > 0;
    case Plan::kNone:
    case Plan::kGroup: break;
  }
  return true;
}

// The judgement of a step from the counts of its lookups, in their order
// (the second only where the first did not decide).
kelpotter::Result<Judged> JudgeFrom(Lookups& look, const Step& s, std::span<const int64_t> n) {
  Judged out;
  switch (PlanOf(s)) {
    case Plan::kNone: break;
    case Plan::kGroup: {
      out.rows = n[0];
      // Grouped by the condition with its values, as text that names them.
      KO_TRY(Condition where, look.Where(s, false, &GroupImage(s), GroupColumns(s)));
      std::string group = where.sql;
      for (const auto& v : where.args) group += "\n" + datasource::FormatQueryValue(v);
      out.group_where = std::move(group);
      break;
    }
    case Plan::kInserted:
      if (n[0] == 0) break;
      out.state = n[1] > 0 ? RowState::kUndone : RowState::kChanged;
      break;
    case Plan::kDeleted:
      if (n[0] > 0) break;
      out.state = n[1] == 0 ? RowState::kUndone : RowState::kChanged;
      break;
    case Plan::kUpdated:
      if (n[0] > 0) break;
      out.state = n[1] > 0 ? RowState::kUndone : RowState::kChanged;
      break;
  }
  return out;
}

std::string KeyText(const Step& s) {
  if (!s.key.empty()) return s.key;
  std::vector<std::string> parts;
  for (size_t i = 0; i < s.key_values.size(); ++i) {
    parts.push_back(s.key_columns[i] + "=" + datasource::FormatQueryValue(s.key_values[i]));
  }
  return base::Join(parts, ", ");
}

// What differs between the row and the backup's image of it as its run
// left it, one entry per column (or one for a row there or missing).
kelpotter::Result<std::vector<ChangedRow>> DescribeChange(const Context& ctx, Client& client,
                                                          Lookups& look, const Step& s) {
  ChangedRow base_row{.Table = s.table, .Key = KeyText(s), .Column = {}, .TableValue = {},
                      .Expected = {}};
  if (s.action == Action::kInsert) {
    base_row.TableValue = "a row that differs from the one the backup holds";
    base_row.Expected = "no row (the run deleted it)";
    return std::vector<ChangedRow>{base_row};
  }
  const Strings columns = LeftColumns(s);
  std::vector<std::vector<Value>> tuples{s.key_values};
  Strings read = s.key_columns;
  read.insert(read.end(), columns.begin(), columns.end());
  auto rows = client.FetchRowsMatching(ctx, s.table, read, s.key_columns, s.key_columns, tuples);
  if (!rows) {
    return FailWrap(fmt::format("restore line {}: read the changed row of table {}", s.number,
                                s.table),
                    std::move(rows).error());
  }
  if (rows->empty()) {
    base_row.TableValue = "no row";
    base_row.Expected = "the row as the backup's run left it";
    return std::vector<ChangedRow>{base_row};
  }
  std::vector<ChangedRow> out;
  for (const auto& c : columns) {
    KO_TRY(Condition one, look.Where(s, true, &s.after, {c}));
    KO_TRY(int64_t same, look.Count(s, one));
    if (same > 0) continue;
    ChangedRow row = base_row;
    row.Column = c;
    const Value* held = (*rows)[0].RawValue(c);
    row.TableValue = held == nullptr ? "NULL" : datasource::FormatQueryValue(*held);
    row.Expected = datasource::FormatQueryValue(s.after.at(c));
    out.push_back(std::move(row));
  }
  if (out.empty()) {
    base_row.TableValue = "a row that matches neither image";
    base_row.Expected = "the row as the backup's run left it";
    out.push_back(base_row);
  }
  return out;
}

void CountPlanned(Summary& s, std::string_view action) {
  ++s.PlannedStatements;
  if (action == "insert") ++s.PlannedInserts;
  if (action == "update") ++s.PlannedUpdates;
  if (action == "delete") ++s.PlannedDeletes;
}

void CountApplied(Summary& s, std::string_view action) {
  ++s.AppliedStatements;
  if (action == "insert") ++s.AppliedInserts;
  if (action == "update") ++s.AppliedUpdates;
  if (action == "delete") ++s.AppliedDeletes;
}

void AddSample(restore::Result& r, int64_t limit, Sample s) {
  if (limit > 0 && static_cast<int64_t>(r.Samples.size()) < limit) {
    r.Samples.push_back(std::move(s));
  }
}

bool ReportsProgress(int64_t records) { return records == 1 || records % 100 == 0; }

std::string ClassifyStatement(std::string_view line) {
  if (backup::IsKeepIdentityInsert(line)) return "insert";
  size_t end = 0;
  while (end < line.size()) {
    size_t n = 1;
    if (base::IsWhiteSpace(base::DecodeRune(line, end, &n))) break;
    end += n;
  }
  std::string word = base::ToUpper(line.substr(0, end));
  if (word == "DELETE") return "delete";
  if (word == "INSERT") return "insert";
  if (word == "UPDATE") return "update";
  return "statement";
}

// The dialect whose quoting an undo statement's table is written in, by
// the quote that opens it; nothing for a line not in the writers' form.
const datasource::Dialect* ScriptDialect(std::string_view line) {
  if (backup::IsKeepIdentityInsert(line)) return &datasource::Dialect::SQLServer();
  for (std::string_view head : {"INSERT INTO ", "DELETE FROM ", "DELETE TOP (1) FROM ", "UPDATE "}) {
    if (!line.starts_with(head) || line.size() <= head.size()) continue;
    switch (line[head.size()]) {
      case '`': return &datasource::Dialect::MySQL();
      case '[': return &datasource::Dialect::SQLServer();
      case '"': return &datasource::Dialect::Postgres();
      default: return nullptr;
    }
  }
  return nullptr;
}

// The dialect whose session setup a line is, if it is one.
const datasource::Dialect* SessionDialect(std::string_view line) {
  return datasource::Dialect::SessionDialectOf(line);
}

bool LooksLikeSQL(std::string_view line) {
  if (line.starts_with("--")) return true;
  const std::string word = ClassifyStatement(line);
  if (word != "statement") return true;
  const std::string upper = base::ToUpper(line.substr(0, std::min<size_t>(line.size(), 5)));
  return upper.starts_with("SET ") || upper.starts_with("EXEC");
}

// The digits of a whole line part, or nothing.
std::optional<int64_t> Count(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

uint64_t LineHash(std::string_view line) {
  // FNV-1a: the replay reads the file again and must find the lines the
  // check passed.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : line) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// One record of the file as the check left it.
struct Entry {
  int64_t number = 0;
  uint64_t hash = 0;
  int64_t batch = 0;  // 0 in a file without marks
  RowState state = RowState::kAsLeft;
  bool judged = false;  // false: an undo statement without its record
  int group = -1;
  bool replay = false;  // the decision
  // The rows of Survey::changed that name this record's change.
  size_t changed_from = 0, changed_to = 0;
};

// What the whole file says before anything of it runs: where its marks
// stand, what every record is, and where each row stands.
struct Survey {
  bool marked = false;
  int64_t committed = -1;  // the batches its last commit mark counts
  std::optional<bool> checked;  // whether the records carry a check (SQL: a record line)
  int64_t pending = 0;      // records after the last commit mark
  bool committing = false;  // ... marked as about to commit
  bool rolled_back = false; // ... and then as rolled back
  std::optional<bool> summed;
  std::vector<Entry> entries;
  std::vector<Group> groups;
  std::map<std::pair<std::string, std::string>, int> group_index;
  std::vector<ChangedRow> changed;
  const datasource::Dialect* script = nullptr;  // SQL: the dialect its statements are in
  int64_t script_line = 0;

  kelpotter::Result<void> Sum(int64_t number, std::string_view object,
                              std::string_view statement = {}) {
    auto split = backup::SplitSum(object);
    if (!summed) summed = split.has_value();
    if (*summed != split.has_value()) {
      return Damaged(number, split ? "a checksum where the file's lines carry none"
                                   : "a line without the checksum that the file's lines carry");
    }
    if (!split) return {};
    std::string covered = std::move(split->covered);
    if (!statement.empty()) {
      covered.push_back('\n');
      covered += statement;
    }
    if (backup::LineSum(covered) != split->sum) {
      return Damaged(number, statement.empty()
                                 ? "its bytes do not match its checksum (the line was changed)"
                                 : "the statement and its record line do not match their "
                                   "checksum (a line was changed)");
    }
    return {};
  }
  kelpotter::Result<void> NothingAfterRollback(int64_t number) const {
    if (!rolled_back) return {};
    return Damaged(number, fmt::format("a line after the mark that batch {} was rolled back",
                                       committed + 1));
  }
  kelpotter::Result<void> CommitMark(int64_t number, int64_t batches) {
    KO_TRY(NothingAfterRollback(number));
    const int64_t due = committed + 1;
    if (batches != due) {
      return Damaged(number, fmt::format("a commit mark of {} batches where {} is due", batches,
                                         due));
    }
    if (committed < 0 && pending > 0) return Damaged(number, "records before the file's first mark");
    // A file that marks its batches as about to commit marks every one.
    if (checked.value_or(false) && batches > 0 && !committing) {
      return Damaged(number, fmt::format("batch {} committed without the mark that it was "
                                         "about to",
                                         batches));
    }
    marked = true;
    committed = batches;
    pending = 0;
    committing = false;
    return {};
  }
  kelpotter::Result<void> CommittingMark(int64_t number, int64_t batch, int64_t records) {
    KO_TRY(NothingAfterRollback(number));
    if (committed < 0 || batch != committed + 1 || committing) {
      return Damaged(number, fmt::format("a mark that batch {} is about to commit where batch {} "
                                         "is due",
                                         batch, committed + 1));
    }
    if (records != pending) {
      return Damaged(number, fmt::format("batch {} holds {} record(s), its mark says {}", batch,
                                         pending, records));
    }
    committing = true;
    return {};
  }
  kelpotter::Result<void> RolledBackMark(int64_t number, int64_t batch) {
    KO_TRY(NothingAfterRollback(number));
    if (!committing || batch != committed + 1) {
      return Damaged(number, fmt::format("a mark that batch {} was rolled back where no such "
                                         "batch was about to commit",
                                         batch));
    }
    rolled_back = true;
    return {};
  }
  // An undo statement may stand without its record line (one whose values
  // JSON cannot carry, or a script written before them): `sql` leaves the
  // records' checks unmatched.
  kelpotter::Result<void> Record(int64_t number, bool has_check, bool sql = false) {
    KO_TRY(NothingAfterRollback(number));
    if (committing) {
      return Damaged(number, fmt::format("a record after the mark that batch {} is about to "
                                         "commit",
                                         committed + 1));
    }
    if (sql) {
      if (has_check) checked = true;
      ++pending;
      return {};
    }
    if (!checked) checked = has_check;
    if (*checked != has_check) {
      return Damaged(number, has_check ? "a check where the file's records carry none"
                                       : "a record without the check that the file's records "
                                         "carry");
    }
    ++pending;
    return {};
  }
  int64_t BatchOfNext() const { return marked ? committed + 1 : 0; }
};

// A record read whose lookups have not run yet.
struct PendingEntry {
  Entry entry;
  std::optional<Step> step;  // none: an undo statement without its record
};

// Records looked up together, and the most markers one statement of
// lookups carries (PostgreSQL and MySQL take at most 65,535).
constexpr size_t kLookupRecords = 500;
constexpr size_t kLookupMarkers = 20000;

struct RunState {
  const Context& ctx;
  Client& client;
  const Options& options;
  restore::Result& result;
  const datasource::Dialect& dialect;
  Catalogue catalogue;
  Survey survey;
  std::vector<PendingEntry> pending = {};
};

// A record checked and looked up: its entry, judged alone or with its group.
kelpotter::Result<void> JudgedEntry(RunState& run, Lookups& look, Entry entry, const Step* step,
                                    std::span<const int64_t> counts) {
  if (step != nullptr) {
    KO_TRY(Judged judged, JudgeFrom(look, *step, counts));
    entry.judged = true;
    entry.state = judged.state;
    if (judged.group_where) {
      auto key = std::make_pair(step->table, *judged.group_where);
      auto [it, added] = run.survey.group_index.emplace(key, static_cast<int>(run.survey.groups.size()));
      if (added) {
        Group g;
        g.table = step->table;
        g.where = *judged.group_where;
        g.key = KeyText(*step);
        g.dedupe = step->dedupe;
        g.inserted = step->action == Action::kDelete;
        g.rows = judged.rows;
        run.survey.groups.push_back(std::move(g));
      }
      entry.group = it->second;
      run.survey.groups[it->second].entries.push_back(run.survey.entries.size());
    } else if (entry.state == RowState::kChanged &&
               run.survey.changed.size() < kMaxChangedRows) {
      KO_TRY(auto rows, DescribeChange(run.ctx, run.client, look, *step));
      entry.changed_from = run.survey.changed.size();
      for (auto& r : rows) run.survey.changed.push_back(std::move(r));
      entry.changed_to = run.survey.changed.size();
    }
  }
  run.survey.entries.push_back(entry);
  return {};
}

// The entries waiting for their lookups, looked up together: one round
// trip for many records instead of one to three for each.
kelpotter::Result<void> FlushEntries(RunState& run, Lookups& look) {
  auto& pending = run.pending;
  std::vector<std::vector<Client::RowLookup>> mine(pending.size());
  std::vector<std::vector<int64_t>> counts(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!pending[i].step) continue;
    KO_TRY(mine[i], JudgeLookups(look, *pending[i].step));
  }
  // A step's lookups go in rounds, its second only where its first did not
  // decide (as the run left it, mostly): a restore run for the first time
  // sends one lookup for each record.
  for (size_t round = 0; round < 2; ++round) {
    std::vector<Client::RowLookup> lookups;
    std::vector<size_t> owner;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (mine[i].size() <= round || (round > 0 && DecidedBy(*pending[i].step, counts[i][0]))) {
        continue;
      }
      lookups.push_back(mine[i][round]);
      owner.push_back(i);
    }
    // Each statement stays well below the servers' limit of markers.
    for (size_t at = 0; at < lookups.size();) {
      size_t end = at, markers = 0;
      while (end < lookups.size() && (end == at || markers < kLookupMarkers)) {
        const Step& st = *pending[owner[end]].step;
        markers += 2 * (st.key_columns.size() + st.before.size() + st.after.size() +
                        st.group_columns.size());
        ++end;
      }
      auto got = look.CountEach(std::span(lookups).subspan(at, end - at));
      if (!got) {
        return Fail(Lookups::LookupError(*pending[owner[at]].step, std::move(got).error()));
      }
      for (size_t k = at; k < end; ++k) counts[owner[k]].push_back((*got)[k - at]);
      at = end;
    }
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    const Step* step = pending[i].step ? &*pending[i].step : nullptr;
    KO_TRY(JudgedEntry(run, look, pending[i].entry, step, counts[i]));
  }
  pending.clear();
  return {};
}

kelpotter::Result<void> AddRecordEntry(RunState& run, Lookups& look, Entry entry,
                                       const Step* step) {
  run.pending.push_back(PendingEntry{entry, step ? std::optional<Step>(*step) : std::nullopt});
  if (run.pending.size() >= kLookupRecords) return FlushEntries(run, look);
  return {};
}

kelpotter::Result<internal::BackupRecord> DecodeRecord(int64_t number, std::string_view line,
                                                       bool sql_line) {
  auto record = internal::ParseBackupRecord(line);
  if (!record) {
    if (!sql_line && LooksLikeSQL(line)) {
      return Fail(fmt::format("decode restore record: line {}: the line is SQL, not a JSON "
                              "Lines record: the file looks like an undo SQL script (read it "
                              "with --input-format sql)",
                              number));
    }
    return FailWrap(fmt::format("decode restore record: line {}", number),
                    std::move(record).error());
  }
  return record;
}

bool IsMark(const BackupRecord& r) {
  const std::string kind = base::TrimLower(r.Kind);
  return kind == backup::kKindCommitted || kind == backup::kKindCommitting ||
         kind == backup::kKindRolledBack;
}

kelpotter::Result<void> SurveyMark(Survey& survey, int64_t number, const BackupRecord& r) {
  const std::string kind = base::TrimLower(r.Kind);
  if (kind == backup::kKindCommitted) return survey.CommitMark(number, r.Batches);
  if (kind == backup::kKindCommitting) return survey.CommittingMark(number, r.Batch, r.Records);
  return survey.RolledBackMark(number, r.Batch);
}

kelpotter::Result<void> SurveySQLComment(Survey& survey, std::optional<std::string>& record_json,
                                         int64_t number, std::string_view line) {
  if (line.starts_with(backup::kSQLRecordMark)) {
    KO_TRY(survey.NothingAfterRollback(number));
    if (record_json) return Damaged(number, "two record lines in a row");
    record_json = std::string(line.substr(std::string_view(backup::kSQLRecordMark).size()));
    return {};
  }
  if (record_json) return Damaged(number, "a record line not followed by its statement");
  if (line.starts_with(backup::kSQLCommittedMark)) {
    auto n = Count(line.substr(std::string_view(backup::kSQLCommittedMark).size()));
    if (!n) return Damaged(number, "a commit mark without its count");
    return survey.CommitMark(number, *n);
  }
  if (line.starts_with(backup::kSQLCommittingMark)) {
    std::string_view rest = line.substr(std::string_view(backup::kSQLCommittingMark).size());
    size_t sep = rest.find(backup::kSQLCommittingRecords);
    std::optional<int64_t> batch, records;
    if (sep != std::string_view::npos) {
      batch = Count(rest.substr(0, sep));
      records = Count(rest.substr(sep + std::string_view(backup::kSQLCommittingRecords).size()));
    }
    if (!batch || !records) return Damaged(number, "a malformed mark of a batch about to commit");
    return survey.CommittingMark(number, *batch, *records);
  }
  if (line.starts_with(backup::kSQLRolledBackMark)) {
    auto n = Count(line.substr(std::string_view(backup::kSQLRolledBackMark).size()));
    if (!n) return Damaged(number, "a malformed mark of a rolled-back batch");
    return survey.RolledBackMark(number, *n);
  }
  // The after-image lines of older scripts are comments: nothing of them
  // is read or run.
  if (line.starts_with(backup::kSQLCheckMark)) return {};
  if (line.starts_with("-- kelp-otter")) return Damaged(number, "an unknown mark");
  return {};
}

kelpotter::Result<void> SurveySQLStatement(RunState& run, Lookups& look,
                                           std::optional<std::string>& record_json,
                                           int64_t number, std::string_view line) {
  Survey& survey = run.survey;
  KO_TRY(survey.NothingAfterRollback(number));
  if (line.starts_with("{")) {
    return Fail(fmt::format("restore line {} is a JSON Lines record, not an SQL statement: the "
                            "file looks like a JSON Lines backup (read it with --input-format "
                            "jsonl); nothing was run",
                            number));
  }
  // The dialect a script is written in shows in its session setup and its
  // quotes; another database's script is refused whole.
  const datasource::Dialect* written = SessionDialect(line);
  if (written == nullptr) written = ScriptDialect(line);
  if (written != nullptr && *written != run.dialect) {
    return Fail(OtherDatabase(number, *written, run.dialect));
  }
  if (!run.dialect.IsSingleStatement(line)) {
    return Fail(fmt::format(
        "restore line {} holds more than one statement; each line must be exactly one", number));
  }
  if (!run.dialect.IsWholeStatement(line)) {
    return Fail(fmt::format(
        "restore line {} is not one whole statement ending in \";\" (a line cut short or run "
        "together with another); nothing was run",
        number));
  }
  // The script's own session setup is no undo step.
  if (SessionDialect(line) != nullptr) return {};
  Entry entry{.number = number, .hash = LineHash(line), .batch = survey.BatchOfNext()};
  if (!record_json) {
    // Without its record the statement's own literals are checked: a
    // MySQL "WHERE `id` = '2abc'" would find row 2.
    if (run.dialect != datasource::Dialect::SQLServer()) {
      auto read = internal::ReadUndoStatementValues(line, run.dialect == datasource::Dialect::MySQL());
      if (read && !read->values.empty()) {
        KO_TRY(const TableFacts* facts, run.catalogue.Of(read->table));
        for (const auto& [name, value] : read->values) {
          KO_TRY(CheckCanonicalValue(facts->declared, number, name, value));
        }
      }
    }
    KO_TRY(survey.Record(number, false, true));
    return AddRecordEntry(run, look, entry, nullptr);
  }
  const std::string json = std::move(*record_json);
  record_json.reset();
  KO_TRY(survey.Sum(number, json, line));
  auto record = internal::ParseBackupRecord(json);
  if (!record) {
    return Damaged(number - 1, "its record does not read: " + record.error().Message());
  }
  if (IsMark(*record)) return Damaged(number - 1, "a mark on a record line");
  KO_TRY(Step step, CheckRecord(number, std::move(*record), run.catalogue, run.dialect, line));
  KO_TRY(survey.Record(number, true, true));
  return AddRecordEntry(run, look, entry, &step);
}

// The whole file read before the first statement runs: its marks, every
// record checked and its row looked up, every SQL line one whole statement
// of bytes a backup holds, so that a file that breaks off halfway, or that
// meets rows changed since, changes nothing, with a transaction or without.
kelpotter::Result<void> SurveyInput(RunState& run, bool sql) {
  Survey& survey = run.survey;
  Lookups look(run.ctx, run.client, run.catalogue, run.dialect);
  std::optional<std::string> record_json;  // SQL: the record of the next statement
  KO_TRY(ForEachLine(run.options.InputFile,
                     [&](int64_t number, std::string_view line) -> kelpotter::Result<void> {
    if (sql) {
      KO_TRY(CheckStatementBytes(number, line, run.dialect));
      if (line.empty()) return {};
      if (!IsStatementLine(line)) return SurveySQLComment(survey, record_json, number, line);
      return SurveySQLStatement(run, look, record_json, number, line);
    }
    if (line.empty()) return {};
    if (!line.starts_with("{") && LooksLikeSQL(line)) {
      KO_TRY(DecodeRecord(number, line, false));
    }
    KO_TRY(survey.Sum(number, line));
    KO_TRY(auto record, DecodeRecord(number, line, false));
    if (IsMark(record)) return SurveyMark(survey, number, record);
    KO_TRY(survey.Record(number, record.HasCheck));
    Entry entry{.number = number, .hash = LineHash(line), .batch = survey.BatchOfNext()};
    KO_TRY(Step step, CheckRecord(number, std::move(record), run.catalogue, run.dialect, {}));
    return AddRecordEntry(run, look, entry, &step);
  }));
  KO_TRY(FlushEntries(run, look));
  // A record line last in a file with marks, its statement never written,
  // is what a run killed while it wrote a batch's records left: that batch
  // never reached its mark about to commit and is not replayed.
  if (record_json && !(survey.marked && !survey.committing)) {
    return Fail("restore input ends with a record line without its statement; the file is "
                "damaged, nothing was run");
  }
  return {};
}

// The rows of a group against its records: a dedupe left one row of it
// (the kept one), and each record already put back adds one; an insert
// without a key left a row per record, and each record already undone
// takes one away. The records first in the file are the ones an earlier
// restore got to.
void JudgeGroups(Survey& survey) {
  for (const Group& g : survey.groups) {
    const int64_t k = static_cast<int64_t>(g.entries.size());
    int64_t undone = 0;
    bool changed = false;
    if (g.dedupe) {
      changed = g.rows < 1 || g.rows > 1 + k;
      undone = g.rows - 1;
    } else if (g.inserted) {
      undone = g.rows >= k ? 0 : k - g.rows;
    } else {
      undone = std::min(g.rows, k);
    }
    for (int64_t i = 0; i < k; ++i) {
      Entry& e = survey.entries[g.entries[static_cast<size_t>(i)]];
      e.state = changed ? RowState::kChanged : (i < undone ? RowState::kUndone : RowState::kAsLeft);
    }
    if (changed && k > 0) {
      Entry& first = survey.entries[g.entries[0]];
      first.changed_from = survey.changed.size();
      {
        survey.changed.push_back(ChangedRow{
            .Table = g.table, .Key = g.key, .Column = {},
            .TableValue = fmt::format("{} row(s) equal to its removed rows", g.rows),
            .Expected = fmt::format("1 to {} (the row the dedupe kept, and those already put "
                                    "back)",
                                    1 + k)});
      }
      first.changed_to = survey.changed.size();
    }
  }
}

// Which records replay: those of committed batches (of every record of a
// file without marks) whose row is as the run left it. A batch the file
// marks as rolled back, or that never reached its mark of being about to
// commit, did not commit: it is skipped unread. Only a batch caught
// between that mark and its commit mark is judged by the table.
kelpotter::Result<void> Decide(RunState& run) {
  Survey& survey = run.survey;
  const Options& o = run.options;
  JudgeGroups(survey);
  const int64_t pending_batch = survey.committed + 1;
  int64_t there = 0, absent = 0, neither = 0, pending = 0, unjudged = 0;
  for (const Entry& e : survey.entries) {
    if (!survey.marked || e.batch <= survey.committed) continue;
    ++pending;
    if (!e.judged) ++unjudged;
    else if (e.state == RowState::kAsLeft) ++there;
    else if (e.state == RowState::kUndone) ++absent;
    else ++neither;
  }
  bool replay_pending = false;
  if (pending > 0) {
    if (survey.rolled_back) {
      Report(o.Progress,
             "batch %d was rolled back when its run failed: its %d record(s) are skipped",
             pending_batch, pending);
    } else if (!survey.committing) {
      Report(o.Progress,
             "batch %d never started to commit: its %d record(s) are skipped", pending_batch,
             pending);
    } else if (unjudged == pending) {
      Report(o.Progress,
             "batch %d was about to commit when its run ended, and its statements carry no "
             "record to look for: its %d statement(s) are left alone",
             pending_batch, pending);
    } else if (neither > 0 || (there > 0 && absent > 0)) {
      return Fail(fmt::format("batch {} of the backup is in the table only in part: {} of its {} "
                              "record(s) are, {} are not{}; restore cannot tell what to undo, "
                              "nothing was run",
                              pending_batch, there, pending, absent,
                              neither > 0 ? fmt::format(", {} match neither", neither) : ""));
    } else if (there == 0) {
      Report(o.Progress,
             "batch %d was about to commit when its run ended, and none of its %d record(s) is "
             "in the table: it was rolled back and is skipped",
             pending_batch, pending);
    } else {
      replay_pending = true;
      Report(o.Progress,
             "batch %d was about to commit when its run ended, and all %d of its record(s) are "
             "in the table: it committed and is undone with the rest",
             pending_batch, pending);
    }
  }
  Summary& s = run.result.Summary;
  int64_t changed = 0;
  for (Entry& e : survey.entries) {
    ++s.Records;  // every record read, those left alone included
    const bool committed = !survey.marked || e.batch <= survey.committed;
    if (!committed && !replay_pending) continue;
    if (e.state == RowState::kChanged) {
      ++changed;
      for (size_t i = e.changed_from; i < e.changed_to; ++i) {
        if (run.result.Changed.size() < kMaxChangedRows) {
          run.result.Changed.push_back(survey.changed[i]);
        }
      }
      continue;
    }
    if (e.state == RowState::kUndone) {
      ++s.AlreadyRestored;
      continue;
    }
    e.replay = true;
  }
  // Changed rows of the pending batch made it refuse above; these are all
  // of committed batches.
  s.ChangedRows = changed;
  if (s.AlreadyRestored > 0) {
    Report(o.Progress, "%d record(s) are restored already and are skipped", s.AlreadyRestored);
  }
  if (changed == 0) return {};
  Report(o.Progress, "%d record(s) meet rows changed since the backup's run", changed);
  if (!o.Apply) return {};
  std::vector<std::string> named;
  for (size_t i = 0; i < run.result.Changed.size() && i < 5; ++i) {
    const ChangedRow& c = run.result.Changed[i];
    named.push_back(fmt::format("table {} key {}{}: the table holds {}, the backup expects {}",
                                c.Table, base::Quote(c.Key),
                                c.Column.empty() ? "" : " column " + base::Quote(c.Column),
                                c.TableValue, c.Expected));
  }
  return Fail(fmt::format("restore refused: {} record(s) meet rows changed since the backup's "
                          "run, and undoing them would overwrite those changes ({}{}); nothing "
                          "was run",
                          changed, base::Join(named, "; "),
                          run.result.Changed.size() > named.size() ? "; ..." : ""));
}

Row MakeRow(const backup::Values& values, Strings* names) {
  names->clear();
  names->reserve(values.size());
  for (const auto& [name, _] : values) names->push_back(name);
  Row row(std::make_shared<RowShape>(*names));
  size_t i = 0;
  for (const auto& [_, value] : values) row.SetCell(i++, value, std::string(), std::string());
  return row;
}

kelpotter::Result<void> ApplyStep(const Context& ctx, RestoreExecutor& exec,
                                  const datasource::Dialect& dialect, const Step& s) {
  Strings names;
  kelpotter::Result<void> done;
  if (!s.statement.empty()) {
    done = exec.ExecStatement(ctx, s.statement);
    if (!done) return FailWrap("execute restore statement", std::move(done).error());
    return {};
  }
  if (s.action == Action::kInsert) {
    Row row = MakeRow(s.before, &names);
    done = s.keep_identity ? exec.InsertRowKeepingIdentity(ctx, s.table, names, row)
                           : exec.InsertRow(ctx, s.table, names, row);
  } else if (s.action == Action::kDelete) {
    if (!s.key_values.empty()) {
      done = exec.DeleteRow(ctx, s.table, s.key_columns, s.key_values);
    } else {
      // Without a usable key only one of several identical rows may go: the
      // undone insert added one row, and its twins were there before.
      auto statement = backup::DeleteOneRowStatement(dialect, s.table, s.after, s.types);
      done = statement ? exec.ExecStatement(ctx, *statement)
                       : kelpotter::Result<void>(Fail(std::move(statement).error()));
    }
  } else {
    Row row = MakeRow(s.before, &names);
    row.KeyRaw = s.key_values;
    done = exec.UpdateRow(ctx, s.table, NonKeyColumns(s.before, s.key_columns), s.key_columns,
                          row);
  }
  if (!done) return Fail(ActionError(s.action, s.table, std::move(done).error()));
  return {};
}

// The write that ApplyStep makes of a step, its row kept in `row`.
kelpotter::Result<RestoreExecutor::Write> WriteOf(const datasource::Dialect& dialect,
                                                  const Step& s, Row& row) {
  using Kind = RestoreExecutor::Write::Kind;
  RestoreExecutor::Write w;
  w.table = s.table;
  if (!s.statement.empty()) {
    w.statement = s.statement;
    return w;
  }
  if (s.action == Action::kInsert) {
    row = MakeRow(s.before, &w.columns);
    w.kind = s.keep_identity ? Kind::kInsertKeepingIdentity : Kind::kInsert;
    w.row = &row;
  } else if (s.action == Action::kDelete) {
    if (!s.key_values.empty()) {
      w.kind = Kind::kDelete;
      w.keys = s.key_columns;
      w.key_values = s.key_values;
    } else {
      auto statement = backup::DeleteOneRowStatement(dialect, s.table, s.after, s.types);
      if (!statement) return Fail(ActionError(s.action, s.table, std::move(statement).error()));
      w.statement = std::move(*statement);
    }
  } else {
    Strings names;
    row = MakeRow(s.before, &names);
    row.KeyRaw = s.key_values;
    w.kind = Kind::kUpdate;
    w.columns = NonKeyColumns(s.before, s.key_columns);
    w.keys = s.key_columns;
    w.row = &row;
  }
  return w;
}

// Replayed records waiting to be written, sent together as the sync's
// batches are: one round trip for many writes, and one commit.
struct WriteBatch {
  std::vector<Step> steps;
  std::vector<std::string> actions;
  size_t bytes = 0;
};

constexpr size_t kWriteRecords = 500;
constexpr size_t kWriteBytes = 1 << 20;

kelpotter::Result<void> FlushWrites(RunState& run, RestoreExecutor& exec, bool sql,
                                    WriteBatch& batch) {
  if (batch.steps.empty()) return {};
  Summary& s = run.result.Summary;
  auto applied = [&](size_t i) {
    CountApplied(s, batch.actions[i]);
    if (ReportsProgress(s.AppliedStatements)) {
      Report(run.options.Progress,
             sql ? "restoring SQL statements: %d applied" : "restoring backup records: %d applied",
             s.AppliedStatements);
    }
  };
  const size_t n = batch.steps.size();
  if (n > 1 && exec.RunsWritesTogether()) {
    std::vector<Row> rows(n);
    std::vector<RestoreExecutor::Write> writes;
    writes.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      KO_TRY(auto w, WriteOf(run.dialect, batch.steps[i], rows[i]));
      writes.push_back(std::move(w));
    }
    auto ran = exec.RunWrites(run.ctx, writes);
    if (ran) {
      for (size_t i = 0; i < n; ++i) applied(i);
      batch = WriteBatch{};
      return {};
    }
    // A commit whose answer was lost may have kept the writes: sent again
    // one by one, they could be made twice.
    if (ran.error().Is(ErrorKind::kOutcomeUnknown)) {
      return Fail(Wrap(fmt::format("the restore's {} writes from line {} on were sent for commit "
                                   "and the answer was lost: whether they were applied is "
                                   "unknown; check the table before restoring again",
                                   n, batch.steps.front().number),
                       std::move(ran).error()));
    }
    // Nothing of the batch stayed: each write again on its own meets the
    // failure where it is, with its own error, and keeps those before it.
  }
  for (size_t i = 0; i < n; ++i) {
    KO_TRY(ApplyStep(run.ctx, exec, run.dialect, batch.steps[i]));
    applied(i);
  }
  batch = WriteBatch{};
  return {};
}

// The file read again for the records the check let through, each line
// the one it checked.
kelpotter::Result<void> Replay(RunState& run, RestoreExecutor& exec, bool sql) {
  const Options& o = run.options;
  Report(o.Progress, sql ? "reading SQL restore file" : "reading JSONL restore backup");
  Summary& s = run.result.Summary;
  Lookups look(run.ctx, run.client, run.catalogue, run.dialect);
  const auto& entries = run.survey.entries;
  size_t next = 0;
  std::optional<std::string> record_json;
  WriteBatch batch;
  KO_TRY(ForEachLine(o.InputFile,
                     [&](int64_t number, std::string_view line) -> kelpotter::Result<void> {
    if (sql && line.starts_with(backup::kSQLRecordMark)) {
      record_json = std::string(line.substr(std::string_view(backup::kSQLRecordMark).size()));
      return {};
    }
    if (sql && SessionDialect(line) != nullptr) {
      if (!o.Apply) return {};
      KO_TRY(FlushWrites(run, exec, sql, batch));
      if (auto done = exec.ExecStatement(run.ctx, std::string(line)); !done) {
        return FailWrap("execute restore statement", std::move(done).error());
      }
      return {};
    }
    if (next >= entries.size() || entries[next].number != number) return {};
    const Entry& e = entries[next++];
    if (e.hash != LineHash(line)) {
      return Fail(fmt::format("restore line {} changed while the restore ran; the restore "
                              "stopped there",
                              number));
    }
    std::optional<std::string> json = std::move(record_json);
    record_json.reset();
    if (!e.replay) return {};
    Step step;
    if (!sql || json) {
      KO_TRY(auto record, DecodeRecord(number, sql ? std::string_view(*json) : line, sql));
      KO_TRY(step, CheckRecord(number, std::move(record), run.catalogue, run.dialect,
                               sql ? line : std::string_view()));
    }
    const std::string action =
        sql ? ClassifyStatement(line) : std::string(ActionName(step.action));
    CountPlanned(s, action);
    AddSample(run.result, o.SampleLimit,
              sql ? Sample{.Action = action, .Table = {}, .Key = {}, .Statement = std::string(line)}
                  : Sample{.Action = action, .Table = step.table, .Key = step.key,
                           .Statement = {}});
    if (!o.Apply) return {};
    if (sql && step.statement.empty()) step.statement = std::string(line);
    step.number = number;
    batch.bytes += line.size();
    batch.steps.push_back(std::move(step));
    batch.actions.push_back(action);
    // The first write goes alone: its progress comes at once, and a restore
    // that cannot write at all fails on it as it always did.
    if (s.AppliedStatements == 0 || batch.steps.size() >= kWriteRecords ||
        batch.bytes >= kWriteBytes) {
      return FlushWrites(run, exec, sql, batch);
    }
    return {};
  }));
  KO_TRY(FlushWrites(run, exec, sql, batch));
  if (sql) {
    Report(o.Progress, "restore finished: %d statement(s)", s.PlannedStatements);
  } else {
    Report(o.Progress, "restore finished: %d record(s)", s.Records);
  }
  return {};
}

}  // namespace

config::BackupFormat NormalizedInputFormat(const std::string& file,
                                           std::optional<config::BackupFormat> format) {
  if (format) return *format;
  size_t dot = file.rfind('.');
  if (dot != std::string::npos && base::ToLower(base::TrimSpace(file.substr(dot))) == ".sql") {
    return config::BackupFormat::kSQL;
  }
  return config::BackupFormat::kJSONL;
}

kelpotter::Result<restore::Result> Engine::Run(const Context& ctx, Client& client,
                                               const Options& options) const {
  restore::Result result;
  result.StartedAt = base::Now().UTC();
  result.Driver = client.Driver();
  result.InputFile = options.InputFile;
  const config::BackupFormat format = NormalizedInputFormat(options.InputFile, options.InputFormat);
  result.InputFormat = config::Name(format);
  result.VerifyOnly = options.VerifyOnly;
  result.Apply = options.Apply;

  const bool sql = format == config::BackupFormat::kSQL;
  const datasource::Dialect& dialect = datasource::Dialect::ForDriver(client.Rules().Which());
  RunState run{ctx, client, options, result, dialect, Catalogue(ctx, client, dialect), Survey{}};
  if (options.VerifyOnly) {
    Report(options.Progress, sql ? "verifying SQL restore statements against datasource schema"
                                 : "verifying JSONL restore records against datasource schema");
  }
  KO_TRY(SurveyInput(run, sql));
  KO_TRY(Decide(run));
  auto reader = [&run, sql](RestoreExecutor& exec) { return Replay(run, exec, sql); };
  if (options.Apply && options.Transaction) {
    Report(options.Progress, "starting restore transaction");
    if (auto ran = client.RunInTransaction(ctx, reader); !ran) {
      if (!ran.error().Is(ErrorKind::kOutcomeUnknown)) {
        return std::unexpected(std::move(ran).error());
      }
      const int64_t applied = result.Summary.AppliedStatements;
      return Fail(Wrap(fmt::format("the restore transaction of {} statement{} was sent for commit "
                                   "and its answer was lost: whether it was applied is unknown; "
                                   "check the table before restoring again",
                                   applied, applied == 1 ? "" : "s"),
                       std::move(ran).error()));
    }
  } else if (auto ran = options.Apply ? client.RunInOneSession(ctx, reader) : reader(client);
             !ran) {
    // Statement by statement, each one is committed as it runs, all on the
    // one connection that ran the script's session setup (a pooled
    // connection opened later would lack its time zone and SQL mode). An
    // operator who stopped the restore, or whose restore failed, must know
    // how far it got; the same command run again skips what is in place.
    int64_t applied = result.Summary.AppliedStatements;
    if (!options.Apply || applied <= 0) return std::unexpected(std::move(ran).error());
    return Fail(Wrap(fmt::format("{} restore statement{} applied before this failure stay{} "
                                 "applied",
                                 applied, applied == 1 ? "" : "s", applied == 1 ? "s" : ""),
                     std::move(ran).error()));
  }
  result.Verified = true;
  result.CompletedAt = base::Now().UTC();
  return result;
}

}  // namespace kelpotter::restore
