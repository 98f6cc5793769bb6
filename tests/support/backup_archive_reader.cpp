#include "support/backup_archive_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/stream.h"
#include "support/text_files.h"
#include "system/backup_stream.h"
#include "system/files.h"
#include "system/process.h"

namespace korvel::testing {
namespace {

constexpr const char* kReaderScript = R"PY(
import json, os, sys, zipfile
zpath, src, dumps = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
out = {"names": [], "modes": {}, "mismatch": [], "metadata": None, "dumps": {}}
with zipfile.ZipFile(zpath) as z:
    out["bad"] = z.testzip()
    for info in z.infolist():
        name = info.filename
        out["names"].append(name)
        out["modes"][name] = (info.external_attr >> 16) & 0o7777
        if info.is_dir():
            continue
        data = z.read(info)
        if name == "metadata.json":
            out["metadata"] = data.decode("utf-8", "replace")
        elif name.startswith("_databases/"):
            if dumps:
                out["dumps"][name] = data.decode("utf-8", "replace")
        else:
            with open(os.path.join(src, name), "rb") as f:
                if f.read() != data:
                    out["mismatch"].append(name)
print(json.dumps(out))
)PY";

}  // namespace

Result<void> decryptBackupFile(const std::filesystem::path& sealedPath, const std::filesystem::path& plainPath) {
  const system::FileDescriptor in(::open(sealedPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return internal("open " + sealedPath.string());
  const system::FileDescriptor out(::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return internal("open " + plainPath.string());
  FdReader reader(in.get());
  FdWriter writer(out.get());
  return system::DecryptStream(writer, reader);
}

Result<nlohmann::json> readZipWithPython(const std::filesystem::path& zipPath,
                                         const std::filesystem::path& sourceFolder, bool withDumps) {
  const std::filesystem::path script = zipPath.parent_path() / "read_zip.py";
  writeText(script, kReaderScript);
  system::Command python;
  python.program = "/usr/bin/python3";
  python.args = {script.string(), zipPath.string(), sourceFolder.string(), withDumps ? "1" : "0"};
  python.separateStdout = true;
  python.outputCap = std::size_t{64} << 20;
  const system::ProcessResult result = system::runProcess(python);
  std::filesystem::remove(script);
  if (!result.ok()) return internal("python zipfile: " + result.errorMessage() + ": " + result.output);
  try {
    return nlohmann::json::parse(result.stdoutText);
  } catch (const std::exception& e) {
    return internal(std::string("python zipfile output: ") + e.what());
  }
}

}  // namespace korvel::testing
