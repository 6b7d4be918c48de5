// Test support: the built program as a process of its own, so that a test
// can send it signals and read its streams and exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace kelpotter::cmd::proctest {

class Program {
 public:
  // Starts KELPOTTER_BINARY with args; standard output and error go to the
  // files at out_path and err_path, standard input reads nothing. With
  // max_file_bytes no file of the program grows beyond that many bytes: a
  // write past it fails as on a full disk.
  Program(const std::vector<std::string>& args, const std::string& out_path,
          const std::string& err_path, long max_file_bytes = -1) {
    std::vector<std::string> argv_text = {KELPOTTER_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // The test runner may block signals; the program starts as a shell
      // would start it.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (max_file_bytes >= 0) {
        const rlimit limit{static_cast<rlim_t>(max_file_bytes), static_cast<rlim_t>(max_file_bytes)};
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ > 0) {
      exited_ = std::async(std::launch::async, [pid = pid_] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
      });
    }
  }
  ~Program() {
    if (pid_ > 0 && exited_.valid() &&
        exited_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      kill(pid_, SIGKILL);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const { kill(pid_, sig); }

  // The raw wait status once the process has ended; nothing when it is
  // still running after the bound (a safety net: the process is then
  // killed).
  std::optional<int> Wait(std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
    if (!exited_.valid()) return std::nullopt;
    if (exited_.wait_for(bound) != std::future_status::ready) {
      kill(pid_, SIGKILL);
      exited_.wait();
      (void)exited_.get();
      return std::nullopt;
    }
    return exited_.get();
  }

 private:
  pid_t pid_ = -1;
  std::future<int> exited_;
};

}  // namespace kelpotter::cmd::proctest
