/*
 * Describes the wanted archive as JSON and pipes it to a Python script, which writes the zip and
 * then patches any falsely stated sizes into the finished file. Entry data travels as hex, because
 * JSON text must be valid UTF-8 and the data may be any bytes.
 */
#include "support/test_zip.h"

#include <nlohmann/json.hpp>

#include "system/process.h"

namespace korvel::testing {
namespace {

// The Unix file type and mode go in the upper 16 bits of external_attr, so a file of mode 0644
// gets 0o100644 << 16. The second pass patches the uncompressed size at offset 22 of the local
// header and 24 of the central record. It steps through the central directory in entry order,
// which matches the order of writing; each record is 46 bytes plus its name, extra field and
// comment, so one with a 5-byte name and neither of the others takes 51.
constexpr const char* kTestZipScript = R"(
import json, sys, zipfile
spec = json.load(sys.stdin)
with zipfile.ZipFile(spec["path"], "w", zipfile.ZIP_DEFLATED) as z:
    for e in spec["entries"]:
        info = zipfile.ZipInfo(e["name"], date_time=(2025, 3, 1, 2, 0, 0))
        kind = e["kind"]
        if kind == "folder":
            info.external_attr = ((0o040000 | e["mode"]) << 16) | 0x10
        elif kind == "symlink":
            info.external_attr = (0o120000 | e["mode"]) << 16
        else:
            info.external_attr = (0o100000 | e["mode"]) << 16
        info.create_system = 3
        # A link's target is stored, as Info-ZIP writes links and libarchive reads them.
        info.compress_type = zipfile.ZIP_STORED if kind == "symlink" else zipfile.ZIP_DEFLATED
        z.writestr(info, bytes.fromhex(e["hex"]))
        e["offset"] = info.header_offset
# An entry may state another uncompressed size than it holds: patched in its local header and in
# the central directory, which the readers believe.
data = bytearray(open(spec["path"], "rb").read())
central = data.find(b"PK\x01\x02")
for e in spec["entries"]:
    if e.get("stated") is not None:
        data[e["offset"] + 22:e["offset"] + 26] = e["stated"].to_bytes(4, "little")
        data[central + 24:central + 28] = e["stated"].to_bytes(4, "little")
    name_len = int.from_bytes(data[central + 28:central + 30], "little")
    extra_len = int.from_bytes(data[central + 30:central + 32], "little")
    comment_len = int.from_bytes(data[central + 32:central + 34], "little")
    central += 46 + name_len + extra_len + comment_len
open(spec["path"], "wb").write(bytes(data))
)";

std::string testZipHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be negative for bytes from 0x80 up, which would index before the digits. As
    // unsigned, 0xaf gives 10 and 15, so "af".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

Result<void> writeTestZip(const std::string& path, const std::vector<TestZipEntry>& entries) {
  nlohmann::json spec{{"path", path}, {"entries", nlohmann::json::array()}};
  for (const TestZipEntry& e : entries) {
    const char* kind = e.kind == TestZipEntry::Kind::Folder    ? "folder"
                       : e.kind == TestZipEntry::Kind::Symlink ? "symlink"
                                                               : "file";
    // The mode travels as a plain number: 0644 is sent as 420, and the script combines it with the
    // file type bits.
    nlohmann::json entry{{"name", e.name}, {"hex", testZipHex(e.data)}, {"mode", e.mode}, {"kind", kind}};
    // Left out when unset; the script then leaves the true size in both headers.
    if (e.statedSize) entry["stated"] = *e.statedSize;
    spec["entries"].push_back(std::move(entry));
  }
  system::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-c", kTestZipScript};
  // The description goes through standard input, since the script itself takes up the -c argument;
  // this also keeps large entries clear of the limit on argument length.
  command.stdinData = spec.dump();
  const system::ProcessResult result = system::runProcess(command);
  // The error carries the interpreter's output, to show why the script failed.
  if (!result.ok()) return internal("python3 zipfile: " + result.output);
  return {};
}

}  // namespace korvel::testing
