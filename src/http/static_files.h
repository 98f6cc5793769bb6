// The browser interface: files of the embedded tree, and the fallback that answers every
// request no route matched (an API 404, a page, or the root page for the client-side router).
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "http/context.h"
#include "http/embedded.h"

namespace korvel::http {

// Content type registered for a file name's extension (ours first, then the usual web
// types); nullopt when the extension is unknown.
std::optional<std::string_view> contentTypeByExtension(std::string_view fileName);
// Content type guessed from a file's first bytes (HTML, XML, PDF, images, fonts, archives,
// else plain text or octet-stream).
std::string_view detectContentType(std::string_view bytes);

class StaticSite {
 public:
  // Fails when the tree is empty or has no root "index.html".
  static Result<StaticSite> create(const EmbeddedTree& tree);

  // The fallback: "/api..." answers 404 {"error": "API endpoint not found"}; any other path
  // serves its file, its folder's index.html, or the root index.html.
  void fallback(Context& ctx) const;
  // Serves one file by its clean relative path, with Range and HEAD support.
  void serveFile(Context& ctx, std::string_view path) const;

 private:
  explicit StaticSite(const EmbeddedTree& tree) : tree_(&tree) {}
  // The path to serve for a request path outside /api.
  std::string resolve(std::string_view requestPath) const;

  const EmbeddedTree* tree_;
};

}  // namespace korvel::http
