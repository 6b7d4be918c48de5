#include "batch/batch.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "batch/internal.h"
#include "output/terminal.h"

namespace kelpotter::batch {
namespace {

class DiscardWriter final : public base::Writer {
 public:
  kelpotter::Result<void> Write(std::string_view) override { return {}; }
};

// ctx is the run's own context: its reason is that of the caller's
// cancellation (an interrupt) when that came first, and none when a failed
// job cancelled it.
JobResult SkippedJob(size_t index, const config::RunJob& job, const Context& ctx) {
  JobResult r;
  r.Name = ResolveJobName(index, job);
  r.Mode = base::TrimLower(job.Mode);
  r.Status = "skipped";
  r.Error = SkipText(ctx.CancelReason());
  return r;
}

}  // namespace

void HandOff::Send(Assignment a) {
  base::MutexLock lock(mu_);
  slot_ = a;
  filled_.Signal();
  while (slot_) taken_.Wait(mu_);
}

std::optional<HandOff::Assignment> HandOff::Receive() {
  base::MutexLock lock(mu_);
  for (++worker_looks_; !slot_ && !closed_; ++worker_looks_) filled_.Wait(mu_);
  if (!slot_) return std::nullopt;
  Assignment a = *slot_;
  slot_.reset();
  taken_.Signal();
  return a;
}

void HandOff::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  filled_.SignalAll();
}

int64_t HandOff::worker_looks() {
  base::MutexLock lock(mu_);
  return worker_looks_;
}

base::Instant JobResult::ZeroTime() {
  // 0001-01-01T00:00:00Z
  return base::Instant{-62135596800, 0, 0, "UTC"};
}

bool JobResult::IsZeroTime(const base::Instant& t) { return t.SameMoment(ZeroTime()); }

std::string SkipText(std::string_view reason) {
  if (reason.empty()) return std::string(kSkippedText);
  return "skipped because the run was " + std::string(reason);
}

std::string OutputFolder(std::string_view config_path, std::string_view output_dir) {
  if (base::TrimSpace(output_dir).empty()) return "";
  return ResolveOutputPath(base::DirName(config_path), output_dir);
}

RunOutcome Run(const ContextPtr& parent, const config::RunFile& file, const RunOptions& options) {
  DiscardWriter discard;
  base::Writer& out = options.Stdout != nullptr ? *options.Stdout : discard;
  base::Writer& err = options.Stderr != nullptr ? *options.Stderr : discard;

  int64_t parallel = options.Parallel >= 1 ? options.Parallel
                     : file.Parallel >= 1  ? file.Parallel
                                           : 1;
  bool continue_on_error = options.ContinueOnError.value_or(file.ContinueOnError);
  std::string run_folder = base::DirName(options.ConfigPath);
  std::string output_dir = OutputFolder(options.ConfigPath, file.OutputDir);

  ContextPtr ctx = Context::WithCancel(parent ? parent : Context::Background());
  WriterState err_state;
  WriterState out_state;
  std::unique_ptr<BatchAnimator> animator;
  if (file.Animate) animator = std::make_unique<BatchAnimator>(err);

  RunOutcome start;
  start.result.Parallel = parallel;
  start.result.ContinueOnError = continue_on_error;
  start.result.TotalJobs = static_cast<int64_t>(file.Jobs.size());
  start.result.Jobs.resize(file.Jobs.size());
  // The entries workers write, the counters and the first error.
  struct Shared {
    base::Mutex mu;
    RunOutcome outcome KO_GUARDED_BY(mu);
  } shared{{}, std::move(start)};
  HandOff queue;

  // A cancellation by the caller (an interrupt) ends the dispatch even
  // when the run continues after failures; only a job's own failure is
  // meant to be stepped over.
  ContextPtr caller = parent ? parent : Context::Background();
  auto skip_now = [&] { return ctx->Done() && (!continue_on_error || caller->Done()); };

  auto worker = [&] {
    while (auto a = queue.Receive()) {
      const config::RunJob& job = *a->job;
      if (skip_now()) {
        base::MutexLock lock(shared.mu);
        shared.outcome.result.Jobs[a->index] = SkippedJob(a->index, job, *ctx);
        continue;
      }
      JobResult r;
      r.Name = ResolveJobName(a->index, job);
      r.Mode = base::TrimLower(job.Mode);
      r.StartedAt = base::Now().UTC();

      std::unique_ptr<base::Writer> progress;
      if (animator) {
        animator->StartJob(r.Name, r.Mode);
        progress = std::make_unique<AnimatedJobWriter>(r.Name, animator.get());
      } else {
        // The name is the run file's text: escaped, so that it cannot act
        // on a console in front of every progress line.
        progress = std::make_unique<PrefixedWriter>(
            err, err_state, "[" + output::EscapeForTerminal(r.Name, false) + "] ");
      }
      JobRun run{ctx.get(), a->index, run_folder, output_dir, &out, &file, &job, &out_state,
                 progress.get(), animator.get()};
      JobOutcome done = RunOne(run);
      r.CompletedAt = base::Now().UTC();
      r.OutputFile = std::move(done.output_file);
      r.EventFile = std::move(done.event_file);
      r.MismatchFile = std::move(done.mismatch_file);
      r.Summary = std::move(done.summary);
      if (done.error) {
        r.Status = "failed";
        r.Error = done.error->Message();
        if (animator) animator->FinishJob(r.Name, "failed", r.Error);
        base::MutexLock lock(shared.mu);
        if (!shared.outcome.error) {
          shared.outcome.error = Wrap(r.Name, *done.error);
          if (!continue_on_error) ctx->Cancel();
        }
        shared.outcome.result.Jobs[a->index] = std::move(r);
        ++shared.outcome.result.Failed;
      } else {
        r.Status = "succeeded";
        if (animator) animator->FinishJob(r.Name, "done", r.Summary);
        base::MutexLock lock(shared.mu);
        shared.outcome.result.Jobs[a->index] = std::move(r);
        ++shared.outcome.result.Succeeded;
      }
    }
  };

  size_t workers = static_cast<size_t>(
      std::max<int64_t>(1, std::min<int64_t>(parallel, static_cast<int64_t>(file.Jobs.size()))));
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (size_t i = 0; i < workers; ++i) pool.emplace_back(worker);

  for (size_t i = 0; i < file.Jobs.size(); ++i) {
    if (skip_now()) {
      // No worker touches these entries (they were never handed over); the
      // lock keeps every access to the outcome under it, at no cost here.
      base::MutexLock lock(shared.mu);
      for (size_t j = i; j < file.Jobs.size(); ++j) {
        shared.outcome.result.Jobs[j] = SkippedJob(j, file.Jobs[j], *ctx);
      }
      break;
    }
    queue.Send(HandOff::Assignment{i, &file.Jobs[i]});
  }
  queue.Close();
  pool.clear();  // joins every worker
  if (animator) animator->Close();
  ctx->Cancel();
  base::MutexLock lock(shared.mu);
  return std::move(shared.outcome);
}

}  // namespace kelpotter::batch
