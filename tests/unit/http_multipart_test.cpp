/*
 * Runs the multipart/form-data parser on hand-built bodies and checks the fields, files, limits,
 * errors and disk use that result. Small helpers assemble a body from parts and a closing
 * delimiter. The fixture provides an empty directory for files the parser writes, and counting its
 * entries shows whether a part was spilled or left behind. One body is spooled to a file first, to
 * follow who keeps that file alive. The last test exercises the header value parser on its own.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace korvel::http {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBoundary = "----korvelTestBoundary7MA4YWxk";
const std::string kContentType = "multipart/form-data; boundary=" + std::string(kBoundary);

// The last CRLF belongs to the delimiter that follows, so the parser must not count it as data.
// Extra headers need their own closing CRLF, because the next one written is the blank line that
// ends the headers.
std::string part(std::string_view disposition, std::string_view content, std::string_view extraHeaders = "") {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: " + std::string(disposition) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(content) + "\r\n";
}
std::string closing() { return "--" + std::string(kBoundary) + "--\r\n"; }

// A failed read is recorded as a test failure and yields an empty string, so the caller still
// reaches its own comparison.
std::string readAll(const RequestBody& body) {
  auto text = body.readAll(1ULL << 30);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// Spool and parts directories are kept apart so that a count of the latter sees only what the
// parser wrote, not the body it was given.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-multipart-test-");
    spoolDir_ = dir_.path() / "spool";
    tempDir_ = dir_.path() / "parts";
    fs::create_directory(spoolDir_);
    fs::create_directory(tempDir_);
  }

  MultipartOptions options() const {
    MultipartOptions o;
    o.tempDir = tempDir_;
    return o;
  }
  std::size_t partFiles() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tempDir_), fs::directory_iterator()));
  }

  testing::TempDir dir_;
  fs::path spoolDir_;
  fs::path tempDir_;
};

TEST_F(MultipartTest, FieldsAndFilesWithTheirNames) {
  // A part without a file name becomes a field, one with a file name becomes a file, and the
  // attachment part is dropped. The first file holds a line break and two dashes, the start of a
  // delimiter, which must stay data.
  const std::string text = "preamble is ignored\r\n" + part("form-data; name=\"path\"", "/public_html") +
                           part("form-data; name=\"overwrite\"", "true") +
                           part("form-data; name=\"file\"; filename=\"index.php\"", "<?php echo 1;\r\n--not a boundary",
                                "Content-Type: application/x-php\r\n") +
                           part("form-data; name=\"file\"; filename=\"../../etc/passwd\"", "") +
                           part("form-data; name=\"note\"; filename*=UTF-8''na%C3%AFve%20r%C3%A9sum%C3%A9.txt", "é") +
                           part("attachment; name=\"ignored\"", "x") + closing() + "epilogue";
  auto form = parseMultipart(RequestBody::fromMemory(text), kContentType, options());
  ASSERT_TRUE(form) << form.error().message();

  ASSERT_EQ(form->fields().size(), 2U);
  EXPECT_EQ(form->value("path"), "/public_html");
  EXPECT_EQ(form->value("overwrite"), "true");
  EXPECT_EQ(form->value("ignored"), std::nullopt);

  auto files = form->filesOf("file");
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0]->fileName, "index.php");
  EXPECT_EQ(files[0]->contentType, "application/x-php");
  EXPECT_EQ(readAll(files[0]->content), "<?php echo 1;\r\n--not a boundary");
  EXPECT_FALSE(files[0]->onDisk());
  // Names are handed over as sent; the upload handler decides what is safe.
  EXPECT_EQ(files[1]->fileName, "../../etc/passwd");
  EXPECT_EQ(files[1]->size(), 0U);
  ASSERT_NE(form->file("note"), nullptr);
  EXPECT_EQ(form->file("note")->fileName, "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt");
}

TEST_F(MultipartTest, BareLineFeedsAndQuotedBoundaries) {
  // The break before a delimiter is not data, even as a bare line feed. For b, the three line
  // feeds end the header, form the blank line and lead into the delimiter, which leaves an empty
  // value. Nothing has to follow the closing dashes.
  const std::string text =
      "--b1\nContent-Disposition: form-data; name=\"a\"\n\nvalue one\n--b1\n"
      "Content-Disposition: form-data; name=\"b\"\n\n\n--b1--";
  auto form = parseMultipart(RequestBody::fromMemory(text), "Multipart/Form-Data; boundary=\"b1\"", options());
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->value("a"), "value one");
  EXPECT_EQ(form->value("b"), "");
}

TEST_F(MultipartTest, EmptyFormHasOnlyTheClosingBoundary) {
  auto form = parseMultipart(RequestBody::fromMemory(closing()), kContentType, options());
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_TRUE(form->fields().empty());
  EXPECT_TRUE(form->files().empty());
}

TEST_F(MultipartTest, MalformedInputIsBadInput) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
  };
  const std::string b = std::string(kBoundary);
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is refused whatever the body holds.
  // With the boundary "other" the body never contains a matching delimiter, and the unterminated
  // cases stop before the closing one.
  const Case cases[] = {
      {"not multipart", "application/json", "{}"},
      {"no content type", "", "x"},
      {"no boundary", "multipart/form-data", part("form-data; name=\"a\"", "1") + closing()},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'x'), "x"},
      {"wrong boundary", "multipart/form-data; boundary=other", part("form-data; name=\"a\"", "1") + closing()},
      {"empty body", kContentType, ""},
      {"unterminated part", kContentType, "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc"},
      {"unterminated headers", kContentType, "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"header without colon", kContentType, "--" + b + "\r\nnonsense\r\n\r\nx\r\n" + closing()},
      {"huge header", kContentType, "--" + b + "\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\nx\r\n" + closing()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = parseMultipart(RequestBody::fromMemory(c.body), c.contentType, options());
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().kind(), ErrorKind::BadInput);
  }
  EXPECT_EQ(partFiles(), 0U);
}

TEST_F(MultipartTest, LimitsOnFieldsAndPartCount) {
  MultipartOptions limited = options();
  // Each six-byte value fits the limit of 10 alone, but 6 + 6 = 12 does not, so the limit covers
  // the fields together.
  limited.maxFieldBytes = 10;
  auto tooLarge = parseMultipart(RequestBody::fromMemory(part("form-data; name=\"a\"", "123456") +
                                                         part("form-data; name=\"b\"", "123456") + closing()),
                                 kContentType, limited);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(), "multipart: message too large");

  limited = options();
  limited.maxParts = 3;
  std::string many;
  for (int i = 0; i < 4; ++i) many += part("form-data; name=\"f" + std::to_string(i) + "\"", "x");
  auto tooMany = parseMultipart(RequestBody::fromMemory(many + closing()), kContentType, limited);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "multipart: too many parts");
}

TEST_F(MultipartTest, FilesPastTheMemoryBudgetGoToDiskAndLeaveWithTheForm) {
  MultipartOptions small = options();
  small.maxMemory = 100;
  const std::string first(60, 'a');
  const std::string second(60, 'b');  // 60 + 60 > 100: the second one spills
  const std::string text = part("form-data; name=\"f\"; filename=\"1.txt\"", first) +
                           part("form-data; name=\"f\"; filename=\"2.txt\"", second) + closing();
  {
    // The form's lifetime ends with the inner scope, so the count after it shows that destroying
    // the form removes the spilled file.
    auto form = parseMultipart(RequestBody::fromMemory(text), kContentType, small);
    ASSERT_TRUE(form) << form.error().message();
    auto files = form->filesOf("f");
    ASSERT_EQ(files.size(), 2U);
    EXPECT_FALSE(files[0]->onDisk());
    EXPECT_TRUE(files[1]->onDisk());
    EXPECT_EQ(readAll(files[1]->content), second);
    EXPECT_EQ(partFiles(), 1U);
    ASSERT_NE(files[1]->content.file(), nullptr);
    // The mask drops bits such as setuid; what remains must be 0600, readable and writable by the
    // owner alone.
    EXPECT_EQ(fs::status(*files[1]->content.file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(partFiles(), 0U);
}

TEST_F(MultipartTest, FailureAfterSpillingLeavesNoFile) {
  MultipartOptions small = options();
  small.maxMemory = 10;
  // The first file, 50 bytes against a budget of 10, goes to disk before the second one fails for
  // lack of a closing delimiter. It must be removed although no form was returned to own it.
  const std::string text =
      part("form-data; name=\"f\"; filename=\"1.txt\"", std::string(50, 'a')) + "--" + std::string(kBoundary) +
      "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"2\"\r\n\r\n" + std::string(5000, 'z');
  auto form = parseMultipart(RequestBody::fromMemory(text), kContentType, small);
  ASSERT_FALSE(form);
  EXPECT_EQ(partFiles(), 0U);
}

// The body is read in 64 KiB pieces; a delimiter cut by a read at any offset must still be
// found, and bytes that only resemble one must stay data.
TEST_F(MultipartTest, DelimiterCutByReadsAtEveryOffset) {
  const std::string head =
      "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  const std::string lookalike = "\r\n--" + std::string(kBoundary.substr(0, kBoundary.size() - 1));
  // The delimiter is CRLF, two dashes and the 30-character boundary, 34 bytes. Subtracting the
  // head size makes it start at body offsets 65446 to 65545 over the 100 rounds, so it first lies
  // wholly before the read limit at 65536, is then cut at each of its bytes, and at last lies
  // wholly after it.
  for (std::size_t size = 65536 - head.size() - 90; size < 65536 - head.size() + 10; ++size) {
    std::string content(size, 'x');
    // The lookalike is the delimiter without its last character. It replaces as many bytes as it
    // has, so the content keeps its size.
    content.replace(size / 2, lookalike.size(), lookalike);
    // For even sizes the content ends in the start of a delimiter, directly followed by the real
    // one. A search that dropped the failed match without looking again from the next CRLF would
    // miss it.
    if (size % 2 == 0) content.replace(size - 3, 3, "\r\n-");
    const std::string text = head + content + "\r\n" + closing();
    auto form = parseMultipart(RequestBody::fromMemory(text), kContentType, options());
    ASSERT_TRUE(form) << size << ": " << form.error().message();
    ASSERT_NE(form->file("f"), nullptr);
    ASSERT_EQ(readAll(form->file("f")->content), content) << size;
  }
}

// A part above the 32 MiB memory budget of a body the server spooled to disk is read where it
// lies in the spool file: nothing is written beside it, and the spool file stays while the form
// reads it.
TEST_F(MultipartTest, LargePartOfASpooledBodyIsReadInPlace) {
  const std::uint64_t largeSize = kMultipartMemory + 123457;
  const fs::path spool = spoolDir_ / "body";
  std::uint64_t bodySize = 0;
  {
    std::ofstream out(spool, std::ios::binary);
    const std::string head = part("form-data; name=\"path\"", "/backups") + "--" + std::string(kBoundary) +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"site.tar.gz\"\r\n"
                             "Content-Type: application/gzip\r\n\r\n";
    out << head;
    std::string chunk(1 << 20, '\0');
    // The letters restart with each 1 MiB chunk: 1048576 % 26 is 22, so the alphabet does not run
    // on across chunks, and the check below has to reduce the offset by the chunk size first.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    for (std::uint64_t written = 0; written < largeSize;) {
      const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), largeSize - written);
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      written += n;
    }
    const std::string tail = "\r\n" + part("form-data; name=\"after\"", "yes") + closing();
    out << tail;
    // Closing flushes the stream; before that, the size on disk could fall short of the bytes
    // written.
    out.close();
    bodySize = fs::file_size(spool);
  }
  {
    // Declared outside the inner scope so that the form outlives both the body and the parse
    // result. From then on it alone keeps the spool file in existence.
    std::optional<MultipartForm> form;
    {
      RequestBody body = RequestBody::fromFile(spool, bodySize);
      auto parsed = parseMultipart(body, kContentType, options());
      ASSERT_TRUE(parsed) << parsed.error().message();
      form = std::move(*parsed);
    }
    EXPECT_EQ(form->value("path"), "/backups");
    EXPECT_EQ(form->value("after"), "yes");
    const FormFile* file = form->file("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileName, "site.tar.gz");
    EXPECT_EQ(file->contentType, "application/gzip");
    EXPECT_EQ(file->size(), largeSize);
    EXPECT_TRUE(file->onDisk());
    EXPECT_EQ(partFiles(), 0U);
    ASSERT_NE(file->content.file(), nullptr);
    EXPECT_EQ(*file->content.file(), spool);

    // Stream the part back and compare it with the pattern that was written.
    auto reader = file->content.reader();
    ASSERT_TRUE(reader);
    std::string buffer(1 << 16, '\0');
    std::uint64_t offset = 0;
    bool same = true;
    while (true) {
      auto n = reader->read(buffer);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      for (std::size_t i = 0; i < *n && same; ++i) {
        same = buffer[i] == static_cast<char>('a' + ((offset + i) % (1 << 20)) % 26);
      }
      offset += *n;
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(offset, largeSize);
    EXPECT_EQ(readAll(file->content.slice(3, 4)), "defg");
  }
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_EQ(partFiles(), 0U);
}

TEST(MediaTypeParse, ParametersQuotingAndErrors) {
  // A semicolon inside quotes does not split, and parameter names are lower-cased. A backslash
  // before a letter stays, which preserves the Windows path, while one before a quote is removed
  // as an escape.
  auto media = parseMediaType("form-data; name=\"a;b\"; FileName=\"C:\\dir\\x.txt\"; q=\"say \\\"hi\\\"\"");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->type, "form-data");
  EXPECT_EQ(media->params.at("name"), "a;b");
  EXPECT_EQ(media->params.at("filename"), "C:\\dir\\x.txt");
  EXPECT_EQ(media->params.at("q"), "say \"hi\"");
  for (const char* bad : {"", "form-data; name=\"unterminated", "form-data; name", "form-data; a=1; a=2", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseMediaType(bad));
  }
}

}  // namespace
}  // namespace korvel::http
