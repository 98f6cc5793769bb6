#include "system/safety.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "config/paths.h"
#include "support/temp_dir.h"
#include "system/host_form.h"

namespace korvel::system {
namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  bool expected;
};

void expectCases(const std::function<bool(std::string_view)>& validator, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(validator(c.input), c.expected) << "input: " << QuotedText(c.input);
  }
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// --- Validators ---

TEST(SafetyValidators, LinuxUsername) {
  expectCases(ValidLinuxUsername, {
                                      {"a", true},
                                      {"_a", true},
                                      {"a-b_c9", true},
                                      {repeat('a', 32), true},
                                      {repeat('a', 33), false},
                                      {"1abc", false},
                                      {"-abc", false},
                                      {"Abc", false},
                                      {"alice\n", false},
                                      {"", false},
                                      {"al ice", false},
                                      {"al\0ice"s, false},
                                      {"al.ice", false},
                                      {"j\xc3\xb6rg", false},
                                      {"../etc", false},
                                  });
}

TEST(SafetyValidators, DatabaseNamesAndUsers) {
  expectCases(ValidDBName, {
                               {"shop_db9", true},
                               {"A", true},
                               {repeat('d', 64), true},
                               {repeat('d', 65), false},
                               {"", false},
                               {"my-db", false},
                               {"db`x", false},
                               {"db\n", false},
                           });
  expectCases(ValidDBUser, {
                               {"alice_app", true},
                               {repeat('u', 32), true},
                               {repeat('u', 33), false},
                               {"", false},
                               {"user@host", false},
                               {"u'x", false},
                           });
}

TEST(SafetyValidators, SafeName) {
  expectCases(ValidSafeName, {
                                 {".", false},
                                 {"..", false},
                                 {"...", true},
                                 {"a..b", true},
                                 {"backup-2024.tar.gz", true},
                                 {"-rf", false},
                                 {repeat('n', 128), true},
                                 {repeat('n', 129), false},
                                 {"", false},
                                 {"a/b", false},
                                 {"a b", false},
                                 {"a\0b"s, false},
                             });
}

TEST(SafetyValidators, Hostname) {
  expectCases(ValidHostname, {
                                 {"example.com", true},
                                 {"10.0.0.1", true},
                                 {".", true},
                                 {"a..b", false},
                                 {"-oProxyCommand", false},
                                 {"my_host", false},
                                 {repeat('h', 253), true},
                                 {repeat('h', 254), false},
                                 {"host\n", false},
                                 {"", false},
                                 {"host:22", false},
                             });
}

TEST(SafetyValidators, GitRef) {
  expectCases(ValidGitRef, {
                               {"main", true},
                               {"feature/login-v2.1", true},
                               {"-main", false},
                               {"a..b", false},
                               {repeat('r', 200), true},
                               {repeat('r', 201), false},
                               {"a b", false},
                               {"HEAD~1", false},
                               {"", false},
                           });
}

TEST(SafetyValidators, GitRepoURL) {
  std::string longURL = "https://github.com/" + repeat('a', 500 - 19);
  ASSERT_EQ(longURL.size(), 500u);
  expectCases(ValidGitRepoURL, {
                                   {"https://github.com/owner/repo.git", true},
                                   {"https://user:p%40ss@github.com/owner/repo.git", true},
                                   // The host is what follows the last "@" of the authority.
                                   {"https://a@b@github.com/x", true},
                                   {"https://user@-oProxyCommand=x/repo", false},
                                   {"ssh://git@example.com:2222/owner/repo.git", true},
                                   {"ssh://example.com/repo", true},
                                   {"git@github.com:owner/repo.git", true},
                                   {"git@github.com::owner/repo", false},
                                   {"git@github.com:owner::repo", false},
                                   {"ext::sh -c touch% /tmp/x", false},
                                   {"http://github.com/owner/repo.git", false},
                                   {"git://github.com/owner/repo.git", false},
                                   {"file:///etc/passwd", false},
                                   {"/srv/repos/app.git", false},
                                   {"https://-oProxyCommand=x/repo", false},
                                   {"ssh://-oProxyCommand=x/repo", false},
                                   {"https://git$(id).com/repo", false},
                                   {"git@host;id:repo", false},
                                   {"git@ho`id`st:repo", false},
                                   {"https:///repo", false},
                                   {"https://user@/repo", false},
                                   {"git@:repo", false},
                                   {"git@github.com", false},
                                   {"@github.com:repo", false},
                                   {"", false},
                                   {"-u@host:repo", false},
                                   {"https://github.com/a b", false},
                                   {"https://github.com/a\nb", false},
                                   {longURL, true},
                                   {longURL + "b", false},
                                   // Texts git would not read as user@host:path.
                                   {"http://git@github.com:repo", false},
                                   {"git@ho/st:repo", false},
                                   {"a:b@host:repo", false},
                               });
}

TEST(SafetyValidators, Email) {
  std::string longest = repeat('l', 64) + "@" + repeat('d', 185) + ".com";
  ASSERT_EQ(longest.size(), 254u);
  expectCases(ValidEmail, {
                              {"user@example.com", true},
                              {"user@localhost", true},
                              {"first.last+tag@mail.example.co.uk", true},
                              {"o'brien@example.com", true},
                              {"a!#$%&*+/=?^_`{|}~-@example.com", true},
                              {"john@[192.0.2.1]", true},
                              {"john@[IPv6:2001:db8::1]", true},
                              {longest, true},
                              {"l" + longest, false},
                              {"John Doe <john@example.com>", false},
                              {"John<john@example.com>", false},
                              {"<john@example.com>", false},
                              {"john doe@example.com", false},
                              {"john@example.com ", false},
                              {"john@example.com\n", false},
                              {"jo\0hn@example.com"s, false},
                              {"", false},
                              {"john", false},
                              {"john@", false},
                              {"@example.com", false},
                              {".john@example.com", false},
                              {"john.@example.com", false},
                              {"jo..hn@example.com", false},
                              {"john@.example.com", false},
                              {"john@example..com", false},
                              {"john@example.com.", false},
                              {"\"john\"@example.com", false},
                              {"john(comment)@example.com", false},
                              {"john@example.com(comment)", false},
                              {"a@b@example.com", false},
                              {"john@exa,mple.com", false},
                              {"john@[not-an-address]", false},
                              {"john@[::1]", false},
                              {"j\xc3\xb6rg@example.com", false},
                              {"john@ex\xffmple.com", false},
                          });
}

TEST(SafetyValidators, HasControlOrSpace) {
  expectCases(HasControlOrSpace, {
                                     {"", false},
                                     {"plain-text", false},
                                     {"caf\xc3\xa9", false},
                                     {"a b", true},
                                     {"a\tb", true},
                                     {"a\x0b", true},
                                     {"\x1f", true},
                                     {"\x7f", true},
                                     {"\0"s, true},
                                     {"\xc2\x85", true},          // NEXT LINE
                                     {"\xc2\x9f", true},          // a C1 control
                                     {"\xc2\xa0", true},          // no-break space
                                     {"\xe2\x80\x8a", true},      // hair space
                                     {"\xe2\x80\xa8", true},      // line separator
                                     {"\xe3\x80\x80", true},      // ideographic space
                                     {"\xe2\x80\x8b", false},     // zero-width space: not white space
                                     {"\xff\xfe", false},         // invalid bytes count as U+FFFD
                                     {"\xc0\x80", false},         // an overlong NUL is not a NUL
                                     {"\xc2", false},             // truncated sequence
                                     {"ok\xe2\x80\xa8ok", true},  // found after other text
                                 });
}

TEST(SafetyValidators, PHPVersion) {
  expectCases(ValidPHPVersion, {
                                   {"", true},
                                   {"default", true},
                                   {"7.4", true},
                                   {"8.4", true},
                                   {"8.5", false},
                                   {"php8.1", false},
                                   {"8", false},
                                   {"Default", false},
                                   {"8.4\n", false},
                               });
}

TEST(SafetyValidators, PersonNameAndSecretText) {
  expectCases(ValidPersonName, {
                                   {"Jane Doe", true},
                                   {"", true},
                                   {"Zo\xc3\xab", true},
                                   {repeat('n', 100), true},
                                   {repeat('n', 101), false},
                                   {"O'Brien", false},
                                   {"a\"b", false},
                                   {"a\\b", false},
                                   {"a`b", false},
                                   {"a$b", false},
                                   {"a\nb", false},
                                   {"a\tb", false},
                                   {"a\x7f", false},
                               });
  expectCases(ValidSecretText, {
                                   {"", true},
                                   {"p@ss w'rd\"$`\\;", true},
                                   {repeat('s', 512), true},
                                   {repeat('s', 513), false},
                                   {"a\0b"s, false},
                                   {"a\nb", false},
                                   {"a\rb", false},
                               });
}

TEST(CheckUsername, AcceptsValidNamesAndQuotesBadOnes) {
  EXPECT_TRUE(CheckUsername("alice").has_value());
  struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"Bad\n", R"(invalid account username "Bad\n")"},
      {"../etc", R"(invalid account username "../etc")"},
      {"a\"b\\", R"(invalid account username "a\"b\\")"},
      {"\0\x7f\t"s, R"(invalid account username "\x00\x7f\t")"},
      {"j\xc3\xb6rg", "invalid account username \"j\xc3\xb6rg\""},
      {"\xff", R"(invalid account username "\xff")"},
      {"\xe2\x80\xae"
       "evil",
       R"(invalid account username "\u202eevil")"},
      {"\xc2\x85", R"(invalid account username "\u0085")"},
      {"", R"(invalid account username "")"},
  };
  for (const auto& c : cases) {
    auto result = CheckUsername(c.input);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().kind(), ErrorKind::BadInput);
    auto name = AccountName::parse(c.input);
    ASSERT_FALSE(name.has_value()) << c.message;
    EXPECT_EQ(name.error().message(), c.message);
  }
  auto alice = AccountName::parse("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->str(), "alice");
}

// --- Quoting ---

struct QuoteCase {
  std::string input;
  std::string expected;
};

void expectQuoting(std::string (*quote)(std::string_view), const std::vector<QuoteCase>& cases) {
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(quote(c.input), c.expected) << "input: " << QuotedText(c.input);
  }
}

TEST(SafetyQuoting, SQLString) {
  expectQuoting(SQLString, {
                               {"", "''"},
                               {"O'Brien", R"('O\'Brien')"},
                               {R"(a\b)", R"('a\\b')"},
                               {"a\0b"s, R"('a\0b')"},
                               {"\n\r\x1a", R"('\n\r\Z')"},
                               {R"("%_)", R"('"%_')"},
                               {"caf\xc3\xa9", "'caf\xc3\xa9'"},
                               {"\xbf'", R"(')"
                                         "\xbf"
                                         R"(\'')"},
                               {R"(\')", R"('\\\'')"},
                           });
}

TEST(SafetyQuoting, SQLLikePrefix) {
  expectQuoting(SQLLikePrefix, {
                                   {"alice", R"('alice\\_%')"},
                                   {"acme_shop", R"('acme\\_shop\\_%')"},
                                   {R"(a%b\)", R"('a\\%b\\\\\\_%')"},
                                   {"o'x", R"('o\'x\\_%')"},
                               });
}

TEST(SafetyQuoting, SQLIdent) {
  expectQuoting(SQLIdent, {
                              {"", "``"},
                              {"shop", "`shop`"},
                              {"a`b", "`a``b`"},
                              {"``", "``````"},
                              {"a'b\"c", "`a'b\"c`"},
                          });
}

TEST(SafetyQuoting, PHPSingleQuoted) {
  expectQuoting(PHPSingleQuoted, {
                                     {"", "''"},
                                     {"it's", R"('it\'s')"},
                                     {R"(C:\x)", R"('C:\\x')"},
                                     {R"(a\')", R"('a\\\'')"},
                                     {"$x\n?>", "'$x\n?>'"},
                                 });
}

TEST(SafetyQuoting, ShellQuote) {
  expectQuoting(ShellQuote, {
                                {"", "''"},
                                {"plain", "'plain'"},
                                {"it's", R"('it'\''s')"},
                                {"''", R"(''\'''\''')"},
                                {"$(rm -rf /) `id` \\ \"", "'$(rm -rf /) `id` \\ \"'"},
                            });
}

// Runs program with args and returns its standard output and whether it exited with status 0.
std::pair<std::string, bool> runProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {"", false};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  while ((n = read(fds[0], buffer.data(), buffer.size())) > 0) out.append(buffer.data(), static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {out, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

const std::vector<std::string>& hostileTexts() {
  static const std::vector<std::string> texts = {
      "",
      "it's",
      "'",
      "''",
      "\\",
      "\\'",
      "\"",
      "$HOME",
      "`id`",
      "$(id)",
      "a\nb\r\n",
      "!event",
      "*",
      "~root",
      "-n",
      "%s%d",
      "caf\xc3\xa9 \xe2\x80\xae",
      "\xff\xfe\x80",
      "\xbf\x27",
      "?>\n<?php echo 1;",
      "\x1a\x7f",
  };
  return texts;
}

TEST(SafetyQuoting, ShellQuoteIsReadBackUnchangedByAPosixShell) {
  for (const std::string& text : hostileTexts()) {
    auto [out, ok] = runProgram({"/bin/sh", "-c", "printf '%s' " + ShellQuote(text)});
    EXPECT_TRUE(ok) << QuotedText(text);
    EXPECT_EQ(out, text) << QuotedText(text);
  }
}

TEST(SafetyQuoting, PHPSingleQuotedIsReadBackUnchangedByPHP) {
  if (access("/usr/bin/php", X_OK) != 0) GTEST_SKIP() << "php is not installed";
  for (const std::string& text : hostileTexts()) {
    auto [out, ok] = runProgram({"/usr/bin/php", "-n", "-r", "echo " + PHPSingleQuoted(text) + ";"});
    EXPECT_TRUE(ok) << QuotedText(text);
    EXPECT_EQ(out, text) << QuotedText(text);
  }
}

// Decoders of the target languages' literal syntax: what the server, the shell or PHP would read.
std::optional<std::string> readMariaDBString(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return std::nullopt;
  literal = literal.substr(1, literal.size() - 2);
  static const std::map<char, char> escapes = {{'0', '\0'},  {'n', '\n'},  {'r', '\r'}, {'Z', '\x1a'},
                                               {'\\', '\\'}, {'\'', '\''}, {'"', '"'}};
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    char c = literal[i];
    if (c == '\'') return std::nullopt;  // an unescaped quote would end the literal early
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == literal.size()) return std::nullopt;
    auto it = escapes.find(literal[i]);
    if (it == escapes.end()) return std::nullopt;
    out += it->second;
  }
  return out;
}

std::optional<std::string> readIdentifier(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '`' || literal.back() != '`') return std::nullopt;
  literal = literal.substr(1, literal.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '`') {
      if (i + 1 == literal.size() || literal[i + 1] != '`') return std::nullopt;
      ++i;
    }
    out += literal[i];
  }
  return out;
}

std::optional<std::string> readShellWord(std::string_view word) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    if (word[i] == '\'') {
      std::size_t end = word.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (word[i] == '\\' && i + 1 < word.size()) {
      out += word[i + 1];
      i += 2;
    } else {
      return std::nullopt;  // anything unquoted could be expanded or split by the shell
    }
  }
  return out;
}

TEST(SafetyQuoting, RandomBytesSurviveEveryQuotingFunction) {
  std::mt19937 random(20240613);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += static_cast<char>(byte(random));
    EXPECT_EQ(readMariaDBString(SQLString(text)), text) << QuotedText(text);
    EXPECT_EQ(readIdentifier(SQLIdent(text)), text) << QuotedText(text);
    EXPECT_EQ(readShellWord(ShellQuote(text)), text) << QuotedText(text);
  }
}

// --- Paths ---

TEST(SafetyPaths, CleanPath) {
  struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/../c", "a/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/..", "."},
      {"./data/home/u", "data/home/u"},
      {"/home/u/", "/home/u"},
      {"a/../../b", "../b"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.input), c.expected) << c.input;
}

TEST(SafetyPaths, IsWithin) {
  struct {
    std::string base;
    std::string path;
    bool expected;
  } cases[] = {
      {"/home/u/", "/home/u/x", true},
      {"/home/u", "/home/u", true},
      {"/home/u/", "/home/u", true},
      {"/home/u", "/home/u/a/../b", true},
      {"/home/u", "/home/user2", false},
      {"/home/u", "/home/u/../v", false},
      {"/home/u", "/home", false},
      {"/home/u", "home/u/x", false},
      {"data/home/u", "data/home/u/public_html", true},
      {"data/home/u", "./data/home/u/x", true},
      {"/home/u", "/home/u/x\0/../../.."s, false},
      {"/home/u\0"s, "/home/u/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithin(c.base, c.path), c.expected) << c.base << " " << QuotedText(c.path);
}

TEST(SafetyPaths, JoinWithin) {
  const std::string denied = "access denied: path outside home directory";
  struct {
    std::string base;
    std::string rel;
    std::string expected;  // empty: refused
  } cases[] = {
      {"/home/u", "public_html", "/home/u/public_html"},
      {"/home/u", "/etc/x", "/home/u/etc/x"},
      {"/home/u/", "x/./y//z/", "/home/u/x/y/z"},
      {"/home/u", "", "/home/u"},
      {"/home/u", "a/../../u/x", "/home/u/x"},
      {"data/home/u", "site.com", "data/home/u/site.com"},
      {"/home/u", "../v", ""},
      {"/home/u", "..", ""},
      {"/home/u", "a/../..", ""},
      {"/home/u", "../u2/x", ""},
      // The kernel would read the name up to the NUL: "..".
      {"/home/u", "..\0x"s, ""},
      {"/home/u", "x\0"s, ""},
      {"", "/etc/passwd", ""},
  };
  for (const auto& c : cases) {
    auto result = JoinWithin(c.base, c.rel);
    if (c.expected.empty()) {
      ASSERT_FALSE(result.has_value()) << QuotedText(c.rel) << " gave " << *result;
      EXPECT_EQ(result.error().message(), denied);
      EXPECT_EQ(result.error().kind(), ErrorKind::Forbidden);
    } else {
      ASSERT_TRUE(result.has_value()) << QuotedText(c.rel) << ": " << result.error().message();
      EXPECT_EQ(*result, c.expected);
    }
  }
}

// A home in a temporary folder with links pointing inside, outside and nowhere.
class ResolveWithinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::TempDir("korvel-safety-");
    home_ = root_.string() + "/home/u";
    std::filesystem::create_directories(home_ + "/site");
    std::filesystem::create_directories(root_.string() + "/outside");
    std::filesystem::create_directory_symlink(root_.string() + "/outside", home_ + "/escape");
    std::filesystem::create_directory_symlink("site", home_ + "/inner");
    std::filesystem::create_directory_symlink(home_ + "/site", home_ + "/absolute-inner");
    std::filesystem::create_symlink(root_.string() + "/outside/new-file", home_ + "/dangling");
    std::filesystem::create_directory_symlink("../..", home_ + "/site/up");
    std::filesystem::create_symlink("loop-b", home_ + "/loop-a");
    std::filesystem::create_symlink("loop-a", home_ + "/loop-b");
    std::filesystem::create_directory_symlink("inner/../escape", home_ + "/chained");
    std::filesystem::create_directory_symlink(home_, root_.string() + "/home-link");
  }

  testing::TempDir root_;
  std::string home_;
};

TEST_F(ResolveWithinTest, FollowsLinksAndRefusesThoseLeavingTheHome) {
  struct {
    std::string rel;
    bool allowed;
  } cases[] = {
      {"site/index.php", true}, {"new/folder/file", true}, {"inner/x", true},      {"absolute-inner", true},
      {"site/up/u/site", true}, {"escape", false},         {"escape/file", false}, {"dangling", false},
      {"site/up", false},       {"site/up/u2", false},     {"loop-a", false},      {"chained/file", false},
  };
  for (const auto& c : cases) {
    auto result = ResolveWithin(home_, c.rel);
    EXPECT_EQ(result.has_value(), c.allowed) << c.rel;
    if (result) {
      EXPECT_EQ(*result, home_ + "/" + CleanPath(c.rel));
    } else {
      EXPECT_EQ(result.error().message(), "access denied: path outside home directory");
    }
  }
  // The lexical check alone lets the escaping link through; that is why ResolveWithin exists.
  EXPECT_TRUE(JoinWithin(home_, "escape/file").has_value());
  EXPECT_FALSE(ResolveWithin(home_, "../outside").has_value());
}

TEST_F(ResolveWithinTest, BaseReachedThroughALink) {
  EXPECT_TRUE(ResolveWithin(root_.string() + "/home-link", "site/x").has_value());
  EXPECT_FALSE(ResolveWithin(root_.string() + "/home-link", "escape/x").has_value());
}

TEST(SafetyPaths, HomeDirInBothForms) {
  setDevModeForTesting(true);
  EXPECT_EQ(HomeDir("alice"), "data/home/alice");
  setDevModeForTesting(false);
  // A copy: setHomeBase replaces the value the reference points at.
  std::string previous = config::homeBase();  // NOLINT(performance-unnecessary-copy-initialization)
  config::setHomeBase("/srv/homes/");
  EXPECT_EQ(HomeDir("alice"), "/srv/homes/alice");
  // A bad name cannot steer the path out of the homes, nor onto the base itself.
  for (const std::string& bad : {"../etc"s, ".."s, ""s, "a/../../etc"s, "x\0/.."s}) {
    std::string home = HomeDir(bad);
    EXPECT_TRUE(IsWithin("/srv/homes", home)) << home;
    EXPECT_NE(CleanPath(home), "/srv/homes");
    EXPECT_FALSE(ValidLinuxUsername(home.substr(home.rfind('/') + 1)));
  }
  config::setHomeBase(previous);
}

// --- Generator ---

TEST(RandomPassword, LengthAndAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (std::size_t n : {0u, 1u, 16u, 24u, 32u}) {
    auto password = RandomPassword(n);
    ASSERT_TRUE(password.has_value());
    EXPECT_EQ(password->size(), n);
    EXPECT_EQ(password->find_first_not_of(alphabet), std::string::npos) << *password;
  }
  EXPECT_NE(*RandomPassword(24), *RandomPassword(24));
}

TEST(RandomPassword, EverySymbolEquallyLikely) {
  // 10,000 expected per symbol, standard deviation about 100. Reducing a byte modulo 62 would
  // give eight symbols about 12,300, a masked byte modulo 62 two symbols 20,000; both fall far
  // outside bounds that a fair draw leaves with a chance below 1e-20.
  constexpr std::size_t kPerSymbol = 10'000;
  auto password = RandomPassword(62 * kPerSymbol);
  ASSERT_TRUE(password.has_value());
  std::map<char, std::size_t> counts;
  for (char c : *password) ++counts[c];
  ASSERT_EQ(counts.size(), 62u);
  for (const auto& [symbol, count] : counts) {
    EXPECT_GT(count, 9'000u) << symbol;
    EXPECT_LT(count, 11'000u) << symbol;
  }
}

// --- Hostile input ---

TEST(SafetyHostileInput, HugeTextsWithNulBytesAreRefusedOrQuotedWhole) {
  std::string huge;
  for (std::size_t i = 0; huge.size() < 200'000; ++i) huge += (i % 7 == 0) ? "\0a'\\`$\xff"s : "abc.de-"s;
  std::string letters(200'000, 'a');
  for (const std::string& text : {huge, letters}) {
    EXPECT_FALSE(ValidLinuxUsername(text));
    EXPECT_FALSE(ValidDBName(text));
    EXPECT_FALSE(ValidDBUser(text));
    EXPECT_FALSE(ValidSafeName(text));
    EXPECT_FALSE(ValidHostname(text));
    EXPECT_FALSE(ValidGitRef(text));
    EXPECT_FALSE(ValidGitRepoURL(text));
    EXPECT_FALSE(ValidEmail(text));
    EXPECT_FALSE(ValidPHPVersion(text));
    EXPECT_FALSE(ValidPersonName(text));
    EXPECT_FALSE(ValidSecretText(text));
    EXPECT_FALSE(CheckUsername(text).has_value());
    EXPECT_EQ(readMariaDBString(SQLString(text)), text);
    EXPECT_EQ(readIdentifier(SQLIdent(text)), text);
    EXPECT_EQ(readShellWord(ShellQuote(text)), text);
    EXPECT_TRUE(IsWithin("/home/u", "/home/u/" + letters));
    EXPECT_FALSE(IsWithin("/home/u", "/home/u/" + huge));
    EXPECT_FALSE(JoinWithin("/home/u", huge).has_value());
    EXPECT_EQ(HomeDir(text).find(text), std::string::npos);
  }
  EXPECT_TRUE(HasControlOrSpace(huge));
  EXPECT_FALSE(HasControlOrSpace(letters));
  std::string deep;
  for (int i = 0; i < 50'000; ++i) deep += "../";
  EXPECT_FALSE(JoinWithin("/home/u", deep + "etc").has_value());
}

}  // namespace
}  // namespace korvel::system
