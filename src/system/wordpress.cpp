/*
 * Fetches the WordPress release, sets up a site's files from it and reads database settings back
 * from a finished wp-config.php. downloadWordPress gets the published checksum first, then streams
 * the archive through one curl callback that hashes and stores it, and returns a rewound
 * descriptor. SetUpWordPressFiles takes such a descriptor, unpacks it, and only then can render
 * the configuration, because the sample comes out of the archive. The salts from wpSalts reach
 * renderWPConfig through WPConfigValues. The settings sit in one process-wide holder, and each
 * download works on the values it read at its start.
 */
#include "system/wordpress.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "config/paths.h"
#include "system/account_files.h"
#include "system/curl_library.h"
#include "system/host_form.h"
#include "system/safety.h"
#include "system/service_settings.h"
#include "system/wp_archive.h"
#include "system/wp_plugins.h"

namespace korvel::system {
namespace {

// Holds neither a single quote nor a backslash, the two characters that need escaping in a PHP
// single-quoted literal, so a salt keeps its 64 characters in wp-config.php.
constexpr std::string_view kWpSaltAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#%()*+,-./:;<=>?@[]^_{|}~";
static_assert(kWpSaltAlphabet.size() == 88);
constexpr std::size_t kWpSaltLength = 64;
constexpr std::size_t kWpReleaseChecksumCap = 1024;
// Only the start of the comment, so the match does not depend on how the rest of it is worded.
constexpr std::string_view kWpConfigMarker = "/* That's all, stop editing!";

// Built on first use, so it does not depend on the order in which static objects of different
// sources are initialised.
ServiceSettings<WordPressSettings>& wordPressHolder() {
  static ServiceSettings<WordPressSettings> holder;
  return holder;
}

struct WpReleaseDigestCloser {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Where the bytes of one transfer go: a file (hashed as it is written) or memory, both capped.
struct WpReleaseSink {
  // Borrowed, as is digest: the caller closes the one and frees the other. A negative fd sends the
  // bytes to memory instead, and those are not hashed.
  int fd = -1;
  std::string memory;
  EVP_MD_CTX* digest = nullptr;
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  bool overCap = false;
  // Kept because libcurl reports only a general write error when the callback gives up;
  // wpReleaseFetch turns this into the real cause.
  int writeErrno = 0;
};

// The libcurl write callback: any return value other than the chunk's size ends the transfer.
std::size_t wpReleaseCurlWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<WpReleaseSink*>(user);
  const std::size_t n = size * count;
  // Counted before the test, so a chunk that would pass the cap is dropped whole. With a cap of
  // 1024 and 1000 bytes received, a 100-byte chunk makes 1100 and nothing of it is stored;
  // reaching exactly 1024 is allowed.
  sink->received += n;
  if (sink->received > sink->cap) {
    sink->overCap = true;
    return 0;
  }
  if (sink->fd < 0) {
    sink->memory.append(data, n);
    return n;
  }
  if (sink->digest != nullptr) EVP_DigestUpdate(sink->digest, data, n);
  // write may take only part of the chunk, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->writeErrno = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// Runs one GET into sink and succeeds only for status 200. On failure the sink may already hold
// part of the body or an error page, so the caller must not use its contents.
Result<void> wpReleaseFetch(const WordPressSettings& s, const std::string& url, WpReleaseSink& sink) {
  const CurlApi& http = *TRY(curlApi());
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(http.easyInit(), http.easyCleanup);
  if (!curl) return internal("could not start the HTTP client");
  CURL* c = curl.get();
  std::array<char, CURL_ERROR_SIZE> errorText{};
  http.easySetopt(c, CURLOPT_URL, url.c_str());
  http.easySetopt(c, CURLOPT_PROTOCOLS_STR, "https");
  http.easySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  http.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
  http.easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  http.easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.caFile.empty()) http.easySetopt(c, CURLOPT_CAINFO, s.caFile.c_str());
  http.easySetopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  http.easySetopt(c, CURLOPT_TIMEOUT, static_cast<long>(s.downloadTimeout.count()));
  // Refuses early when the server announces a larger size; the callback's own count covers answers
  // that come without a length.
  http.easySetopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
  http.easySetopt(c, CURLOPT_USERAGENT, "Korvel");
  http.easySetopt(c, CURLOPT_ERRORBUFFER, errorText.data());
  http.easySetopt(c, CURLOPT_WRITEFUNCTION, wpReleaseCurlWrite);
  http.easySetopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode done = http.easyPerform(c);
  // The sink's reasons are tested before the curl code, because both show up there only as a write
  // error.
  if (sink.overCap || done == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(Error(ErrorKind::Remote, fmt::format("{}: larger than {} bytes", url, sink.cap)));
  }
  if (sink.writeErrno != 0) return failErrno("write the download", sink.writeErrno);
  if (done != CURLE_OK) {
    const std::string why = errorText[0] != '\0' ? std::string(errorText.data()) : http.easyStrerror(done);
    return std::unexpected(Error(ErrorKind::Remote, fmt::format("{}: {}", url, why)));
  }
  long status = 0;
  http.easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 301 or 302 is an error here as well.
  if (status != 200) return std::unexpected(Error(ErrorKind::Remote, fmt::format("{}: HTTP status {}", url, status)));
  return {};
}

std::string wpReleaseHex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// The published checksum file: the hex digits first, perhaps followed by a file name.
std::string wpReleasePublishedSum(std::string_view text) {
  std::string sum;
  for (char ch : text) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) break;
    // Lower-cased to match wpReleaseHex, so a published "DA39" compares equal to a computed
    // "da39". Text that does not begin with a hex digit gives an empty sum, which the caller's
    // length test refuses.
    sum += static_cast<char>(ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch);
  }
  return sum;
}

// The file has no name, so an early return or a crash leaves nothing to clean up: its space is
// released with the last descriptor. It is opened for reading too, because the archive is unpacked
// through the same descriptor.
Result<FileDescriptor> wpReleaseUnnamedFile() {
  const std::string& dir = config::dataDir();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // The file system (EOPNOTSUPP) or the kernel (EISDIR) lacks O_TMPFILE. A named temporary file
  // unlinked at once gives the same result; mkostemp also creates it 0600.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    std::string pattern = dir + "/.wordpress-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  if (fd < 0) return failErrno("create a file in", dir);
  return FileDescriptor(fd);
}

// The first occurrence of from in text, if any, replaced by to.
void wpConfigReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

constexpr std::uint64_t kWpSiteConfigReadCap = std::uint64_t{1} << 20;
constexpr mode_t kWpSiteRootMode = 0750;
// Owner only, since the file holds the database password and the salts.
constexpr mode_t kWpSiteConfigMode = 0600;
constexpr mode_t kWpSitePluginsMode = 0755;

// An empty a stands for the home folder itself: it gives "wp-config.php", not "/wp-config.php",
// while "site" gives "site/wp-config.php".
std::string wpSiteJoin(const std::string& a, std::string_view b) {
  return a.empty() ? std::string(b) : a + "/" + std::string(b);
}

}  // namespace

Result<void> CheckReleaseArchive(int archiveFd) {
  struct stat info {};
  if (::fstat(archiveFd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return internal("the release archive is not a regular file");
  }
  return {};
}

// Nothing is rolled back on an error: files already unpacked stay in root.
Result<void> SetUpWordPressFiles(const std::string& username, const std::string& root, int archiveFd,
                                 const WPConfigValues& values) {
  const HomeTree tree = TRY(HomeTree::open(HomeDir(username)));
  const std::string rootRel = homeRelative(tree.path(), root);
  const FileDescriptor rootFd = TRY(tree.makeDirs(rootRel, kWpSiteRootMode));
  // Reads from the descriptor's current position, so one that was read before has to be rewound
  // first. This must come before the sample is opened, as the archive brings it.
  TRY_VOID(extractTarGzStrip1(archiveFd, rootFd.get(), root));
  const std::string sampleRel = wpSiteJoin(rootRel, "wp-config-sample.php");
  const OpenedFile sampleFile = TRY(openRegularBeneath(tree, sampleRel));
  const std::string sample = TRY(readUpTo(sampleFile.fd.get(), kWpSiteConfigReadCap, sampleRel));
  const std::string configRel = wpSiteJoin(rootRel, "wp-config.php");
  TRY_VOID(writeWholeFile(tree, configRel, renderWPConfig(sample, values), kWpSiteConfigMode));
  // writeWholeFile keeps the mode of a file that was already there.
  const FileDescriptor config = TRY(tree.openBeneath(configRel, O_RDONLY | O_NOFOLLOW));
  if (::fchmod(config.get(), kWpSiteConfigMode) != 0) return failErrno("chmod wp-config.php");
  const std::string pluginsRel = wpSiteJoin(rootRel, "wp-content/plugins");
  TRY(tree.makeDirs(pluginsRel, kWpSitePluginsMode));
  return ExtractPlugins(tree.path() + "/" + pluginsRel);
}

// WordPress sees plain HTTP behind a proxy that ends TLS, so the first line sets HTTPS from the
// forwarded header. The two defines make it write files directly instead of asking for FTP access,
// and turn off its built-in code editor. All must run before wp-settings.php is loaded, which the
// sample does after the marker comment.
const std::string_view kWPConfigExtraLines =
    "if (isset($_SERVER['HTTP_X_FORWARDED_PROTO']) && $_SERVER['HTTP_X_FORWARDED_PROTO'] === 'https') { "
    "$_SERVER['HTTPS'] = 'on'; }\n"
    "define( 'FS_METHOD', 'direct' );\n"
    "define( 'DISALLOW_FILE_EDIT', true );\n";

WordPressSettings wordPressSettings() { return wordPressHolder().get(); }

void setWordPressSettings(WordPressSettings settings) { wordPressHolder().set(std::move(settings)); }

Result<FileDescriptor> downloadWordPress() {
  if (devMode()) return internal("WordPress install is only available on the server");
  const WordPressSettings s = wordPressSettings();
  const std::string archiveURL = s.baseURL + "/latest.tar.gz";

  WpReleaseSink sum;
  sum.cap = kWpReleaseChecksumCap;
  // The small checksum file goes first, so a missing or malformed one fails before the large
  // transfer starts.
  TRY_VOID(wpReleaseFetch(s, archiveURL + ".sha1", sum));
  const std::string expected = wpReleasePublishedSum(sum.memory);
  // SHA-1 is 20 bytes, hence 40 hex digits; a longer digest such as SHA-256 with 64 is refused
  // too.
  if (expected.size() != 40) {
    return std::unexpected(Error(ErrorKind::Remote, "the published checksum of the release is not a SHA-1"));
  }

  FileDescriptor file = TRY(wpReleaseUnnamedFile());
  std::unique_ptr<EVP_MD_CTX, WpReleaseDigestCloser> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) return internal("SHA-1 unavailable");
  WpReleaseSink body;
  body.fd = file.get();
  body.digest = digest.get();
  body.cap = s.maxArchiveBytes;
  TRY_VOID(wpReleaseFetch(s, archiveURL, body));
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdSize = 0;
  if (EVP_DigestFinal_ex(digest.get(), md.data(), &mdSize) != 1) return internal("SHA-1 failed");
  if (wpReleaseHex(md.data(), mdSize) != expected) {
    return std::unexpected(Error(ErrorKind::Remote, "the release archive does not match its published checksum"));
  }
  // The writes left the position at the end; without this the unpacker would read an empty
  // archive.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return failErrno("seek");
  return file;
}

std::string sha1Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdSize = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &mdSize, EVP_sha1(), nullptr);
  return wpReleaseHex(md.data(), mdSize);
}

// One draw of 512 bytes serves all salts: character j of salt i comes from byte i * 64 + j.
// Character 5 of salt 2 uses byte 133; if that is 200, 200 % 88 = 24 picks 'y'.
Result<std::array<std::string, 8>> wpSalts() {
  std::array<std::string, 8> salts;
  std::array<unsigned char, kWpSaltLength * 8> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return internal("the random source failed");
  }
  for (std::size_t i = 0; i < salts.size(); ++i) {
    salts[i].reserve(kWpSaltLength);
    for (std::size_t j = 0; j < kWpSaltLength; ++j) {
      salts[i] += kWpSaltAlphabet[random[i * kWpSaltLength + j] % kWpSaltAlphabet.size()];
    }
  }
  return salts;
}

std::string renderWPConfig(std::string_view sample, const WPConfigValues& values) {
  std::string text(sample);
  // The search text includes the sample's quotes, because PHPSingleQuoted brings its own; leaving
  // them out would quote the value twice.
  wpConfigReplaceFirst(text, "'database_name_here'", PHPSingleQuoted(values.dbName));
  wpConfigReplaceFirst(text, "'username_here'", PHPSingleQuoted(values.dbUser));
  wpConfigReplaceFirst(text, "'password_here'", PHPSingleQuoted(values.dbPassword));
  constexpr std::string_view kPhrase = "'put your unique phrase here'";
  std::size_t from = 0;
  for (const std::string& salt : values.salts) {
    const std::size_t at = text.find(kPhrase, from);
    if (at == std::string::npos) break;
    const std::string quoted = PHPSingleQuoted(salt);
    text.replace(at, kPhrase.size(), quoted);
    // Continues behind the inserted literal, so each salt fills the next placeholder. If the
    // sample has fewer than eight, the remaining salts go unused; further ones stay as they are.
    from = at + quoted.size();
  }
  if (const std::size_t marker = text.find(kWpConfigMarker); marker != std::string::npos) {
    text.insert(marker, kWPConfigExtraLines);
  }
  return text;
}

std::pair<std::string, std::string> extractWPDBDetails(std::string_view config) {
  // Compiled once and reused. Latin-1 treats every byte as one character, so a configuration that
  // is not valid UTF-8 can still be searched.
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    // The value must consist of letters, digits and underscores up to the closing quote: 'shop_db'
    // is found, while 'shop-db' does not match and leaves its half of the pair empty.
    return RE2(R"(define\(\s*['"](DB_NAME|DB_USER)['"]\s*,\s*['"]([A-Za-z0-9_]+)['"])", options);
  }();
  std::pair<std::string, std::string> found;
  re2::StringPiece input(config.data(), config.size());
  std::string key;
  std::string value;
  // Each match moves input past itself, which ends the loop and lets a later define overwrite an
  // earlier one.
  while (RE2::FindAndConsume(&input, pattern, &key, &value)) {
    (key == "DB_NAME" ? found.first : found.second) = value;
  }
  return found;
}

}  // namespace korvel::system
