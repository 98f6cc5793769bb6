#include "http/client_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::http {
namespace {

TEST(IpNetworkParse, AcceptsNetworksAndNamesBadTextExactly) {
  struct Case {
    const char* text;
    const char* normalised;
  };
  const Case good[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.7/32", "192.168.1.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::/8", "fd00::/8"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"10.0.0.0/008", "10.0.0.0/8"},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    auto network = IpNetwork::parse(c.text);
    ASSERT_TRUE(network) << network.error().message();
    EXPECT_EQ(network->text(), c.normalised);
  }
  for (const char* text : {"10.0.0.300/32", "10.0.0.0/33", "10.0.0.0", "10.0.0.0/", "/8", "fd00::/129", "010.0.0.1/8",
                           "10.0.0.0/-1", "10.0.0.0/ 8", "host.example/24", "fe80::1%eth0/64", ""}) {
    SCOPED_TRACE(text);
    auto network = IpNetwork::parse(text);
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().message(), std::string("invalid CIDR address: ") + text);
    EXPECT_EQ(network.error().kind(), ErrorKind::BadInput);
  }
}

TEST(IpNetworkContains, ComparesMappedAddressesAsIpv4) {
  auto v4 = IpNetwork::parse("10.0.0.0/8");
  auto v6 = IpNetwork::parse("fd00::/8");
  auto odd = IpNetwork::parse("192.168.0.0/23");
  ASSERT_TRUE(v4 && v6 && odd);
  EXPECT_TRUE(v4->contains("10.255.0.1"));
  EXPECT_TRUE(v4->contains("::ffff:10.1.2.3"));
  EXPECT_FALSE(v4->contains("11.0.0.1"));
  EXPECT_FALSE(v4->contains("not an address"));
  EXPECT_FALSE(v4->contains("fd00::1"));
  EXPECT_TRUE(v6->contains("fd12:3456::1"));
  EXPECT_FALSE(v6->contains("fe80::1"));
  EXPECT_FALSE(v6->contains("10.0.0.1"));
  EXPECT_TRUE(odd->contains("192.168.1.255"));
  EXPECT_FALSE(odd->contains("192.168.2.0"));
  EXPECT_TRUE(IpNetwork::parse("0.0.0.0/0")->contains("203.0.113.1"));
}

TEST(TrustedProxies, BareAddressesAreHostsAndTheFirstBadEntryEndsTheList) {
  const std::vector<std::string> entries = {"10.0.0.1", " 192.168.0.0/16 ", "::1", "proxy.local", "172.16.0.0/12"};
  auto proxies = parseTrustedProxies(entries);
  ASSERT_EQ(proxies.size(), 3U);
  EXPECT_EQ(proxies[0].text(), "10.0.0.1/32");
  EXPECT_EQ(proxies[1].text(), "192.168.0.0/16");
  EXPECT_EQ(proxies[2].text(), "::1/128");
  EXPECT_TRUE(parseTrustedProxies(std::vector<std::string>{"nonsense", "10.0.0.0/8"}).empty());
}

struct AddressCase {
  const char* name;
  std::vector<std::string> trusted;
  const char* peer;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* expected;
};

class ClientAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ClientAddressTest, FollowsTheForwardingRule) {
  const AddressCase& c = GetParam();
  Request request;
  request.peerAddress = c.peer;
  for (const auto& [name, value] : c.headers) request.headers.add(name, value);
  const auto trusted = parseTrustedProxies(c.trusted);
  EXPECT_EQ(clientAddress(request, trusted), c.expected);
}

const AddressCase kAddressCases[] = {
    {"NoProxiesIgnoresForwarding",
     {},
     "10.0.0.5",
     {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.8"}},
     "10.0.0.5"},
    {"UntrustedPeerIgnoresForwarding", {"10.0.0.1"}, "10.0.0.5", {{"X-Forwarded-For", "203.0.113.9"}}, "10.0.0.5"},
    {"TrustedPeerUsesForwarded", {"10.0.0.0/8"}, "10.0.0.5", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
    {"RightmostUntrustedWins",
     {"10.0.0.0/8"},
     "10.0.0.5",
     {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9, 10.0.0.7"}},
     "203.0.113.9"},
    {"AllTrustedGivesLeftmost", {"10.0.0.0/8"}, "10.0.0.5", {{"X-Forwarded-For", "10.1.1.1 , 10.2.2.2"}}, "10.1.1.1"},
    {"OccurrencesAreJoined",
     {"10.0.0.0/8"},
     "10.0.0.5",
     {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "10.0.0.9"}},
     "198.51.100.1"},
    {"NonAddressStopsTheSearch",
     {"10.0.0.0/8"},
     "10.0.0.5",
     {{"X-Forwarded-For", "198.51.100.1, bogus, 10.0.0.7"}},
     "10.0.0.5"},
    {"BrokenForwardedFallsBackToRealIp",
     {"10.0.0.0/8"},
     "10.0.0.5",
     {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "203.0.113.4"}},
     "203.0.113.4"},
    {"RealIpAlone", {"10.0.0.0/8"}, "10.0.0.5", {{"X-Real-IP", " 203.0.113.4 "}}, "203.0.113.4"},
    {"EmptyHeaderGivesPeer", {"10.0.0.0/8"}, "10.0.0.5", {{"X-Forwarded-For", ""}}, "10.0.0.5"},
    {"NoHeadersGivesPeer", {"10.0.0.0/8"}, "10.0.0.5", {}, "10.0.0.5"},
    {"MappedPeerIsTrustedAndShownAsIpv4", {"10.0.0.0/8"}, "::ffff:10.0.0.5", {}, "10.0.0.5"},
    {"Ipv6Proxy", {"fd00::/8"}, "fd00::2", {{"X-Forwarded-For", "2001:db8::7"}}, "2001:db8::7"},
    {"ProxyListCutShort",
     {"192.0.2.1", "bad", "10.0.0.0/8"},
     "10.0.0.5",
     {{"X-Forwarded-For", "203.0.113.9"}},
     "10.0.0.5"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClientAddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const ::testing::TestParamInfo<AddressCase>& param) { return param.param.name; });

}  // namespace
}  // namespace korvel::http
