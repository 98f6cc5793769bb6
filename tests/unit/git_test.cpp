// The pure parts of git for accounts: URL credential masking, the token's header, the argument
// vectors of the fixed actions and the deploy key's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "config/paths.h"
#include "system/git.h"
#include "system/safety.h"
#include "system/secretbox.h"

namespace korvel {
namespace {

TEST(GitRedaction, UserInformationOfEveryURLIsMasked) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"nothing here", "nothing here"},
      {"fatal: https://bob:ghp_tok3n@github.com/o/r.git not found", "fatal: https://***@github.com/o/r.git not found"},
      {"https://x-access-token@host/p", "https://***@host/p"},
      {"ssh://git@host:22/o/r.git", "ssh://***@host:22/o/r.git"},
      // An "@" after the first slash is the path's, not a user's.
      {"https://host/a@b", "https://host/a@b"},
      {"https://host a@b", "https://host a@b"},
      {"https://host\nuser@x", "https://host\nuser@x"},
      {"https://host\tuser@x", "https://host\tuser@x"},
      // The short remote form has no "://" and stays.
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"a https://u:p@h1/x and http://v:q@h2 end", "a https://***@h1/x and http://***@h2 end"},
      {"https://u:p@h1https://w:z@h2/", "https://***@h1https://***@h2/"},
      {"://", "://"},
      {"trailing https://u:p@", "trailing https://***@"},
      {"https://:@h", "https://***@h"},
  };
  for (const Case& c : cases) EXPECT_EQ(system::redactURLCredentials(c.in), c.out) << c.in;
}

TEST(GitMaskedToken, AnyTextHoldingTheMaskIsNoToken) {
  EXPECT_TRUE(system::isMaskedToken("****"));
  EXPECT_TRUE(system::isMaskedToken("ab****cd"));
  EXPECT_FALSE(system::isMaskedToken("***"));
  EXPECT_FALSE(system::isMaskedToken(""));
}

TEST(GitAuthEnvironment, OnlyHttpsWithATokenGetsAnAuthorizationHeaderForItsHost) {
  const std::string basic = "GIT_CONFIG_VALUE_0=Authorization: Basic ";
  EXPECT_EQ(system::gitAuthEnv("https://github.com/o/r.git", "", "t0k"),
            (std::vector<std::string>{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.https://github.com/.extraHeader",
                                      basic + text::encodeBase64("x-access-token:t0k")}));
  EXPECT_EQ(
      system::gitAuthEnv("https://git.example:8443/o/r.git", "bob", "t0k"),
      (std::vector<std::string>{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.https://git.example:8443/.extraHeader",
                                basic + text::encodeBase64("bob:t0k")}));
  for (const char* url : {"ssh://git@host/r.git", "git@host:r.git", "https://", "https:///path", ""}) {
    EXPECT_TRUE(system::gitAuthEnv(url, "bob", "t0k").empty()) << url;
  }
  EXPECT_TRUE(system::gitAuthEnv("https://host/r.git", "bob", "").empty());
}

TEST(GitActionArguments, FixedVectorsWithCheckedBranchesAndURL) {
  struct Case {
    std::string action, branch, url;
    std::vector<std::string> args;
    std::string error;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"log", "", "", V{"log", "--oneline", "-n", "20"}, ""},
      {"init", "", "", V{"init"}, ""},
      {"pull", "", "", V{"pull", "--ff-only"}, ""},
      {"pull", "main", "", V{"pull", "--ff-only", "origin", "main"}, ""},
      {"pull", "-upload-pack=x", "", {}, "Invalid branch name"},
      {"pull", "a..b", "", {}, "Invalid branch name"},
      {"pull", "a;b", "", {}, "Invalid branch name"},
      {"push", "feature/x", "", V{"push", "origin", "feature/x"}, ""},
      {"push", "x\ny", "", {}, "Invalid branch name"},
      {"clone", "", "https://h/r.git", V{"clone", "--", "https://h/r.git", "."}, ""},
      {"clone", "", "", {}, "Repository URL is required for clone"},
      {"fetch", "", "", V{"fetch", "--all", "--prune"}, ""},
      {"status", "", "", V{"status"}, ""},
      {"branches", "", "", V{"branch", "-a"}, ""},
      {"checkout", "remotes/origin/dev", "", V{"checkout", "dev", "--"}, ""},
      {"checkout", "remotes/origin/feature/x", "", V{"checkout", "feature/x", "--"}, ""},
      {"checkout", "  main \n", "", V{"checkout", "main", "--"}, ""},
      {"checkout", "", "", {}, "Invalid branch name"},
      {"checkout", "--orphan", "", {}, "Invalid branch name"},
      {"checkout", std::string("a\0b", 3), "", {}, "Invalid branch name"},
      {"rebase", "", "", {}, "Invalid action"},
      {"terminal", "", "", {}, "Invalid action"},
  };
  for (const Case& c : cases) {
    auto args = system::gitActionArgs(c.action, c.branch, c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(args) << c.action << " " << c.branch << ": " << args.error().message();
      EXPECT_EQ(*args, c.args) << c.action << " " << c.branch;
    } else {
      ASSERT_FALSE(args) << c.action << " " << c.branch;
      EXPECT_EQ(args.error().kind(), ErrorKind::BadInput);
      EXPECT_EQ(args.error().message(), c.error) << c.action << " " << c.branch;
    }
  }
}

TEST(GitDeployKey, OneKeyFilePerCheckoutWithItsComment) {
  const std::string previous = config::homeBase();
  config::setHomeBase("/srv/homes");
  const std::string site = system::deployKeyPath("site1", "acc-1", "site");
  const std::string home = system::deployKeyPath("site1", "acc-1", "");
  const std::string dot = system::deployKeyPath("site1", "acc-1", ".");
  const std::string glued = system::deployKeyPath("u", "a", "bc");
  const std::string other = system::deployKeyPath("u", "ab", "c");
  const std::string folder = system::HomeDir("site1") + "/.ssh/";
  config::setHomeBase(previous);
  // SHA-256 over the account id, a zero byte and the path, as sha256sum gives it.
  EXPECT_EQ(site, folder + "korvel_deploy_f9db3a8d90c6");
  EXPECT_EQ(home, folder + "korvel_deploy_1e8703024799");
  EXPECT_NE(home, dot);
  EXPECT_NE(glued, other);
  EXPECT_EQ(system::deployKeyComment("site1", site), "korvel-site1-korvel_deploy_f9db3a8d90c6");
}

}  // namespace
}  // namespace korvel
