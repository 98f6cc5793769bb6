/*
 * Checks how a public suffix list decides whether a name is a suffix that nobody may own as a
 * site. The first two tests parse one small in-memory list and ask it about names, first directly
 * and then through the refusal that turns a yes into an error. The last test covers the label
 * conversion that lets a Unicode rule match a name written in its xn-- form.
 */
#include "config/public_suffix.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace korvel::config {
namespace {

// A small list in the file's own format: comments, section markers, a rule with words after it,
// a wildcard with an exception, a private-section name and a rule in Unicode.
constexpr std::string_view kSuffixListText = R"(// ===BEGIN ICANN DOMAINS===
uk
co.uk
// comment lines are skipped: example.com
*.ck
!www.ck
CN
公司.cn
com  trailing words are not part of the rule
// ===END ICANN DOMAINS===
// ===BEGIN PRIVATE DOMAINS===
github.io
// ===END PRIVATE DOMAINS===
)";

struct SuffixCase {
  std::string_view name;
  bool suffix;
};

TEST(PublicSuffix, RulesWildcardsAndExceptionsDecideWhatIsASuffix) {
  const PublicSuffixList list = PublicSuffixList::Parse(kSuffixListText);
  // A name that no rule covers still has its last label as a suffix: test is one, example.test is
  // not. The same holds for ck, since *.ck needs a label before it.
  const SuffixCase cases[] = {
      {"co.uk", true},
      {"uk", true},
      {"example.co.uk", false},
      {"www.example.co.uk", false},
      {"CO.UK", true},
      {"co.uk.", true},
      {"Co.Uk.", true},
      {"ck", true},
      {"anything.ck", true},
      {"www.ck", false},
      {"WWW.CK.", false},
      {"shop.anything.ck", false},
      {"github.io", true},
      {"someone.github.io", false},
      {"com", true},
      {"example.com", false},
      {"xn--55qx5d.cn", true},
      {"shop.xn--55qx5d.cn", false},
      {"lines.example.com", false},
      {"example.test", false},
      {"test", true},
      {"", false},
  };
  for (const SuffixCase& c : cases) EXPECT_EQ(list.IsPublicSuffix(c.name), c.suffix) << c.name;
}

TEST(PublicSuffix, TheRefusalNamesTheNameAndAnEmptyOrMissingListRefusesNothing) {
  const PublicSuffixList list = PublicSuffixList::Parse(kSuffixListText);
  const Result<void> refused = RefusePublicSuffix(&list, "co.uk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::BadInput);
  EXPECT_EQ(refused.error().message(), "co.uk is a public suffix and cannot be added as a domain");
  EXPECT_TRUE(RefusePublicSuffix(&list, "example.co.uk"));
  // No list at all refuses nothing. A missing file gives a list that is empty but not null, and
  // there even the single label uk is no suffix.
  EXPECT_TRUE(RefusePublicSuffix(nullptr, "co.uk"));

  const korvel::testing::TempDir dir("psl");
  const auto missing = LoadPublicSuffixes((dir.path() / "absent.dat").string());
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(missing->IsPublicSuffix("co.uk"));
  EXPECT_FALSE(missing->IsPublicSuffix("uk"));
}

TEST(PublicSuffix, UnicodeLabelsTakeTheirAsciiForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"рф", "xn--p1ai"},          {"中国", "xn--fiqs8s"}, {"公司", "xn--55qx5d"},
      {"bücher", "xn--bcher-kva"}, {"example", "example"},
  };
  for (const auto& [label, ascii] : cases) EXPECT_EQ(PunycodeLabel(label), std::optional<std::string>(ascii)) << label;
  // Both inputs are broken UTF-8: 0xff starts no sequence, and 0xc3 lacks its second byte.
  EXPECT_EQ(PunycodeLabel("\xff"), std::nullopt);
  EXPECT_EQ(PunycodeLabel("\xc3"), std::nullopt);
}

}  // namespace
}  // namespace korvel::config
