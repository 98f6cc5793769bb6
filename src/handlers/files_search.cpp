// The file manager's search (by name or content) and replace routes.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "handlers/files.h"
#include "handlers/files_internal.h"
#include "http/json.h"
#include "system/file_search.h"
#include "system/safety.h"

namespace korvel::handlers {

Result<void> FileHandler::Search(http::Context& ctx) {
  const std::string query = ctx.request().query("query").value_or("");
  if (query.empty()) return badInput("Query parameter is required");
  const std::string root = TRY(securePath(ctx, ctx.request().query("path").value_or("")));
  // Every other value of type, a missing one included, means a search by content.
  const bool byName = ctx.request().query("type").value_or("") == "filename";
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    auto hits = system::searchTree(home.tree, home.rel(root), query, byName);
    if (!hits) return internal("Search failed: " + hits.error().message());
    // Starting from an array makes a search without hits answer [] rather than null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const system::SearchHit& hit : *hits) {
      out.push_back(nlohmann::ordered_json{{"path", hit.path}, {"line", hit.line}, {"text", hit.text}});
    }
    ctx.json(200, out);
    return {};
  });
}

Result<void> FileHandler::ReplaceInFiles(http::Context& ctx) {
  auto in = TRY(http::bindJson(ctx, bodyCap()));
  const std::string query = TRY(in.text("query", http::Required));
  // Only query is Required. An empty replacement is accepted and turns the call into a deletion of
  // the matches.
  const std::string replacement = TRY(in.text("replacement"));
  const std::string dir = TRY(in.text("path"));
  const std::vector<std::string> listed = TRY(in.textList("files"));
  const std::string root = TRY(securePath(ctx, dir));
  const std::string homePath = system::CleanPath(system::HomeDir(getUsername(ctx)));
  return inAccount(ctx, [&]() -> Result<void> {
    FileRequestTree home = TRY(openRequestTree(ctx));
    std::vector<std::string> candidates;
    // A non-empty list decides the candidates alone, and the tree under path is then not walked.
    // Its entries are relative to the home, unlike the items of Zip: "site/a.php" sent with path
    // "site" means "site/a.php", not "site/site/a.php". Entries that leave the home are dropped.
    if (!listed.empty()) {
      for (const std::string& item : listed) {
        const std::string joined = system::CleanPath(fmt::format("{}/{}", homePath, item));
        if (system::IsWithin(homePath, joined)) candidates.push_back(home.rel(joined));
      }
    } else {
      auto walked = system::searchableFiles(home.tree, home.rel(root));
      if (!walked) return internal("Failed to walk directory: " + walked.error().message());
      candidates = std::move(*walked);
    }
    // Stays null until a first file changes, so a run without matches answers "affected": null and
    // not an empty array.
    nlohmann::ordered_json affected = nullptr;
    std::int64_t total = 0;
    // Files are rewritten one after another, and those with a count of 0 are left out of the
    // answer. Counts of 3, 0 and 2 give two affected entries, "Successfully processed 2 files" and
    // a totalReplacements of 5.
    for (const std::string& rel : candidates) {
      const std::size_t count = system::replaceInFile(home.tree, rel, query, replacement);
      if (count == 0) continue;
      if (affected.is_null()) affected = nlohmann::ordered_json::array();
      affected.push_back(nlohmann::ordered_json{{"path", rel}, {"occurrences", count}});
      total += static_cast<std::int64_t>(count);
    }
    const std::size_t files = affected.is_null() ? 0 : affected.size();
    ctx.json(200, nlohmann::ordered_json{{"message", "Successfully processed " + std::to_string(files) + " files"},
                                         {"affected", affected},
                                         {"totalReplacements", total}});
    return {};
  });
}

}  // namespace korvel::handlers
