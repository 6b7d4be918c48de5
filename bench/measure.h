// What the read measurements of bench/protocols.sh time with: a process's
// processor seconds from /proc (a server's), this process's own, the
// median of the rounds' figures, and the table row of one read form.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelpotter::bench {

[[noreturn]] inline void Die(const char* what, const char* why) {
  std::fprintf(stderr, "%s: %s\n", what, why);
  std::exit(1);
}

inline double ProcessSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the command name, which is in parentheses.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double OwnSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One read form's figures over the rounds: wall time, this process's
// processor time and the server process's.
struct Figures {
  std::vector<double> wall, own, server;

  // Times one round of `read`, whose server runs as process `server_pid`.
  template <typename Read>
  void Take(long server_pid, Read&& read) {
    const double s0 = ProcessSeconds(server_pid), c0 = OwnSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    read();
    const auto t1 = std::chrono::steady_clock::now();
    wall.push_back(std::chrono::duration<double>(t1 - t0).count());
    own.push_back(OwnSeconds() - c0);
    server.push_back(ProcessSeconds(server_pid) - s0);
  }
};

inline void PrintHead() {
  std::printf("| form | rows | wall s | client processor s | server processor s |\n|---|---|---|---|---|\n");
}

inline void PrintRow(const char* form, long rows, const Figures& f) {
  std::printf("| %s | %ld | %.3f | %.3f | %.2f |\n", form, rows, Median(f.wall), Median(f.own),
              Median(f.server));
}

}  // namespace kelpotter::bench
