// Driver for bench/domains: the administrator's domain listing (live certificate status of every
// domain, its site file and its served folder) over a data set that bench/domains made once.
//   domains_bench list <dir> <domains> <rounds>   median seconds of one listing, printed
// <dir> holds live/<name>/{fullchain,privkey}.pem (made by openssl), nginx/<name>.conf naming the
// chain file, and home/<user>/<name>/ folders; the names are d<i>.bench-example.com.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "database/db.h"
#include "handlers/domains.h"
#include "system/host_form.h"
#include "system/nginx.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBenchAccounts = 20;

int benchList(const fs::path& dir, int domains, int rounds) {
  korvel::system::setDevModeForTesting(false);
  korvel::config::setHomeBase((dir / "home").string());
  korvel::system::NginxSettings nginx = korvel::system::nginxSettings();
  nginx.certStoreDir = (dir / "live").string();
  korvel::system::setNginxSettings(nginx);
  korvel::config::Config cfg;
  cfg.NginxConfigDir = (dir / "nginx").string();

  const fs::path dbPath = dir / "panel" / "tervane.db";
  fs::remove_all(dbPath.parent_path());
  auto db = korvel::database::DB::New(dbPath.string());
  if (!db) return std::fprintf(stderr, "%s\n", db.error().message().c_str()), 1;
  // The rows provisioning and the domain routes would have written.
  const auto at = korvel::database::now();
  auto fill = (*db)->transaction([&](SQLite::Database& tx) -> korvel::Result<void> {
    TRY(korvel::database::exec(tx, "INSERT INTO packages (id, name) VALUES ('p', 'bench')"));
    for (int a = 0; a < kBenchAccounts; ++a) {
      const std::string id = "a" + std::to_string(a);
      TRY(korvel::database::exec(tx,
                                 "INSERT INTO accounts (id, username, email, domain, package_id, status) "
                                 "VALUES (?, ?, ?, ?, 'p', 'active')",
                                 id, "benchuser" + std::to_string(a), "owner@bench-example.com",
                                 "d0.bench-example.com"));
    }
    for (int i = 0; i < domains; ++i) {
      const std::string name = "d" + std::to_string(i) + ".bench-example.com";
      const std::string user = "benchuser" + std::to_string(i % kBenchAccounts);
      TRY(korvel::database::exec(tx,
                                 "INSERT INTO domains (id, account_id, name, type, document_root, created_at, "
                                 "updated_at) VALUES (?, ?, ?, 'addon', ?, ?, ?)",
                                 "d" + std::to_string(i), "a" + std::to_string(i % kBenchAccounts), name,
                                 (dir / "home" / user / name).string(), at, at));
    }
    return {};
  });
  if (!fill) return std::fprintf(stderr, "%s\n", fill.error().message().c_str()), 1;

  // One untimed listing stores the live statuses, as the first listing after a change would.
  const auto first = korvel::handlers::listDomainEntries(**db, cfg, std::nullopt);
  if (static_cast<int>(first.size()) != domains || first[0]["sslStatus"] != "active") {
    return std::fprintf(stderr, "unexpected listing: %zu entries, first %s\n", first.size(), first[0].dump().c_str()),
           1;
  }
  std::vector<double> seconds;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto listed = korvel::handlers::listDomainEntries(**db, cfg, std::nullopt);
    const std::string body = listed.dump();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (body.empty()) return 1;
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.4f\n", seconds[seconds.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "list") {
    return benchList(args[1], std::atoi(args[2].c_str()), std::max(1, std::atoi(args[3].c_str())));
  }
  std::fprintf(stderr, "usage: domains_bench list <dir> <domains> <rounds>\n");
  return 2;
}
