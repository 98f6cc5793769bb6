// Shared by the auth and audit unit tests: a temporary panel database with users, accounts and
// sessions, a clock the test moves, and requests served through a real Router.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "auth/clock.h"
#include "auth/session.h"
#include "database/db.h"
#include "http/embedded.h"
#include "http/router.h"
#include "support/requests.h"
#include "support/temp_dir.h"

namespace korvel::testing {

// 24 * 20000 = 480,000 hours, which is 20,000 whole days after the epoch of TimePoint. The start
// is fixed, so times worked out from it are the same on each run, and TimePoint{}, the default
// elevatedUntil of addSession, lies far in its past.
inline const auth::TimePoint kStart = auth::TimePoint{} + std::chrono::hours(24 * 20000);

// Built on the first call and kept until the process ends, so the pointer makeRouter puts into its
// options stays valid for as long as a test's router lives.
inline const http::EmbeddedTree& pageTree() {
  static const http::EmbeddedTree tree = [] {
    http::EmbeddedTree t("web/out");
    t.add("index.html", "<!doctype html><title>root</title>");
    return t;
  }();
  return tree;
}

class PanelDbTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves db null and keeps the test body from running. Package 'p1' is added
  // here because addAccount files its rows under it.
  void SetUp() override {
    auto opened = database::DB::New((dir_.path() / "panel.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    ASSERT_TRUE(db->exec("INSERT INTO packages (id, name) VALUES ('p1', 'basic')"));
  }
  // The database is closed here, before the fixture's members are destroyed and dir_, which holds
  // its file, goes.
  void TearDown() override { db.reset(); }

  void addAccount(const std::string& id, const std::string& status) {
    ASSERT_TRUE(
        db->exec("INSERT INTO accounts (id, username, email, domain, package_id, status) "
                 "VALUES (?, ?, ?, ?, 'p1', ?)",
                 id, id, id + "@example.test", id + ".example.test", status));
  }
  // An empty accountId is stored as NULL rather than as an empty string, so the user is tied to no
  // account.
  void addUser(const std::string& id, const std::string& role, const std::string& accountId = "") {
    ASSERT_TRUE(db->exec(
        "INSERT INTO users (id, username, email, password_hash, role, account_id) "
        "VALUES (?, ?, ?, 'x', ?, ?)",
        id, id, id + "@example.test", role, accountId.empty() ? std::nullopt : std::optional<std::string>(accountId)));
  }
  // The session is made at the fixture clock's time, so a test ages it by moving that clock. A
  // failure is recorded but doesn't stop the test, which then gets an empty CreatedSession.
  auth::CreatedSession addSession(const std::string& userId, const std::string& impersonator = "",
                                  bool setup2FA = false, auth::TimePoint elevatedUntil = {}) {
    auto created = auth::CreateSession(*db, userId, "192.0.2.10", "test-agent", impersonator, setup2FA, elevatedUntil,
                                       clock.clock());
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    return created.value_or(auth::CreatedSession{});
  }

  // The first row of a query; throws (a test failure) when there is none.
  template <typename... Args>
  database::Row rowOf(const std::string& sql, const Args&... args) {
    auto rows = db->query(sql, args...);
    if (!rows) throw std::runtime_error(sql + ": " + rows.error().message());
    if (rows->empty()) throw std::runtime_error(sql + ": no row");
    return std::move(rows->front());
  }

  std::int64_t count(const std::string& sql) { return rowOf(sql).int64(0); }
  bool sessionExists(const std::string& id) {
    return rowOf("SELECT COUNT(*) FROM sessions WHERE id = ?", id).int64(0) == 1;
  }

  TempDir dir_{"korvel-auth-"};
  std::unique_ptr<database::DB> db;
  auth::ManualClock clock{kStart};
};

// A router for middleware tests: requests go through Router::serve like in the server.
class RouterDbTest : public PanelDbTest {
 protected:
  // The page tree and request log are overwritten whatever the caller passed; the other options
  // are kept. When creation fails the test is marked failed and the result is null, so it must not
  // be handed to serve.
  std::unique_ptr<http::Router> makeRouter(http::RouterOptions options = {}) {
    options.tree = &pageTree();
    options.requestLog = [](std::string_view) {};
    auto router = http::Router::create(std::move(options));
    EXPECT_TRUE(router) << (router ? "" : router.error().message());
    return router ? std::move(*router) : nullptr;
  }
  static http::Response serve(http::Router& router, http::Request request) {
    http::Response response;
    router.serve(request, response);
    return response;
  }
};

}  // namespace korvel::testing
