// Backup destinations: the list, saving with trust on first use of SFTP server keys, the
// connection test, deletion, the loader classic backups use, and the rules for local folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd_io.h"
#include "common/time_text.h"
#include "config/paths.h"
#include "database/backup_store.h"
#include "database/uuid.h"
#include "handlers/backup_handler.h"
#include "http/json.h"
#include "system/safety.h"
#include "system/secretbox.h"

namespace korvel::handlers {
namespace {

// RFC 3339 text of a stored time (whole seconds, UTC), or nothing.
nlohmann::ordered_json destinationTimeJson(const std::optional<database::TimePoint>& at) {
  // An absent time becomes JSON null, so the key stays in the answer without a value.
  if (!at) return nullptr;
  return text::rfc3339(std::chrono::floor<std::chrono::seconds>(*at), text::Zone::UTC);
}

// Shapes a row for the list and for the answer to a save. The password field goes out empty
// whatever the row holds, so neither the sealed nor the plain password reaches the client. The
// creation time is a separate argument because the list formats the stored one, while a save
// echoes what the request sent.
nlohmann::ordered_json destinationJson(const database::BackupDestinationRow& d, const nlohmann::json& createdAt) {
  nlohmann::ordered_json out;
  out["id"] = d.ID;
  out["name"] = d.Name;
  out["host"] = d.Host;
  out["port"] = d.Port;
  out["username"] = d.Username;
  out["password"] = "";
  out["remotePath"] = d.RemotePath;
  out["hostKey"] = d.HostKey;
  out["kind"] = d.Kind;
  out["auth"] = d.Auth;
  out["createdAt"] = createdAt;
  return out;
}

// Empty text counts as blank too, since the search then finds nothing and returns npos.
// SaveDestination uses this to read a password of mere spaces as no password sent.
bool destinationBlank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The stored row, with the request's host only when it names the same server: the stored
// password and pinned key belong to that server and never go to another one.
void completeTestTarget(backup::SFTPTarget& target, const backup::LoadedDestination& stored) {
  // The three comparisons must come before the assignments below: once the gaps are filled from
  // the stored row, a field the request left out could not be told from one it sent.
  const backup::SFTPTarget& s = stored.target;
  const bool sameHost = target.Host.empty() || target.Host == s.Host;
  // A stored port of 0 counts as 22 here, so a request naming port 22 still matches such a row.
  const bool samePort = target.Port == 0 || target.Port == (s.Port == 0 ? 22 : s.Port);
  const bool sameUser = target.User.empty() || target.User == s.User;
  // One differing field is enough to hold the password back. With the stored port 22 and a
  // requested port 2222, the password stays empty and the caller refuses the test unless key login
  // is used.
  if (target.Password.empty() && sameHost && samePort && sameUser) target.Password = s.Password;
  // The pin follows the host alone: another port or user on the same host still gets the stored
  // key, while another host keeps the target's own HostKey.
  if (sameHost) {
    target.Host = s.Host;
    target.HostKey = s.HostKey;
  }
  if (target.Port == 0) target.Port = s.Port;
  if (target.User.empty()) target.User = s.User;
  if (target.RemotePath.empty()) target.RemotePath = s.RemotePath;
}

}  // namespace

Result<void> BackupHandler::GetDestinations(http::Context& ctx) {
  auto rows = database::BackupStore(db_).ListDestinations();
  if (!rows) return internal("Failed to fetch backup destinations");
  // Starting from an explicit array makes an empty list answer as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const database::BackupDestinationRow& d : *rows)
    out.push_back(destinationJson(d, destinationTimeJson(d.CreatedAt)));
  ctx.json(200, out);
  return {};
}

// Normalises the request into one row, checks it, seals a new password, and then updates the row
// when an id came in or inserts one when it did not. Nothing is written before all checks and the
// sealing have passed.
Result<void> BackupHandler::SaveDestination(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  database::BackupDestinationRow d;
  d.ID = TRY(in.text("id"));
  d.Name = TRY(in.text("name", http::Required));
  d.Host = TRY(in.text("host"));
  d.Port = TRY(in.integer("port"));
  d.Username = TRY(in.text("username"));
  const std::string password = TRY(in.text("password"));
  d.RemotePath = TRY(in.text("remotePath"));
  std::string hostKey = TRY(in.text("hostKey"));
  // Any other text, the empty one included, falls back to "sftp", and likewise to "password" for
  // the login on the next line, so the row holds only known values.
  d.Kind = TRY(in.text("kind")) == "local" ? "local" : "sftp";
  d.Auth = TRY(in.text("auth")) == "key" ? "key" : "password";
  // Taken raw and only echoed in the answer; it is not put into the row that is saved.
  const nlohmann::json createdAt =
      in.raw().contains("createdAt") ? in.raw()["createdAt"] : nlohmann::json("0001-01-01T00:00:00Z");

  bool newPassword = !destinationBlank(password);
  // A local folder has no server, so fixed values replace the connection fields and let the row
  // pass the shared checks below. Its path is tested as sent, before an empty one becomes "/".
  if (d.Kind == "local") {
    d.Host = "localhost";
    d.Port = 22;
    d.Username = "root";
    d.Auth = "password";
    hostKey.clear();
    newPassword = false;
    TRY(backup::TestLocalDestination(d.RemotePath));
  }
  // Must precede the range check, which would refuse the 0 that stands for a port not given.
  if (d.Port == 0) d.Port = 22;
  if (d.RemotePath.empty()) d.RemotePath = "/";
  if (d.Username.empty()) return badInput("Username is required for an SFTP destination");
  // These checks apply to local folders as well. The search for ".." looks at the text and not at
  // path segments, so even "/data/a..b" is refused.
  if (!system::ValidHostname(d.Host) || d.Port < 1 || d.Port > 65535 || system::HasControlOrSpace(d.Username) ||
      !d.RemotePath.starts_with('/') || d.RemotePath.find("..") != std::string::npos) {
    return badInput("Invalid host, port, username or remote path");
  }
  if (!hostKey.empty() && !hostKey.starts_with("SHA256:")) {
    return badInput("Host key must be a SHA256:\u2026 fingerprint");
  }
  if (newPassword) {
    auto sealed = system::EncryptSecret(password);
    if (!sealed) return internal("Failed to protect password");
    d.Password = std::move(*sealed);
  }

  database::BackupStore store(db_);
  // The pin of an updated row has three sources: a fingerprint in the request wins, an unchanged
  // host keeps the stored key, and otherwise it is cleared.
  if (!d.ID.empty()) {
    std::string storedHost;
    std::string storedKey;
    if (auto stored = store.Destination(d.ID)) {
      if (const std::optional<database::BackupDestinationRow>& row = *stored) {
        storedHost = row->Host;
        storedKey = row->HostKey;
      }
    }
    // A changed host clears the pin: the key belongs to the old server.
    d.HostKey = !hostKey.empty() ? hostKey : (d.Host == storedHost ? storedKey : "");
    // The flag tells the store whether d.Password carries a newly sealed value; when it is false,
    // that field is empty.
    if (!store.UpdateDestination(d, newPassword)) return internal("Failed to update backup destination");
  } else {
    // Only a new row needs this check, as an update may leave the password out. Local folders and
    // key login pass without one.
    if (!newPassword && d.Kind == "sftp" && d.Auth == "password") {
      return badInput("Password is required for a new storage destination (or choose SSH key login)");
    }
    d.ID = database::newUUID();
    d.HostKey = hostKey;
    if (!store.InsertDestination(d)) return internal("Failed to save backup destination");
  }
  ctx.json(200, destinationJson(d, createdAt));
  return {};
}

Result<void> BackupHandler::DeleteDestination(http::Context& ctx) {
  const std::string id(ctx.param("id"));
  database::BackupStore store(db_);
  // Counted before the delete so that no schedule is left pointing at a missing destination. A
  // failed count stops here too and is not taken for zero users.
  auto users = store.CountDestinationUsers(id);
  if (!users) return internal("Failed to delete backup destination");
  if (*users > 0) {
    return badInput(
        fmt::format("Cannot delete destination: {} backup schedule(s) use it. Reassign or delete them first.", *users));
  }
  if (!store.DeleteDestination(id)) return internal("Failed to delete backup destination");
  ctx.message("Destination deleted successfully");
  return {};
}

Result<void> BackupHandler::TestSFTPConnection(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  const std::string id = TRY(in.text("id"));
  backup::SFTPTarget target;
  target.Host = TRY(in.text("host"));
  const std::int64_t port = TRY(in.integer("port"));
  target.User = TRY(in.text("username"));
  target.Password = TRY(in.text("password"));
  target.RemotePath = TRY(in.text("remotePath"));
  std::string kind = TRY(in.text("kind"));
  std::string auth = TRY(in.text("auth"));
  // The range is checked on the 64-bit value before it is narrowed: 4294967318 would otherwise
  // turn into 22. Zero is let through as "not given", for completeTestTarget to fill in.
  if (port < 0 || port > 65535) return badInput("Invalid host, port, username or remote path");
  target.Port = static_cast<int>(port);

  // With an id but no kind, the stored row decides kind, login and path, and its path replaces any
  // the request sent. If the lookup yields nothing, kind stays empty and the SFTP branch below
  // handles the id.
  if (kind.empty() && !id.empty()) {
    if (auto stored = database::BackupStore(db_).Destination(id)) {
      if (const std::optional<database::BackupDestinationRow>& row = *stored) {
        kind = row->Kind;
        auth = row->Auth;
        target.RemotePath = row->RemotePath;
      }
    }
  }
  if (kind == "local") {
    TRY(backup::TestLocalDestination(target.RemotePath));
    ctx.message("Local folder is writable");
    return {};
  }
  target.UseKey = auth == "key";
  if (!id.empty()) {
    auto stored = backup::GetDestination(db_, id);
    if (!stored) return notFound("Destination not found");
    completeTestTarget(target, *stored);
  }
  // Runs after the stored values are merged in, so a request may leave out whatever the saved
  // destination supplies.
  if (!system::ValidHostname(target.Host) || target.User.empty() || (target.Password.empty() && !target.UseKey)) {
    return badInput("Host, username, and password (or SSH key login) are required to test SFTP connection");
  }
  const backup::Remote<void> tested = backup::TestSFTPConnection(target);
  // Written as an answer of its own instead of a returned error, so that the server's fingerprint
  // reaches the client along with the message.
  if (!tested.result) {
    ctx.json(400, nlohmann::ordered_json{{"error", tested.result.error().message()}, {"hostKey", tested.fingerprint}});
    return {};
  }
  ctx.json(200, nlohmann::ordered_json{{"message", "SFTP connection test succeeded. Server key: " + tested.fingerprint},
                                       {"hostKey", tested.fingerprint}});
  return {};
}

Result<void> BackupHandler::DeleteRemoteBackup(http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  const std::string path = TRY(in.text("path", http::Required));
  const std::string destinationId = TRY(in.text("destinationId"));
  // Supplies the server and login for the deletion; when loading fails, the loader's own message
  // becomes the 404 text.
  auto destination = backup::GetDestination(db_, destinationId);
  if (!destination) return notFound(destination.error().message());
  const backup::Remote<void> deleted = backup::DeleteFromSFTP(path, destination->target);
  if (!deleted.result) return internal("Failed to delete backup: " + deleted.result.error().message());
  ctx.message("Backup successfully deleted from SFTP storage");
  return {};
}

}  // namespace korvel::handlers
