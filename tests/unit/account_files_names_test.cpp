// Creating and renaming names in an account's home beneath its descriptor: what the account
// planted (links out of the home, a name already taken) never leads the panel to touch a file
// outside, and a link is moved as itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/account_files.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

// Each test starts from a fresh directory with two siblings, home and outside. Three planted links
// lead from home to outside, and outside holds one known file, so a call that follows a link shows
// up as a changed listing or a changed text there.
class AccountFileNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "site");
    fs::create_directories(outside());
    testing::writeText(home() / "site" / "index.php", "site");
    testing::writeText(outside() / "secret", "outside");
    fs::create_directory_symlink(outside(), home() / "out");
    // The target does not exist yet. A create that followed this link would make outside/made,
    // while a create that looks at the link itself finds the name taken.
    fs::create_symlink(outside() / "made", home() / "dangling");
    fs::create_symlink(outside() / "secret", home() / "secret-link");
    auto opened = HomeTree::open(home().string());
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // tree_ without checking it.
    ASSERT_TRUE(opened) << opened.error().message();
    tree_.emplace(std::move(*opened));
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  // The iteration order of a directory is unspecified. The callers compare against a single name,
  // so the order does not matter to them; a longer expected list would need sorting first.
  std::vector<std::string> outsideNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside())) names.push_back(entry.path().filename().string());
    return names;
  }

  // Declared before tree_, so tree_ is destroyed first, while dir_ still exists.
  testing::TempDir dir_{"korvel-home-names-"};
  std::optional<HomeTree> tree_;
};

TEST_F(AccountFileNamesTest, CreatesOnlyANewEmptyFileBeneathTheHome) {
  ASSERT_TRUE(createEmptyFileIn(*tree_, "site/new.txt"));
  EXPECT_EQ(testing::readText(home() / "site" / "new.txt"), "");

  struct Refusal {
    std::string rel;
    std::string error;
  };
  // A taken name, whether a real file or a dangling link, gives "File exists". Leaving the home
  // through a linked directory or through ".." gives "access denied". For missing/new.txt the
  // error names the missing directory, not the file that was to be created.
  const std::vector<Refusal> refusals = {
      {"site/index.php", "open " + (home() / "site" / "index.php").string() + ": File exists"},
      {"dangling", "open " + (home() / "dangling").string() + ": File exists"},
      {"out/made", "access denied: path outside home directory"},
      {"../outside/made", "access denied: path outside home directory"},
      {"missing/new.txt", "open " + (home() / "missing").string() + ": No such file or directory"},
  };
  for (const Refusal& r : refusals) {
    auto made = createEmptyFileIn(*tree_, r.rel);
    ASSERT_FALSE(made) << r.rel;
    EXPECT_EQ(made.error().message(), r.error) << r.rel;
  }
  EXPECT_EQ(testing::readText(home() / "site" / "index.php"), "site");
  // Neither out/made nor the target of the dangling link may have appeared.
  EXPECT_EQ(outsideNames(), std::vector<std::string>{"secret"});
}

TEST_F(AccountFileNamesTest, RenamesWithinTheHomeAndMovesLinksAsThemselves) {
  ASSERT_TRUE(renameIn(*tree_, "site/index.php", "site/home.php"));
  EXPECT_EQ(testing::readText(home() / "site" / "home.php"), "site");
  EXPECT_FALSE(fs::exists(home() / "site" / "index.php"));

  // The link points outside the home, yet the rename is allowed, because the last part of the path
  // is moved and not followed.
  ASSERT_TRUE(renameIn(*tree_, "secret-link", "site/moved-link"));
  EXPECT_TRUE(fs::is_symlink(home() / "site" / "moved-link"));
  EXPECT_EQ(testing::readText(outside() / "secret"), "outside");

  struct Refusal {
    std::string from;
    std::string to;
    std::string error;
  };
  // The destination is checked as well as the source: the first case leaves the home only by its
  // target, the next two only by their source. The last stays inside, and its error names the
  // missing source.
  const std::vector<Refusal> refusals = {
      {"site/home.php", "out/taken.php", "access denied: path outside home directory"},
      {"out/secret", "site/secret", "access denied: path outside home directory"},
      {"../outside/secret", "site/secret", "access denied: path outside home directory"},
      {"site/gone.php", "site/other.php",
       "rename " + (home() / "site" / "gone.php").string() + ": No such file or directory"},
  };
  for (const Refusal& r : refusals) {
    auto moved = renameIn(*tree_, r.from, r.to);
    ASSERT_FALSE(moved) << r.from << " -> " << r.to;
    EXPECT_EQ(moved.error().message(), r.error) << r.from << " -> " << r.to;
  }
  // home.php was the source of the first refused rename, so it must still be in its place.
  EXPECT_EQ(testing::readText(home() / "site" / "home.php"), "site");
  EXPECT_EQ(outsideNames(), std::vector<std::string>{"secret"});
}

}  // namespace
}  // namespace korvel::system
