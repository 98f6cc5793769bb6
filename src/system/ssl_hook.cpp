// certbot's manual HTTP challenge for hosted sites calls back into the executable with the
// hidden word kChallengeHookWord. Everything inside the document root happens with the account
// user's file-system identity, so links, folders and files the account's processes plant or swap
// there meet the kernel's checks for that user, never root's rights.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config/paths.h"
#include "system/files.h"
#include "system/nginx.h"
#include "system/safety.h"
#include "system/ssl.h"
#include "system/user_runner.h"

namespace korvel::system {
namespace {

// ACME tokens are base64url; a key authorisation is a token, a dot and a base64url thumbprint.
bool acmeText(std::string_view text, std::size_t maxSize, bool dotAllowed) {
  return !text.empty() && text.size() <= maxSize && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           (dotAllowed && c == '.');
  });
}

std::string_view environmentText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

Result<void> placeChallenge(bool place, std::string_view username, std::string_view webroot) {
  const std::string_view token = environmentText("CERTBOT_TOKEN");
  if (!acmeText(token, 256, false)) return badInput("CERTBOT_TOKEN is missing or not an ACME token");
  const std::string_view validation = environmentText("CERTBOT_VALIDATION");
  if (place && !acmeText(validation, 1024, true)) {
    return badInput("CERTBOT_VALIDATION is missing or not a key authorisation");
  }
  TRY_VOID(CheckUsername(username));
  if (!webroot.starts_with('/') || !SafeDocumentRoot(webroot) || !IsWithin(HomeDir(username), webroot)) {
    return badInput(fmt::format("webroot {} is not inside the home of {}", QuotedText(webroot), username));
  }
  const std::string folder = CleanPath(webroot) + "/.well-known/acme-challenge";
  const std::string file = folder + "/" + std::string(token);
  return AsUser(username, [&]() -> Result<void> {
    if (!place) {
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return failErrno("remove", file);
      }
      return {};
    }
    // The web server reads the token as another user.
    TRY_VOID(makeDirectories(folder, 0755));
    return writeFileAtomic(file, validation, 0644);
  });
}

}  // namespace

std::optional<int> RunChallengeHook(std::span<const std::string> args) {
  if (args.empty() || args[0] != kChallengeHookWord) return std::nullopt;
  try {
    if (args.size() != 5 || (args[1] != "auth" && args[1] != "cleanup")) {
      std::fputs("usage: korvel certbot-challenge-hook auth|cleanup <home base> <username> <webroot>\n", stderr);
      return 2;
    }
    // The folders certbot's umask would otherwise leave closed to the web server.
    ::umask(022);
    config::setHomeBase(args[2]);
    if (Result<void> done = placeChallenge(args[1] == "auth", args[3], args[4]); !done) {
      std::fputs(fmt::format("challenge file: {}\n", done.error().message()).c_str(), stderr);
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fputs(fmt::format("challenge file: {}\n", e.what()).c_str(), stderr);
    return 1;
  }
}

}  // namespace korvel::system
