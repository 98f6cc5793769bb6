// Browsing the folders of an account snapshot and downloading one of its files. The destination's
// shared lock is held until the answer's last byte has been written, so a cleanup cannot remove
// what is being sent; a client that stops reading is cut off by the server's send deadline, which
// ends the answer and lets the lock go.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "handlers/snapshots.h"
#include "snapshot/engine.h"
#include "system/safety.h"

namespace korvel::handlers {
namespace {

// 256 KiB, the most a download holds of a file at a time: a 1 MiB file needs at least four reads,
// then one more that returns 0.
constexpr std::size_t kSnapshotDownloadChunk = std::size_t{256} * 1024;

// Brings a client's path to the form used for manifest lookups: "/docs/a/" becomes "docs/a", and
// "/" becomes the empty path. Slashes inside the path stay. The result is a view into the caller's
// text and must not outlive it.
std::string_view snapshotTrimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Texts of the objects of one metadata list whose member `key` is text; null when none.
nlohmann::json snapshotMetaNames(const nlohmann::json& meta, std::string_view list, std::string_view key) {
  // The first push_back turns this null into an array, so the result is never an empty array. For
  // example [{"name": "a"}, 5, {"name": 7}] with the key "name" gives ["a"], while [5] alone gives
  // null.
  nlohmann::json names = nullptr;
  const auto found = meta.find(list);
  if (found == meta.end() || !found->is_array()) return names;
  for (const nlohmann::json& entry : *found) {
    if (!entry.is_object()) continue;
    const auto name = entry.find(key);
    if (name != entry.end() && name->is_string()) names.push_back(*name);
  }
  return names;
}

nlohmann::ordered_json snapshotBrowseJson(const snapshot::Manifest& m, std::string_view path) {
  // Metadata that is not an object counts as empty: the answer then has null for dbUsers and
  // domains, and no cron text.
  const nlohmann::json meta = m.Meta.is_object() ? m.Meta : nlohmann::json::object();
  std::string cron;
  if (const auto found = meta.find("cronJobs"); found != meta.end() && found->is_string()) {
    cron = found->get<std::string>();
  }
  // Stays null when the manifest lists no problems, unlike items and databases below, which start
  // as arrays and are sent as [] when empty.
  nlohmann::ordered_json problems = nullptr;
  for (const std::string& p : m.Problems) problems.push_back(p);

  nlohmann::ordered_json snapshot;
  snapshot["id"] = m.ID;
  snapshot["createdAt"] = snapshot::snapshotRfc3339(m.CreatedAt);
  snapshot["status"] = m.Status;
  snapshot["problems"] = std::move(problems);
  snapshot["stats"] = nlohmann::ordered_json{{"files", m.Stats.Files},
                                             {"dirs", m.Stats.Dirs},
                                             {"bytes", m.Stats.Bytes},
                                             {"newBytes", m.Stats.NewBytes},
                                             {"reusedFiles", m.Stats.ReusedFiles},
                                             {"databases", m.Stats.Databases},
                                             {"durationSec", m.Stats.DurationSec}};
  snapshot["hostname"] = m.Hostname;

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const snapshot::Node& node : m.Children(path)) {
    nlohmann::ordered_json item;
    item["name"] = text::pathLeaf(node.Path);
    item["path"] = node.Path;
    item["type"] = node.Type;
    item["size"] = node.Size;
    item["mtime"] = node.MTime;
    // The member is left out for nodes without a link target, so a reader of the answer must treat
    // it as optional.
    if (!node.Link.empty()) item["link"] = node.Link;
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json databases = nlohmann::ordered_json::array();
  for (const snapshot::DBDump& dump : m.Databases) {
    databases.push_back(nlohmann::ordered_json{{"name", dump.Name}, {"size", dump.Size}});
  }

  nlohmann::ordered_json out;
  out["snapshot"] = std::move(snapshot);
  out["path"] = path;
  out["items"] = std::move(items);
  out["databases"] = std::move(databases);
  out["dbUsers"] = snapshotMetaNames(meta, "dbUsers", "username");
  out["domains"] = snapshotMetaNames(meta, "domains", "name");
  // Worked out before the text is moved into the answer on the next line. A crontab of blanks and
  // line ends only, such as " \n", is still sent as text but counts as no cron.
  const bool hasCron = cron.find_first_not_of(" \t\n\v\f\r") != std::string::npos;
  out["cron"] = std::move(cron);
  out["hasCron"] = hasCron;
  return out;
}

// Copies a blob into the answer; the loaded snapshot (and with it the lock) goes once the last
// byte has been taken or the client is gone.
Result<void> snapshotCopyBlob(ByteReader& blob, http::ChunkSink& sink) {
  std::vector<char> buffer(kSnapshotDownloadChunk);
  for (;;) {
    // A failed read leaves through TRY and becomes the producer's error; a count of 0 marks the
    // end of the blob.
    const std::size_t got = TRY(blob.read(buffer));
    if (got == 0) return {};
    // A refused write means that the client has gone. That is no failure of the snapshot, so
    // copying stops with success.
    if (!sink.write(std::string_view(buffer.data(), got))) return {};
  }
}

// A download in flight: the blob is closed before its repository's store, on every way out
// (also when the answer is dropped before its producer ran).
struct SnapshotDownloadState {
  // Declared before the reader so that C++'s reverse destruction order agrees with finish(): the
  // reader goes first, then the snapshot it was opened from.
  LoadedSnapshot loaded;
  std::unique_ptr<ByteReader> reader;

  SnapshotDownloadState(LoadedSnapshot snapshot, std::unique_ptr<ByteReader> blob)
      : loaded(std::move(snapshot)), reader(std::move(blob)) {}
  SnapshotDownloadState(const SnapshotDownloadState&) = delete;
  SnapshotDownloadState& operator=(const SnapshotDownloadState&) = delete;
  ~SnapshotDownloadState() { finish(); }
  // Runs twice on the usual path, once from the producer and once from the destructor, so each
  // step has to bear being repeated. Resetting an empty reader does nothing, and loaded.finish()
  // must likewise accept a second call.
  void finish() {
    reader.reset();
    loaded.finish();
  }
};

}  // namespace

std::string snapshotDownloadName(std::string_view path) {
  std::string name(text::pathLeaf(path));
  // The name goes between quotes in a response header, where a control character, a quote or a
  // backslash would break the value: docs/a"b.txt gives a_b.txt. The cast keeps UTF-8 bytes from
  // 128 up from comparing as negative numbers, which would replace them as well.
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 32 || c == '"' || c == '\\') c = '_';
  }
  return name;
}

Result<LoadedSnapshot> SnapshotHandler::loadManifest(std::string_view destinationId, std::string_view username,
                                                     std::string_view snapshotId) {
  LoadedSnapshot loaded;
  // The lock comes first, so that a cleanup cannot remove anything between the opening of the
  // repository and the reading of its manifest. Each later failure returns early and drops what
  // has been gathered in loaded.
  loaded.hold = TRY(snapshot::DestHold::shared(destinationId));
  snapshot::SnapDest dest;
  loaded.repo = TRY(snapshot::openRepo(db_, destinationId, dest));
  // The kind is fixed to "account", so a server snapshot is not looked up through this path.
  loaded.manifest = TRY(loaded.repo->LoadManifest("account", username, snapshotId));
  return loaded;
}

// Shared by the administrators' and the clients' routes. The name is not checked here: each caller
// passes one that it has already validated or taken from the login.
Result<void> SnapshotHandler::browse(http::Context& ctx, std::string_view username) {
  const std::string dest = ctx.request().query("destinationId").value_or("");
  const std::string id = ctx.request().query("snapshotId").value_or("");
  const std::string rawPath = ctx.request().query("path").value_or("");
  auto loaded = loadManifest(dest, username, id);
  // Every load failure, from the lock to the manifest, is answered as 404 with the error's own
  // text.
  if (!loaded) return notFound(loaded.error().message());
  std::string body = http::dumpOrderedJson(snapshotBrowseJson(loaded->manifest, snapshotTrimSlashes(rawPath)));
  // Moved only after the body has been built, as the JSON is read from loaded->manifest. The
  // shared pointer keeps the lock inside the producer until the body has been sent.
  auto held = std::make_shared<LoadedSnapshot>(std::move(*loaded));
  http::Response& response = ctx.response();
  response.status = 200;
  response.headers.set("Content-Type", "application/json; charset=utf-8");
  // The length has to be taken before the next statement moves the body into the producer.
  response.streamLength = body.size();
  response.body = http::StreamProducer([held, body = std::move(body)](http::ChunkSink& sink) -> Result<void> {
    (void)sink.write(body);
    held->finish();
    return {};
  });
  return {};
}

Result<void> SnapshotHandler::download(http::Context& ctx, std::string_view username) {
  const std::string dest = ctx.request().query("destinationId").value_or("");
  const std::string id = ctx.request().query("snapshotId").value_or("");
  const std::string path(snapshotTrimSlashes(ctx.request().query("path").value_or("")));
  auto loaded = loadManifest(dest, username, id);
  if (!loaded) return notFound(loaded.error().message());
  const auto index = loaded->manifest.Index();
  const auto found = index.find(path);
  // Only nodes of type "f" can be downloaded; a path that names another type gets the same 404 as
  // an unknown one.
  if (found == index.end() || found->second->Type != "f") return notFound("File not in snapshot");
  // A copy, because its path and size are still needed after loaded has been moved away below.
  const snapshot::Node node = *found->second;
  // Opened before any header is set, so a blob that cannot be opened still gives a proper error
  // answer instead of a broken download.
  auto blob = loaded->repo->OpenBlob(node.Blob, node.Size);
  if (!blob) return std::unexpected(Error(ErrorKind::Remote, blob.error().message()));

  auto held = std::make_shared<SnapshotDownloadState>(std::move(*loaded), std::move(*blob));
  http::Response& response = ctx.response();
  response.status = 200;
  response.headers.set("Content-Disposition", "attachment; filename=\"" + snapshotDownloadName(node.Path) + "\"");
  response.headers.set("Content-Type", "application/octet-stream");
  response.streamLength = static_cast<std::uint64_t>(node.Size);
  response.body = http::StreamProducer([held](http::ChunkSink& sink) -> Result<void> {
    Result<void> copied = snapshotCopyBlob(*held->reader, sink);
    held->finish();
    return copied;
  });
  return {};
}

Result<void> SnapshotHandler::Browse(http::Context& ctx) {
  const std::string username = ctx.request().query("username").value_or("");
  // The name comes from the query here, and browse() relies on this check having been made.
  if (!system::CheckUsername(username)) return badInput("Invalid username");
  return browse(ctx, username);
}

Result<void> SnapshotHandler::Download(http::Context& ctx) {
  const std::string username = ctx.request().query("username").value_or("");
  // Same duty as in Browse: download() takes the name as already checked.
  if (!system::CheckUsername(username)) return badInput("Invalid username");
  return download(ctx, username);
}

}  // namespace korvel::handlers
