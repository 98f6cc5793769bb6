// DNS records of a domain through the real executable: the body rules (types, limits, strict
// integers, single lines), the listing order and its two client paths, changes that replace every
// field, and the scope of the domain and of the record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"

namespace korvel {
namespace {

using testing::ApiClient;
using testing::errorOf;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

// Requests go to a live panel over HTTP and results are read back from its database, so an answer
// that merely echoes the request does not pass for a stored record. The fixture starts a fresh
// panel for each test, creates two hosting accounts as administrator and then logs in as the owner
// of alpha.example. The tests add, list, change and delete records under that account's domains,
// and use beta.example as a domain the client must not reach.
constexpr const char* kDnsClientPassword = "client-password-1";
constexpr const char* kDnsBad = "Valid type, name, and content are required";

class DnsApi : public ::testing::Test {
 protected:
  // The order matters: accounts need a package id, the login needs its account, and domainId needs
  // the open database. A failed ASSERT leaves SetUp, and googletest then skips the test body.
  void SetUp() override {
    PanelProcess::Options options;
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    panel_ = std::make_unique<PanelProcess>(options);
    ApiClient admin = testing::loginAdmin(*panel_);
    // The primary domain counts against the package's domain limit, so adding second.example below
    // needs a package that allows more than one.
    std::string business;
    for (const auto& p : jsonOf(admin.get("/api/admin/packages"))) {
      if (p["name"] == "Business") business = p["id"];
    }
    for (const std::string domain : {"alpha.example", "beta.example"}) {
      ASSERT_EQ(admin
                    .post("/api/admin/accounts", nlohmann::json{{"email", "owner@" + domain},
                                                                {"password", kDnsClientPassword},
                                                                {"domain", domain},
                                                                {"packageId", business}}
                                                     .dump())
                    .status,
                201);
    }
    client_ = std::make_unique<ApiClient>(panel_->port());
    // The login name is the domain without its dot, cut to ten characters: alpha.example gives
    // alphaexamp.
    ASSERT_EQ(client_->login("alphaexamp", kDnsClientPassword).status, 200);
    ASSERT_EQ(client_->post("/api/domains", R"({"name":"second.example","type":"addon"})").status, 201);
    db_ = testing::openPanelDb(*panel_);
    ASSERT_TRUE(db_);
    alpha_ = domainId("alpha.example");
  }

  // Gives an empty string when the query fails or no domain has that name; both layers of the
  // result are tested before the row is read.
  std::string domainId(const std::string& name) {
    auto row = db_->queryRow("SELECT id FROM domains WHERE name = ?", name);
    return row && *row ? (*row)->text("id") : std::string();
  }
  std::string records(const std::string& id) { return "/api/domains/" + id + "/dns"; }

  // Members are destroyed in reverse order, so the database handle and the client go before the
  // panel they are connected to.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<database::DB> db_;
  std::string alpha_;
};

struct DnsBodyCase {
  const char* what;
  nlohmann::json body;
  int status;
  std::string storedType;  // when accepted
  // Refused cases leave both stored fields at "" and 0, and the loop does not read them.
  std::int64_t storedTTL;
};

TEST_F(DnsApi, BodiesAreStoredAsSentOrRefusedWholly) {
  // The parentheses select the count-and-character constructor; braces would mean a list of
  // characters. Both strings sit exactly on their limit, and the refused cases append one byte to
  // reach 254 and 2049.
  const std::string name253(253, 'n');
  const std::string content2048(2048, 'c');
  // Types are accepted in any letter case and stored in upper case, while content keeps its outer
  // spaces. A ttl that is absent, zero or negative becomes 3600, but one of the wrong JSON type is
  // refused. The NUL case gives its length of 3, since a plain literal would end at the first zero
  // byte.
  const std::vector<DnsBodyCase> cases = {
      {"lower-case type", {{"type", "a"}, {"name", "@"}, {"content", "192.0.2.1"}}, 201, "A", 3600},
      {"ttl given", {{"type", "TXT"}, {"name", "x"}, {"content", " v=spf1 -all "}, {"ttl", 60}}, 201, "TXT", 60},
      {"ttl zero", {{"type", "NS"}, {"name", "x"}, {"content", "ns1"}, {"ttl", 0}}, 201, "NS", 3600},
      {"ttl negative", {{"type", "NS"}, {"name", "y"}, {"content", "ns1"}, {"ttl", -5}}, 201, "NS", 3600},
      {"priority", {{"type", "mx"}, {"name", "@"}, {"content", "mail"}, {"priority", 10}}, 201, "MX", 3600},
      {"null priority",
       {{"type", "CAA"}, {"name", "@"}, {"content", "0 issue x"}, {"priority", nullptr}},
       201,
       "CAA",
       3600},
      {"name of 253 bytes", {{"type", "CNAME"}, {"name", name253}, {"content", "t"}}, 201, "CNAME", 3600},
      {"content of 2048 bytes", {{"type", "TXT"}, {"name", "long"}, {"content", content2048}}, 201, "TXT", 3600},
      {"SRV and AAAA", {{"type", "Srv"}, {"name", "_sip._tcp"}, {"content", "5 5060 sip"}}, 201, "SRV", 3600},
      {"AAAA", {{"type", "aaaa"}, {"name", "@"}, {"content", "2001:db8::1"}}, 201, "AAAA", 3600},
      {"name of 254 bytes", {{"type", "A"}, {"name", name253 + "n"}, {"content", "t"}}, 400, "", 0},
      {"content of 2049 bytes", {{"type", "TXT"}, {"name", "x"}, {"content", content2048 + "c"}}, 400, "", 0},
      {"unknown type", {{"type", "PTR"}, {"name", "x"}, {"content", "y"}}, 400, "", 0},
      {"line feed", {{"type", "TXT"}, {"name", "x"}, {"content", "a\nb"}}, 400, "", 0},
      {"carriage return in name", {{"type", "TXT"}, {"name", "x\r"}, {"content", "a"}}, 400, "", 0},
      {"NUL", {{"type", "TXT"}, {"name", "x"}, {"content", std::string("a\0b", 3)}}, 400, "", 0},
      {"empty name", {{"type", "A"}, {"name", ""}, {"content", "y"}}, 400, "", 0},
      {"no content", {{"type", "A"}, {"name", "x"}}, 400, "", 0},
      {"ttl as text", {{"type", "A"}, {"name", "x"}, {"content", "y"}, {"ttl", "3600"}}, 400, "", 0},
      {"ttl as fraction", {{"type", "A"}, {"name", "x"}, {"content", "y"}, {"ttl", 3600.5}}, 400, "", 0},
      {"priority as text", {{"type", "MX"}, {"name", "x"}, {"content", "y"}, {"priority", "10"}}, 400, "", 0},
      {"not an object", nlohmann::json::array(), 400, "", 0},
  };
  for (const DnsBodyCase& c : cases) {
    // Counted again for each case, because every accepted body before it has added a row.
    const std::int64_t before = testing::countRows(*db_, "SELECT COUNT(*) FROM dns_records");
    HttpReply reply = client_->post(records(alpha_), c.body.dump());
    // A wrong status stops the test here, since the checks below read fields that exist in just
    // one kind of answer.
    ASSERT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status != 201) {
      EXPECT_EQ(errorOf(reply), kDnsBad) << c.what;
      EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM dns_records"), before) << c.what;
      continue;
    }
    const nlohmann::json answer = jsonOf(reply);
    EXPECT_EQ(answer["type"], c.storedType) << c.what;
    EXPECT_EQ(answer["ttl"], c.storedTTL) << c.what;
    EXPECT_EQ(answer["name"], c.body["name"]) << c.what;
    EXPECT_EQ(answer["content"], c.body["content"]) << c.what << ": stored as sent";
    EXPECT_EQ(answer["domainId"], alpha_);
    EXPECT_FALSE(answer.contains("priority")) << c.what << ": an addition never shows it";
    // The stored row is checked apart from the answer, which could be right while the table is
    // not.
    auto row =
        db_->queryRow("SELECT type, content, ttl FROM dns_records WHERE id = ?", answer["id"].get<std::string>());
    ASSERT_TRUE(row && *row) << c.what;
    EXPECT_EQ((*row)->text("type"), c.storedType);
    EXPECT_EQ((*row)->text("content"), c.body["content"].get<std::string>());
    EXPECT_EQ((*row)->int64("ttl"), c.storedTTL);
  }
}

TEST_F(DnsApi, ListingOrderPathsAndChanges) {
  // The types are sent out of alphabetical order, so a listing in insertion order would fail.
  for (const char* type : {"TXT", "CAA", "A", "SRV", "MX", "NS", "AAAA", "CNAME"}) {
    nlohmann::json body{{"type", type}, {"name", "b"}, {"content", "v"}};
    // The conversion to std::string compares the text; comparing two const char pointers would
    // compare addresses.
    if (std::string(type) == "MX") body["priority"] = 5;
    ASSERT_EQ(client_->post(records(alpha_), body.dump()).status, 201) << type;
  }
  // Sent last yet expected first: among equal types the name decides, so A:a precedes A:b.
  ASSERT_EQ(client_->post(records(alpha_), R"({"type":"A","name":"a","content":"v"})").status, 201);

  const nlohmann::json listed = jsonOf(client_->get(records(alpha_)));
  std::vector<std::string> order;
  for (const auto& r : listed) order.push_back(r["type"].get<std::string>() + ":" + r["name"].get<std::string>());
  EXPECT_EQ(order,
            (std::vector<std::string>{"A:a", "A:b", "AAAA:b", "CAA:b", "CNAME:b", "MX:b", "NS:b", "SRV:b", "TXT:b"}));
  std::string mx;
  for (const auto& r : listed) {
    if (r["type"] == "MX") {
      mx = r["id"];
      EXPECT_EQ(r["priority"], 5);
    } else {
      // A record without a priority omits the key instead of showing null.
      EXPECT_FALSE(r.contains("priority")) << r.dump();
    }
  }
  EXPECT_EQ(client_->get("/api/dns/" + alpha_ + "/records").body, client_->get(records(alpha_)).body);
  // A domain without records lists as an empty array, not as null or an error.
  EXPECT_EQ(jsonOf(client_->get(records(domainId("second.example")))), nlohmann::json::array());

  // A change replaces every field: no priority clears it, no ttl gives 3600.
  HttpReply changed = client_->put(records(alpha_) + "/" + mx, R"({"type":"mx","name":"c","content":"w"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(jsonOf(changed)["message"], "DNS record updated");
  auto row = db_->queryRow("SELECT type, name, ttl, priority FROM dns_records WHERE id = ?", mx);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text("type"), "MX");
  EXPECT_EQ((*row)->text("name"), "c");
  EXPECT_EQ((*row)->int64("ttl"), 3600);
  // The record was created with priority 5, so NULL here shows that the change cleared it.
  EXPECT_TRUE((*row)->isNull("priority"));
  // Changes obey the same body rules as additions: a ttl sent as text is refused.
  EXPECT_EQ(errorOf(client_->put(records(alpha_) + "/" + mx, R"({"type":"MX","name":"c","content":"w","ttl":"1"})")),
            kDnsBad);

  // Through another domain of the same account the record is not there.
  const std::string second = records(domainId("second.example")) + "/" + mx;
  // The braced list is built before the loop starts, so all three requests have been sent when the
  // first reply is checked. The client owns second.example, which is why the error names the
  // record and not the domain.
  for (const HttpReply& reply :
       {client_->put(second, R"({"type":"A","name":"x","content":"y"})"), client_->request("DELETE", second, ""),
        client_->request("DELETE", records(alpha_) + "/no-such-record", "")}) {
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(errorOf(reply), "DNS record not found");
  }
  // This succeeds only if the refused DELETE through second.example left the record in place.
  HttpReply deleted = client_->request("DELETE", records(alpha_) + "/" + mx, "");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(jsonOf(deleted)["message"], "DNS record deleted");
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM dns_records WHERE id = '" + mx + "'"), 0);
}

TEST_F(DnsApi, AnotherAccountsDomainIsNotFound) {
  const std::string beta = domainId("beta.example");
  // The domain is checked before the record or the body's effect, so a foreign domain and one that
  // does not exist give the same answer on both listing paths and on every change.
  for (const HttpReply& reply :
       {client_->get(records(beta)), client_->get("/api/dns/" + beta + "/records"),
        client_->post(records(beta), R"({"type":"A","name":"x","content":"y"})"),
        client_->put(records(beta) + "/r", R"({"type":"A","name":"x","content":"y"})"),
        client_->request("DELETE", records(beta) + "/r", ""), client_->get(records("no-such-domain"))}) {
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(errorOf(reply), "Domain not found");
  }
  // The fixture adds no DNS records, so zero means the refused POST stored nothing.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM dns_records"), 0);
}

}  // namespace
}  // namespace korvel
