// The service's start-up as a process: the log lines it writes, in their order, and the ways it
// ends before serving.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/panel.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::PanelProcess;

// Log lines without their "YYYY/MM/DD HH:MM:SS " prefix; a line without the prefix fails the test.
std::vector<std::string> logLines(const std::string& text) {
  // A '0' in the shape stands for one digit and the other characters must match exactly, so
  // "2031/05/09 07:08:09 text" passes and "2031-05-09 07:08:09 text" fails at the fifth character.
  constexpr std::string_view shape = "0000/00/00 00:00:00 ";
  auto hasPrefix = [&](const std::string& line) {
    // Checked before the loop, which indexes the line up to the length of the shape, 20
    // characters.
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!hasPrefix(line)) {
      // This failure does not stop the function, so the remaining lines are still returned. The
      // result then leaves the bad line out, and indexes into it count prefixed lines only.
      ADD_FAILURE() << "log line without the time prefix: " << line;
      continue;
    }
    out.push_back(line.substr(shape.size()));
  }
  return out;
}

// Index of the first line that starts with the given text.
std::optional<std::size_t> lineStarting(const std::vector<std::string>& lines, std::string_view start) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The match is on the start of the text after the time prefix was cut off, so callers pass the
    // message without a time.
    if (lines[i].starts_with(start)) return i;
  }
  return std::nullopt;
}

// A loopback port held by this test, so that the panel cannot bind it.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, which makes the kernel choose a free one at bind.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: getsockname overwrites addr with the bound address, and the chosen port
    // is known only after bind.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time and release the port while the other
  // object still counts on it.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

PanelProcess::Options endingRun(std::vector<std::pair<std::string, std::string>> env) {
  PanelProcess::Options options;
  options.env = std::move(env);
  // These runs are expected to end by themselves, so nothing waits for a port that may never open.
  options.waitForPort = false;
  return options;
}

TEST(StartupTest, ServingLogsTheHostFormThenTheListeningLine) {
  PanelProcess panel;
  // A 200 shows that the server is up before its log text is read.
  EXPECT_EQ(testing::httpGet(panel.port(), "/api/health").status, 200);
  const std::vector<std::string> lines = logLines(panel.stderrText());
  const auto form = lineStarting(lines, "Host operations: development form");
  const auto listening =
      lineStarting(lines, "Korvel listening on 127.0.0.1:" + std::to_string(panel.port()) + " (TLS: false)");
  // Both optionals are dereferenced below, so a missing line has to stop the test here.
  ASSERT_TRUE(form.has_value()) << panel.stderrText();
  ASSERT_TRUE(listening.has_value()) << panel.stderrText();
  EXPECT_LT(*form, *listening);
}

struct EndingCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string fatalLine;        // start of the last log line
  // True does not mean that the port was bound: the listening line is expected even when the port
  // is already in use, so that line alone is no proof of serving.
  bool listeningFirst = false;  // the listening line comes before the fatal line
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class StartupEndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(StartupEndingTest, EndsWithStatusOneAndTheFatalLine) {
  const EndingCase& c = GetParam();
  PanelProcess panel(endingRun(c.env));
  const std::optional<int> status = panel.waitForExit(30s);
  // A timeout leaves the optional empty, and the next line dereferences it.
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);
  const std::vector<std::string> lines = logLines(panel.stderrText());
  ASSERT_FALSE(lines.empty());
  // Looking at the last line also proves that nothing was logged after the fatal message.
  EXPECT_THAT(lines.back(), ::testing::StartsWith(c.fatalLine)) << panel.stderrText();
  const auto listening = lineStarting(lines, "Korvel listening on ");
  // Compared in both directions: a configuration error that appears after a listening line fails
  // just as a missing line does.
  EXPECT_EQ(listening.has_value(), c.listeningFirst) << panel.stderrText();
}

std::vector<EndingCase> endingCases() {
  // The socket must outlive this call, since the panel processes start later. A plain local would
  // free the port on return, and PortInUse would then find nothing in its way.
  static const HeldPort held;  // kept for the whole run of the suite
  return {
      {"PortInUse", {{"TERVANE_PORT", std::to_string(held.port())}}, "Server stopped: ", true},
      {"UnbracketedIpv6Host", {{"TERVANE_HOST", "::1"}}, "Server stopped: ", true},
      {"UnreadableCertificate",
       {{"TERVANE_TLS_CERT", "/nonexistent/panel.crt"}, {"TERVANE_TLS_KEY", "/nonexistent/panel.key"}},
       "panel TLS certificate: ",
       true},
      {"OnlyHalfTheTlsPair", {{"TERVANE_TLS_CERT", "/nonexistent/panel.crt"}}, "Configuration error: ", false},
      {"OpenAddressWithoutTls", {{"TERVANE_HOST", "0.0.0.0"}}, "Configuration error: ", false},
      {"DatabaseThatCannotBeOpened",
       {{"TERVANE_DB_PATH", "/proc/korvel/tervane.db"}},
       "Failed to initialize database: ",
       false},
  };
}

// The case name becomes the end of the test name, as in
// EndsWithStatusOneAndTheFatalLine/PortInUse, so names must be unique and hold no spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(Cases, StartupEndingTest, ::testing::ValuesIn(endingCases()),
                         [](const ::testing::TestParamInfo<EndingCase>& param) { return param.param.name; });

TEST(StartupTest, UnreadableCertificateServesNothing) {
  const std::uint16_t port = testing::freePort();
  PanelProcess panel(endingRun({{"TERVANE_PORT", std::to_string(port)},
                                {"TERVANE_TLS_CERT", "/nonexistent/panel.crt"},
                                {"TERVANE_TLS_KEY", "/nonexistent/panel.key"}}));
  // The request below has meaning only once the process has ended.
  ASSERT_TRUE(panel.waitForExit(30s).has_value());
  EXPECT_THAT(panel.stderrText(), HasSubstr("(TLS: true)"));
  // 0 is not an HTTP status, so a real answer of any kind, even an error page, fails this check.
  EXPECT_EQ(testing::httpGet(port, "/api/health").status, 0);
}

}  // namespace
}  // namespace korvel
