/*
 * Starts the installed panel with the environment read from its unit file, then drives it through
 * its HTTP API. A HostAccount keeps a reference to its HostPanel, so the panel must outlive it:
 * the constructor logs in as administrator, creates the account and opens a client session, and
 * the destructor logs in again to delete it. visit, hostRun and mariadbQuery go past the panel and
 * look at the host through child processes. Failed creation throws, while failed log-ins, saves
 * and queries are recorded as gtest failures.
 */
#include "support/host_tier.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "system/process.h"

namespace korvel::testing {
namespace {

constexpr const char* kInstalledBinary = "/usr/local/bin/korvel";
constexpr const char* kInstalledUnit = "/etc/systemd/system/korvel.service";

// The engine is seeded once per process and then continues its sequence, so successive accounts
// get different draws. Five letters give 26^5 = 11,881,376 possible names, and nothing here checks
// for a clash.
std::string hostRandomName() {
  static std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> letter(0, 25);
  std::string name(kHostPrefix);
  for (int i = 0; i < 5; ++i) name.push_back(static_cast<char>('a' + letter(engine)));
  return name;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> installedUnitEnvironment() {
  std::ifstream unit(kInstalledUnit);
  if (!unit) throw std::runtime_error(std::string("no installed unit at ") + kInstalledUnit);
  std::vector<std::pair<std::string, std::string>> env;
  std::string line;
  while (std::getline(unit, line)) {
    constexpr std::string_view kKey = "Environment=";
    if (!line.starts_with(kKey)) continue;
    const std::string assignment = line.substr(kKey.size());
    // Splits at the first '=' after the key, so a value may hold more of them: "Environment=A=b=c"
    // yields "A" and "b=c". A line without an assignment is skipped.
    const std::size_t eq = assignment.find('=');
    if (eq == std::string::npos) continue;
    env.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 1));
  }
  return env;
}

// ---- HostPanel ----

HostPanel::HostPanel(std::vector<std::pair<std::string, std::string>> extraEnv) {
  PanelProcess::Options options;
  options.binary = kInstalledBinary;
  options.env = installedUnitEnvironment();
  // Its own port and data folder (PanelProcess's defaults), the Linux form, and no two-factor
  // requirement for the first log-in.
  std::erase_if(options.env, [](const auto& entry) {
    return entry.first == "TERVANE_PORT" || entry.first == "TERVANE_DB_PATH" || entry.first == "TERVANE_HOST";
  });
  options.env.emplace_back("TERVANE_DEV_MODE", "0");
  options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
  for (auto& entry : extraEnv) options.env.push_back(std::move(entry));
  // Copied before options is moved into the process. The list lacks the port and the database
  // path, which installedCommand adds from the running panel.
  environment_ = options.env;
  options.startTimeout = std::chrono::seconds(90);
  process_ = std::make_unique<PanelProcess>(std::move(options));
}

ApiClient HostPanel::admin() { return loginAdmin(*process_, Reauth::yes); }

// The EXPECTs record a failed log-in without stopping, so the caller still gets a client, though
// not an authenticated one.
ApiClient HostPanel::client(const std::string& username) {
  ApiClient client(port());
  EXPECT_EQ(client.login(username, kHostClientPassword).status, 200);
  EXPECT_EQ(client.reauth(kHostClientPassword).status, 200);
  return client;
}

// Logs in afresh on each call and returns the first package with that exact name, or "" when none
// has it.
std::string HostPanel::packageId(const std::string& name) {
  ApiClient a = admin();
  for (const auto& p : jsonOf(a.get("/api/admin/packages"))) {
    if (p["name"] == name) return p["id"].get<std::string>();
  }
  return "";
}

// ---- HostAccount ----

HostAccount::HostAccount(HostPanel& panel) : panel_(panel), username_(hostRandomName()) {
  domain_ = username_ + ".test";
  ApiClient admin = panel_.admin();
  const nlohmann::json body{{"username", username_},
                            {"email", "owner@" + domain_},
                            {"password", kHostClientPassword},
                            {"domain", domain_},
                            {"packageId", panel_.packageId("Business")}};
  HttpReply made = admin.post("/api/admin/accounts", body.dump());
  if (made.status != 201) {
    throw std::runtime_error("account " + username_ + " not created: " + std::to_string(made.status) + " " + made.body);
  }
  id_ = jsonOf(made)["id"].get<std::string>();
  if (jsonOf(made)["username"] != username_) throw std::runtime_error("account got another name: " + made.body);
  client_ = std::make_unique<ApiClient>(panel_.client(username_));
}

HostAccount::~HostAccount() {
  if (!deleted_ && !id_.empty()) (void)remove();
}

void HostAccount::save(const std::string& path, const std::string& content) {
  HttpReply saved = client_->post("/api/files/save", nlohmann::json{{"path", path}, {"content", content}}.dump());
  // ASSERT leaves only this method; a journey that must stop here has to check for the fatal
  // failure itself.
  ASSERT_EQ(saved.status, 200) << path << ": " << saved.body;
}

std::string HostAccount::domainId(const std::string& name) {
  for (const auto& d : jsonOf(client_->get("/api/domains"))) {
    if (d["name"] == name) return d["id"].get<std::string>();
  }
  return "";
}

// deleted_ changes only on a 200, so after a refused deletion the destructor tries once more.
HttpReply HostAccount::remove() {
  ApiClient admin = panel_.admin();
  HttpReply reply = admin.request("DELETE", "/api/admin/accounts/" + id_, "");
  if (reply.status == 200) deleted_ = true;
  return reply;
}

void HostAccount::reloadAfterRestore() {
  ApiClient admin = panel_.admin();
  std::string found;
  // The username is the key that survives the restore. Until a match is found nothing in the
  // object changes, so a throw leaves the old id in place.
  for (const auto& a : jsonOf(admin.get("/api/admin/accounts"))) {
    if (a.value("username", "") == username_) found = a.value("id", "");
  }
  if (found.empty()) throw std::runtime_error("account " + username_ + " is not listed after the restore");
  id_ = found;
  deleted_ = false;
  client_ = std::make_unique<ApiClient>(panel_.client(username_));
}

// ---- the visitor and the host ----

std::vector<std::string> installedCommand(HostPanel& panel, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env"};
  // env applies assignments from left to right and the last one of a name wins. The panel's port
  // and database path therefore come after the copied environment.
  for (const auto& [name, value] : panel.environment()) argv.push_back(name + "=" + value);
  argv.push_back("TERVANE_PORT=" + std::to_string(panel.port()));
  argv.push_back("TERVANE_DB_PATH=" + (panel.process().dataDir() / "tervane.db").string());
  argv.emplace_back(kInstalledBinary);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

SiteReply visit(const std::string& host, const std::string& path, bool https, const std::string& caFile) {
  const std::string port = https ? "443" : "80";
  std::vector<std::string> argv = {
      "curl", "-sS", "--max-time",    "20", "--resolve", host + ":" + port + ":127.0.0.1", "-o",
      "-",    "-w",  "\n%{http_code}"};
  if (https && !caFile.empty()) {
    argv.insert(argv.end(), {"--cacert", caFile});
  }
  argv.push_back((https ? "https://" : "http://") + host + path);
  system::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.separateStdout = true;
  command.timeout = std::chrono::seconds(30);
  const system::ProcessResult run = system::runProcess(command);
  SiteReply reply;
  // curl runs without --fail, so a 404 or 500 is still an answer with its status and body; this
  // branch is for runs that brought none.
  if (!run.ok()) {
    reply.error = run.output.empty() ? run.errorMessage() : run.output;
    return reply;
  }
  // The last newline is the one -w wrote, whatever the body holds: "a\nb\n200" gives the body
  // "a\nb" and the status 200.
  const std::size_t cut = run.stdoutText.rfind('\n');
  reply.body = run.stdoutText.substr(0, cut);
  reply.status = std::atoi(run.stdoutText.substr(cut + 1).c_str());
  return reply;
}

// argv must hold at least the program, since front() is taken unchecked.
std::string hostRun(const std::vector<std::string>& argv, int* code, const std::string& input) {
  system::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.stdinData = input;
  command.timeout = std::chrono::seconds(120);
  const system::ProcessResult run = system::runProcess(command);
  if (code != nullptr) *code = run.exitCode;
  return run.output;
}

std::string mariadbQuery(const std::string& sql) {
  int code = 0;
  std::string out = hostRun({"mariadb", "--batch", "--skip-column-names", "-e", sql}, &code);
  if (code != 0) ADD_FAILURE() << "mariadb: " << out;
  return out;
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero. A
// slow condition can carry the wait past the limit.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace korvel::testing
