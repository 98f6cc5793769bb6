// A fixture for tests of the panel's MariaDB layer on a real server of the suite's own: the
// server starts once per suite, and each test points the panel's client and data folder at it in
// the Linux form, with the panel's administrator set up, and puts them back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/mariadb_server.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class MariaDBLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Root's statements; the output, or "" with a failure recorded.
  static std::string root(std::string_view sql);

  static MariaDBServer* server_;
  static std::string* startError_;
  TempDir dataDir_{"korvel-mariadb-data-"};
  std::string previousDataDir_;
  bool previousDevMode_ = false;
  std::string adminPassword_;
};

}  // namespace korvel::testing
