#include "handlers/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd_io.h"
#include "common/stream.h"
#include "common/text.h"
#include "common/time_text.h"
#include "config/config.h"
#include "database/account_store.h"
#include "handlers/files_internal.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "http/multipart.h"
#include "system/safety.h"
#include "system/user_runner.h"

namespace korvel::handlers {
namespace {

constexpr std::uint64_t kEditorLimit = 2097152;  // 2 MiB, inclusive
constexpr std::string_view kPathRequired = "Path parameter is required";

// Modification times in RFC 3339 in the host's zone with up to nine fractional digits, for many
// entries: the local date, time and offset are worked out once per distinct second (entries
// written together share it); only the fraction is per entry.
class FileModTimeCache {
 public:
  void append(std::string& out, const timespec& at) {
    if (!cached_ || at.tv_sec != second_) {
      const std::string whole = text::rfc3339(at.tv_sec, 0, text::Zone::Local);
      const std::size_t zone =
          whole.ends_with('Z') ? whole.size() - 1 : whole.size() - std::min<std::size_t>(6, whole.size());
      stamp_ = whole.substr(0, zone);
      zone_ = whole.substr(zone);
      second_ = at.tv_sec;
      cached_ = true;
    }
    out += stamp_;
    if (at.tv_nsec != 0) {
      std::array<char, 10> fraction{'.'};
      long nanos = at.tv_nsec;
      for (std::size_t d = 9; d >= 1; --d) {
        fraction[d] = static_cast<char>('0' + nanos % 10);
        nanos /= 10;
      }
      std::size_t length = 10;
      while (fraction[length - 1] == '0') --length;
      out.append(fraction.data(), length);
    }
    out += zone_;
  }

 private:
  bool cached_ = false;
  time_t second_ = 0;
  std::string stamp_;
  std::string zone_;
};

// The listing's order is folders first, then the lower-cased names byte by byte. The first 16
// lower-cased bytes are packed into two integers (names hold no NUL, so the zero padding sorts a
// shorter name first, as a byte comparison does), which settles most comparisons without
// touching the names.
struct ListingSortKey {
  std::uint64_t head = 0;
  std::uint64_t next = 0;
  std::uint32_t rank = 0;  // 0 a folder, 1 anything else
  std::uint32_t index = 0;
};

unsigned char listingLower(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

ListingSortKey listingSortKey(const system::FolderListing& listing, std::uint32_t index) {
  const system::FolderListing::Entry& e = listing.entries[index];
  const std::string_view name = listing.name(e);
  std::array<std::uint64_t, 2> packed{};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint64_t byte = i < name.size() ? listingLower(name[i]) : 0;
    packed[i / 8] = (packed[i / 8] << 8U) | byte;
  }
  return ListingSortKey{packed[0], packed[1], e.isDir ? 0U : 1U, index};
}

// Compares the lower-cased names from byte `from` on (the bytes before are equal).
int compareLoweredFrom(std::string_view a, std::string_view b, std::size_t from) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = from; i < common; ++i) {
    const unsigned char x = listingLower(a[i]);
    const unsigned char y = listingLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// True when the JSON encoder would write text unchanged between quotes: printable ASCII other
// than the quote and the backslash.
bool plainJsonText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20U && byte < 0x80U && c != '"' && c != '\\';
  });
}

// A failed save or upload: a link leading out of the home is refused as a path outside it is;
// anything else is the host's failure.
Error saveFailure(const Error& e) {
  const ErrorKind kind = e.kind() == ErrorKind::Forbidden ? ErrorKind::Forbidden : ErrorKind::Internal;
  return Error(kind, "Failed to save file: " + e.message());
}

}  // namespace

std::string joinRequestPath(std::string_view base, std::string_view name) {
  return std::string(base) + "/" + std::string(name);
}

Result<void> inAccount(const http::Context& ctx, const std::function<Result<void>()>& work) {
  Result<void> outcome;
  bool ran = false;
  auto switched = system::AsUser(FileHandler::getUsername(ctx), [&]() -> Result<void> {
    ran = true;
    outcome = work();
    return {};
  });
  if (!switched && !ran) return internal("File operation failed: " + switched.error().message());
  return outcome;
}

std::string listingJson(const system::FolderListing& listing) {
  const std::vector<system::FolderListing::Entry>& entries = listing.entries;
  std::vector<ListingSortKey> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = listingSortKey(listing, i);
  std::sort(order.begin(), order.end(), [&](const ListingSortKey& a, const ListingSortKey& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    const std::string_view nameA = listing.name(entries[a.index]);
    const std::string_view nameB = listing.name(entries[b.index]);
    const int tail = compareLoweredFrom(nameA, nameB, 16);
    if (tail != 0) return tail < 0;
    return nameA < nameB;  // names that differ only in case
  });
  // Written directly rather than through a JSON tree: a folder may hold a hundred thousand
  // entries. Names that need no escapes are copied; others go through the JSON encoder (escapes,
  // invalid UTF-8 replaced).
  std::string out = "[";
  out.reserve(listing.names.size() + entries.size() * 100 + 2);
  FileModTimeCache times;
  std::array<char, 24> number{};
  for (const ListingSortKey& key : order) {
    const system::FolderListing::Entry& e = entries[key.index];
    const std::string_view name = listing.name(e);
    if (out.size() > 1) out += ',';
    out += R"({"name":)";
    if (plainJsonText(name)) {
      out += '"';
      out += name;
      out += '"';
    } else {
      out += http::dumpJson(nlohmann::json(std::string(name)));
    }
    out += R"(,"size":)";
    const auto written = std::to_chars(number.data(), number.data() + number.size(), e.size);
    out.append(number.data(), written.ptr);
    out += e.isDir ? R"(,"isDir":true,"modTime":")" : R"(,"isDir":false,"modTime":")";
    times.append(out, e.modTime);
    out += R"("})";
  }
  out += ']';
  return out;
}

std::unique_ptr<FileHandler> NewFileHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<FileHandler>(db, cfg);
}

void registerFileRoutes(RouteGroups& g, Deps& deps) {
  FileHandler& f = *deps.files;
  const std::uint64_t cap = f.bodyCap();
  for (http::RouteGroup* parent : {&g.admin, &g.client}) {
    http::RouteGroup group = parent->group("/files", {f.AsAccountUser()});
    // Reads and deletions pass whatever the quota; every other route is a write, refused on its
    // head when the account is over quota, before the client has sent its body.
    auto reading = [&](http::Route& route) { route.capBody(cap); };
    auto writing = [&](http::Route& route) { route.capBody(cap).checkBeforeBody(); };
    reading(group.get("", route(f, &FileHandler::List)));
    reading(group.get("/content", route(f, &FileHandler::GetContent)));
    writing(group.post("/save", route(f, &FileHandler::SaveContent)));
    writing(group.post("/create", route(f, &FileHandler::Create)));
    writing(group.post("/upload", route(f, &FileHandler::Upload)));
    reading(group.del("", route(f, &FileHandler::Delete)));
    reading(group.del("/delete", route(f, &FileHandler::Delete)));
    writing(group.post("/rename", route(f, &FileHandler::Rename)));
    writing(group.post("/copy", route(f, &FileHandler::Copy)));
    reading(group.get("/search", route(f, &FileHandler::Search)));
    writing(group.post("/replace", route(f, &FileHandler::ReplaceInFiles)));
    writing(group.post("/unzip", route(f, &FileHandler::Unzip)));
    writing(group.post("/zip", route(f, &FileHandler::Zip)));
  }
}

std::uint64_t FileHandler::bodyCap() const {
  const std::int64_t mb = cfg_.MaxUploadMB > 0 ? cfg_.MaxUploadMB : 512;
  return static_cast<std::uint64_t>(mb) * 1048576ULL;
}

http::Handler FileHandler::AsAccountUser() {
  // Write routes run this twice: once on the request head alone, before the body is read (so
  // an account over quota is refused before the client sends its upload), then with the body.
  // The body is bounded by the server at bodyCap (a larger one reads as "http: request body
  // too large"); handlers read it with the panel's identity, since the spool file is the
  // panel's, and do their file work through inAccount.
  return [this](http::Context& ctx) {
    auto account = requestAccount(ctx);
    if (!account) {
      ctx.fail(account.error());
      ctx.abort();
      return;
    }
    ctx.set(kFmUsername, account->Username);
    const std::string& method = ctx.request().method;
    if (method != "GET" && method != "DELETE" && account->overQuota()) {
      ctx.abortWithError(507, "Disk quota exceeded for this account");
      return;
    }
    ctx.next();
  };
}

Result<database::AccountDisk> FileHandler::requestAccount(const http::Context& ctx) {
  const bool admin = ctx.text(http::ctxkey::role) == "superadmin";
  const std::string id =
      admin ? ctx.request().query("accountId").value_or("") : std::string(ctx.text(http::ctxkey::accountId));
  if (admin && id.empty()) return forbidden("select an account (accountId is required)");
  std::optional<database::AccountDisk> account = TRY(database::AccountStore(db_).Disk(id));
  if (!account) return forbidden(admin ? "selected account not found" : "hosting account not found");
  if (auto checked = system::CheckUsername(account->Username); !checked) return forbidden(checked.error().message());
  return *std::move(account);
}

std::string FileHandler::getUsername(const http::Context& ctx) { return std::string(ctx.text(kFmUsername)); }

Result<std::string> FileHandler::securePath(const http::Context& ctx, std::string_view rel) {
  const std::string user = getUsername(ctx);
  if (user.empty()) return forbidden("account not resolved");
  return system::JoinWithin(system::HomeDir(user), rel);
}

Result<FileRequestTree> openRequestTree(const http::Context& ctx) {
  const std::string home = system::CleanPath(system::HomeDir(FileHandler::getUsername(ctx)));
  auto tree = system::HomeTree::open(home);
  if (!tree) return internal("File operation failed: " + tree.error().message());
  return FileRequestTree{std::move(*tree), home};
}

Result<void> FileHandler::List(http::Context& ctx) {
  const std::string target = TRY(securePath(ctx, ctx.request().query("path").value_or("")));
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    auto listing = system::listFolder(home.tree, home.rel(target));
    if (!listing) return internal("Failed to read directory: " + listing.error().message());
    ctx.response().setJsonText(200, listingJson(*listing));
    return {};
  });
}

Result<void> FileHandler::GetContent(http::Context& ctx) {
  const std::string rel = ctx.request().query("path").value_or("");
  if (rel.empty()) return badInput(std::string(kPathRequired));
  const std::string target = TRY(securePath(ctx, rel));
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    auto info = home.tree.status(home.rel(target), true);
    if (!info) return notFound("File not found");
    if (S_ISDIR(info->st_mode)) return badInput("Requested path is a directory, not a file");
    if (static_cast<std::uint64_t>(info->st_size) > kEditorLimit) {
      return badInput("File is too large to edit in browser (max 2MB)");
    }
    auto opened = system::openRegularBeneath(home.tree, home.rel(target));
    if (!opened) return internal("Failed to read file: " + opened.error().message());
    // The size of what was opened, not of what was looked at: the name may have changed since.
    const auto size = static_cast<std::uint64_t>(opened->info.st_size);
    if (size > kEditorLimit) return badInput("File is too large to edit in browser (max 2MB)");
    auto content = system::readUpTo(opened->fd.get(), size, target);
    if (!content) return internal("Failed to read file: " + content.error().message());
    ctx.json(200, nlohmann::ordered_json{{"path", rel}, {"content", *content}});
    return {};
  });
}

Result<void> FileHandler::SaveContent(http::Context& ctx) {
  auto in = TRY(http::bindJson(ctx, bodyCap()));
  const std::string rel = TRY(in.text("path", http::Required));
  const std::string content = TRY(in.text("content"));
  const std::string target = TRY(securePath(ctx, rel));
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    if (auto saved =
            system::writeWholeFile(home.tree, home.rel(target), content, 0644, system::LinkAtName::WriteThrough);
        !saved) {
      return std::unexpected(saveFailure(saved.error()));
    }
    ctx.message("File saved successfully");
    return {};
  });
}

Result<void> FileHandler::Create(http::Context& ctx) {
  auto in = TRY(http::bindJson(ctx, bodyCap()));
  const std::string dir = TRY(in.text("path"));
  const std::string name = TRY(in.text("name", http::Required));
  const bool isDir = TRY(in.boolean("isDir"));
  const std::string target = TRY(securePath(ctx, joinRequestPath(dir, text::baseName(name))));
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    const std::string rel = home.rel(target);
    if (home.tree.status(rel, true)) return conflict("A file or folder with that name already exists");
    auto failed = [](const Error& e) { return internal("Creation failed: " + e.message()); };
    if (isDir) {
      if (auto made = home.tree.makeDirs(rel, 0755); !made) return failed(made.error());
    } else {
      if (auto made = system::createEmptyFileIn(home.tree, rel); !made) return failed(made.error());
    }
    ctx.json(201, nlohmann::json{{"message", "Created successfully"}});
    return {};
  });
}

Result<void> FileHandler::Upload(http::Context& ctx) {
  // A large upload arrives spooled by the server in the data folder's private scratch folder, and
  // its file part is read from there in place: its bytes are written once more only into the
  // target's temporary file. Parts past memory of a body held in memory go to that folder too,
  // never the system's.
  auto form = http::parseMultipart(ctx.request(), {.tempDir = config::PrivateTmpDir()});
  if (!form && form.error().kind() == ErrorKind::Internal)
    return internal("Failed to save file: " + form.error().message());
  const http::FormFile* file = form ? form->file("file") : nullptr;
  if (file == nullptr) return badInput("No file uploaded");
  const std::string folder(form->value("path").value_or(""));
  const std::string target = TRY(securePath(ctx, joinRequestPath(folder, text::baseName(file->fileName))));
  // Opened with the panel's identity: the parts beyond memory sit in the panel's own files.
  auto reader = file->content.reader();
  if (!reader) return internal("Failed to save file: " + reader.error().message());
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    const std::string rel = home.rel(target);
    const std::string_view parent = text::relativeParent(rel);
    auto failed = [](const Error& e) -> Result<void> { return std::unexpected(saveFailure(e)); };
    if (auto made = home.tree.makeDirs(parent, 0750, true); !made) return failed(made.error());
    auto written = system::replaceFileAt(
        home.tree, rel, 0666,
        [&](int fd) -> Result<void> {
          FdWriter out(fd);
          TRY(copyStream(out, *reader));
          return {};
        },
        system::LinkAtName::WriteThrough);
    if (!written) return failed(written.error());
    ctx.message("File uploaded successfully");
    return {};
  });
}

Result<void> FileHandler::Delete(http::Context& ctx) {
  const std::string rel = ctx.request().query("path").value_or("");
  if (rel.empty()) return badInput(std::string(kPathRequired));
  const std::string target = TRY(securePath(ctx, rel));
  if (target == system::CleanPath(system::HomeDir(getUsername(ctx)))) {
    return badInput("Cannot delete your home root directory");
  }
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    if (auto removed = system::removeTree(home.tree, home.rel(target)); !removed) {
      if (removed.error().kind() == ErrorKind::NotFound) {
        ctx.message("Deleted successfully");
        return {};
      }
      return internal("Delete failed: " + removed.error().message());
    }
    ctx.message("Deleted successfully");
    return {};
  });
}

struct FilesTwoPaths {
  std::string source;
  std::string dest;
  bool overwrite = false;
};

// overwriteKey, when given, names an optional boolean that lets the destination be replaced.
Result<FilesTwoPaths> bindTwoPaths(const http::Context& ctx, std::uint64_t cap, std::string_view fromKey,
                                   std::string_view toKey, std::string_view overwriteKey = {}) {
  auto in = http::bindJson(ctx, cap);
  if (!in) return badInput("Invalid request: " + in.error().message());
  auto from = in->text(fromKey, http::Required);
  if (!from) return badInput("Invalid request: " + from.error().message());
  auto to = in->text(toKey, http::Required);
  if (!to) return badInput("Invalid request: " + to.error().message());
  bool overwrite = false;
  if (!overwriteKey.empty()) {
    auto flag = in->boolean(overwriteKey);
    if (!flag) return badInput("Invalid request: " + flag.error().message());
    overwrite = *flag;
  }
  auto source = FileHandler::securePath(ctx, *from);
  if (!source) return forbidden("Source path: " + source.error().message());
  auto dest = FileHandler::securePath(ctx, *to);
  if (!dest) return forbidden("Destination path: " + dest.error().message());
  return FilesTwoPaths{*source, *dest, overwrite};
}

Result<void> FileHandler::Rename(http::Context& ctx) {
  const FilesTwoPaths paths = TRY(bindTwoPaths(ctx, bodyCap(), "oldPath", "newPath", "overwrite"));
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    const std::string from = home.rel(paths.source);
    const std::string to = home.rel(paths.dest);
    if (!home.tree.status(from, true)) return notFound("Source file or directory does not exist");
    if (from.empty() || to.empty()) return internal("Failed to rename/move: the home folder cannot be moved");
    if (auto made = home.tree.makeDirs(text::relativeParent(to), 0755); !made) {
      return internal("Failed to create destination parent folder: " + made.error().message());
    }
    // Without the caller's say-so an existing entry is kept: the kernel refuses atomically, so
    // nothing created between a check and the rename is lost either.
    const auto target = paths.overwrite ? system::RenameTarget::Replace : system::RenameTarget::Keep;
    auto moved = system::renameIn(home.tree, from, to, target);
    if (!moved && moved.error().kind() == ErrorKind::Conflict) {
      return conflict("A file or folder with that name already exists");
    }
    if (!moved) return internal("Failed to rename/move: " + moved.error().message());
    ctx.message("Renamed/moved successfully");
    return {};
  });
}

Result<void> FileHandler::Copy(http::Context& ctx) {
  const FilesTwoPaths paths = TRY(bindTwoPaths(ctx, bodyCap(), "sourcePath", "destPath"));
  const std::string& source = paths.source;
  const std::string& dest = paths.dest;
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    const std::string from = home.rel(source);
    const std::string to = home.rel(dest);
    auto info = home.tree.status(from, false);
    if (!info || !(S_ISDIR(info->st_mode) || S_ISREG(info->st_mode))) {
      return notFound("Source file or directory does not exist");
    }
    if (to.empty()) return internal("Failed to copy: the destination is the home folder");
    if (auto made = home.tree.makeDirs(text::relativeParent(to), 0755); !made) {
      return internal("Failed to create destination parent folder: " + made.error().message());
    }
    auto copied =
        S_ISDIR(info->st_mode) ? system::copyFolderIn(home.tree, from, to) : system::copyFileIn(home.tree, from, to);
    if (!copied) {
      if (copied.error().kind() == ErrorKind::BadInput) return std::unexpected(copied.error());
      return internal("Failed to copy: " + copied.error().message());
    }
    ctx.message("Copied successfully");
    return {};
  });
}

}  // namespace korvel::handlers
