// The FreeTDS client against a loopback listener that speaks no TDS: enough
// to see that the connection string's host and port reach db-lib and that a
// failed login reports no secret and leaves nothing open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "datasource/sqlserver/sqlserver.h"

namespace kelpotter::datasource::sqlserver {
namespace {

class DroppingListener {
 public:
  DroppingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      unsigned char buf[512];
      ssize_t n = read(c, buf, sizeof buf);
      if (n > 0) first_byte_ = buf[0];
      close(c);
    });
  }
  ~DroppingListener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    Wait();
  }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int first_byte() const { return first_byte_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> first_byte_{-1};
  std::thread thread_;
};

TEST(SqlServerNewTest, LoginReachesTheGivenHostAndPortAndHidesThePassword) {
  for (const char* form : {"sqlserver://sa:hunter2@127.0.0.1:{}?login+timeout=5&encrypt=true",
                           "server=127.0.0.1,{};user id=sa;password={{hunter2}};login timeout=5"}) {
    DroppingListener listener;
    std::string dsn = form;
    dsn.replace(dsn.find("{}"), 2, std::to_string(listener.port()));
    if (auto b = dsn.find("{{"); b != std::string::npos) dsn.replace(b, 2, "{");
    if (auto b = dsn.find("}}"); b != std::string::npos) dsn.replace(b, 2, "}");
    auto client = New(dsn);
    ASSERT_FALSE(client) << dsn;
    const std::string msg = client.error().Message();
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
    // The TDS pre-login packet (type 0x12) arrived at our port.
    listener.Wait();
    EXPECT_EQ(listener.first_byte(), 0x12) << dsn;
  }
}

TEST(SqlServerNewTest, MalformedStringFailsBeforeAnyConnection) {
  auto client = New("server=127.0.0.1,1;password={hunter2");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "invalid SQL Server connection string: the value of \"password\" has no closing quote");
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver
