/*
 * Lets environment variables replace the ACME server, the WordPress release address and the CA
 * files used with them. Each settings object is fetched whole, changed only where a variable
 * passes the shape check, and stored back, so an unset or refused variable leaves the current
 * value in place.
 */
#include "system/outside_sources.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "system/ssl.h"
#include "system/wordpress.h"

namespace korvel::system {
namespace {

enum class OutsideShape { HttpsAddress, AbsolutePath };

// The values reach argument vectors, environments and URLs: printable, without blanks.
std::optional<std::string> outsideSetting(const char* name, OutsideShape shape) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset and is skipped without a warning.
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text = value;
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f;
  });
  const bool shaped =
      shape == OutsideShape::HttpsAddress ? text.starts_with("https://") && text.size() > 8 : text.starts_with('/');
  // The warning leaves out the value, which may hold control characters here.
  if (!plain || !shaped) {
    log::printf("Warning: {} ignored: not {}", name,
                shape == OutsideShape::HttpsAddress ? "an https:// address" : "an absolute path");
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

void readOutsideSourceOverrides() {
  CertbotSettings certbot = certbotSettings();
  if (auto server = outsideSetting("KORVEL_ACME_SERVER", OutsideShape::HttpsAddress)) {
    certbot.acmeServer = *server;
    log::printf("certbot: ACME directory {}", *server);
  }
  if (auto bundle = outsideSetting("KORVEL_ACME_CA_BUNDLE", OutsideShape::AbsolutePath)) certbot.acmeCABundle = *bundle;
  setCertbotSettings(std::move(certbot));

  WordPressSettings wordpress = wordPressSettings();
  if (auto base = outsideSetting("KORVEL_WORDPRESS_URL", OutsideShape::HttpsAddress)) {
    while (base->ends_with('/')) base->pop_back();
    if (base->size() > std::string_view("https://").size()) {
      wordpress.baseURL = *base;
      log::printf("WordPress: releases from {}", *base);
    } else {
      log::printf("Warning: KORVEL_WORDPRESS_URL ignored: no host");
    }
  }
  if (auto ca = outsideSetting("KORVEL_WORDPRESS_CA", OutsideShape::AbsolutePath)) wordpress.caFile = *ca;
  setWordPressSettings(std::move(wordpress));
}

}  // namespace korvel::system
