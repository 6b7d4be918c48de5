// The pieces of the batch runner that Run puts together, open to the
// package's tests: the merge of a job into its option record, the job's
// names and files, the job execution, the progress writers and the live
// display.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/animation.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/writer.h"
#include "config/options.h"
#include "config/runfile.h"

namespace kelpotter::batch {

// --- Job configuration -----------------------------------------------------
// Each returns the complete, validated record of one job: the mode's
// defaults, the named connections, the defaults section, the job's own
// fields and last the environment for a blank driver or connection string.
kelpotter::Result<config::CompareConfig> ResolveCompareConfig(const config::RunFile& file,
                                                              const config::RunJob& job);
kelpotter::Result<config::SyncConfig> ResolveSyncConfig(const config::RunFile& file,
                                                        const config::RunJob& job);
kelpotter::Result<config::DedupeConfig> ResolveDedupeConfig(const config::RunFile& file,
                                                            const config::RunJob& job);
kelpotter::Result<config::DoctorConfig> ResolveDoctorConfig(const config::RunFile& file,
                                                            const config::RunJob& job);
// A relative input file is taken from the run file's folder.
kelpotter::Result<config::RestoreConfig> ResolveRestoreConfig(std::string_view run_folder,
                                                              const config::RunFile& file,
                                                              const config::RunJob& job);

// An absolute path unchanged; any other joined to base and cleaned
// lexically.
std::string ResolveOutputPath(std::string_view base, std::string_view path);
// Lexical cleaning: repeated separators, "." and resolvable ".." removed.
std::string CleanPath(std::string_view path);

// --- Names and files ---------------------------------------------------------
std::string ResolveJobName(size_t index, const config::RunJob& job);
// a-z and 0-9 kept, every other run of characters one "-", "job" when
// nothing is left: a stem that can never leave the output folder.
std::string SanitizeFileName(std::string_view name);
// A file switch: the job's own value when given, else the defaults'.
bool FileEnabled(const std::optional<bool>& defaults_switch, const std::optional<bool>& job_switch);
// output_dir/<stem><suffix> when enabled and the folder is not blank.
std::string JobFilePath(std::string_view output_dir, std::string_view job_name,
                        std::string_view suffix, const std::optional<bool>& defaults_switch,
                        const std::optional<bool>& job_switch);
std::string ExistingPath(std::string_view path);
std::string FormatCount(int64_t n);

// --- Streams -----------------------------------------------------------------
// One output stream of a run: its lock and whether the next byte starts a
// line.
struct WriterState {
  base::Mutex mu;  // held for every write to the stream
  bool at_line_start KO_GUARDED_BY(mu) = true;
};

// Every line of a job's progress, prefixed with "[<job name>] ", on the
// run's standard error; the shared state keeps lines of parallel jobs whole.
class PrefixedWriter final : public base::Writer {
 public:
  PrefixedWriter(base::Writer& target, WriterState& state, std::string prefix)
      : target_(target), state_(state), prefix_(std::move(prefix)) {}
  kelpotter::Result<void> Write(std::string_view text) override;

 private:
  base::Writer& target_;
  WriterState& state_;
  std::string prefix_;
};

class BatchAnimator;

// Hands each finished line of a job's progress to its live line.
class AnimatedJobWriter final : public base::Writer {
 public:
  AnimatedJobWriter(std::string name, BatchAnimator* animator)
      : name_(std::move(name)), animator_(animator) {}
  kelpotter::Result<void> Write(std::string_view text) override;

 private:
  void flush();
  std::string name_;
  BatchAnimator* animator_;
  std::string buffer_;
};

// The live display: one redrawn line per running job, a permanent line
// for each job that ends, a fresh frame every 120 ms. Every write to the
// target happens under the one lock, so frames and permanent lines never
// interleave. Close (also run by the destructor) stops and joins the
// animation thread and leaves no live line on the screen.
//
// Thread contract: StartJob, UpdateJob and FinishJob come from the worker
// threads (UpdateJob through a job's AnimatedJobWriter, on the worker that
// runs the job); the animation thread draws each tick; Close comes from
// the thread that made the display, after every worker has ended.
class BatchAnimator {
 public:
  // clock: null for the system clock; a test's clock must outlive the
  // display.
  explicit BatchAnimator(base::Writer& target, app::AnimationClock* clock = nullptr);
  ~BatchAnimator();
  BatchAnimator(const BatchAnimator&) = delete;
  BatchAnimator& operator=(const BatchAnimator&) = delete;

  void StartJob(const std::string& name, std::string_view mode);
  void UpdateJob(const std::string& name, std::string_view message);
  void FinishJob(const std::string& name, std::string_view status, std::string_view text);
  // Runs write with the live lines erased and draws them again after it: a
  // job's report on standard output, often the same console, then starts
  // on a line of its own instead of after a live line.
  void Aside(const std::function<void()>& write);
  void Close();

 private:
  struct ActiveJob {
    std::string message;
    std::optional<app::AnimationClock::TimePoint> started_at;
  };
  void RenderLocked() KO_REQUIRES(mu_);
  void ClearRenderedLocked() KO_REQUIRES(mu_);
  void put(std::string_view text) KO_REQUIRES(mu_);
  std::string SinceText(const ActiveJob& job);

  base::Writer& target_;
  base::Mutex mu_;  // held for every write to target_ too
  int64_t frame_index_ KO_GUARDED_BY(mu_) = 0;
  int rendered_lines_ KO_GUARDED_BY(mu_) = 0;
  std::map<std::string, ActiveJob> active_ KO_GUARDED_BY(mu_);
  app::Animation animation_;  // last: stopped before the state it draws goes
};


// --- Worker pool -------------------------------------------------------------
// An unbuffered hand-over of jobs from the dispatcher to the workers: Send
// returns only once a worker has taken the assignment, so jobs leave the
// dispatcher one at a time, in file order. Each hand-over wakes one
// waiting worker and the dispatcher, never the whole pool, so that its
// cost does not grow with the number of workers.
//
// Thread contract: one dispatcher thread calls Send and then Close; any
// number of worker threads call Receive until it returns nothing.
class HandOff {
 public:
  struct Assignment {
    size_t index;
    const config::RunJob* job;
  };
  void Send(Assignment a) KO_EXCLUDES(mu_);
  // Nothing once the hand-off is closed and the last assignment taken.
  std::optional<Assignment> Receive() KO_EXCLUDES(mu_);
  void Close() KO_EXCLUDES(mu_);
  // How often a worker has looked at the slot, on entering Receive and on
  // every wake-up since: the measure of how many workers a hand-over wakes.
  int64_t worker_looks() KO_EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar filled_;  // an assignment waits, or the hand-off closed
  base::CondVar taken_;   // the assignment was taken
  std::optional<Assignment> slot_ KO_GUARDED_BY(mu_);
  bool closed_ KO_GUARDED_BY(mu_) = false;
  int64_t worker_looks_ KO_GUARDED_BY(mu_) = 0;
};

// --- Job execution -------------------------------------------------------------
struct JobRun {
  const Context* ctx = nullptr;
  size_t index = 0;
  std::string run_folder;
  std::string output_dir;  // empty: no per-job files
  base::Writer* report_stream = nullptr;
  const config::RunFile* file = nullptr;
  const config::RunJob* job = nullptr;
  WriterState* report_state = nullptr;
  base::Writer* progress = nullptr;
  BatchAnimator* animator = nullptr;  // the live display, when it is on
};

struct JobOutcome {
  std::string output_file;
  std::string event_file;
  std::string mismatch_file;
  std::string summary;
  std::optional<Error> error;
};

JobOutcome RunOne(const JobRun& run);

// The report to its file (folders made 0755, file 0644), or on the report
// stream as one whole block under the stream's lock, or nowhere when
// summary_only holds. With a live display the block is written aside from
// its live lines.
kelpotter::Result<void> EmitOutput(base::Writer& stream, WriterState& state,
                                   std::string_view job_name, const std::string& report_path,
                                   std::string_view report, bool summary_only,
                                   bool json_report = false, BatchAnimator* animator = nullptr);

}  // namespace kelpotter::batch
