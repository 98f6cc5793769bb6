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
TEST(HttpFramingTest, AmbiguousBodyFramingIsRefusedAndTheHiddenRequestNeverRuns) {
  PanelProcess panel;
  ApiClient admin(panel.port());
  ASSERT_EQ(admin.login("admin", testing::initialAdminPassword(panel)).status, 200);
  ASSERT_EQ(admin.get("/api/auth/me").status, 200);
  const std::string hidden = fmt::format(
      "POST /api/auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: korvel_session={}\r\n"
      "X-Requested-With: korvel\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
      admin.cookies().at("korvel_session"));
  // The chunked form of an empty body, then the hidden request.
  const std::string lastChunk = "0\r\n\r\n";

  struct Case {
    std::string name;
    std::string fields;
    std::string body;
  };
  const Case cases[] = {
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", lastChunk + hidden},
      {"chunked twice in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       lastChunk + hidden},
      {"identity", "Transfer-Encoding: identity\r\n", hidden},
      {"gzip", "Transfer-Encoding: gzip\r\n", hidden},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", lastChunk + hidden},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", hidden},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", hidden},
      {"empty value", "Transfer-Encoding: \r\n", hidden},
      {"quoted", "Transfer-Encoding: \"chunked\"\r\n", hidden},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", lastChunk + hidden},
      {"a length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", lastChunk + hidden},
      {"a zero length and gzip", "Content-Length: 0\r\nTransfer-Encoding: gzip\r\n", hidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(panel.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send("POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n" + c.body));
    EXPECT_EQ(connection.readReply().status, 400);
    EXPECT_TRUE(connection.closedByServer());
    EXPECT_EQ(admin.get("/api/auth/me").status, 200) << "the session survived";
  }
  // An HTTP/1.0 request has no chunked coding at all.
  RawConnection old(panel.port());
  ASSERT_TRUE(old.send("POST /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       lastChunk + hidden));
  EXPECT_EQ(old.readReply().status, 400);
  EXPECT_TRUE(old.closedByServer());
  EXPECT_EQ(admin.get("/api/auth/me").status, 200);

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
