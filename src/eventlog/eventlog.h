// The event log: a JSON Lines file of what a command or a batch job did,
// for schedulers and scripts to read. The file is made at the first event,
// so a run that writes none leaves an older log at the path untouched.
//
// Thread safety: a Writer takes no lock; each command and each batch job
// owns its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/writer.h"

namespace kelpotter::eventlog {

struct Event {
  std::optional<base::Instant> Time;  // stamped by Write when absent
  std::string Event;
  std::string Mode;  // left out when empty, as are Job, Status and Details
  std::string Job;
  std::string Status;
  // Keys, and those of maps nested in the values, are written sorted.
  std::map<std::string, base::json::Json> Details;
};

// One event as its line holds it (without the line break): "time",
// "event", then the members that are not empty.
base::json::Json ToJson(const Event& event);

class Writer {
 public:
  // No writer (nullptr) for a path that is blank after trimming; callers
  // treat that as a log that records nothing. The path is kept as given.
  // The first event that cannot be written is told on warnings (when
  // given), once: "[kelp-otter] event log PATH: <reason>; the command goes
  // on". A failing log changes nothing else, but a scheduler that reads it
  // must not take an empty log for a quiet run unwarned.
  static std::unique_ptr<Writer> Open(std::string path, base::Writer* warnings = nullptr);

  // At the first successful call the folders (0755) and the file (created or
  // truncated, 0666 before the mask) are made; after a failure the next call
  // tries again. Each event is one whole line.
  Result<void> Write(eventlog::Event event);
  // Closes the file when one is open; later events are refused. The path is
  // still reported afterwards.
  Result<void> Close();
  // The path once the file has been opened, else "".
  std::string ExistingPath() const;

 private:
  Writer(std::string path, base::Writer* warnings)
      : path_(std::move(path)), warnings_(warnings) {}
  Result<void> WriteLine(eventlog::Event event);
  std::string path_;
  base::Writer* warnings_ = nullptr;
  bool warned_ = false;
  base::StreamFile file_;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace kelpotter::eventlog
