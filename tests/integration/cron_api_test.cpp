// The cron routes' handler on Debian's real crontab, as root, with a throw-away system user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "database/db.h"
#include "handlers/cron.h"
#include "http/context.h"
#include "support/nginx_server.h"
#include "support/requests.h"
#include "support/temp_dir.h"
#include "system/crontab.h"
#include "system/host_form.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own system user, data folder and panel database, with account a1 tied to that
// user by its username. Requests go straight to the handler, and the outcome is read back with the
// crontab program.
class CronOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "crontab -u needs root";
    system::setDevModeForTesting(false);
    dir_ = testing::TempDir("korvel-cronapi-");
    // Kept before the change. A skipped set-up leaves it empty, and TearDown, which runs even
    // then, sets nothing back in that case.
    previousData_ = config::dataDir();
    config::setDataDir(dir_.string());
    std::random_device device;
    user_ = "kc" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
    auto made = testing::runUserTool("useradd", {"-M", "-U", "-s", "/usr/sbin/nologin", user_});
    ASSERT_TRUE(made) << made.error().message();
    // Set once useradd has succeeded, so TearDown never removes a user this test did not make.
    userMade_ = true;
    auto db = database::DB::New((dir_.path() / "panel.db").string());
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    // The account row below refers to this package.
    ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
    ASSERT_TRUE(db_->exec(
        "INSERT INTO accounts (id, username, email, domain, package_id) VALUES ('a1', ?, 'e', 'd', 'p')", user_));
  }
  // The crontab goes before the user, because crontab -u needs a user the host still knows.
  void TearDown() override {
    if (userMade_) {
      (void)testing::runTool("crontab", {"-r", "-u", user_});
      (void)testing::runUserTool("userdel", {user_});
    }
    db_.reset();
    if (!previousData_.empty()) config::setDataDir(previousData_);
  }

  // One request through the handler as the account's client.
  http::Response call(Result<void> (handlers::CronHandler::*method)(http::Context&), const std::string& httpMethod,
                      const std::string& body) {
    // The route's path plays no part in the choice of handler: the caller passes the member
    // function. Role and account id are set by hand, so the handler sees a signed-in client.
    http::Request request = testing::makeRequest(httpMethod, "/api/cron");
    request.body = http::RequestBody::fromMemory(body);
    request.headers.add("Content-Type", "application/json");
    http::Response response;
    http::Context ctx(request, response, "127.0.0.1");
    ctx.set(http::ctxkey::role, "client");
    ctx.set(http::ctxkey::accountId, "a1");
    handlers::CronHandler handler(*db_);
    // finish turns the handler's result, success or error, into the response, so it has to run
    // before the response is returned.
    ctx.finish((handler.*method)(ctx));
    return response;
  }
  std::string live() {
    auto out = testing::runTool("crontab", {"-l", "-u", user_});
    return out ? *out : "<none>";
  }

  testing::TempDir dir_;
  std::string previousData_;
  std::string user_;
  bool userMade_ = false;
  std::unique_ptr<database::DB> db_;
};

TEST_F(CronOnHost, AddListDeleteOnTheRealCrontab) {
  using H = handlers::CronHandler;
  EXPECT_EQ(call(&H::List, "GET", "").status, 200);
  http::Response added = call(&H::Create, "POST", R"({"schedule":"0 3 * * *","command":"/usr/bin/true"})");
  EXPECT_EQ(added.status, 201) << testing::bodyOf(added);
  EXPECT_EQ(live(), "0 3 * * * /usr/bin/true\n");
  // Written past the handler: the comment line must not show up as a job, and deleting the job
  // must leave it in place.
  ASSERT_TRUE(system::saveCrontab(user_, "# keep me\n0 3 * * * /usr/bin/true\n"));
  http::Response listed = call(&H::List, "GET", "");
  EXPECT_EQ(nlohmann::json::parse(testing::bodyOf(listed))["jobs"], nlohmann::json({"0 3 * * * /usr/bin/true"}));
  // The job is named by its full line, schedule and command together.
  http::Response deleted = call(&H::Delete, "DELETE", R"({"job":"0 3 * * * /usr/bin/true"})");
  EXPECT_EQ(deleted.status, 200) << testing::bodyOf(deleted);
  EXPECT_EQ(live(), "# keep me\n");
}

TEST_F(CronOnHost, AFailingCrontabFailsTheRequestAndChangesNothing) {
  using H = handlers::CronHandler;
  ASSERT_TRUE(system::saveCrontab(user_, "0 3 * * * /usr/bin/true"));
  // A crontab program that cannot read: the add must not take that for "no jobs" and write.
  const fs::path fake = dir_.path() / "crontab";
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // it is run.
  std::ofstream(fake) << "#!/bin/sh\necho 'crontab: cannot open spool' >&2\nexit 1\n";
  fs::permissions(fake, fs::perms::owner_all);
  // The settings are global. They are put back straight after the two requests and before the
  // checks, so a failed check cannot leave the broken program set for later tests.
  system::CrontabSettings previous = system::crontabSettings();
  system::CrontabSettings failing = previous;
  failing.program = fake.string();
  system::setCrontabSettings(failing);
  http::Response added = call(&H::Create, "POST", R"({"schedule":"0 4 * * *","command":"/usr/bin/false"})");
  http::Response listed = call(&H::List, "GET", "");
  system::setCrontabSettings(previous);
  EXPECT_EQ(added.status, 500);
  EXPECT_THAT(testing::errorOf(added), ::testing::StartsWith("Failed to read crontab: "));
  EXPECT_EQ(listed.status, 500);
  // The text was saved without a final line feed and comes back with one. The 4 o'clock job must
  // be absent.
  EXPECT_EQ(live(), "0 3 * * * /usr/bin/true\n");
}

}  // namespace
}  // namespace korvel
