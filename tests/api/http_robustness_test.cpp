// The real executable against requests whose framing or content is meant to mislead: a body that
// hides a second request, and numbers a JSON body cannot hold.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"

namespace korvel {
namespace {

using testing::ApiClient;
using testing::errorOf;
using testing::PanelProcess;
using testing::RawConnection;

// Any Transfer-Encoding but one "chunked", and any request with both Transfer-Encoding and
// Content-Length, is refused and the connection closed: a server that read such a body
// differently from a proxy in front of it would run the body as a request of its own.
// A logged-in client and a logout for its session, meant to be hidden in another request's body.
struct Victim {
  ApiClient client;
  std::string hiddenLogout;
};

Victim loggedInVictim(const PanelProcess& panel) {
  Victim victim{testing::loginAdmin(panel), {}};
  EXPECT_EQ(victim.client.get("/api/auth/me").status, 200);
  victim.hiddenLogout = fmt::format(
      "POST /api/auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: korvel_session={}\r\n"
      "X-Requested-With: korvel\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
      victim.client.cookies().at("korvel_session"));
  return victim;
}

// Any Transfer-Encoding but one "chunked", and any request with both Transfer-Encoding and
// Content-Length, is refused and the connection closed: a server that read such a body
// differently from a proxy in front of it would run the body as a request of its own.
TEST(HttpFramingTest, AmbiguousBodyFramingIsRefusedAndTheHiddenRequestNeverRuns) {
  PanelProcess panel;
  // The chunked form of an empty body; the hidden request follows it.
  const std::string lastChunk = "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string version;
    std::string fields;
    std::string bodyStart;
  };
  const Case cases[] = {
      {"chunked twice in one field", "1.1", "Transfer-Encoding: chunked, chunked\r\n", lastChunk},
      {"chunked twice in two fields", "1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", lastChunk},
      {"identity", "1.1", "Transfer-Encoding: identity\r\n", ""},
      {"gzip", "1.1", "Transfer-Encoding: gzip\r\n", ""},
      {"gzip then chunked", "1.1", "Transfer-Encoding: gzip, chunked\r\n", lastChunk},
      {"chunked then gzip", "1.1", "Transfer-Encoding: chunked, gzip\r\n", ""},
      {"xchunked", "1.1", "Transfer-Encoding: xchunked\r\n", ""},
      {"empty value", "1.1", "Transfer-Encoding: \r\n", ""},
      {"quoted", "1.1", "Transfer-Encoding: \"chunked\"\r\n", ""},
      {"chunked and a length", "1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", lastChunk},
      {"a length and chunked", "1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", lastChunk},
      {"a zero length and gzip", "1.1", "Content-Length: 0\r\nTransfer-Encoding: gzip\r\n", ""},
      // HTTP/1.0 has no chunked coding at all.
      {"chunked in HTTP/1.0", "1.0", "Transfer-Encoding: chunked\r\n", lastChunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Victim victim = loggedInVictim(panel);
    RawConnection connection(panel.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send("POST /api/health HTTP/" + c.version + "\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n" +
                                c.bodyStart + victim.hiddenLogout));
    EXPECT_EQ(connection.readReply().status, 400);
    EXPECT_TRUE(connection.closedByServer());
    EXPECT_EQ(victim.client.get("/api/auth/me").status, 200) << "the session survived";
  }

  // A single chunked coding is read as the body it frames, and the connection goes on.
  RawConnection plain(panel.port());
  ASSERT_TRUE(plain.send(
      "POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(plain.readReply().status, 404);
  ASSERT_TRUE(plain.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(plain.readReply().status, 200);
}

TEST(HttpFramingTest, NumbersBeyondRangeInAJsonBodyAreTheRoutesOwnBadInput) {
  PanelProcess panel;
  ApiClient client(panel.port());
  for (const char* body :
       {R"({"username":"admin","password":1e309})", R"({"username":-1e309,"password":"x"})", R"([1e999])"}) {
    SCOPED_TRACE(body);
    auto reply = client.post("/api/auth/login", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(errorOf(reply), "Username and password are required");
  }
}

}  // namespace
}  // namespace korvel
