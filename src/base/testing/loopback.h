// Test support: the address and listening socket of the loopback servers
// that tests stand up in place of a database.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kelpotter::base::testing {

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A socket listening on a free loopback port, and that port; fd -1 and
// port 0 when it could not be set up.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

inline LoopbackListener ListenOnLoopback() {
  LoopbackListener out;
  out.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (out.fd < 0 || bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(out.fd, 64) != 0 ||
      getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return out;
  }
  out.port = ntohs(addr.sin_port);
  return out;
}

}  // namespace kelpotter::base::testing
