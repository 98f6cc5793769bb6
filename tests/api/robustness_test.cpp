// The real executable under idle, slow and malformed connections: none of them may keep a new
// client from being answered.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/panel.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool healthAnswers(std::uint16_t port) {
  auto reply = httpGet(port, "/api/health");
  return reply.status == 200 && reply.body.find("\"ok\"") != std::string::npos;
}

TEST(RobustnessTest, IdleAndSlowConnectionsDoNotHoldUpNewClients) {
  raiseOpenFileLimit();
  PanelProcess panel;

  // 500 kept-alive connections that have each been answered once and now sit idle.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 500; ++i) {
    auto connection = std::make_unique<RawConnection>(panel.port());
    ASSERT_TRUE(connection->connected()) << "idle connection " << i;
    ASSERT_TRUE(connection->send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(connection->readReply().status, 200) << "idle connection " << i;
    idle.push_back(std::move(connection));
  }

  // 100 connections that send their header one byte every two seconds.
  const std::string header = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    auto connection = std::make_unique<RawConnection>(panel.port(), 40s);
    ASSERT_TRUE(connection->connected()) << "slow connection " << i;
    ASSERT_TRUE(connection->send(header.substr(0, 1)));
    slow.push_back(std::move(connection));
  }
  std::atomic<bool> stopDripping{false};
  std::thread dripper([&] {
    for (std::size_t at = 1; !stopDripping; ++at) {
      for (auto& connection : slow) connection->send(at < header.size() ? header.substr(at, 1) : "a");
      for (int i = 0; i < 20 && !stopDripping; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  EXPECT_TRUE(healthAnswers(panel.port())) << "a new client is answered while 600 connections are open";

  // The header deadline (15 s) ends every slow connection, though each keeps sending.
  int closed = 0;
  for (auto& connection : slow) closed += connection->closedByServer() ? 1 : 0;
  stopDripping = true;
  dripper.join();
  EXPECT_EQ(closed, 100);

  // The idle ones are within their idle time and still usable.
  ASSERT_TRUE(idle.front()->send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(idle.front()->readReply().status, 200);
  EXPECT_TRUE(healthAnswers(panel.port()));
}

TEST(RobustnessTest, MalformedRequestsLeaveTheServerAnswering) {
  PanelProcess panel;
  struct Case {
    std::string name;
    std::string bytes;
    bool halfClose;
  };
  const Case cases[] = {
      {"header over the size limit",
       "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n", false},
      {"malformed request line", "THIS IS NOT HTTP\r\n\r\n", false},
      {"binary garbage", std::string("\x16\x03\x01\x00\xff\x00\r\n\r\n", 10), false},
      {"body shorter than its Content-Length",
       "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
       "1000\r\n\r\n{\"username\":",
       true},
  };
  for (const auto& c : cases) {
    RawConnection connection(panel.port());
    ASSERT_TRUE(connection.connected()) << c.name;
    connection.send(c.bytes);
    if (c.halfClose) connection.halfClose();
    auto reply = connection.readReply();
    // Either a 4xx answer or a closed connection; never a success, never a hang.
    if (reply.status != 0) {
      EXPECT_GE(reply.status, 400) << c.name;
      EXPECT_LT(reply.status, 500) << c.name;
    }
    EXPECT_TRUE(connection.closedByServer()) << c.name;
    EXPECT_TRUE(healthAnswers(panel.port())) << "after " << c.name;
  }
  // Nothing of the refused requests reaches the process log.
  EXPECT_EQ(panel.stderrText().find("aaaaaaaa"), std::string::npos);
  EXPECT_EQ(panel.stderrText().find("username"), std::string::npos);
}

}  // namespace
}  // namespace korvel::testing
