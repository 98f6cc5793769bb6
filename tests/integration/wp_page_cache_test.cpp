// The WordPress page cache as a site runs it: the plugin copied out of the executable, activated by
// a stand-in for WordPress (tests/integration/wp_standin), its drop-in under PHP's built-in web
// server and a private redis-server on a unix socket. Every case runs once with the drop-in's own
// Redis protocol client (PHP without its ini files) and once with the PHP Redis extension.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/panel.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/process.h"
#include "system/wp_plugins.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kWpCacheSource = fs::path(KORVEL_SOURCE_DIR);
const fs::path kWpCacheStandIn = kWpCacheSource / "tests" / "integration" / "wp_standin";

// Standard output is kept apart from the other output because callers compare it exactly: a PHP
// warning mixed into it would break a check such as the answer "1". The rest goes into the failure
// messages. The limit of 60 seconds keeps a hung program from blocking the suite.
ProcessResult wpCacheRun(const std::string& program, const std::vector<std::string>& args) {
  Command command;
  command.program = program;
  command.args = args;
  command.separateStdout = true;
  command.timeout = 60s;
  return runProcess(command);
}

// Strips line ends at the end only, so "PONG\n" from redis-cli compares equal to "PONG" while
// inner line breaks, as in a list of keys, stay.
std::string wpCacheTrim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Runs php -l, which parses a file without executing it, so the plugins need no WordPress here.
// The -n flag leaves out the machine's ini files, which could change the output.
TEST(WpPluginsPhp, EveryPluginFilePassesTheSyntaxCheck) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kWpCacheSource / "assets" / "custom_plugins")) {
    if (entry.is_regular_file() && entry.path().extension() == ".php") files.push_back(entry.path());
  }
  // Without a fixed number the loop below would pass on an empty folder. Adding or removing a
  // plugin PHP file means changing this number.
  EXPECT_EQ(files.size(), 3U);
  for (const fs::path& file : files) {
    ProcessResult lint = wpCacheRun("php", {"-n", "-l", file.string()});
    EXPECT_TRUE(lint.ok()) << file << ": " << lint.stdoutText << lint.output;
  }
}

// WP_CACHE in wp-config.php, as activation and deactivation set it: the site's own file or the
// one a folder above that is not another WordPress; an existing define is rewritten in place.
TEST(WpPageCacheConfigFile, SetsWpCacheWhereWordPressReadsIt) {
  struct Case {
    const char* name;
    bool above;           // wp-config.php lies in the folder above the site
    bool otherWordPress;  // that folder holds a wp-settings.php too
    const char* before;
    const char* wanted;
    const char* after;
    const char* answer;
  };
  // The last two rows differ only in the wp-settings.php beside the upper wp-config.php. Without
  // it the file belongs to this site and is edited; with it the folder is another WordPress, so
  // the text must stay as it was and the answer is "0".
  const std::vector<Case> cases = {
      {"added after the tag", false, false, "<?php\n// settings\n", "on",
       "<?php\ndefine( 'WP_CACHE', true ); // Added by Korvel Page Cache\n// settings\n", "1"},
      {"never added when off", false, false, "<?php\n// settings\n", "off", "<?php\n// settings\n", "1"},
      {"rewritten in any case", false, false, "<?php\ndefine(\"WP_CACHE\" , FALSE);\n", "on",
       "<?php\ndefine(\"WP_CACHE\" , true);\n", "1"},
      {"turned off", false, false, "<?php\ndefine( 'WP_CACHE', true ); // note\n", "off",
       "<?php\ndefine( 'WP_CACHE', false ); // note\n", "1"},
      {"already on", false, false, "<?php\ndefine('WP_CACHE', true);\n", "on", "<?php\ndefine('WP_CACHE', true);\n",
       "1"},
      {"folder above", true, false, "<?php\n", "on",
       "<?php\ndefine( 'WP_CACHE', true ); // Added by Korvel Page Cache\n", "1"},
      {"another WordPress above", true, true, "<?php\n", "on", "<?php\n", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir temp("korvel-wp-config-");
    const fs::path& dir = temp.path();
    const fs::path site = dir / "site";
    fs::create_directories(site / "wp-content" / "plugins");
    ASSERT_TRUE(ExtractPlugins((site / "wp-content" / "plugins").string()));
    const fs::path config = (c.above ? dir : site) / "wp-config.php";
    testing::writeText(config, c.before);
    // The mode is set before the run so that the check at the end can tell whether a replaced file
    // took it over.
    fs::permissions(config, fs::perms(0600));
    if (c.otherWordPress) testing::writeText(dir / "wp-settings.php", "<?php\n");

    // The inode number is remembered to tell a replaced file from an untouched one, which the text
    // alone can't show.
    struct stat before {};
    ASSERT_EQ(::stat(config.c_str(), &before), 0);
    ProcessResult run =
        wpCacheRun("php", {"-n", (kWpCacheStandIn / "cli.php").string(), site.string(), "wp-cache", c.wanted});
    EXPECT_EQ(run.stdoutText, c.answer) << run.output;
    EXPECT_EQ(testing::readText(config), c.after);
    // A file that already says what is wanted is not written at all.
    struct stat after {};
    ASSERT_EQ(::stat(config.c_str(), &after), 0);
    // Both sides are booleans that must agree. For "already on" the text is the same, so the inode
    // must be too; for "turned off" the text changes, so the inode must differ. The check
    // therefore also demands that a change puts a new file in place: writing into the old one
    // would keep its inode and fail.
    EXPECT_EQ(after.st_ino == before.st_ino, std::string(c.before) == c.after);
    // The file keeps its private mode.
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms(0600));
  }
}

// The in-page router's plugin on a public page: its style and footer script with the version, and
// the settings as typed JSON whose text cannot end the script element it is written into.
TEST(WpSpaPluginAssets, PublicPagesGetTheRouterWithItsSettings) {
  const testing::TempDir temp("korvel-wp-spa-");
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "wp-content" / "plugins");
  ASSERT_TRUE(ExtractPlugins((dir / "wp-content" / "plugins").string()));
  // The options are passed as alternating names and values after the command. Each call is a PHP
  // process of its own, and an empty list shows the plugin's defaults.
  auto enqueued = [&](const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"-n", (kWpCacheStandIn / "cli.php").string(), dir.string(), "spa-assets"};
    argv.insert(argv.end(), options.begin(), options.end());
    ProcessResult run = wpCacheRun("php", argv);
    EXPECT_TRUE(run.ok()) << run.output;
    return run.stdoutText;
  };
  const std::string assets = "http://site.test/wp-content/plugins/korvel-spa-plugin/assets/";
  // Compared as a whole, so the order style, script, inline settings counts as well. The settings
  // must come before the script, which reads them when it runs. The version is part of the text,
  // so a new plugin version changes this test.
  EXPECT_EQ(enqueued({}),
            "style wp-spa-css " + assets + "css/spa.css 1.0.0\nscript wp-spa-js " + assets +
                "js/spa.js 1.0.0 footer\ninline wp-spa-js before var wpSpaSettings = "
                R"({"containerSelector":"#primary, #main, #content, .site-main, main","enablePrefetch":true,)"
                R"("adCompatibility":true,"excludedPaths":["\/wp-admin\/","\/wp-login.php","\/wp-json\/",)"
                R"("xmlrpc.php","\/cart\/","\/checkout\/","\/my-account\/","action=logout"],)"
                R"("siteUrl":"http:\/\/site.test"};)");

  const std::string saved =
      enqueued({"wp_spa_container_selector", R"(main[data-x="a'b"], .x&y)", "wp_spa_enable_prefetch", "",
                "wp_spa_excluded_paths", "/shop/\r\n\r\n  /basket/  \n"});
  EXPECT_NE(saved.find(R"("containerSelector":"main[data-x=\u0022a\u0027b\u0022], .x\u0026y")"), std::string::npos)
      << saved;
  EXPECT_NE(saved.find(R"("enablePrefetch":false,"adCompatibility":true,"excludedPaths":["\/shop\/","\/basket\/"])"),
            std::string::npos)
      << saved;
}

// The parameter of the suite. It decides only how PHP is started; the plugin files and the
// expected results are the same for both clients.
struct WpCacheClient {
  const char* name;
  bool extension;  // the PHP Redis extension is loaded; else the drop-in's own client works
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WpCacheClient. Without it a failure would print the parameter as raw bytes.
void PrintTo(const WpCacheClient& client, std::ostream* out) { *out << client.name; }

// Gives each case a site folder, a Redis server and a web server of its own, so no case sees
// another's keys, options or render count. Cases change the site through plugin(), look at it
// through httpGet() on port_, and check the store through redisCli() and siteKeys().
class WpPageCache : public ::testing::TestWithParam<WpCacheClient> {
 protected:
  // The order matters: the files must exist before activation, Redis must answer before the plugin
  // is pointed at it, and the prefix can be read only once activation has written the
  // configuration. The web server comes last and finds a finished site. A failed ASSERT here skips
  // the test body, but TearDown still runs.
  void SetUp() override {
    dir_ = testing::TempDir("korvel-wp-cache-");
    site_ = dir_.path() / "site";
    content_ = site_ / "wp-content";
    // A unix socket path is limited to about a hundred bytes, so the socket lies directly in the
    // temporary folder and has a short name.
    socket_ = (dir_.path() / "redis.sock").string();
    fs::create_directories(content_ / "plugins");
    auto copied = ExtractPlugins((content_ / "plugins").string());
    ASSERT_TRUE(copied) << copied.error().message();
    fs::copy_file(kWpCacheStandIn / "index.php", site_ / "index.php");
    // The file begins with the PHP tag on a line of its own, and the activation case expects the
    // define directly after it.
    testing::writeText(site_ / "wp-config.php", "<?php\n// stand-in configuration\n$table_prefix = 'wp_';\n");
    if (GetParam().extension) {
      // php -m lists one module a line. The line breaks around the name keep a longer module name
      // that contains "redis" from counting. A missing extension must fail here, or the drop-in
      // would run with its own client and the case would test the wrong one.
      ProcessResult modules = wpCacheRun("php", {"-m"});
      ASSERT_NE(modules.stdoutText.find("\nredis\n"), std::string::npos) << "php8.2-redis is not installed";
    } else {
      // The extension is loaded through an ini file, so -n is enough to leave it out.
      phpFlags_ = {"-n"};
    }

    // Port 0 turns TCP off, so servers of tests running side by side can't collide. The empty
    // --save turns snapshots off, and without daemonizing the server stays the child that
    // SpawnedProcess holds.
    auto redis = testing::SpawnedProcess::Start({testing::findProgram("redis-server"), "--port", "0", "--unixsocket",
                                                 socket_, "--dir", dir_.string(), "--save", "", "--daemonize", "no",
                                                 // KEYS blocks the server on a large key space: the
                                                 // plugin must get by with SCAN.
                                                 "--rename-command", "KEYS", ""},
                                                dir_.path() / "redis.log");
    ASSERT_TRUE(redis) << redis.error().message();
    redis_ = std::move(*redis);
    // The process has started, but its socket appears a little later. Until then redis-cli prints
    // no PONG and the question is asked again.
    ASSERT_TRUE(awaitReady([&] { return redisCli({"PING"}) == "PONG"; }))
        << testing::readText(dir_.path() / "redis.log");

    plugin({"activate"});
    // Replaces the default host by this case's socket. Without it the plugin would look for a
    // Redis server outside the test.
    plugin({"set", "wp_redis_cache_host", socket_});
    // Read once, so a case that changes the prefix option later can no longer rely on prefix_ or
    // siteKeys().
    prefix_ = config("prefix");

    // A port found free can be taken by a test running beside this one before PHP binds it: the
    // server is only ours when it names this site, else another port is tried.
    const std::string self = (site_ / "").string();
    // Gives up after five ports. A server that isn't ours stays in the local variable and is
    // dropped at the end of its round, so web_ is set only once the right one has answered.
    for (int attempt = 0; attempt < 5 && !web_; ++attempt) {
      port_ = testing::freePort();
      std::vector<std::string> argv = {testing::findProgram("php")};
      argv.insert(argv.end(), phpFlags_.begin(), phpFlags_.end());
      // PHP's built-in server takes the last argument as a router script, which gets the requests
      // first. So paths such as /post/ reach index.php though no such file exists.
      for (const std::string& arg : std::vector<std::string>{"-S", "127.0.0.1:" + std::to_string(port_), "-t",
                                                             site_.string(), (site_ / "index.php").string()}) {
        argv.push_back(arg);
      }
      auto web = testing::SpawnedProcess::Start(argv, dir_.path() / "php.log");
      ASSERT_TRUE(web) << web.error().message();
      // The wait ends at the first 200 or when our PHP process dies, so a lost port costs no full
      // timeout. A 200 alone proves nothing, as a neighbour's server may have sent it: our process
      // must still run, and the body must be this site's folder with its closing slash.
      const bool ours = awaitReady([&] {
                          const testing::HttpReply reply = testing::httpGet(port_, "/whoami");
                          return reply.status == 200 || !(*web)->running();
                        }) &&
                        (*web)->running() && testing::httpGet(port_, "/whoami").body == self;
      if (ours) web_ = std::move(*web);
    }
    ASSERT_TRUE(web_) << testing::readText(dir_.path() / "php.log");
    // Requests made while waiting must not count, so every case starts with no recorded renders.
    fs::remove(site_ / "renders");
  }

  // The web server goes first, so no request is still under way when its Redis disappears. Both
  // end before dir_, which holds their socket and logs, is destroyed.
  void TearDown() override {
    web_.reset();
    redis_.reset();
  }

  // Asks up to 2000 times with 10 ms between, so it waits at least 20 seconds before giving up.
  // The time ready() itself takes comes on top, which counts when it starts a process each time.
  static bool awaitReady(const std::function<bool()>& ready) {
    for (int i = 0; i < 2000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The plugin's command-line stand-in (wp_standin/cli.php) on this site; its standard output.
  std::string plugin(const std::vector<std::string>& args) {
    // Starts with the flags the web server also gets, so the command line and the site use the
    // same Redis client. The list of arguments must not be empty, because a failed run is reported
    // by its first entry.
    std::vector<std::string> argv = phpFlags_;
    argv.push_back((kWpCacheStandIn / "cli.php").string());
    argv.push_back(site_.string());
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult run = wpCacheRun("php", argv);
    EXPECT_TRUE(run.ok()) << args.front() << ": " << run.stdoutText << run.output;
    return run.stdoutText;
  }

  // One member of the static configuration as the drop-in reads it (strings only).
  std::string config(const std::string& key) {
    std::string json = plugin({"config"});
    const std::string marker = "\"" + key + "\":\"";
    std::size_t at = json.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    std::string value;
    for (; at < json.size() && json[at] != '"'; ++at) {
      if (json[at] == '\\' && at + 1 < json.size()) ++at;
      value += json[at];
    }
    return value;
  }

  // Talks to the server directly, past the plugin, so the tests see what is really stored. Output
  // is trimmed, and a failed call is not reported here: it shows as text that doesn't match.
  std::string redisCli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-s", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return wpCacheTrim(wpCacheRun("redis-cli", argv).stdoutText);
  }

  // This site's stored keys, one per line, sorted.
  std::string siteKeys() {
    // SCAN gives keys in no fixed order, hence the sorting. The pattern also matches keys that
    // merely begin with this prefix, which the purge case uses. No keys give "", and a single key
    // gives just its name.
    std::istringstream scanned(redisCli({"--scan", "--pattern", prefix_ + "*"}));
    std::vector<std::string> keys;
    for (std::string key; std::getline(scanned, key);) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::string joined;
    for (const std::string& key : keys) joined += (joined.empty() ? "" : "\n") + key;
    return joined;
  }

  // The tests take this as the number of times a page was really built. A hit must leave it
  // unchanged, which the response header alone would not prove.
  int renders() { return std::atoi(testing::readText(site_ / "renders").c_str()); }

  // An absent header becomes "", which is how a case sees that the drop-in did not run at all.
  static std::string cacheHeader(const testing::HttpReply& reply) { return reply.header("X-WP-Cache").value_or(""); }

  testing::TempDir dir_;
  fs::path site_, content_;
  std::string socket_;
  std::string prefix_;
  // Empty for the extension, "-n" for the drop-in's own client; used for both the command line and
  // the web server.
  std::vector<std::string> phpFlags_;
  std::uint16_t port_ = 0;
  // Both processes are declared after dir_, so they are destroyed before it even if TearDown did
  // not reset them.
  std::unique_ptr<testing::SpawnedProcess> redis_;
  std::unique_ptr<testing::SpawnedProcess> web_;
};

TEST_P(WpPageCache, ActivationInstallsTheDropInAndAPrivateConfiguration) {
  // The drop-in must be an exact copy of the template: what differs between sites belongs in the
  // configuration file.
  EXPECT_EQ(testing::readText(content_ / "advanced-cache.php"),
            testing::readText(kWpCacheSource / "assets/custom_plugins/korvel-page-cache/advanced-cache-template.php"));
  EXPECT_TRUE(fs::is_directory(content_ / "cache" / "wp-page-cache"));
  const std::string wpConfig = testing::readText(site_ / "wp-config.php");
  // Position 0 means the define follows the opening tag at the very start of the file, ahead of
  // the site's own settings.
  EXPECT_EQ(wpConfig.find("<?php\ndefine( 'WP_CACHE', true );"), 0U) << wpConfig;
  // The configuration holds the Redis password: never readable by other users, also once rewritten.
  plugin({"set", "wp_redis_cache_pass", "a-redis-secret"});
  struct stat info {};
  ASSERT_EQ(::stat((content_ / "wp-cache-config.php").c_str(), &info), 0);
  // The mask 0007 picks the read, write and execute bits of other users. The group's bits are left
  // open.
  EXPECT_EQ(info.st_mode & 0007, 0U);
  EXPECT_EQ(config("redis_pass"), "a-redis-secret");
  // Sites sharing one Redis get prefixes of their own.
  EXPECT_TRUE(prefix_.starts_with("wp_page_") && prefix_.size() == 17) << prefix_;
}

TEST_P(WpPageCache, FirstRequestMissesThenHitsWithTheStoredPage) {
  testing::HttpReply first = testing::httpGet(port_, "/");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(cacheHeader(first), "MISS");
  // The visitor who causes the page to be stored gets it plain; the closing note belongs to the
  // stored copy only.
  EXPECT_EQ(first.body.find("<!-- Cached by"), std::string::npos);

  testing::HttpReply second = testing::httpGet(port_, "/");
  EXPECT_EQ(cacheHeader(second), "HIT");
  EXPECT_EQ(second.header("Content-Type").value_or(""), "text/html; charset=UTF-8");
  // The hit must be the first answer unchanged, followed by a line break and the note. Comparing
  // with first.body also catches a page that was rendered again, since its text holds the render
  // number.
  ASSERT_TRUE(second.body.starts_with(first.body + "\n<!-- Cached by Korvel Page Cache on ")) << second.body;
  EXPECT_TRUE(second.body.ends_with(" GMT (Redis) -->")) << second.body;
  EXPECT_EQ(renders(), 1);
  // With one key siteKeys() is that key, so its length must be the prefix plus a digest of 32
  // characters: 17 + 32 = 49. A second key would make the text longer.
  EXPECT_EQ(siteKeys().size(), prefix_.size() + 32);
}

TEST_P(WpPageCache, TrackingParametersInEitherOrderShareAnEntry) {
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/post/?utm_source=news&gclid=abc")), "MISS");
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/post/?gclid=abc&utm_source=news")), "HIT");
  // Another value is another page; the page without parameters is one more.
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/post/?gclid=abd&utm_source=news")), "MISS");
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/post/")), "MISS");
  // Of the four requests, only the one with the swapped parameters is a hit; the other three each
  // render a page.
  EXPECT_EQ(renders(), 3);
}

// Every request is sent twice. A page stored by mistake in the first round would come back as a
// hit in the second, and the render count would rise by one instead of two.
TEST_P(WpPageCache, PrivateAndUncacheableRequestsBypass) {
  struct Case {
    const char* method;
    const char* path;
    const char* cookie;
  };
  // The cookies carry varying endings and one stands second in its header, so the drop-in must
  // match names by their beginning and look at all the cookies. In "/?utm_source=a&p=12" one
  // tracking parameter must not make the whole query cacheable.
  const Case cases[] = {
      {"GET", "/", "wordpress_logged_in_0123abcd=admin%7C1"},
      {"GET", "/", "other=1; comment_author_42=Ann"},
      {"GET", "/", "woocommerce_items_in_cart=1"},
      {"GET", "/", "wp_woocommerce_session_7=x"},
      {"GET", "/", "wp-postpass_5f4dcc3b5aa765d61d8327deb882cf99=%24P%24Bxyz"},
      {"POST", "/", ""},
      {"GET", "/?s=search", ""},
      {"GET", "/?utm_source=a&p=12", ""},
      {"GET", "/wp-admin/edit.php", ""},
      {"GET", "/cart/", ""},
      {"GET", "/wp-json/wp/v2/posts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.cookie);
    testing::HeaderList headers;
    if (*c.cookie != '\0') headers.emplace_back("Cookie", c.cookie);
    const int before = renders();
    for (int round = 0; round < 2; ++round) {
      testing::HttpReply reply = testing::httpRequest(port_, c.method, c.path, headers);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(cacheHeader(reply), "BYPASS");
    }
    EXPECT_EQ(renders(), before + 2);
  }
  // BYPASS in the header is not enough: none of the requests may have left a key behind.
  EXPECT_EQ(siteKeys(), "");
}

TEST_P(WpPageCache, ErrorsRedirectsNonHtmlAndPrivateAnswersAreNeverStored) {
  struct Case {
    const char* path;
    int status;
  };
  // Three of the paths answer 200, so the status can't be the only test before storing: the
  // content type, the body and the answer's own headers may rule a page out too.
  for (const Case& c : {Case{"/missing", 404}, Case{"/moved", 302}, Case{"/data.json", 200}, Case{"/fragment", 200},
                        Case{"/private", 200}}) {
    SCOPED_TRACE(c.path);
    const int before = renders();
    for (int round = 0; round < 2; ++round) {
      testing::HttpReply reply = testing::httpGet(port_, c.path);
      EXPECT_EQ(reply.status, c.status);
      // Only a hit is excluded, as the case leaves open which other value the header has.
      EXPECT_NE(cacheHeader(reply), "HIT");
      EXPECT_EQ(reply.body.find("<!-- Cached by"), std::string::npos);
    }
    EXPECT_EQ(renders(), before + 2);
  }
  EXPECT_EQ(siteKeys(), "");
}

TEST_P(WpPageCache, PurgeEmptiesOnlyThisSitesKeys) {
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/")), "MISS");
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/about/")), "MISS");
  // Has the length of the digest in a real key, so the foreign keys below look as much like page
  // keys as possible.
  const std::string digest(32, 'a');
  // Another site's keys, one of them under a prefix that begins with this site's prefix.
  const std::vector<std::string> others = {"wp_page_ffffffff_" + digest, prefix_ + "x" + digest, prefix_ + "notes",
                                           "session:42"};
  for (const std::string& key : others) ASSERT_EQ(redisCli({"SET", key, "kept"}), "OK");

  plugin({"purge"});
  // The two keys under this site's prefix must survive: "notes" is too short for a digest, and "x"
  // with the digest is one character too long. Purging by the prefix alone would delete both.
  // siteKeys() sorts, so "notes" comes before "x".
  EXPECT_EQ(siteKeys(), prefix_ + "notes\n" + prefix_ + "x" + digest);
  for (const std::string& key : others) EXPECT_EQ(redisCli({"GET", key}), "kept") << key;
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/")), "MISS");
}

TEST_P(WpPageCache, FileStoreServesFreshPagesAndDropsExpiredOnes) {
  // Redis keeps running and reachable, so the empty key list further down shows that the driver,
  // not a failure, decided where the page went.
  plugin({"set", "wp_redis_cache_driver", "file"});
  plugin({"set", "wp_redis_cache_ttl", "60"});
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/")), "MISS");
  testing::HttpReply hit = testing::httpGet(port_, "/");
  EXPECT_EQ(cacheHeader(hit), "HIT");
  EXPECT_TRUE(hit.body.ends_with(" GMT (File) -->")) << hit.body;
  EXPECT_EQ(siteKeys(), "");

  std::vector<fs::path> stored;
  for (const auto& entry : fs::directory_iterator(content_ / "cache" / "wp-page-cache")) stored.push_back(entry.path());
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_TRUE(stored[0].filename().string().starts_with(prefix_));
  EXPECT_EQ(stored[0].extension(), ".html");
  // Sets the file's age to 61 seconds, just past the lifetime of 60, instead of waiting. The age
  // is taken from the modification time, so the expired page must be rendered again: the second
  // render.
  fs::last_write_time(stored[0], fs::file_time_type::clock::now() - 61s);
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/")), "MISS");
  EXPECT_EQ(renders(), 2);
  // The new page must have replaced the expired one with a fresh time, or this would be a miss
  // again.
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/")), "HIT");
}

TEST_P(WpPageCache, AnUnreachableRedisServesEveryPageUncached) {
  // No socket exists at this path, so connecting fails at once and the case needs no timeout.
  plugin({"set", "wp_redis_cache_host", (dir_.path() / "no-redis.sock").string()});
  for (int round = 1; round <= 2; ++round) {
    testing::HttpReply reply = testing::httpGet(port_, "/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(cacheHeader(reply), "MISS");
    // The number of the round in the body proves that each answer was newly rendered, not taken
    // from some other store.
    EXPECT_NE(reply.body.find("render " + std::to_string(round)), std::string::npos) << reply.body;
  }
}

TEST_P(WpPageCache, PrefixThatReachesFileNamesHoldsOnlySafeCharacters) {
  struct Case {
    const char* entered;
    const char* stored;
  };
  // "../../etc/x" loses dots and slashes, "site one*?[" its space and the wildcards that would
  // widen a Redis key pattern. Nothing is left of "/..", so the default "wp_page_" steps in: an
  // empty prefix would match every site's keys. "Shop-2_" shows that letters of both cases,
  // digits, hyphen and underscore stay.
  for (const Case& c : {Case{"../../etc/x", "etcx"}, Case{"site one*?[", "siteone"}, Case{"/..", "wp_page_"},
                        Case{"Shop-2_", "Shop-2_"}}) {
    plugin({"set", "wp_redis_cache_prefix", c.entered});
    EXPECT_EQ(config("prefix"), c.stored) << c.entered;
  }
}

TEST_P(WpPageCache, RedisPasswordIsNeverShownBack) {
  const std::string secret = "Pa55-word-of-redis";
  plugin({"set", "wp_redis_cache_pass", secret});
  const std::string page = plugin({"settings-page"});
  // Proves that the page was really printed; otherwise the search for the secret would also
  // succeed on empty output.
  EXPECT_NE(page.find("Korvel Page Cache Settings"), std::string::npos);
  EXPECT_NE(page.find(R"(type="password" id="wp_redis_cache_pass" name="wp_redis_cache_pass" value="")"),
            std::string::npos);
  EXPECT_EQ(page.find(secret), std::string::npos);
  // The empty field the page sends back keeps the password; the clear box removes it.
  plugin({"set", "wp_redis_cache_pass", ""});
  EXPECT_EQ(config("redis_pass"), secret);
  // The extra argument stands for the ticked box, sent along with the still empty field.
  plugin({"set", "wp_redis_cache_pass", "", "wp_redis_cache_pass_clear=1"});
  EXPECT_EQ(config("redis_pass"), "");
}

TEST_P(WpPageCache, WarmerFetchesOnlyAddressesOfThisSite) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The host is compared without regard to case and as a whole, since "site.test.evil.test" merely
  // begins with it. A port, a user name, a scheme other than http or https, or no scheme at all is
  // refused even with the right host.
  for (const Case& c : {Case{"http://site.test/", true}, Case{"https://SITE.test/2026/a-post/?utm_source=x", true},
                        Case{"http://evil.test/", false}, Case{"http://site.test.evil.test/", false},
                        Case{"http://site.test:6379/", false}, Case{"http://user:pw@site.test/", false},
                        Case{"gopher://site.test/", false}, Case{"file:///etc/passwd", false},
                        Case{"//site.test/", false}, Case{"http://127.0.0.1/", false}}) {
    EXPECT_EQ(plugin({"own-url", c.url}), c.allowed ? "1" : "0") << c.url;
  }
}

// Uses the file store so that there is a stored page on disk for deactivation to remove.
TEST_P(WpPageCache, DeactivationRemovesTheDropInAndKeepsTheOptions) {
  plugin({"set", "wp_redis_cache_driver", "file"});
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/")), "MISS");
  plugin({"set", "wp_redis_cache_ttl", "120"});
  plugin({"deactivate"});
  EXPECT_FALSE(fs::exists(content_ / "advanced-cache.php"));
  EXPECT_FALSE(fs::exists(content_ / "wp-cache-config.php"));
  // is_empty throws when the path is missing, so the folder itself must remain and only its pages
  // go.
  EXPECT_TRUE(fs::is_empty(content_ / "cache" / "wp-page-cache"));
  EXPECT_NE(testing::readText(site_ / "wp-config.php").find("define( 'WP_CACHE', false );"), std::string::npos);
  // The page is still served, but without the header: PHP no longer runs the drop-in.
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/")), "");

  plugin({"activate"});
  // The configuration file was deleted, so the 120 can only come from the saved options. It is a
  // number in the JSON, which config() can't read, hence the search in the text.
  EXPECT_NE(plugin({"config"}).find("\"ttl\":120"), std::string::npos);
  EXPECT_EQ(config("driver"), "file");
  const std::string wpConfig = testing::readText(site_ / "wp-config.php");
  EXPECT_NE(wpConfig.find("define( 'WP_CACHE', true );"), std::string::npos);
  // The existing define must have been switched back in place. A second one added above it would
  // leave this line behind.
  EXPECT_EQ(wpConfig.find("WP_CACHE', false"), std::string::npos);
  EXPECT_EQ(cacheHeader(testing::httpGet(port_, "/")), "MISS");
}

// The names end up in the test names, as in
// Clients/WpPageCache.PurgeEmptiesOnlyThisSitesKeys/Extension, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Clients, WpPageCache,
                         ::testing::Values(WpCacheClient{"ProtocolClient", false}, WpCacheClient{"Extension", true}),
                         [](const ::testing::TestParamInfo<WpCacheClient>& client) { return client.param.name; });

}  // namespace
}  // namespace korvel::system
