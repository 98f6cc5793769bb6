// Provisioning's all-or-nothing rule: a failure at any step undoes the steps before it, newest
// first, and leaves no row behind; and the choice of a new account's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/create.h"
#include "accounts/provision.h"
#include "config/config.h"
#include "support/auth_fixture.h"
#include "system/host_form.h"

namespace korvel {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// A host that records every step and fails the one it is told to.
struct RecordingHost {
  // Names of the steps in the order they ran, undo steps included.
  std::vector<std::string> calls;
  // Left unset, it matches no step name, so every step succeeds.
  std::string failing;

  // The name is recorded before the failure is decided, so a failing step appears in calls as
  // well.
  Result<void> step(const std::string& name) {
    calls.push_back(name);
    if (name == failing) return internal("boom");
    return {};
  }

  // The functions hold a pointer to this object, so it must outlive the returned host and must not
  // be moved while that host is in use.
  accounts::ProvisionHost host() {
    return {
        .createUser = [this](std::string_view) { return step("createUser"); },
        .deleteUser = [this](std::string_view) { return step("deleteUser"); },
        .writePool = [this](std::string_view) { return step("writePool"); },
        .removePools = [this](std::string_view) { return step("removePools"); },
        .writeVhost = [this](std::string_view, std::string_view, std::string_view) { return step("writeVhost"); },
        .removeVhost = [this](std::string_view, std::string_view) { return step("removeVhost"); },
        .ensureDBUser = [this](std::string_view, std::string_view) { return step("ensureDBUser"); },
        .dropDBUser = [this](std::string_view) { return step("dropDBUser"); },
        .hashPassword = [this](std::string_view) -> Result<std::string> {
          // This step returns a value, so the failure of step() is passed on first and the fixed
          // hash is returned only after success.
          TRY_VOID(step("hashPassword"));
          return std::string("$2b$12$hash");
        },
    };
  }
};

class ProvisionTest : public testing::PanelDbTest {
 protected:
  // The base SetUp comes first, since it prepares the database that the tests reach through db.
  void SetUp() override {
    PanelDbTest::SetUp();
    system::setDevModeForTesting(true);
  }
  config::Config cfg;
};

TEST_F(ProvisionTest, AFailureUndoesTheEarlierStepsNewestFirst) {
  struct Case {
    std::string failing;
    std::string text;
    std::vector<std::string> calls;
  };
  // The two lists mirror each other, except that hashPassword has no undo step: it leaves nothing
  // behind on the host.
  const std::vector<std::string> made = {"createUser", "writePool", "writeVhost", "ensureDBUser", "hashPassword"};
  const std::vector<std::string> undoAll = {"dropDBUser", "removeVhost", "removePools", "deleteUser"};
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A step that fails is not undone itself, only those completed before it. When writeVhost fails,
  // the pool and the user are removed, newest first, but removeVhost is not called. The pool and
  // the vhost share one error text, so the recorded calls are what tells these two cases apart.
  const Case cases[] = {
      {"createUser", "Failed to create system user: boom", {"createUser"}},
      {"writePool", "Failed to configure web server: boom", {"createUser", "writePool", "deleteUser"}},
      {"writeVhost",
       "Failed to configure web server: boom",
       {"createUser", "writePool", "writeVhost", "removePools", "deleteUser"}},
      {"ensureDBUser",
       "Failed to create database user: boom",
       {"createUser", "writePool", "writeVhost", "ensureDBUser", "removeVhost", "removePools", "deleteUser"}},
      {"hashPassword", "Failed to hash password: boom", concat(made, undoAll)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // A new host for each case, since the recorded calls would otherwise pile up from one case to
    // the next.
    RecordingHost host;
    host.failing = c.failing;
    // Every turn uses the same name and domain, which is possible because the attempt before it
    // has left no row.
    auto id =
        accounts::provisionAccount(*db, cfg, "shop", "o@shop.test", "shop.test", "password-123", "p1", host.host());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.text);
    EXPECT_EQ(id.error().kind(), ErrorKind::Internal);
    EXPECT_THAT(host.calls, ElementsAreArray(c.calls));
  }
  EXPECT_EQ(rowOf("SELECT COUNT(*) FROM accounts").int64(0), 0);
}

TEST_F(ProvisionTest, ASaveThatBreaksAUniqueRuleLeavesNoRowAndUndoesEverything) {
  addUser("shop", "superadmin");  // a login of that name exists already
  RecordingHost host;
  // No host step is told to fail here. The clash appears when the rows are saved, after all five
  // steps have succeeded, so the full undo has to run.
  auto id = accounts::provisionAccount(*db, cfg, "shop", "o@shop.test", "shop.test", "password-123", "p1", host.host());
  ASSERT_FALSE(id);
  // The text after the prefix comes from the failed save, so just the prefix is pinned.
  EXPECT_THAT(id.error().message(), StartsWith("Failed to save account: "));
  EXPECT_THAT(host.calls, ElementsAreArray({"createUser", "writePool", "writeVhost", "ensureDBUser", "hashPassword",
                                            "dropDBUser", "removeVhost", "removePools", "deleteUser"}));
  // The users table is left out, because it holds the row added above. A table name cannot be
  // bound as a parameter, hence the joined text.
  for (const char* table : {"accounts", "domains", "database_users"}) {
    EXPECT_EQ(rowOf(std::string("SELECT COUNT(*) FROM ") + table).int64(0), 0) << table;
  }
}

TEST_F(ProvisionTest, SuccessWritesTheFourRowsAndTheCheapestPackageWhenNoneIsNamed) {
  // A negative price puts p0 below every package that costs zero or more, so it is the cheapest
  // beside such packages.
  ASSERT_TRUE(db->exec("INSERT INTO packages (id, name, price) VALUES ('p0', 'free', -1)"));
  RecordingHost host;
  // The empty package argument asks provisionAccount to choose the package itself.
  auto id = accounts::provisionAccount(*db, cfg, "shop", "o@shop.test", "shop.test", "password-123", "", host.host());
  ASSERT_TRUE(id) << id.error().message();
  // The length of a UUID in text form: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(id->size(), 36U);
  EXPECT_EQ(rowOf("SELECT package_id FROM accounts WHERE id = ?", *id).text(0), "p0");
  EXPECT_EQ(rowOf("SELECT role FROM users WHERE account_id = ?", *id).text(0), "client");
  EXPECT_EQ(rowOf("SELECT document_root FROM domains WHERE account_id = ?", *id).text(0), "data/home/shop/public_html");
  EXPECT_EQ(rowOf("SELECT username FROM database_users WHERE account_id = ?", *id).text(0), "shop");
  // Two columns of different tables hold the same time, so the rows must share one timestamp and
  // not each read the clock.
  EXPECT_EQ(rowOf("SELECT created_at FROM accounts").text(0), rowOf("SELECT updated_at FROM domains").text(0));
}

TEST_F(ProvisionTest, TheNameChooserSkipsNamesThePanelHolds) {
  // A suspended account still holds its name, so zqshop1 counts as taken too.
  addAccount("zqshop", "active");
  addAccount("zqshop1", "suspended");
  // The wanted name ZQ-Shop becomes zqshop, in lower case and without the hyphen. That name and
  // zqshop1 are taken, so the number rises to 2.
  auto name = accounts::generateUniqueUsername(*db, "zqshop.test", "ZQ-Shop");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "zqshop2");
}

// The command line's package lookup: a read that fails is that failure, not an unknown package.
TEST_F(ProvisionTest, TheCommandsPackageLookupFailsWhenPackagesCannotBeRead) {
  // Renaming the column makes a query for the name fail while the table and its rows remain, so
  // the failure cannot be mistaken for an empty table.
  ASSERT_TRUE(db->exec("ALTER TABLE packages RENAME COLUMN name TO name_gone"));
  const accounts::CreateAccountOutcome outcome = accounts::CreateAccountCommand(
      *db, cfg, {.Domain = "zqshop.test", .Username = "", .Email = "o@zqshop.test", .Package = "Basic", .Docroot = ""});
  // Both the error kind and the empty username matter: the command must stop at the failed read
  // and report no account name.
  ASSERT_TRUE(outcome.Failure);
  EXPECT_EQ(outcome.Failure->kind(), ErrorKind::Internal) << outcome.Failure->message();
  EXPECT_TRUE(outcome.Username.empty());
}

TEST_F(ProvisionTest, TheNameChooserFailsWhenThePanelsNamesCannotBeRead) {
  // A name that cannot be checked must not be handed out as free: it may be another account's.
  ASSERT_TRUE(db->exec("DROP TABLE accounts"));
  auto name = accounts::generateUniqueUsername(*db, "zqshop.test", "");
  // The message dereferences name, which is allowed because it is built only when the assertion
  // fails, that is, when name holds a value.
  ASSERT_FALSE(name) << "chose " << *name;
  EXPECT_EQ(name.error().kind(), ErrorKind::Internal);
  EXPECT_THAT(name.error().message(), StartsWith("Failed to choose a username: "));
}

}  // namespace
}  // namespace korvel
