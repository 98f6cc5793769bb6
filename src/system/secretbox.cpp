#include "system/secretbox.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/fd_io.h"
#include "config/paths.h"
#include "system/files.h"
#include "system/key_file.h"

namespace korvel::system {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyFileName = "secret.key";

using SecretKey = std::array<unsigned char, kKeySize>;

// ---- OpenSSL helpers ----

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::unexpected<Error> cryptoFailure(std::string_view what) { return internal(fmt::format("{} failed", what)); }

int cipherLength(std::size_t size) { return static_cast<int>(size); }

// ---- key file ----

// Reads the key file. Only a regular file of exactly 32 bytes is a key; a link, a FIFO (which
// would block the read) or another length is not.
Result<SecretKey> readKeyFile(const std::string& path) {
  const FileDescriptor file = TRY(openRegularFile(path));
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fileError("stat", path, errno);
  // One byte more than a key, to tell a longer file from a key.
  std::array<unsigned char, kKeySize + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      OPENSSL_cleanse(buf.data(), buf.size());
      return fileError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeySize) {
    OPENSSL_cleanse(buf.data(), buf.size());
    return internal(fmt::format("{} holds {} bytes, not a {}-byte key", path, got, kKeySize));
  }
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);  // tighten only; a failure changes nothing
  SecretKey key{};
  std::copy_n(buf.begin(), kKeySize, key.begin());
  OPENSSL_cleanse(buf.data(), buf.size());
  return key;
}

// Creates the folder and any missing parents with mode 0700 (it holds keys); folders that exist
// keep their mode. Failures show up when the key file is created inside.
void makePrivateDirs(const std::string& dir) {
  const std::filesystem::path path(dir);
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    (void)::mkdir(partial.c_str(), 0700);  // existing levels (or read-only ones) fail harmlessly
  }
}

// Publishes a fresh key whole or not at all, never over an existing file, so that the key file is
// never seen half-written and a process or thread racing us ends up with the same key: whoever
// links first wins, the others read the winner's file.
Result<SecretKey> createKeyFile(const std::string& dir, const std::string& path) {
  SecretKey fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return internal("random source failed");

  makePrivateDirs(dir);

  const Result<bool> published =
      publishPrivateFile(path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
  if (published && *published) return fresh;
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (!published) return std::unexpected(published.error());
  // Someone else's file stands there: a complete key of another task, or something damaged that
  // must be left for the administrator (values sealed under it would otherwise be lost).
  if (auto winner = readKeyFile(path)) return winner;
  return fileError("open", path, EEXIST);
}

Result<SecretKey> readOrCreateKey() {
  const std::string& dir = config::dataDir();
  const std::string path = dir + "/" + kKeyFileName;
  if (auto key = readKeyFile(path)) return key;
  return createKeyFile(dir, path);
}

// The key is loaded by the first caller and then shared read-only. A failed load is not kept:
// the next caller tries again, so a passing failure (no descriptors left, a disk that was full)
// does not stop the secret box until the next restart.
struct KeyCache {
  std::mutex mu;
  std::atomic<bool> loaded{false};
  SecretKey key{};
};

KeyCache& keyCache() {
  static KeyCache cache;
  return cache;
}

Result<const SecretKey*> loadSecretKey() {
  KeyCache& cache = keyCache();
  if (cache.loaded.load(std::memory_order_acquire)) return &cache.key;
  const std::lock_guard lock(cache.mu);
  if (!cache.loaded.load(std::memory_order_relaxed)) {
    auto key = readOrCreateKey();
    if (!key) return std::unexpected(key.error());
    cache.key = *key;
    OPENSSL_cleanse(key->data(), key->size());
    cache.loaded.store(true, std::memory_order_release);
  }
  return &cache.key;
}

Result<std::string> sealBox(const SecretKey& key, std::string_view text) {
  std::string box(kNonceSize + text.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1) return internal("random source failed");

  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return cryptoFailure("cipher set-up");
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out) != 1) {
    return cryptoFailure("cipher set-up");
  }
  if (EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(text.data()),
                        cipherLength(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + kNonceSize + text.size()) != 1) {
    return cryptoFailure("encryption");
  }
  return std::string(kSealedPrefix) + text::encodeBase64(box);
}

Result<std::string> openBox(const SecretKey& key, std::string_view box) {
  if (box.size() < kNonceSize) return internal("ciphertext too short");
  const std::string kWrongKey = "cannot decrypt stored secret (wrong secret.key?)";
  if (box.size() < kNonceSize + kTagSize) return internal(kWrongKey);
  const auto* in = reinterpret_cast<const unsigned char*>(box.data());
  const std::size_t cipherSize = box.size() - kNonceSize - kTagSize;

  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return cryptoFailure("cipher set-up");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) != 1) {
    return cryptoFailure("cipher set-up");
  }
  std::string text(cipherSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  int len = 0;
  // The tag is const to us; OpenSSL's control call only reads it.
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(in + kNonceSize + cipherSize, kTagSize, tag.begin());
  const bool ok = EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, cipherLength(cipherSize)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(text.data(), text.size());
    return internal(kWrongKey);
  }
  return text;
}

}  // namespace

Result<std::string> EncryptSecret(std::string_view text) {
  if (text.empty() || text.starts_with(kSealedPrefix)) return std::string(text);
  const SecretKey* key = TRY(loadSecretKey());
  return sealBox(*key, text);
}

Result<std::string> DecryptSecret(std::string_view stored) {
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  const SecretKey* key = TRY(loadSecretKey());
  const std::string box = TRY(text::decodeBase64(stored.substr(kSealedPrefix.size())));
  return openBox(*key, box);
}

void forgetSecretKeyForTesting() {
  KeyCache& cache = keyCache();
  const std::lock_guard lock(cache.mu);
  OPENSSL_cleanse(cache.key.data(), cache.key.size());
  cache.loaded.store(false, std::memory_order_release);
}

}  // namespace korvel::system
