/*
 * Turns backup records into JSON Lines, one object per line, and writes them along with the marks
 * that frame the batches. EncodeRecordLine checks a record's texts, appends its values and, where
 * it has values, a check built from its after-image; JSONLWriter adds the checksum, enforces the
 * line limit and hands the finished line to DurableFile. The file is created on the first Write
 * and opens with a commit mark of 0 batches. A batch runs through Write for its records, then
 * MarkCommitting, then MarkCommitted or MarkRolledBack, with records_ and committing_ carrying the
 * state between these calls.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "backup/backup.h"
#include "backup/durable_file.h"
#include "backup/internal.h"
#include "backup/sql.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace kelpotter::backup {

namespace internal {

std::optional<std::string> InvalidUTF8At(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = base::DecodeRune(s, i, &n);
    // A broken sequence shows as kRuneError with a length of 1. A real U+FFFD in the text gives
    // the same rune but is three bytes long, so both conditions are needed to let it pass.
    if (r == base::kRuneError && n == 1) {
      return fmt::format("byte 0x{:02x} at offset {}", static_cast<unsigned char>(s[i]), i);
    }
    i += n;
  }
  return std::nullopt;
}

Result<void> CheckLineLength(const Record& r, size_t length) {
  if (length <= kMaxLineBytes) return {};
  return Fail(fmt::format(
      "backup record for table {} key {} needs a line of {} bytes; restore reads lines of at "
      "most {} bytes",
      base::Quote(r.Table), base::Quote(r.Key), length, kMaxLineBytes));
}

}  // namespace internal

namespace {

using base::json::DumpCompact;
using base::json::Json;
using datasource::Value;

void AppendJSONString(std::string& out, const std::string& s) { out += DumpCompact(Json(s)); }

Error ColumnError(const Record& r, std::string_view column, const std::string& what) {
  return Error(fmt::format("encode backup record for table {}: column {}: {}", base::Quote(r.Table),
                           base::Quote(column), what));
}

// A float as a JSON number that reads back as a float: "1.0", not "1",
// and "-0.0", not "-0", which every reader would take for the integer 0.
std::string JSONFloat(double d) {
  std::string s = base::json::FloatText(d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Two lowercase digits per byte, high half first: 0x61 0xe7 becomes \x61e7. The backslash is a
// single character here; the JSON writer doubles it. The loop variable has to be unsigned, since a
// signed char from 0x80 up would give a negative index after the shift.
std::string ByteaHex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// On failure out may already hold part of the record, so the caller must drop it, as
// EncodeRecordLine does.
Result<void> AppendValue(std::string& out, const Record& r, std::string_view column,
                         const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return {};
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return {};
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      return {};
    case Value::Kind::kUint:
      out += std::to_string(v.as_uint());
      return {};
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64: {
      // Widening goes through WidenFloat so that a 32-bit 0.1 is written as 0.1 and not with the
      // extra digits of a plain conversion to double, about 0.10000000149.
      double d = v.kind() == Value::Kind::kFloat32 ? base::WidenFloat(v.as_float32())
                                                   : v.as_float64();
      if (!std::isfinite(d)) {
        return Fail(ColumnError(r, column,
                                fmt::format("JSON has no number for {}",
                                            std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"))));
      }
      out += JSONFloat(d);
      return {};
    }
    case Value::Kind::kInstant: {
      const base::Instant& t = v.as_instant();
      int64_t year = base::ToCivil(t).year;
      // RFC 3339 has four digits for the year, so 0 and 9999 are the outermost years that fit;
      // year 10000 or year -1 fails the whole record.
      if (year < 0 || year > 9999) {
        return Fail(ColumnError(r, column,
                                fmt::format("time year {} outside of range [0,9999] of RFC 3339; "
                                            "a JSON Lines backup cannot hold it, "
                                            "--backup-format sql can",
                                            year)));
      }
      AppendJSONString(out, base::FormatRFC3339Nano(t));
      return {};
    }
    case Value::Kind::kBytes:
      // Every driver's byte strings in bytea's hex form, named in the
      // record's "bytes" member, so that restore binds them as the bytes
      // they are, whatever they hold.
      AppendJSONString(out, ByteaHex(v.as_bytes()));
      return {};
    case Value::Kind::kText:
    case Value::Kind::kOther: {
      const std::string& s = v.kind() == Value::Kind::kOther ? v.as_other() : v.as_text();
      // A restore binds a JSON string back as text: bytes that are not
      // UTF-8 would come back changed, so they are refused, not replaced.
      if (auto at = internal::InvalidUTF8At(s)) {
        const char* what = v.kind() == Value::Kind::kBytes ? "byte string" : "text";
        return Fail(ColumnError(
            r, column,
            fmt::format("{} is not valid UTF-8 ({}); a JSON Lines backup cannot hold it "
                        "unchanged, use the sql backup format",
                        what, *at)));
      }
      AppendJSONString(out, s);
      return {};
    }
  }
  return {};
}

Result<void> CheckText(const Record& r, std::string_view field, const std::string& s) {
  if (auto at = internal::InvalidUTF8At(s)) {
    return Fail(fmt::format("encode backup record for table {}: {} is not valid UTF-8 ({})",
                            base::Quote(r.Table), field, *at));
  }
  return {};
}

Result<void> AppendValues(std::string& out, const Record& r, std::string_view name,
                          const Values& values) {
  if (values.empty()) return {};
  out += ",\"";
  out += name;
  out += "\":{";
  bool first = true;
  for (const auto& [column, value] : values) {
    KO_TRY(CheckText(r, "a column name", column));
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, column);
    out.push_back(':');
    KO_TRY(AppendValue(out, r, column, value));
  }
  out.push_back('}');
  return {};
}

}  // namespace

// The object is put together here rather than from a JSON tree so that a
// float keeps a form that reads back as a float; every string still goes
// through the program's one JSON writer.
Result<std::string> EncodeRecordLine(const Record& r, config::Driver driver,
                                     const ColumnTypes* types) {
  // These texts are checked before any output is built; list entries and column names are checked
  // as they are reached. The order of the members below is part of the format that the tests
  // compare line by line.
  KO_TRY(CheckText(r, "the table name", r.Table));
  KO_TRY(CheckText(r, "the mode", r.Mode));
  KO_TRY(CheckText(r, "the kind", r.Kind));
  KO_TRY(CheckText(r, "the key text", r.Key));
  KO_TRY(CheckText(r, "the reason", r.Reason));
  std::string out;
  out.reserve(128);
  out += "{\"mode\":";
  AppendJSONString(out, r.Mode);
  out += ",\"table\":";
  AppendJSONString(out, r.Table);
  out += ",\"kind\":";
  AppendJSONString(out, r.Kind);
  if (!r.Key.empty()) {
    out += ",\"key\":";
    AppendJSONString(out, r.Key);
  }
  if (!r.KeyColumns.empty()) {
    out += ",\"key_columns\":[";
    for (size_t i = 0; i < r.KeyColumns.size(); ++i) {
      KO_TRY(CheckText(r, "a key column", r.KeyColumns[i]));
      if (i > 0) out.push_back(',');
      AppendJSONString(out, r.KeyColumns[i]);
    }
    out.push_back(']');
  }
  KO_TRY(AppendValues(out, r, "before", r.Before));
  KO_TRY(AppendValues(out, r, "after", r.After));
  // Collects the columns that hold bytes in either image. A column can be in both, so it is looked
  // up before it is added. The sort is needed because After's columns are added behind Before's: z
  // from Before and a from After would otherwise stand as z, a.
  std::vector<std::string> bytes;
  for (const Values* values : {&r.Before, &r.After}) {
    for (const auto& [column, value] : *values) {
      if (value.kind() == Value::Kind::kBytes &&
          std::find(bytes.begin(), bytes.end(), column) == bytes.end()) {
        bytes.push_back(column);
      }
    }
  }
  if (!bytes.empty()) {
    std::sort(bytes.begin(), bytes.end());
    out += ",\"bytes\":[";
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJSONString(out, bytes[i]);
    }
    out.push_back(']');
  }
  if (!r.Reason.empty()) {
    out += ",\"reason\":";
    AppendJSONString(out, r.Reason);
  }
  if (r.Mode == kModeDedupe && !r.GroupColumns.empty()) {
    out += ",\"group_columns\":[";
    for (size_t i = 0; i < r.GroupColumns.size(); ++i) {
      KO_TRY(CheckText(r, "a group column", r.GroupColumns[i]));
      if (i > 0) out.push_back(',');
      AppendJSONString(out, r.GroupColumns[i]);
    }
    out.push_back(']');
  }
  // A record without values has no after-image; restore refuses it anyway.
  if (!r.Before.empty() || !r.After.empty()) {
    // The driver decides how the condition is quoted, so one record gives different checks for
    // Postgres and MySQL. A failure here refuses the whole record.
    KO_TRY(AfterImage image, AfterImageOf(datasource::Dialect::ForDriver(driver), r, types));
    out += ",\"check\":";
    out += AfterImageJSON("", image);
  }
  out.push_back('}');
  return out;
}

// Without a table the object starts at expect, which is the form embedded in a record line.
std::string AfterImageJSON(std::string_view table, const AfterImage& image) {
  std::string out = "{";
  if (!table.empty()) {
    out += "\"table\":";
    AppendJSONString(out, std::string(table));
    out.push_back(',');
  }
  out += "\"expect\":";
  AppendJSONString(out, image.Expect);
  out += ",\"where\":";
  AppendJSONString(out, image.Where);
  out.push_back('}');
  return out;
}

std::string CommittingMarkLine(std::string_view mode, std::string_view table, int64_t batch,
                               int64_t records) {
  std::string out = "{\"mode\":";
  AppendJSONString(out, std::string(mode));
  out += ",\"table\":";
  AppendJSONString(out, std::string(table));
  out += ",\"kind\":\"";
  out += kKindCommitting;
  out += fmt::format("\",\"{}\":{},\"{}\":{}}}", kCommittingBatch, batch, kCommittingRecords,
                     records);
  return out;
}

std::string RolledBackMarkLine(std::string_view mode, std::string_view table, int64_t batch) {
  std::string out = "{\"mode\":";
  AppendJSONString(out, std::string(mode));
  out += ",\"table\":";
  AppendJSONString(out, std::string(table));
  out += ",\"kind\":\"";
  out += kKindRolledBack;
  out += fmt::format("\",\"{}\":{}}}", kCommittingBatch, batch);
  return out;
}

std::string CommitMarkLine(std::string_view mode, std::string_view table, int64_t batches) {
  std::string out = "{\"mode\":";
  AppendJSONString(out, std::string(mode));
  out += ",\"table\":";
  AppendJSONString(out, std::string(table));
  out += ",\"kind\":\"";
  out += kKindCommitted;
  out += "\",\"";
  out += kCommittedBatches;
  out += "\":";
  out += std::to_string(batches);
  out.push_back('}');
  return out;
}

JSONLWriter::JSONLWriter(std::string_view path, config::Driver driver)
    : path_(base::TrimSpace(path)), driver_(driver) {}
JSONLWriter::~JSONLWriter() = default;

// Mode and table are kept from the first record, and the later marks repeat them even if a later
// record differs. Append only gathers the opening mark, so it need not be on disk when this
// returns.
Result<void> JSONLWriter::Open(const Record& first) {
  KO_TRY(file_, DurableFile::Create(path_));
  created_ = path_;
  mode_ = first.Mode;
  table_ = first.Table;
  records_ = 0;
  return file_->Append(WithSum(CommitMarkLine(mode_, table_, 0)) + "\n");
}

// An empty path turns the writer off: records are accepted and dropped with success.
Result<void> JSONLWriter::Write(const Record& full) {
  if (path_.empty()) return {};
  const Record& record = Writable(full);
  // Encoded whole before anything is written: a record that cannot be
  // encoded leaves no trace in the file.
  auto line = EncodeRecordLine(record, driver_, column_types());
  // The file is created even when the encoding failed, and a failure to create it is reported
  // ahead of the encoding error.
  if (!file_) KO_TRY(Open(record));
  if (!line) return Fail(std::move(line).error());
  *line = WithSum(std::move(*line));
  // Measured with the checksum but before the line feed, which is the length the limit is meant
  // for. It comes before Append, so a record that is too long adds nothing to the file.
  KO_TRY(internal::CheckLineLength(record, line->size()));
  line->push_back('\n');
  KO_TRY(file_->Append(*line));
  // Counted only once Append has accepted the line, since MarkCommitting writes this number into
  // the file.
  ++records_;
  return {};
}

Result<void> JSONLWriter::Sync() {
  if (!file_) return {};
  return file_->Sync();
}

Result<void> JSONLWriter::MarkCommitted(int64_t batches) {
  if (!file_) return {};
  BeforeCommitMark(batches);
  KO_TRY(file_->Append(WithSum(CommitMarkLine(mode_, table_, batches)) + "\n"));
  records_ = 0;
  committing_ = 0;
  return file_->Sync();
}

// Writes a mark only for the batch whose committing mark is still unsettled. committing_ goes back
// to 0 once a batch is settled, and the test for batch <= 0 keeps a batch of 0 from matching that
// state.
Result<void> JSONLWriter::MarkRolledBack(int64_t batch) {
  if (!file_ || committing_ != batch || batch <= 0) return {};
  KO_TRY(file_->Append(WithSum(RolledBackMarkLine(mode_, table_, batch)) + "\n"));
  committing_ = 0;
  return file_->Sync();
}

// After two writes, MarkCommitting(1) adds a mark for batch 1 with 2 records and starts the count
// again at 0. Success is returned only after the sync, so a caller that waits for it before
// committing has the records and their mark on disk.
Result<void> JSONLWriter::MarkCommitting(int64_t batch) {
  if (!file_) return {};
  KO_TRY(file_->Append(WithSum(CommittingMarkLine(mode_, table_, batch, records_)) + "\n"));
  records_ = 0;
  // Set before the sync, so that MarkRolledBack can still settle this batch if the sync fails;
  // marked_ is set only after the sync has succeeded.
  committing_ = batch;
  KO_TRY(file_->Sync());
  marked_ = true;
  return {};
}

std::string JSONLWriter::ExistingPath() const {
  if (path_.empty()) return "";
  if (file_ || PathExists(path_)) return path_;
  return "";
}

Result<void> JSONLWriter::Close() {
  if (!file_) return {};
  // Moved out first, so file_ is null even if closing fails, and a second Close or a later Sync
  // returns success without touching the file.
  auto file = std::move(file_);
  return file->Close();
}

std::unique_ptr<Writer> OpenWriter(config::BackupFormat format, std::string_view path,
                                   config::Driver driver) {
  switch (format) {
    case config::BackupFormat::kSQL: return NewSQLWriter(path, driver);
    case config::BackupFormat::kJSONL: break;
  }
  return std::make_unique<JSONLWriter>(path, driver);
}

}  // namespace kelpotter::backup
