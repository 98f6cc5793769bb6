#include "system/curl_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <string>

namespace korvel::system {
namespace {

// The shared object the development package links against (libcurl4-openssl-dev), by its
// versioned name, so that the loader finds it where it would have at start.
constexpr const char* kCurlLibrary = "libcurl.so.4";

template <typename Function>
bool curlEntry(void* library, const char* name, Function& into) {
  void* found = ::dlsym(library, name);
  if (found == nullptr) return false;
  into = reinterpret_cast<Function>(found);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  return true;
}

Result<CurlApi> curlLoad() {
  // Never unloaded: the library keeps global state for the rest of the process.
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return internal(fmt::format("cannot load {}: {}", kCurlLibrary, why != nullptr ? why : "unknown error"));
  }
  CurlApi api;
  CURLcode (*globalInit)(long) = nullptr;
  if (!curlEntry(library, "curl_global_init", globalInit) || !curlEntry(library, "curl_easy_init", api.easyInit) ||
      !curlEntry(library, "curl_easy_setopt", api.easySetopt) ||
      !curlEntry(library, "curl_easy_perform", api.easyPerform) ||
      !curlEntry(library, "curl_easy_getinfo", api.easyGetinfo) ||
      !curlEntry(library, "curl_easy_cleanup", api.easyCleanup) ||
      !curlEntry(library, "curl_easy_strerror", api.easyStrerror) ||
      !curlEntry(library, "curl_slist_append", api.slistAppend) ||
      !curlEntry(library, "curl_slist_free_all", api.slistFreeAll)) {
    return internal(fmt::format("{} lacks an entry point the panel uses", kCurlLibrary));
  }
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return internal("cannot set up the HTTPS client");
  return api;
}

}  // namespace

Result<const CurlApi*> curlApi() {
  static const Result<CurlApi> loaded = curlLoad();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace korvel::system
