/*
 * Writes events as JSON lines to a file that is opened by the first event. Write passes each event
 * to WriteLine, which opens the file if needed, stamps the time, and sends the text made by
 * ToJson; Write itself only adds the one-time warning. Three flags carry the state: opened_ and
 * closed_ guard the file, warned_ the warning.
 */
#include "eventlog/eventlog.h"

#include "base/strings.h"

namespace kelpotter::eventlog {
namespace {

using base::json::Json;

// Objects inside the details are maps too: their keys go out sorted,
// however the caller built them.
Json SortedDeep(const Json& value) {
  // The map holds pointers into value, which outlives it, so members are copied only once they are
  // placed in order. Json keeps insertion order, hence the rebuild.
  if (value.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (auto it = value.begin(); it != value.end(); ++it) sorted.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [k, v] : sorted) out[k] = SortedDeep(*v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(SortedDeep(v));
    return out;
  }
  // Strings, numbers, booleans and null have no keys to sort and end the recursion.
  return value;
}

}  // namespace

Json ToJson(const Event& event) {
  Json out = Json::object();
  // The fallback counts only for direct callers: WriteLine has set the time before it gets here.
  out["time"] = base::FormatRFC3339Nano(event.Time.value_or(base::Instant{}));
  out["event"] = event.Event;
  if (!event.Mode.empty()) out["mode"] = event.Mode;
  if (!event.Job.empty()) out["job"] = event.Job;
  if (!event.Status.empty()) out["status"] = event.Status;
  if (!event.Details.empty()) {
    Json details = Json::object();
    for (const auto& [k, v] : event.Details) details[k] = SortedDeep(v);
    out["details"] = std::move(details);
  }
  return out;
}

std::unique_ptr<Writer> Writer::Open(std::string path, base::Writer* warnings) {
  if (base::TrimSpace(path).empty()) return nullptr;
  return std::unique_ptr<Writer>(new Writer(std::move(path), warnings));
}

Result<void> Writer::Write(eventlog::Event event) {
  auto written = WriteLine(std::move(event));
  if (!written && warnings_ != nullptr && !warned_) {
    warned_ = true;
    (void)warnings_->Write("[kelp-otter] event log " + path_ + ": " + written.error().Message() +
                           "; the command goes on\n");
  }
  return written;
}

Result<void> Writer::WriteLine(eventlog::Event event) {
  // Reopening would truncate the events already written.
  if (closed_) return Fail("event log already closed");
  // A failed step below returns with the file still not open, which is what lets the next event
  // try again.
  if (!file_.IsOpen()) {
    KO_TRY(base::MakeDirectoryAll(base::DirName(path_), 0755));
    KO_TRY(auto file, base::StreamFile::Create(path_, 0666));
    file_ = std::move(file);
    opened_ = true;
  }
  if (!event.Time) event.Time = base::Now().UTC();
  std::string line = base::json::DumpCompact(ToJson(event));
  line.push_back('\n');
  return file_.Write(line);
}

Result<void> Writer::Close() {
  // With no file opened, closed_ stays false, so an event written after such a Close can still
  // create the log.
  if (!opened_) return {};
  closed_ = true;
  return file_.Close();
}

std::string Writer::ExistingPath() const { return opened_ ? path_ : std::string(); }

}  // namespace kelpotter::eventlog
