#include "system/ssh_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/fd_io.h"
#include "config/paths.h"
#include "system/key_file.h"

namespace korvel::system {
namespace {

constexpr std::string_view kEd25519KeyType = "ssh-ed25519";
constexpr std::string_view kOpenSSHKeyMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::size_t kEd25519Size = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
// Unencrypted keys are padded to the cipher block size of "none".
constexpr std::size_t kOpenSSHPadBlock = 8;
// OpenSSH's own line width for the armoured text.
constexpr std::size_t kOpenSSHLineWidth = 70;
// A real key file is about 400 bytes; anything far larger is not one.
constexpr std::size_t kMaxSSHKeyFileSize = std::size_t{64} * 1024;

struct SSHPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using SSHPkey = std::unique_ptr<EVP_PKEY, SSHPkeyFree>;

struct SSHMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A string that clears itself: the seed and the private key text pass through these.
struct WipedString {
  std::string text;
  WipedString() = default;
  explicit WipedString(std::string t) : text(std::move(t)) {}
  WipedString(WipedString&& other) noexcept : text(std::move(other.text)) {}
  WipedString& operator=(WipedString&&) = delete;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

// ---- SSH wire form: big-endian u32, and strings as a u32 length followed by the bytes ----

void putSSHUint32(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value >> 24);
  out += static_cast<char>(value >> 16);
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value);
}

void putSSHString(std::string& out, std::string_view bytes) {
  putSSHUint32(out, static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
}

class SSHWireReader {
 public:
  explicit SSHWireReader(std::string_view data) : data_(data) {}

  bool uint32(std::uint32_t& value) {
    if (data_.size() < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(data_.data());
    value = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
            static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
    data_.remove_prefix(4);
    return true;
  }
  bool string(std::string_view& value) {
    std::uint32_t size = 0;
    if (!uint32(size) || size > data_.size()) return false;
    value = data_.substr(0, size);
    data_.remove_prefix(size);
    return true;
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

std::string ed25519PublicBlob(std::string_view publicKey) {
  std::string blob;
  putSSHString(blob, kEd25519KeyType);
  putSSHString(blob, publicKey);
  return blob;
}

SSHPkey ed25519FromSeed(std::string_view seed) {
  return SSHPkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

Result<std::string> ed25519PublicOf(std::string_view seed) {
  if (seed.size() != kEd25519Size) return internal("ed25519 seed must be 32 bytes");
  const SSHPkey key = ed25519FromSeed(seed);
  std::string publicKey(kEd25519Size, '\0');
  std::size_t size = publicKey.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &size) != 1 ||
      size != kEd25519Size) {
    return internal("ed25519 key set-up failed");
  }
  return publicKey;
}

Result<WipedString> generateEd25519Seed() {
  const SSHPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  WipedString seed(std::string(kEd25519Size, '\0'));
  std::size_t size = seed.text.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.text.data()), &size) != 1 ||
      size != kEd25519Size) {
    return internal("ed25519 key generation failed");
  }
  return seed;
}

std::unexpected<Error> badOpenSSHKey(std::string_view why) {
  return internal(fmt::format("not a usable OpenSSH private key: {}", why));
}

// The Base64 between the armour lines, without its line breaks.
Result<std::string> openSSHArmourBody(std::string_view text) {
  const std::size_t begin = text.find(kOpenSSHBegin);
  if (begin == std::string_view::npos || text.find_first_not_of(" \t\r\n") != begin) {
    return badOpenSSHKey("no \"BEGIN OPENSSH PRIVATE KEY\" line");
  }
  const std::size_t bodyStart = begin + kOpenSSHBegin.size();
  const std::size_t end = text.find(kOpenSSHEnd, bodyStart);
  if (end == std::string_view::npos) return badOpenSSHKey("no \"END OPENSSH PRIVATE KEY\" line");
  std::string body;
  for (const char c : text.substr(bodyStart, end - bodyStart)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
  }
  return body;
}

}  // namespace

SSHSigner::SSHSigner(std::string seed, std::string publicKey, std::string privateKeyText)
    : seed_(std::move(seed)), publicBlob_(std::move(publicKey)), privateText_(std::move(privateKeyText)) {}

SSHSigner::~SSHSigner() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
  OPENSSL_cleanse(privateText_.data(), privateText_.size());
}

std::string SSHSigner::authorizedKey() const {
  return std::string(kEd25519KeyType) + " " + text::encodeBase64(publicBlob_);
}

std::string SSHSigner::fingerprint() const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(publicBlob_.data(), publicBlob_.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
  std::string encoded = text::encodeBase64(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

Result<std::string> SSHSigner::sign(std::string_view data) const {
  const SSHPkey key = ed25519FromSeed(seed_);
  const std::unique_ptr<EVP_MD_CTX, SSHMdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, kEd25519SignatureSize> signature{};
  std::size_t size = signature.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      size != kEd25519SignatureSize) {
    return internal("ed25519 signing failed");
  }
  std::string blob;
  putSSHString(blob, kEd25519KeyType);
  putSSHString(blob, std::string_view(reinterpret_cast<const char*>(signature.data()), size));
  return blob;
}

Result<std::string> encodeOpenSSHPrivateKey(std::string_view seed, std::string_view comment) {
  const std::string publicKey = TRY(ed25519PublicOf(seed));
  const std::string blob = ed25519PublicBlob(publicKey);

  // The private section: two equal check numbers (they tell a wrong passphrase on encrypted keys),
  // the key, its comment, then padding 1, 2, 3, ... to the block size.
  std::uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) return internal("random source failed");
  WipedString privateSection;
  std::string& section = privateSection.text;
  section.reserve(256);
  putSSHUint32(section, check);
  putSSHUint32(section, check);
  putSSHString(section, kEd25519KeyType);
  putSSHString(section, publicKey);
  putSSHUint32(section, static_cast<std::uint32_t>(seed.size() + publicKey.size()));
  section += seed;
  section += publicKey;
  putSSHString(section, comment);
  for (char pad = 1; section.size() % kOpenSSHPadBlock != 0; ++pad) section += pad;

  WipedString file;
  std::string& raw = file.text;
  raw.reserve(512);
  raw += kOpenSSHKeyMagic;
  putSSHString(raw, "none");  // cipher
  putSSHString(raw, "none");  // key derivation
  putSSHString(raw, "");      // its options
  putSSHUint32(raw, 1);       // one key
  putSSHString(raw, blob);
  putSSHString(raw, section);

  const WipedString encoded(text::encodeBase64(raw));
  std::string text;
  text.reserve(encoded.text.size() + encoded.text.size() / kOpenSSHLineWidth + 80);
  text += kOpenSSHBegin;
  text += '\n';
  for (std::size_t at = 0; at < encoded.text.size(); at += kOpenSSHLineWidth) {
    text += std::string_view(encoded.text).substr(at, kOpenSSHLineWidth);
    text += '\n';
  }
  text += kOpenSSHEnd;
  text += '\n';
  return text;
}

Result<SSHSigner> parseOpenSSHPrivateKey(std::string_view text) {
  const WipedString body(TRY(openSSHArmourBody(text)));
  auto decoded = text::decodeBase64(body.text);
  if (!decoded) return badOpenSSHKey("bad Base64");
  const WipedString raw(std::move(*decoded));
  std::string_view data = raw.text;
  if (!data.starts_with(kOpenSSHKeyMagic)) return badOpenSSHKey("no openssh-key-v1 header");
  SSHWireReader reader(data.substr(kOpenSSHKeyMagic.size()));
  std::string_view cipher;
  std::string_view kdf;
  std::string_view kdfOptions;
  std::uint32_t keyCount = 0;
  std::string_view blob;
  std::string_view section;
  if (!reader.string(cipher) || !reader.string(kdf) || !reader.string(kdfOptions) || !reader.uint32(keyCount) ||
      !reader.string(blob) || !reader.string(section)) {
    return badOpenSSHKey("cut short");
  }
  if (cipher != "none" || kdf != "none") return badOpenSSHKey("protected by a passphrase");
  if (keyCount != 1) return badOpenSSHKey("not exactly one key");
  if (section.size() % kOpenSSHPadBlock != 0) return badOpenSSHKey("bad padding");

  SSHWireReader inner(section);
  std::uint32_t check1 = 0;
  std::uint32_t check2 = 0;
  std::string_view keyType;
  std::string_view publicKey;
  std::string_view secret;
  std::string_view comment;
  if (!inner.uint32(check1) || !inner.uint32(check2) || !inner.string(keyType)) return badOpenSSHKey("cut short");
  if (check1 != check2) return badOpenSSHKey("check numbers differ");
  if (keyType != kEd25519KeyType) return badOpenSSHKey(fmt::format("key type {:?} is not ssh-ed25519", keyType));
  if (!inner.string(publicKey) || !inner.string(secret) || !inner.string(comment)) return badOpenSSHKey("cut short");
  const std::string_view padding = inner.rest();
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (static_cast<unsigned char>(padding[i]) != i + 1) return badOpenSSHKey("bad padding");
  }
  if (publicKey.size() != kEd25519Size || secret.size() != 2 * kEd25519Size ||
      secret.substr(kEd25519Size) != publicKey) {
    return badOpenSSHKey("malformed ed25519 key");
  }
  std::string seed(secret.substr(0, kEd25519Size));
  const auto derived = ed25519PublicOf(seed);
  if (!derived || *derived != publicKey || ed25519PublicBlob(publicKey) != blob) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return badOpenSSHKey("public and private halves do not match");
  }
  return SSHSigner(std::move(seed), std::string(blob), std::string(text));
}

std::string backupSSHKeyPath() { return config::dataDir() + "/backup_ssh_ed25519"; }

Result<SSHSigner> backupSSHSigner() {
  // One lock for every read and creation, so two requests of this process never make two keys;
  // between processes the no-replace link decides and the loser reads the winner's file.
  static std::mutex keyFileLock;
  const std::lock_guard lock(keyFileLock);
  const std::string path = backupSSHKeyPath();
  const auto parseFile = [&path](const std::string& text) -> Result<SSHSigner> {
    auto signer = parseOpenSSHPrivateKey(text);
    if (!signer) return wrapped("panel SSH key " + path, signer.error());
    return signer;
  };

  if (auto existing = readPrivateFile(path, kMaxSSHKeyFileSize)) {
    const WipedString text(std::move(*existing));
    return parseFile(text.text);
  }

  const WipedString seed(TRY(generateEd25519Seed()));
  const WipedString text(TRY(encodeOpenSSHPrivateKey(seed.text, kBackupSSHKeyComment)));
  const auto published = publishPrivateFile(path, text.text);
  if (published && *published) return parseFile(text.text);
  // Someone else's file stands there (another process won the race), or ours could not be made.
  if (auto existing = readPrivateFile(path, kMaxSSHKeyFileSize)) {
    const WipedString theirs(std::move(*existing));
    return parseFile(theirs.text);
  }
  if (!published) return std::unexpected(published.error());
  return fileError("create", path, EEXIST);
}

std::string backupSSHHostPart(std::string_view hostName) {
  if (hostName.empty() || hostName.find_first_of(" \n") != std::string_view::npos) return "server";
  return std::string(hostName);
}

Result<std::string> BackupSSHPublicKey() {
  const SSHSigner signer = TRY(backupSSHSigner());
  std::array<char, HOST_NAME_MAX + 1> host{};
  std::string_view hostName;
  if (::gethostname(host.data(), host.size() - 1) == 0) hostName = host.data();
  return fmt::format("{} {}@{}", signer.authorizedKey(), kBackupSSHKeyComment, backupSSHHostPart(hostName));
}

}  // namespace korvel::system
