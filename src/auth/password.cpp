#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "common/base64.h"

namespace korvel::auth {
namespace {

constexpr std::size_t kBcryptMaxBytes = 72;
constexpr std::string_view kDummyPassword = "korvel-dummy-password-never-valid";

// What bcrypt is given: the password itself when it fits, else the base64 text of its
// SHA-256 digest (44 bytes, never a NUL).
std::string bcryptInput(std::string_view password) {
  if (password.size() <= kBcryptMaxBytes) return std::string(password);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest.data());
  return text::encodeBase64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool isBcryptHash(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt_r of the phrase with the setting (a salt or a whole hash); nothing on failure, which
// libxcrypt reports by an output that starts with '*'.
std::optional<std::string> runCrypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*' || out[0] == '\0') return std::nullopt;
  return std::string(out);
}

const std::string& dummyHash() {
  static const std::string hash = HashPassword(kDummyPassword).value_or(std::string());
  return hash;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return badInput("password contains a NUL byte");
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt.data(), static_cast<int>(salt.size())) == nullptr) {
    return failErrno("bcrypt: cannot make a salt");
  }
  auto hash = runCrypt(bcryptInput(password), salt.data());
  if (!hash) return internal("bcrypt: hashing failed");
  return *hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!isBcryptHash(hash) || password.find('\0') != std::string_view::npos) return false;
  const std::string stored(hash);
  auto computed = runCrypt(bcryptInput(password), stored);
  if (!computed || computed->size() != stored.size()) return false;
  return CRYPTO_memcmp(computed->data(), stored.data(), stored.size()) == 0;
}

void BurnPasswordCheck(std::string_view password) {
  const std::string& hash = dummyHash();
  if (hash.empty()) {
    // No dummy hash (bcrypt failed at start): still spend one bcrypt run.
    (void)HashPassword(password);
    return;
  }
  (void)CheckPassword(hash, password);
}

void PrepareDummyHash() { (void)dummyHash(); }

std::string PasswordPolicy(std::string_view password) {
  if (password.size() < kMinPasswordBytes) return "Password must be at least 12 characters";
  if (password.size() > kMaxPasswordBytes) return "Password is too long";
  if (password.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return "Password contains invalid characters";
  }
  return {};
}

}  // namespace korvel::auth
