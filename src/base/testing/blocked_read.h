// Test support: whether another process is parked in a wait for bytes on
// one of its TCP connections, read from Linux's /proc. A test that signals
// a program in the middle of a read needs the read to be in its wait, not
// still working through what came before; the kernel knows, a timer does
// not. Reading another process's memory needs the rights of a debugger:
// the tests run as root, or as the parent of the process they look at.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelpotter::base::testing {

namespace blocked_read_internal {

// The inode of the connection from 127.0.0.1:local_port to
// 127.0.0.1:remote_port as the process's network namespace lists it.
inline std::optional<std::string> ConnectionInode(pid_t pid, int local_port, int remote_port) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    auto port = [](const std::string& address) {
      const size_t colon = address.find(':');
      return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
    };
    if (port(local) == local_port && port(remote) == remote_port) return inode;
  }
  return std::nullopt;
}

// The process's descriptors open on that socket (a fork or a dup may give
// it more than one).
inline std::vector<int> DescriptorsOf(pid_t pid, const std::string& inode) {
  std::vector<int> fds;
  std::error_code ec;
  const std::string want = "socket:[" + inode + "]";
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == want) {
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

inline bool ReadMemory(pid_t pid, uint64_t address, void* out, size_t n) {
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  const bool ok = pread(mem, out, n, static_cast<off_t>(address)) == static_cast<ssize_t>(n);
  close(mem);
  return ok;
}

// Whether the thread's /proc syscall line shows it blocked in a wait that
// reading one of fds would end: a read of it, or a poll or select that
// watches it for input. A running thread's line says "running"; a thread
// that waits in a syscall has its number and arguments there.
inline bool WaitsToRead(pid_t pid, const std::string& syscall_line, const std::vector<int>& fds) {
  std::istringstream fields(syscall_line);
  long nr = -1;
  uint64_t arg[3] = {};
  if (!(fields >> nr)) return false;
  for (uint64_t& a : arg) {
    std::string text;
    if (!(fields >> text)) return false;
    a = std::stoull(text, nullptr, 16);
  }
  auto watched = [&](uint64_t fd) {
    for (int f : fds) {
      if (static_cast<uint64_t>(f) == fd) return true;
    }
    return false;
  };
  switch (nr) {
    case SYS_read:
    case SYS_recvfrom:
    case SYS_recvmsg:
      return watched(arg[0]);
#ifdef SYS_poll
    case SYS_poll:
#endif
    case SYS_ppoll: {
      if (arg[1] == 0 || arg[1] > 4096) return false;
      std::vector<pollfd> polled(arg[1]);
      if (!ReadMemory(pid, arg[0], polled.data(), polled.size() * sizeof(pollfd))) return false;
      for (const pollfd& p : polled) {
        if ((p.events & POLLIN) != 0 && p.fd >= 0 && watched(static_cast<uint64_t>(p.fd))) {
          return true;
        }
      }
      return false;
    }
#ifdef SYS_select
    case SYS_select:
#endif
    case SYS_pselect6: {
      if (arg[1] == 0) return false;
      fd_set readable;
      if (!ReadMemory(pid, arg[1], &readable, sizeof readable)) return false;
      for (int f : fds) {
        if (static_cast<uint64_t>(f) < arg[0] && f < FD_SETSIZE && FD_ISSET(f, &readable)) {
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace blocked_read_internal

// Waits until a thread of process pid sits blocked waiting for bytes on
// its connection from 127.0.0.1:local_port to 127.0.0.1:remote_port.
// False when that was not seen within the bound (a safety net, not a
// timing). A wait is only seen while the thread is blocked in it, so the
// answer is looked at every few milliseconds; the kernel's view, not the
// interval, decides.
inline bool WaitUntilBlockedReading(
    pid_t pid, int local_port, int remote_port,
    std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
  namespace in = blocked_read_internal;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    const std::optional<std::string> inode = in::ConnectionInode(pid, local_port, remote_port);
    if (!inode) continue;
    const std::vector<int> fds = in::DescriptorsOf(pid, *inode);
    if (fds.empty()) continue;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream syscall(task.path() / "syscall");
      std::string line;
      if (std::getline(syscall, line) && in::WaitsToRead(pid, line, fds)) return true;
    }
  }
  return false;
}

}  // namespace kelpotter::base::testing
