/*
 * Shares one MariaDB server among a suite's tests and points the panel's process-wide settings at
 * it for each test. SetUpTestSuite sets either server_ or startError_, never both, and SetUp reads
 * the error only when the server is missing. TearDown restores the saved data folder and mode and
 * resets the client to its defaults.
 */
#include "support/mariadb_layer.h"

#include <memory>

#include "config/paths.h"
#include "system/host_form.h"
#include "system/mariadb.h"

namespace korvel::testing {

MariaDBServer* MariaDBLayerTest::server_ = nullptr;
std::string* MariaDBLayerTest::startError_ = nullptr;

void MariaDBLayerTest::SetUpTestSuite() {
  auto started = MariaDBServer::Start();
  if (started) {
    server_ = std::move(*started).release();
  } else {
    startError_ = new std::string(started.error().message());
  }
}

void MariaDBLayerTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
  delete startError_;
  startError_ = nullptr;
}

void MariaDBLayerTest::SetUp() {
  ASSERT_NE(server_, nullptr) << "MariaDB test server did not start: " << *startError_;
  previousDataDir_ = config::dataDir();
  config::setDataDir(dataDir_.string());
  previousDevMode_ = system::devMode();
  system::setDevModeForTesting(false);
  system::SetMySQLClient({.connectionArgs = server_->clientArgs()});
  // Comes after the client, data folder and mode are switched, so the administrator is set up on
  // the suite's server.
  auto password = system::SetupMariaDBAdmin();
  ASSERT_TRUE(password) << password.error().message();
  adminPassword_ = *password;
}

void MariaDBLayerTest::TearDown() {
  system::SetMySQLClient({});
  system::setDevModeForTesting(previousDevMode_);
  config::setDataDir(previousDataDir_);
}

std::string MariaDBLayerTest::root(std::string_view sql) {
  auto out = server_->rootSQL(sql);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

}  // namespace korvel::testing
