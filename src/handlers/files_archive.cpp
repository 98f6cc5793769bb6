// The file manager's archive routes: unzip an archive where it lies, pack items into a zip or a
// gzip-compressed tar.
#include <cctype>

#include <fmt/format.h>

#include "common/text.h"
#include "handlers/files.h"
#include "handlers/files_internal.h"
#include "http/json.h"
#include "system/file_archive.h"
#include "system/safety.h"

namespace korvel::handlers {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes of UTF-8 names can be. The lowered copy serves only the suffix tests; the path that
// is opened or written keeps its case.
std::string lowerArchiveName(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<void> FileHandler::Unzip(http::Context& ctx) {
  auto in = http::bindJson(ctx, bodyCap());
  // A body that fails to bind is carried over as the error of rel, so it and a missing path end in
  // the same answer.
  auto rel = in ? in->text("path", http::Required) : Result<std::string>(std::unexpected(in.error()));
  if (!rel) return badInput("Zip file path is required");
  const std::string target = TRY(securePath(ctx, *rel));
  if (!lowerArchiveName(target).ends_with(".zip")) return badInput("Only .zip files can be unzipped");
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    const std::string archive = home.rel(target);
    // The contents land beside the archive: "site/backup.zip" unpacks into "site".
    const std::string dest(text::relativeParent(archive));
    if (auto done = system::unzipArchive(home.tree, archive, dest); !done) {
      return internal("Extraction failed: " + done.error().message());
    }
    ctx.message("Archive successfully unzipped");
    return {};
  });
}

Result<void> FileHandler::Zip(http::Context& ctx) {
  constexpr std::string_view kBad = "Files list and target archive name are required";
  auto in = http::bindJson(ctx, bodyCap());
  if (!in || !in->has("files")) return badInput(std::string(kBad));
  auto files = in->textList("files");
  auto name = in->text("name", http::Required);
  auto dir = in->text("path");
  if (!files || !name || !dir) return badInput(std::string(kBad));

  const std::string base = TRY(securePath(ctx, *dir));
  const std::string home = system::CleanPath(system::HomeDir(getUsername(ctx)));
  // The name may hold folders, so two checks apply: its last element must be a safe name, and the
  // cleaned whole must stay in the home. With base at "site", "../x.zip" is accepted as "x.zip" in
  // the home, while one more "../" is refused.
  const std::string target = system::CleanPath(base + "/" + *name);
  if (!system::ValidSafeName(text::baseName(*name)) || !system::IsWithin(home, target)) {
    return forbidden("Invalid archive destination path");
  }
  std::vector<std::string> items;
  for (const std::string& item : *files) {
    // Items are relative to the request's path, not to the home. One that leaves the home is
    // dropped without failing the request, so the archive holds just the rest.
    const std::string joined = system::CleanPath(fmt::format("{}/{}", base, item));
    if (system::IsWithin(home, joined)) items.push_back(system::homeRelative(home, joined));
  }
  const std::string lower = lowerArchiveName(*name);
  // The name alone picks the format: "Site.TGZ" gives a gzip-compressed tar, "site.zip" a zip, and
  // a plain "site.tar" is refused before any file work starts.
  system::ArchiveFormat format = system::ArchiveFormat::Zip;
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) {
    format = system::ArchiveFormat::TarGzip;
  } else if (!lower.ends_with(".zip")) {
    return badInput("Unsupported archive format (must end in .zip or .tar.gz)");
  }
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree tree = TRY(openRequestTree(ctx));
    if (auto packed = system::packFiles(tree.tree, format, tree.rel(target), tree.rel(base), items); !packed) {
      return internal("Compression failed: " + packed.error().message());
    }
    ctx.message("Archive successfully compressed");
    return {};
  });
}

}  // namespace korvel::handlers
