// Writing through symbolic links in an account's home: a save, an upload or a replace changes the
// file a link names inside the home and keeps the link, and refuses a link that leads out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/account_files.h"
#include "system/file_search.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

class AccountFileLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "shared");
    fs::create_directories(home() / "site");
    fs::create_directories(outside());
    testing::writeText(home() / "shared" / "wp-config.php", "define('DB_NAME', 'old');");
    fs::permissions(home() / "shared" / "wp-config.php", fs::perms(0640));
    testing::writeText(outside() / "secret", "outside old");
    link("shared/wp-config.php", "wp-config.php");
    link("../shared/wp-config.php", "site/wp-config.php");
    link((home() / "shared" / "wp-config.php").string(), "absolute.php");
    link("site/wp-config.php", "chain.php");
    link("shared/new.php", "dangling.php");
    link((outside() / "secret").string(), "absolute-out");
    link("../outside/secret", "climbing-out");
    link("../../outside/secret", "site/deep-out");
    link("absolute-out", "chain-out");
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");
    link("nowhere/new.php", "no-folder.php");
    link("shared", "folder-link");
    auto opened = HomeTree::open(home().string());
    ASSERT_TRUE(opened) << opened.error().message();
    tree_.emplace(std::move(*opened));
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  void link(const std::string& target, const std::string& at) const { fs::create_symlink(target, home() / at); }
  std::vector<std::string> outsideNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside())) names.push_back(entry.path().filename().string());
    return names;
  }
  int modeOf(const fs::path& path) const { return static_cast<int>(fs::status(path).permissions()) & 0777; }

  testing::TempDir dir_{"korvel-home-links-"};
  std::optional<HomeTree> tree_;
};

TEST_F(AccountFileLinksTest, AWriteChangesTheLinkedFileInsideTheHomeAndKeepsTheLink) {
  struct Case {
    std::string link;
    std::string target;  // home-relative file that must hold what was written
  };
  const std::vector<Case> cases = {
      {"wp-config.php", "shared/wp-config.php"},       // relative
      {"site/wp-config.php", "shared/wp-config.php"},  // ".." that stays inside
      {"absolute.php", "shared/wp-config.php"},        // absolute, below the home
      {"chain.php", "shared/wp-config.php"},           // a link to a link
      {"dangling.php", "shared/new.php"},              // target made, its folder exists
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string content = "written through " + c.link;
    auto saved = writeWholeFile(*tree_, c.link, content, 0644, LinkAtName::WriteThrough);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(fs::is_symlink(home() / c.link));
    EXPECT_EQ(testing::readText(home() / c.target), content);
  }
  EXPECT_EQ(modeOf(home() / "shared" / "wp-config.php"), 0640);  // an existing file keeps its mode
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(home() / "shared" / "new.php"), static_cast<int>(0644U & ~mask));
}

TEST_F(AccountFileLinksTest, ALinkLeadingOutOfTheHomeOrNowhereIsRefusedAndKept) {
  const std::string leaves = ": the link leads outside the home directory";
  struct Case {
    std::string link;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"absolute-out", (home() / "absolute-out").string() + leaves},
      {"climbing-out", (home() / "climbing-out").string() + leaves},
      {"site/deep-out", (home() / "site" / "deep-out").string() + leaves},
      {"chain-out", (home() / "chain-out").string() + leaves},
      {"loop-a", "open " + (home() / "loop-a").string() + ": Too many levels of symbolic links"},
      {"no-folder.php", "open " + (home() / "nowhere").string() + ": No such file or directory"},
      {"folder-link", "open " + (home() / "shared").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto saved = writeWholeFile(*tree_, c.link, "planted", 0644, LinkAtName::WriteThrough);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.error);
    EXPECT_TRUE(fs::is_symlink(home() / c.link));
    EXPECT_EQ(replaceInFile(*tree_, c.link, "old", "new"), 0U);
  }
  // Writers that replace what stands at the name (a packed archive, a site's set-up) put a file
  // of their own in the link's place.
  ASSERT_TRUE(writeWholeFile(*tree_, "absolute-out", "own file", 0644));
  EXPECT_FALSE(fs::is_symlink(home() / "absolute-out"));
  EXPECT_EQ(testing::readText(outside() / "secret"), "outside old");
  EXPECT_EQ(outsideNames(), std::vector<std::string>{"secret"});
  EXPECT_FALSE(fs::exists(home() / "nowhere"));
}

TEST_F(AccountFileLinksTest, ReplaceGoesThroughLinksAsSearchFindsThem) {
  EXPECT_EQ(replaceInFile(*tree_, "site/wp-config.php", "old", "new"), 1U);
  EXPECT_TRUE(fs::is_symlink(home() / "site" / "wp-config.php"));
  EXPECT_EQ(testing::readText(home() / "shared" / "wp-config.php"), "define('DB_NAME', 'new');");
  EXPECT_EQ(modeOf(home() / "shared" / "wp-config.php"), 0640);

  // A walk lists the link as a file (its own name and size), and a replace over it reaches the
  // target; the links out of the home are passed over.
  auto files = searchableFiles(*tree_, "site");
  ASSERT_TRUE(files) << files.error().message();
  std::size_t total = 0;
  for (const std::string& rel : *files) total += replaceInFile(*tree_, rel, "new", "newer");
  EXPECT_EQ(total, 1U);
  EXPECT_EQ(testing::readText(home() / "shared" / "wp-config.php"), "define('DB_NAME', 'newer');");
  EXPECT_EQ(testing::readText(outside() / "secret"), "outside old");
}

}  // namespace
}  // namespace korvel::system
