// Snapshot ids, the manifest's JSON form, its lookups, and manifests stored in a repository.
#include "snapshot/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "snapshot/repo.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Byte i is first XOR i*11 cut to eight bits, so key 1 starts 1, 10, 23. Different values of first
// give keys that differ in each byte, and the same value gives the same key again for a second
// repository.
std::array<unsigned char, 32> manifestTestKey(unsigned char first) {
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first ^ (i * 11));
  return key;
}

// Keeps order and repeats, so comparing the result with an expected list checks both of them along
// with the contents.
std::vector<std::string> manifestPaths(const std::vector<snapshot::Node>& nodes) {
  std::vector<std::string> paths;
  for (const snapshot::Node& n : nodes) paths.push_back(n.Path);
  return paths;
}

// The accepted form is eight digits, T, six digits and Z, optionally followed by a dash and
// exactly four lower-case hex digits. The listing test below relies on the same form when it
// expects 2026.json.enc to be passed over.
TEST(SnapshotIds, ValidityTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"20261201T030000Z", true},        {"20261201T030000Z-0a9f", true},
      {"20261201T030000Z-0A9F", false},  {"20261201T030000Z-0a9", false},
      {"20261201T030000", false},        {"20261201030000Z", false},
      {"2026120AT030000Z", false},       {"", false},
      {"20261201T030000Z-0a9f0", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(snapshot::ValidSnapshotID(id), valid) << id;
}

// SnapshotTime is looser than ValidSnapshotID: it reads the leading time and ignores what follows.
// A time coming back is therefore no proof that the id is valid.
TEST(SnapshotIds, TimeOfAnIdIgnoresItsSuffix) {
  // The extra 600 ms show that an id is cut to whole seconds and not rounded: 5.6 seconds give 05,
  // not 06. Reading the id back can then equal only the floored time.
  const snapshot::SnapshotClock::time_point t =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + 3h + 4min + 5s + 600ms;
  EXPECT_EQ(snapshot::NewSnapshotID(t), "20261201T030405Z");
  const auto plain = snapshot::SnapshotTime("20261201T030405Z");
  const auto suffixed = snapshot::SnapshotTime("20261201T030405Z-beef");
  ASSERT_TRUE(plain && suffixed);
  EXPECT_EQ(*plain, *suffixed);
  EXPECT_EQ(*plain, std::chrono::floor<std::chrono::seconds>(t));
  EXPECT_TRUE(snapshot::SnapshotTime("20261201T030405Z-NOT-EXAMINED"));
  // Digits in the right places are not enough: month 13, 30 February and hour 25 are refused, not
  // carried over into the next unit. Text before the time spoils it too.
  for (const char* bad :
       {"2026-12-01", "20261301T000000Z", "20260230T000000Z", "20261201T250000Z", "x-20261201T030405Z"}) {
    EXPECT_FALSE(snapshot::SnapshotTime(bad)) << bad;
  }
}

TEST(SnapshotIds, Rfc3339KeepsNanosecondsAndDropsTrailingZeros) {
  const snapshot::SnapshotClock::time_point base = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 3h;
  // The fraction gets only the digits it needs: a whole second has no point at all, and 500 ms
  // become .5 instead of .500000000.
  EXPECT_EQ(snapshot::snapshotRfc3339(base), "2026-01-02T03:00:00Z");
  EXPECT_EQ(snapshot::snapshotRfc3339(base + 500ms), "2026-01-02T03:00:00.5Z");
  EXPECT_EQ(snapshot::snapshotRfc3339(base + 123456789ns), "2026-01-02T03:00:00.123456789Z");
  EXPECT_EQ(snapshot::parseSnapshotRfc3339("2026-01-02T03:00:00.123456789Z"), base + 123456789ns);
  // The offset is subtracted to reach UTC: 05:30 at +02:30 is 03:00Z, which is base.
  EXPECT_EQ(snapshot::parseSnapshotRfc3339("2026-01-02T05:30:00+02:30"), base);
  EXPECT_FALSE(snapshot::parseSnapshotRfc3339("2026-01-02 03:00:00"));
}

// Checks the written text itself, because member order and omissions are part of the stored form.
// A minimal server manifest comes first; the same object is then filled in as an account to bring
// out the optional members.
TEST(SnapshotManifestJson, MemberOrderAndOmissions) {
  snapshot::Manifest m;
  m.Kind = "server";
  m.ID = "20261201T030000Z";
  m.Server = "web1";
  m.Hostname = "web1.example.com";
  m.CreatedAt = std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + 3h;
  m.Status = "complete";
  // Empty username, parent, problems, meta and databases are left out, but empty nodes are written
  // as null and the stats keep their zeros. Reading must therefore take null for an empty node
  // list.
  EXPECT_EQ(snapshot::manifestJson(m),
            R"({"format":3,"kind":"server","id":"20261201T030000Z","server":"web1","hostname":"web1.example.com",)"
            R"("createdAt":"2026-12-01T03:00:00Z","status":"complete","nodes":null,"stats":{"files":0,"dirs":0,)"
            R"("bytes":0,"newBytes":0,"reusedFiles":0,"databases":0,"durationSec":0}})");

  m.Kind = "account";
  m.Username = "alice";
  m.Parent = "20261130T030000Z";
  m.Status = "partial";
  m.Problems = {"public_html/x: permission denied"};
  m.Meta = nlohmann::json{{"username", "alice"}};
  // The seven values of a node reach the JSON as p, t, m, s, mt, b and l, in that order. Modes are
  // octal here and decimal there: 0755 is 7*64 + 5*8 + 5 = 493.
  m.Nodes = {{"public_html", "d", 0755, 0, 1700000000, "", ""},
             {"public_html/a", "f", 0644, 12, 1700000001, std::string(64, 'a'), ""},
             {"link", "l", 0777, 0, 0, "", "public_html/a"}};
  m.Databases = {{"alice_wp", std::string(64, 'b'), 99}};
  m.Stats.Files = 1;
  const std::string json = snapshot::manifestJson(m);
  // Zero and empty values are dropped from a node, so the folder has no s, b or l. The search text
  // stops four letters into the 64-letter blob id.
  EXPECT_NE(json.find(R"("nodes":[{"p":"public_html","t":"d","m":493,"mt":1700000000},)"
                      R"({"p":"public_html/a","t":"f","m":420,"s":12,"mt":1700000001,"b":"aaaa)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"p":"link","t":"l","m":511,"l":"public_html/a"}])"), std::string::npos) << json;
  std::vector<std::string> members;
  // ordered_json keeps the members in the order of the text. Plain nlohmann::json sorts them by
  // name and would hide a change of order.
  const auto ordered = nlohmann::ordered_json::parse(json);
  for (const auto& [name, value] : ordered.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"format", "kind", "id", "username", "server", "hostname", "createdAt",
                                               "parent", "status", "problems", "meta", "nodes", "databases", "stats"}));
  const auto back = snapshot::parseManifestJson(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(snapshot::manifestJson(*back), json);
}

// Reading takes the usual shape the quick way and anything else the slow way; both must give
// the same values and refuse the same input.
TEST(SnapshotManifestJson, ReadingOddShapesAndRefusals) {
  struct ManifestReadCase {
    const char* name;
    std::string json;
    bool ok;
    std::vector<std::string> paths{};
    std::int64_t firstSize = 0;
  };
  // Ends in a comma with the object still open, so a row must add at least one member and the
  // closing brace.
  const std::string head = R"({"format":3,"kind":"account","id":"20261201T030000Z","username":"alice",)";
  // Rows 0 and 7 are used again by index after the loop, so new rows belong behind them. The last
  // of repeated members counts, unknown members are skipped, and null reads as if the member were
  // absent. A node that is no object keeps its place as an empty node: [7,{"p":"x"}] gives the
  // paths "" and "x". A size of 1.0 is taken as 1, while "5" and true are refused.
  const std::vector<ManifestReadCase> cases = {
      {"usual",
       head + R"("meta":{"a":[1,{"b":null}]},"nodes":[{"p":"x","t":"f","m":420,"s":5,"b":"ab"}]})",
       true,
       {"x"},
       5},
      {"null members",
       head + R"("nodes":[{"p":"x","t":null,"s":null,"mt":null,"b":null}],"problems":null})",
       true,
       {"x"}},
      {"repeated member wins last", head + R"("nodes":[{"p":"x","s":1,"p":"y","s":2}]})", true, {"y"}, 2},
      {"repeated top-level member", head + R"("nodes":[{"p":"x"}],"nodes":[{"p":"y"}]})", true, {"y"}},
      {"unknown node member", head + R"("nodes":[{"p":"x","z":{"q":[1]}}]})", true, {"x"}},
      {"node that is no object", head + R"("nodes":[7,{"p":"x"}]})", true, {"", "x"}},
      {"nodes null", head + R"("nodes":null})", true},
      {"members after the nodes", R"({"nodes":[{"p":"x"}],"stats":{"files":3},"kind":"server"})", true, {"x"}},
      {"path of the wrong type", head + R"("nodes":[{"p":5}]})", false},
      {"size of the wrong type", head + R"("nodes":[{"p":"x","s":"5"}]})", false},
      {"size that is a boolean", head + R"("nodes":[{"p":"x","s":true}]})", false},
      {"nodes as an object", head + R"("nodes":{"p":"x"}})", false},
      {"not an object", R"([{"p":"x"}])", false},
      {"truncated", head + R"("nodes":[{"p":"x"})", false},
      {"trailing text", head + R"("nodes":[]} x)", false},
      {"bad time", head + R"("createdAt":"yesterday","nodes":[]})", false},
      {"problems of the wrong type", head + R"("problems":[1],"nodes":[]})", false},
      {"escapes and UTF-8",
       head + R"("nodes":[{"p":"a\"b\\c\/d\u00e9\ud83d\ude00\n caf)"
              "\xc3\xa9"
              R"("}]})",
       true,
       {"a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80\n caf\xc3\xa9"}},
      {"spaces between tokens",
       "{ \"kind\" : \"server\" ,\n \"nodes\" : [ { \"p\" : \"x\" , \"s\" : 7 } ]\r\n}\n",
       true,
       {"x"},
       7},
      {"the word nodes inside another member",
       head + R"("meta":{"nodes":"[{\"p\":\"z\"}]"},"nodes":[{"p":"x"}]})",
       true,
       {"x"}},
      {"size with a fraction", head + R"("nodes":[{"p":"x","s":1.0}]})", true, {"x"}, 1},
      {"size of nineteen digits",
       head + R"("nodes":[{"p":"x","s":1234567890123456789}]})",
       true,
       {"x"},
       1234567890123456789},
      {"negative size", head + R"("nodes":[{"p":"x","s":-3}]})", true, {"x"}, -3},
      {"empty object", "{}", true},
      {"lone surrogate", head + R"("nodes":[{"p":"\ud800"}]})", false},
      {"control byte in a name", head + "\"nodes\":[{\"p\":\"a\x01\"}]}", false},
      {"malformed UTF-8 in a name", head + "\"nodes\":[{\"p\":\"a\xff\"}]}", false},
      {"unknown escape", head + R"("nodes":[{"p":"\q"}]})", false},
      {"number with a leading zero", head + R"("nodes":[{"p":"x","s":07}]})", false},
  };
  for (const ManifestReadCase& c : cases) {
    const auto read = snapshot::parseManifestJson(c.json);
    ASSERT_EQ(read.has_value(), c.ok) << c.name;
    if (!read) continue;
    EXPECT_EQ(manifestPaths(read->Nodes), c.paths) << c.name;
    // Some accepted rows have no nodes, and front() of an empty vector is undefined.
    if (!read->Nodes.empty()) {
      EXPECT_EQ(read->Nodes.front().Size, c.firstSize) << c.name;
    }
  }
  const auto usual = snapshot::parseManifestJson(cases[0].json);
  ASSERT_TRUE(usual);
  EXPECT_EQ(usual->Username, "alice");
  EXPECT_EQ(usual->Meta, nlohmann::json::parse(R"({"a":[1,{"b":null}]})"));
  EXPECT_EQ(usual->Nodes.front().Mode, 420U);
  EXPECT_EQ(usual->Nodes.front().Blob, "ab");
  // Kind and stats stand behind the node list in this row; a reader that stopped after the nodes
  // would lose them.
  const auto after = snapshot::parseManifestJson(cases[7].json);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Kind, "server");
  EXPECT_EQ(after->Stats.Files, 3);
}

// Whatever the text, the quick reader either gives up or gives what the full reader gives, and
// the full reader takes only what is JSON.
TEST(SnapshotManifestJson, TheTwoReadersAgreeOnOddInput) {
  // ok is the answer wanted from the full reader and from parseManifestJson. The quick reader has
  // no column, because inside the loop it may give up on any row.
  struct ManifestOddCase {
    const char* name;
    std::string json;
    bool ok;
  };
  const std::string head = R"({"format":3,"kind":"account","id":"20261201T030000Z","username":"alice",)";
  const std::string usual = head + R"("meta":{"a":[1]},"nodes":[{"p":"x","t":"f","m":420,"s":5,"b":"ab"}]})";
  // Adds the NUL byte by hand, because a std::string made from a plain literal ends at the first
  // NUL. nul(usual, "") is one byte longer than usual and so ends in NUL.
  const auto nul = [](std::string_view a, std::string_view b) { return std::string(a) + '\0' + std::string(b); };
  // Puts depth arrays below the root object, so nested(60) is 61 levels deep. The rows take 60 and
  // refuse 64, which leaves the exact limit between them open.
  const auto nested = [&](int depth) {
    return head + R"("meta":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"nodes":[]})";
  };
  // Places the member behind "p":"x" in the single node, so passing another "p" makes a duplicate.
  const auto node = [&](std::string_view member) {
    return head + R"("nodes":[{"p":"x",)" + std::string(member) + "}]}";
  };
  // Whole numbers must fit a signed 64-bit value: 9223372036854775807 is taken, one more is
  // refused, and so is 18446744073709551615, which fits only unsigned. A raw NUL is refused even
  // behind a complete document, while the escaped form inside a string is ordinary text. White
  // space may follow the document, but a further letter or a second document may not.
  const std::vector<ManifestOddCase> cases = {
      {"usual", usual, true},
      {"NUL inside a member's value", nul(R"({"":3)", R"([""""""""""}})"), false},
      {"NUL after the document", nul(usual, "garbage"), false},
      {"NUL at the very end", nul(usual, ""), false},
      {"NUL between members", nul(head + R"("nodes":[])", R"(,"x":1})"), false},
      {"NUL in a node path", nul(head + R"("nodes":[{"p":"a)", R"(b"}]})"), false},
      {"NUL in a top-level text", nul(head + R"("hostname":"a)", R"(b","nodes":[]})"), false},
      {"escaped NUL in a path", head + R"("nodes":[{"p":"a\u0000b"}]})", true},
      {"truncated in the nodes", usual.substr(0, usual.size() / 2), false},
      {"truncated in a member", head.substr(0, head.size() - 5), false},
      {"truncated after the last brace", usual.substr(0, usual.size() - 1), false},
      {"trailing garbage", usual + "x", false},
      {"a second document", usual + usual, false},
      {"trailing white space", usual + " \n\t\r", true},
      {"duplicate top-level key", head + R"("id":"other","nodes":[]})", true},
      {"duplicate nodes", head + R"("nodes":[{"p":"a"}],"nodes":[{"p":"b"}]})", true},
      {"duplicate node member", node(R"("p":"y")"), true},
      {"nesting the reader takes", nested(60), true},
      {"nesting just too deep", nested(64), false},
      {"nesting far too deep", nested(100000), false},
      {"unbalanced nesting", head + R"("meta":[[[}]]],"nodes":[]})", false},
      {"size past 64 bits", node(R"("s":123456789012345678901234567890)"), false},
      {"size just past 64 bits", node(R"("s":9223372036854775808)"), false},
      {"largest size", node(R"("s":9223372036854775807)"), true},
      {"size as a huge float", node(R"("s":1e300)"), false},
      {"size with a fraction", node(R"("s":1.5)"), false},
      {"stats past 64 bits", head + R"("nodes":[],"stats":{"bytes":18446744073709551615}})", false},
      {"format as a huge float", R"({"format":1e400,"nodes":[]})", false},
      {"overlong UTF-8", node("\"l\":\"\xc0\xaf\""), false},
      {"encoded surrogate", node("\"l\":\"\xed\xa0\x80\""), false},
      {"past the last code point", node("\"l\":\"\xf4\x90\x80\x80\""), false},
      {"cut UTF-8 sequence", node("\"l\":\"\xe2\x82\""), false},
      {"stray continuation byte", node("\"l\":\"\x80\""), false},
      {"bad UTF-8 in a top-level text", head + "\"hostname\":\"\xff\",\"nodes\":[]}", false},
      {"four-byte UTF-8", node("\"l\":\"\xf0\x9f\x98\x80\""), true},
      {"surrogate pair escape", node(R"("l":"\ud83d\ude00")"), true},
      {"lone low surrogate escape", node(R"("l":"\udc00")"), false},
      {"high surrogate without its pair", node(R"("l":"\ud83dx")"), false},
      {"short unicode escape", node(R"("l":"\u12")"), false},
      {"unknown escape", node(R"("l":"\x41")"), false},
      {"escape at the end of the text", head + R"("nodes":[{"p":"\)", false},
      {"raw tab in a string", node("\"l\":\"a\tb\""), false},
      {"control byte between tokens", head + "\x01\"nodes\":[]}", false},
      {"empty text", "", false},
      {"only white space", " ", false},
      {"empty object", "{}", true},
  };
  for (const ManifestOddCase& c : cases) {
    const auto full = snapshot::fullManifestRead(c.json);
    const auto quick = snapshot::quickManifestRead(c.json);
    const auto read = snapshot::parseManifestJson(c.json);
    EXPECT_EQ(full.has_value(), c.ok) << c.name;
    EXPECT_EQ(read.has_value(), c.ok) << c.name;
    // Giving up is fine, as the full reader can still decide. Once the quick reader answers, the
    // full one must accept the same text and both manifests must write the same JSON.
    if (quick) {
      ASSERT_TRUE(full) << c.name << ": the quick reader took what the full one refuses";
      EXPECT_EQ(snapshot::manifestJson(*quick), snapshot::manifestJson(*full)) << c.name;
    }
    if (read && full) {
      EXPECT_EQ(snapshot::manifestJson(*read), snapshot::manifestJson(*full)) << c.name;
    }
  }
  // A quick reader that gave up on everything would pass the loop. This line makes sure the quick
  // path is taken at all.
  EXPECT_TRUE(snapshot::quickManifestRead(usual)) << "the usual shape is read the quick way";
}

// Names with quotes, controls, other scripts and even malformed bytes are written as the JSON
// library writes them, and read back as the library reads them.
TEST(SnapshotManifestJson, OddNamesAreWrittenAsTheLibraryWritesThem) {
  snapshot::Manifest m;
  m.Kind = "account";
  m.Username = "alice";
  m.ID = "20261201T030000Z";
  // The last name is split into two literals because b is a hex digit and would be drawn into the
  // escape before it. Its \xff cannot occur in UTF-8 and its \xc3 lacks the byte that should
  // follow, so both are malformed.
  const std::vector<std::string> names = {"plain/name.php", "quote\"back\\slash", "tab\tnew\nline\x01\x1f\x7f",
                                          "caf\xc3\xa9/\xe2\x82\xac",
                                          "bad\xff\xc3"
                                          "byte"};
  for (const std::string& name : names) m.Nodes.push_back({name, "f", 0644, 1, 1, "ab", "to\"x"});
  const std::string json = snapshot::manifestJson(m);
  // The library's reading serves as the reference for the paths below. It throws on malformed
  // UTF-8, so getting past this line shows that the bad bytes were replaced when writing.
  const auto library = nlohmann::json::parse(json);
  const auto back = snapshot::parseManifestJson(json);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Nodes.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Indent -1 keeps the text on one line, false leaves non-ASCII bytes as they are, and replace
    // puts U+FFFD for malformed ones, where the default handler would throw. The result carries
    // its own quotes, so the search pins the complete p member.
    const std::string expected =
        nlohmann::json(names[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_NE(json.find(R"({"p":)" + expected + ","), std::string::npos) << expected;
    EXPECT_EQ(back->Nodes[i].Path, library["nodes"][i]["p"].get<std::string>()) << i;
    EXPECT_EQ(back->Nodes[i].Link, "to\"x");
  }
  // A malformed name does not come back byte for byte: each of its two bad bytes became the three
  // bytes of U+FFFD, so nine bytes are read back as thirteen.
  EXPECT_EQ(back->Nodes[4].Path,
            "bad\xef\xbf\xbd\xef\xbf\xbd"
            "byte");
}

TEST(SnapshotManifestLookups, SelectAndChildren) {
  snapshot::Manifest m;
  // ab and ab/x stand beside a to catch a lookup that compares bare prefixes: they start with a
  // but do not lie below it.
  for (const char* path : {"a", "a/b", "a/b/c", "ab", "ab/x", "z"}) m.Nodes.push_back({path, "d", 0755, 0, 0, "", ""});
  m.Nodes.push_back({"a/b", "f", 0644, 1, 0, "", ""});  // a later node of the same path
  struct SelectCase {
    std::vector<std::string> selectors;
    std::vector<std::string> want;
  };
  // Results follow the manifest's order, not that of the selectors, and slashes around a selector
  // are ignored. Once means per node, not per path: a/b and z give a/b, a/b/c, z and then the
  // second a/b node. No selector, or a lone slash, selects everything.
  const std::vector<SelectCase> selects = {
      {{}, {"a", "a/b", "a/b/c", "ab", "ab/x", "z", "a/b"}},
      {{"/"}, {"a", "a/b", "a/b/c", "ab", "ab/x", "z", "a/b"}},
      {{"/a/"}, {"a", "a/b", "a/b/c", "a/b"}},
      {{"a/b", "z"}, {"a/b", "a/b/c", "z", "a/b"}},
      {{"a/b", "a"}, {"a", "a/b", "a/b/c", "a/b"}},  // each node at most once
      {{"missing"}, {}},
  };
  for (const SelectCase& c : selects) EXPECT_EQ(manifestPaths(m.Select(c.selectors)), c.want);
  // Children goes down one level only, so a/b/c is not a child of a, and the empty path means the
  // top level. Unlike the index, it returns both nodes of a repeated path.
  EXPECT_EQ(manifestPaths(m.Children("")), (std::vector<std::string>{"a", "ab", "z"}));
  EXPECT_EQ(manifestPaths(m.Children("/a/")), (std::vector<std::string>{"a/b", "a/b"}));
  // The index holds one node per path and the later one wins: the first a/b has type d, the second
  // f.
  EXPECT_EQ(m.Index().at("a/b")->Type, "f");
}

// Gives each test a repository for web1 in a folder of its own. Members are destroyed in reverse
// order, so the repository goes before the store it uses, and the store before the folder.
class SnapshotManifestStoreTest : public ::testing::Test {
 protected:
  // If an ASSERT fails here, googletest skips the test body, so tests can use repo_ without
  // checking it.
  void SetUp() override {
    dir_ = testing::TempDir("korvel-manifest-");
    auto local = snapshot::NewLocalStore(dir_.string());
    ASSERT_TRUE(local);
    store_ = std::shared_ptr<snapshot::Store>(std::move(*local));
    auto opened = snapshot::OpenRepo(store_, manifestTestKey(1), "web1", "web1.example.com", true);
    ASSERT_TRUE(opened) << opened.error().message();
    repo_ = std::move(*opened);
  }

  // Builds a complete manifest without nodes. Server is web1 to match the fixture, since a
  // manifest loads only from the repository of the server it names.
  static snapshot::Manifest account(std::string user, std::string id) {
    snapshot::Manifest m;
    m.Kind = "account";
    m.Username = std::move(user);
    m.ID = std::move(id);
    m.Server = "web1";
    m.Status = "complete";
    return m;
  }

  testing::TempDir dir_;
  std::shared_ptr<snapshot::Store> store_;
  std::unique_ptr<snapshot::Repo> repo_;
};

TEST_F(SnapshotManifestStoreTest, SaveLoadListDelete) {
  snapshot::Manifest m = account("alice", "20261201T030000Z");
  m.Nodes = {{"f", "f", 0644, 3, 1, std::string(64, 'c'), ""}};
  ASSERT_TRUE(repo_->SaveManifest(m));
  // Saved after the newer snapshot, so the ascending list expected below cannot come from the
  // order of saving.
  ASSERT_TRUE(repo_->SaveManifest(account("alice", "20261130T030000Z")));
  ASSERT_TRUE(repo_->SaveManifest(account("bob", "20261201T030000Z-00aa")));
  // Three entries that a listing must pass over go into this folder: a file with another ending,
  // one with the right ending but no valid id, and a folder named like a snapshot file.
  const fs::path folder = dir_.path() / "korvel-snapshots/web1/snapshots/accounts/alice";
  testing::writeText(folder / "notes.txt", "not a manifest");
  testing::writeText(folder / "2026.json.enc", "bad id");
  fs::create_directories(folder / "20261101T000000Z.json.enc");  // a folder

  // A failed listing turns into an empty vector and fails the comparison. For carol the fallback
  // is non-empty for the same reason: an account without snapshots must give an empty list, not an
  // error.
  EXPECT_EQ(repo_->ListSnapshots("account", "alice").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"20261130T030000Z", "20261201T030000Z"}));
  EXPECT_TRUE(repo_->ListSnapshots("account", "carol").value_or(std::vector<std::string>{"x"}).empty());
  EXPECT_EQ(repo_->ListAccounts().value_or(std::vector<std::string>{}), (std::vector<std::string>{"alice", "bob"}));

  const auto loaded = repo_->LoadManifest("account", "alice", "20261201T030000Z");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(snapshot::manifestJson(*loaded), snapshot::manifestJson(m));
  const auto empty = repo_->LoadManifest("account", "alice", "20261130T030000Z");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Nodes.empty());

  // Deleting the same snapshot twice succeeds both times, so a cleanup can be repeated. Loading it
  // afterwards does report that it is missing.
  ASSERT_TRUE(repo_->DeleteSnapshot("account", "alice", "20261130T030000Z"));
  ASSERT_TRUE(repo_->DeleteSnapshot("account", "alice", "20261130T030000Z"));
  const auto gone = repo_->LoadManifest("account", "alice", "20261130T030000Z");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "snapshot 20261130T030000Z not found");
}

TEST_F(SnapshotManifestStoreTest, AnIdIsTakenOnce) {
  snapshot::Manifest first = account("alice", "20261201T030000Z");
  first.Hostname = "first";
  ASSERT_TRUE(repo_->SaveManifest(first));
  // Same user and id with another host name, so the load at the end can tell which of the two was
  // kept.
  snapshot::Manifest second = first;
  second.Hostname = "second";
  const auto saved = repo_->SaveManifest(second);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(saved.error().message(), "snapshot 20261201T030000Z already exists");
  EXPECT_EQ(repo_->LoadManifest("account", "alice", first.ID)->Hostname, "first");
}

TEST_F(SnapshotManifestStoreTest, RefusedReferencesAndUnreadableManifests) {
  struct RefCase {
    std::string kind, user, id, want;
  };
  // The first two rows fail on the reference itself, one for its id and one for a user name with
  // capitals and a space. An empty kind is not refused that way and ends as not found, even with
  // .. as the user.
  const std::vector<RefCase> cases = {
      {"account", "alice", "2026", "invalid snapshot reference"},
      {"account", "Bad User", "20261201T030000Z", "invalid snapshot reference"},
      {"", "..", "20261201T030000Z", "snapshot 20261201T030000Z not found"},
      {"", "alice", "20261201T030000Z", "snapshot 20261201T030000Z not found"},
  };
  for (const RefCase& c : cases) {
    const auto loaded = repo_->LoadManifest(c.kind, c.user, c.id);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message().starts_with(c.want)) << loaded.error().message();
  }
  // Deleting a missing snapshot succeeds, so an error here means that the path itself was refused.
  const auto escaped = repo_->DeleteSnapshot("", "..", "20261201T030000Z");
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(escaped.error().message().starts_with("invalid store path")) << escaped.error().message();
  EXPECT_EQ(repo_->SaveManifest(account("alice", "nope")).error().message(), "invalid snapshot id");
  EXPECT_EQ(repo_->SaveManifest(account("Bad User", "20261201T030000Z")).error().message(), "invalid username");
  EXPECT_EQ(repo_->ListSnapshots("account", "../x").error().message(), "invalid username");

  ASSERT_TRUE(repo_->SaveManifest(account("alice", "20261201T030000Z")));
  // Built with the constructor, because OpenRepo would refuse key 2 after comparing it with the
  // repository's key check. This way the wrong key reaches the manifest's own decryption.
  snapshot::Repo other(store_, manifestTestKey(2), "web1", {});
  const auto foreign = other.LoadManifest("account", "alice", "20261201T030000Z");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "snapshot 20261201T030000Z unreadable: backup authentication failed (wrong backup.key or tampered file)");
}

// Whoever can write to the destination can copy a sealed manifest to another place without the
// key; loading it from there must not pass it off as that place's snapshot.
TEST_F(SnapshotManifestStoreTest, AManifestLoadsOnlyFromThePlaceItDescribes) {
  snapshot::Manifest bob = account("bob", "20261201T030000Z");
  bob.Nodes = {{"public_html/wp-config.php", "f", 0600, 3, 1, std::string(64, 'c'), ""}};
  ASSERT_TRUE(repo_->SaveManifest(bob));
  snapshot::Manifest server = bob;
  server.Kind = "server";
  server.Username.clear();
  server.ID = "20261202T030000Z";
  ASSERT_TRUE(repo_->SaveManifest(server));
  const fs::path repoDir = dir_.path() / "korvel-snapshots/web1";
  const fs::path bobs = repoDir / "snapshots/accounts/bob/20261201T030000Z.json.enc";
  const fs::path servers = repoDir / "snapshots/server/20261202T030000Z.json.enc";
  ASSERT_TRUE(fs::exists(bobs));
  // web2 gets the same key on purpose: a manifest copied there can be decrypted, so only what it
  // says about itself can give it away.
  auto other = snapshot::OpenRepo(store_, manifestTestKey(1), "web2", "web2.example.com", true);
  ASSERT_TRUE(other) << other.error().message();

  struct PlaceCase {
    const char* name;
    fs::path from;
    fs::path to;
    snapshot::Repo* repo;
    std::string kind, user, id;
  };
  // The rows change the user, the id, the kind together with the user, or the server. In each row
  // the reference matches the target path, so the file is found and the refusal comes from the
  // manifest inside it.
  const std::vector<PlaceCase> cases = {
      {"another account's folder", bobs, repoDir / "snapshots/accounts/alice/20261201T030000Z.json.enc", repo_.get(),
       "account", "alice", "20261201T030000Z"},
      {"another id of the same account", bobs, repoDir / "snapshots/accounts/bob/20261130T030000Z.json.enc",
       repo_.get(), "account", "bob", "20261130T030000Z"},
      {"an account's folder for a server snapshot", servers,
       repoDir / "snapshots/accounts/carol/20261202T030000Z.json.enc", repo_.get(), "account", "carol",
       "20261202T030000Z"},
      {"the server folder for an account snapshot", bobs, repoDir / "snapshots/server/20261201T030000Z.json.enc",
       repo_.get(), "server", "", "20261201T030000Z"},
      {"another server's repository", bobs,
       dir_.path() / "korvel-snapshots/web2/snapshots/accounts/bob/20261201T030000Z.json.enc", other->get(), "account",
       "bob", "20261201T030000Z"},
  };
  for (const PlaceCase& c : cases) {
    // alice, carol and bob on web2 have no folder yet, and copy_file does not create one.
    fs::create_directories(c.to.parent_path());
    fs::copy_file(c.from, c.to, fs::copy_options::overwrite_existing);
    const auto loaded = c.repo->LoadManifest(c.kind, c.user, c.id);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), "snapshot " + c.id +
                                            " unreadable: the manifest describes another snapshot than the one it is "
                                            "stored as")
        << c.name;
  }
  // The originals still load, so the refusals were due to the place and not to the key or a
  // damaged file.
  EXPECT_TRUE(repo_->LoadManifest("account", "bob", "20261201T030000Z")) << "in its own place it still loads";
  EXPECT_TRUE(repo_->LoadManifest("server", "", "20261202T030000Z"));
}

TEST_F(SnapshotManifestStoreTest, AManifestIsWrittenOnlyAfterTheBlobsStoredForIt) {
  const fs::path blobs = dir_.path() / "korvel-snapshots" / "web1" / "blobs";
  // Hashing uses up the first reader, so storing needs a second one. EXPECT is used because ASSERT
  // returns without a value, which a lambda that returns a string cannot do.
  const auto store = [&](const std::string& content) {
    StringReader forId(content);
    const std::string id = repo_->BlobID(forId).value().first;
    StringReader body(content);
    EXPECT_TRUE(repo_->PutBlobKnownID(id, body));
    return id;
  };
  // From here on a stored blob gets its final name only at a flush, which saving a manifest brings
  // about.
  repo_->BatchBlobWrites(true);
  const std::string page = store("<?php echo 1;");
  EXPECT_FALSE(fs::exists(blobs / page.substr(0, 2) / page)) << "a batched blob is named by the flush";
  snapshot::Manifest alice = account("alice", "20261201T030000Z");
  alice.Nodes.push_back(snapshot::Node{"index.php", "f", 0644, 13, 0, page, ""});
  // If a manifest appeared before its blobs, a restore in between would find content missing.
  // Success here must mean that the blob already has its final name.
  ASSERT_TRUE(repo_->SaveManifest(alice));
  EXPECT_TRUE(fs::exists(blobs / page.substr(0, 2) / page));

  // A blob of the next batch is lost before it was flushed: the manifest naming it is not written.
  const std::string lost = store("<?php echo 2;");
  // The pending file's name is not known here, so the whole folder for the id's first two
  // characters is emptied. directory_iterator throws if that folder is absent, so this step relies
  // on the put having made it.
  for (const auto& entry : fs::directory_iterator(blobs / lost.substr(0, 2))) fs::remove(entry.path());
  snapshot::Manifest bob = account("bob", "20261201T030000Z");
  bob.Nodes.push_back(snapshot::Node{"index.php", "f", 0644, 13, 0, lost, ""});
  ASSERT_FALSE(repo_->SaveManifest(bob));
  EXPECT_TRUE(repo_->ListSnapshots("account", "bob").value().empty());
  // carol's manifest names no blob, so it cannot fail for one of its own.
  ASSERT_FALSE(repo_->SaveManifest(account("carol", "20261201T030000Z"))) << "the failure stays with the store";
}

}  // namespace
}  // namespace korvel::system
