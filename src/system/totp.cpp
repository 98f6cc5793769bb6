/*
 * Makes login secrets, shows them as key URIs and QR images, and checks the codes computed from
 * them. For set-up, the output of NewTOTPSecret can go into TOTPURI and that URI into
 * TOTPQRDataURL. A check runs from checkTOTP, which opens the sealed secret, to VerifyTOTP, which
 * tries three neighbouring steps through totpAt, and ends with the matched step stored for the
 * user. Nothing is remembered in memory between calls: the last used step and the administrator
 * setting live in the database.
 */
#include "system/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/escape.h"
#include "config/config.h"
#include "database/db.h"
#include "database/session_store.h"
#include "database/user_store.h"
#include "system/secretbox.h"

namespace korvel::system {
namespace {

constexpr std::string_view kAdmin2FASetting = "require_admin_2fa";
// A character's position is its five-bit value, so base32Value has to stay the exact inverse of
// this order.
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 160 bits divide evenly into 32 groups of five, so the encoded secret has no partly filled last
// character.
constexpr std::size_t kSecretBytes = 20;
constexpr int kQRImageSize = 256;
constexpr int kQRQuietZone = 4;  // modules of light margin that readers need around the symbol

// Letters give 0 to 25 and the digits 2 to 7 give 26 to 31. Lower case and "=" count as foreign
// and give -1, which is why totpAt strips and upper-cases first.
int base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The byte must arrive unsigned: a negative char would shift to a negative index into kHex. A
// blank (0x20) becomes "%20".
void appendPercent(std::string& out, unsigned char c) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

// One URL path segment: besides the unreserved characters, the sub-delimiters that cannot end a
// segment stay as they are (":" keeps "issuer:account" readable).
std::string escapePathSegment(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out += ch;
    } else {
      // Text beyond ASCII is escaped byte by byte, so a two-byte UTF-8 character becomes two %XX
      // groups.
      appendPercent(out, c);
    }
  }
  return out;
}

// application/x-www-form-urlencoded value: blanks become "+".
std::string escapeQueryValue(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Lets a unique_ptr own the symbol, so the early returns of TOTPQRDataURL need no release of their
// own.
struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// Draws the module grid, quiet zone included, at the largest whole number of pixels per module
// that fits, centred on a white square.
std::vector<unsigned char> drawQRPixels(const QRcode& code) {
  // A symbol 37 modules wide makes 45 with both margins; 256 / 45 gives 5 pixels per module, 225
  // in all. The offset is then 31 / 2 + 4 * 5 = 35, and the last dark pixel can lie at 219. The
  // largest QR symbol has 177 modules, 185 with margins, so even that fits at one pixel each.
  const int modules = code.width + 2 * kQRQuietZone;
  const int scale = std::max(1, kQRImageSize / modules);
  const int offset = (kQRImageSize - modules * scale) / 2 + kQRQuietZone * scale;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(kQRImageSize) * kQRImageSize, 0xff);
  for (int y = 0; y < code.width; ++y) {
    for (int x = 0; x < code.width; ++x) {
      // The library keeps the colour in the lowest bit of each module's byte and uses the other
      // bits for its own bookkeeping, so they are masked off.
      if ((code.data[y * code.width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        const int py = offset + y * scale + dy;
        for (int dx = 0; dx < scale; ++dx) {
          const int px = offset + x * scale + dx;
          pixels[static_cast<std::size_t>(py) * kQRImageSize + px] = 0;
        }
      }
    }
  }
  return pixels;
}

// Expects exactly kQRImageSize squared bytes, one per pixel and without row padding, since a row
// stride of 0 tells libpng that rows follow each other directly.
Result<std::string> encodePNG(const std::vector<unsigned char>& grey) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kQRImageSize;
  image.height = kQRImageSize;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // The first call only measures.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return internal("PNG encoding failed: " + why);
  }
  std::string png(size, '\0');
  if (png_image_write_to_memory(&image, png.data(), &size, 0, grey.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return internal("PNG encoding failed: " + why);
  }
  png_image_free(&image);
  // The second call sets size to the bytes really written, so the string is cut to that length.
  png.resize(size);
  return png;
}

}  // namespace

std::string EncodeBase32(std::string_view bytes) {
  std::string out;
  // Rounds up to whole characters: 20 bytes give 164 / 5 = 32, one byte gives 12 / 5 = 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char ch : bytes) {
    // Older bits run off the top of the 32-bit buffer harmlessly: at most four are still waiting
    // when eight new ones arrive.
    buffer = (buffer << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(buffer >> bits) & 31];
    }
  }
  // The remaining one to four bits are filled with zeros on the right. The byte 0x66 yields 01100
  // ("M") and leaves 110, which becomes 11000 ("Y"), so the result is "MY".
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

Result<std::string> DecodeBase32(std::string_view text) {
  // A final group of 1, 3 or 6 characters leaves bits that no byte string produces.
  const std::size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) {
    return badInput(fmt::format("illegal base32 data at input byte {}", text.size() - 1));
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = base32Value(text[i]);
    if (value < 0) return badInput(fmt::format("illegal base32 data at input byte {}", i));
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // For "MY" the buffer holds 12 * 32 + 24 = 408 in ten bits; shifted right by two that is
      // 0x66 again. The two bits left over are dropped.
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

Result<std::string> NewTOTPSecret() {
  std::array<unsigned char, kSecretBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return internal("random source failed");
  std::string secret = EncodeBase32(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // A plain memset before the array goes out of scope could be optimised away; this call is not.
  OPENSSL_cleanse(raw.data(), raw.size());
  return secret;
}

std::string TOTPURI(std::string_view secret, std::string_view accountLabel, std::string_view issuer) {
  // The colon is joined in before escaping and survives it. Issuer "My Panel" and account "bob"
  // give "My%20Panel:bob" in the path but "My+Panel" in the query.
  std::string label(issuer);
  label += ':';
  label += accountLabel;
  return fmt::format("otpauth://totp/{}?algorithm=SHA1&digits={}&issuer={}&period={}&secret={}",
                     escapePathSegment(label), kTOTPDigits, escapeQueryValue(issuer), kTOTPPeriodSeconds,
                     escapeQueryValue(secret));
}

Result<std::string> TOTPQRDataURL(std::string_view text) {
  // Cleared so that an ERANGE left by an earlier call is not taken for text that is too long.
  // Version 0 in the call lets the library pick the smallest symbol that fits.
  errno = 0;
  const std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeData(
      static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) {
    if (errno == ERANGE) return badInput("text too long for a QR code");
    return failErrno("QR encoding failed");
  }
  const std::string png = TRY(encodePNG(drawQRPixels(*code)));
  return "data:image/png;base64," + text::encodeBase64(png);
}

Result<std::string> totpAt(std::string_view secret, std::uint64_t counter) {
  while (secret.ends_with('=')) secret.remove_suffix(1);
  // A private copy, because the view cannot be changed and the copy is wiped after decoding.
  std::string upper(secret);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string key = TRY(DecodeBase32(upper));
  OPENSSL_cleanse(upper.data(), upper.size());
  // An empty key would make codes anyone can compute.
  if (key.empty()) return badInput("TOTP secret is empty");

  // HOTP hashes the counter as eight bytes with the highest first, so the loop fills from the end.
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macSize = 0;
  const unsigned char* done =
      HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(), &macSize);
  OPENSSL_cleanse(key.data(), key.size());
  if (done == nullptr || macSize < 20) return internal("HMAC-SHA1 failed");

  // The low four bits of the last byte choose where to read: 0x5a gives offset 10 and bytes 10 to
  // 13. At most offset 15 reads up to byte 18, within the 20 bytes checked above.
  const unsigned offset = mac[macSize - 1] & 0x0f;
  // The top bit is masked so that the number is the same whether read as signed or unsigned.
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // Leading zeros belong to the code: 2000000042 leaves 42, which becomes "000042".
  return fmt::format("{:06d}", binary % 1000000);
}

std::int64_t totpStep(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds / kTOTPPeriodSeconds;
}

std::optional<std::int64_t> VerifyTOTP(std::string_view secret, std::string_view code,
                                       std::chrono::system_clock::time_point now) {
  code = text::trimUnicodeSpace(code);
  // Must come before the comparison, which reads kTOTPDigits bytes from both sides whatever their
  // length.
  if (code.size() != kTOTPDigits) return std::nullopt;
  const std::int64_t step = totpStep(now);
  // At 1000 seconds the steps tried are 33, 32 and 34, which tolerates a device clock about one
  // period off. The matching step is returned, not the current one, because that is the one to be
  // spent.
  for (const std::int64_t counter : {step, step - 1, step + 1}) {
    // In the first period after the epoch step - 1 is negative and would wrap to a huge unsigned
    // counter.
    if (counter < 0) continue;
    auto expected = totpAt(secret, static_cast<std::uint64_t>(counter));
    if (!expected) return std::nullopt;
    // The length is public; the digits are compared without an early exit.
    if (CRYPTO_memcmp(expected->data(), code.data(), kTOTPDigits) == 0) return counter;
  }
  return std::nullopt;
}

bool checkTOTP(database::DB& db, std::string_view userId, std::string_view storedSecret, std::string_view code,
               std::int64_t lastCounter, std::chrono::system_clock::time_point now) {
  auto secret = DecryptSecret(storedSecret);
  if (!secret || secret->empty()) return false;
  const std::optional<std::int64_t> step = VerifyTOTP(*secret, code, now);
  OPENSSL_cleanse(secret->data(), secret->size());
  // With lastCounter 33, codes of steps 32 and 33 are refused although VerifyTOTP still matches
  // them; 34 passes.
  if (!step || !totpStepUnused(*step, lastCounter)) return false;
  // The condition on the stored counter refuses the second of two simultaneous uses of one code.
  // A failed write refuses as well: an unrecorded step could be used again.
  auto advanced = database::UserStore(db).AdvanceTOTPCounter(userId, *step);
  return advanced && *advanced;
}

bool AdminRequires2FA(database::DB& db, const config::Config& cfg) {
  if (const std::optional<std::string> stored = db.GetSetting(kAdmin2FASetting)) return *stored == "1";
  return cfg.RequireAdmin2FA;
}

Result<void> setAdmin2FARequirement(database::DB& db, bool on) {
  // The setting is written first, and a failure here leaves the sessions untouched. If the release
  // fails afterwards, the error is returned with the new setting already stored.
  TRY_VOID(db.SetSetting(kAdmin2FASetting, on ? "1" : "0"));
  // Sessions left flagged stay at the prompt, where the skip still releases them.
  if (!on) TRY_VOID(database::SessionStore(db).ReleaseSetup2FA());
  return {};
}

}  // namespace korvel::system
