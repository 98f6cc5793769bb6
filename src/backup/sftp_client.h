// The SFTP protocol (version 3, as OpenSSH speaks it) over one SSH channel. Our own client rather
// than the SSH library's: it keeps up to 64 reads or writes in flight per file, and it reads the
// server's extensions so that a rename onto an existing name uses posix-rename@openssh.com where
// offered (atomic), falling back to remove-then-rename elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/stream.h"
#include "system/sftp_ssh.h"

namespace korvel::backup {

struct SftpAttrs {
  bool hasSize = false;
  std::uint64_t size = 0;
  bool hasPermissions = false;
  std::uint32_t permissions = 0;
  bool hasTimes = false;
  std::uint32_t mtime = 0;  // Unix seconds, as protocol version 3 carries them
  bool isDirectory() const { return hasPermissions && (permissions & 0170000U) == 0040000U; }
};

struct SftpEntry {
  std::string name;
  SftpAttrs attrs;
};

// An open remote file or folder: the server's handle bytes.
struct SftpHandle {
  std::string bytes;
};

class SftpClient {
 public:
  // Requests kept in flight per transfer, and the data of each.
  static constexpr std::size_t kInFlight = 64;
  static constexpr std::size_t kChunk = 32000;  // fits one SSH packet with the request header

  // Starts the "sftp" subsystem and agrees on version 3. The connection must outlive the client.
  static Result<std::unique_ptr<SftpClient>> start(system::SshConnection& connection);

  bool offers(std::string_view extension) const { return extensions_.contains(std::string(extension)); }
  // Set once the channel failed or fell out of step with the server (a lost or foreign answer):
  // no later request on this client can be trusted, so its owner should close it.
  bool broken() const { return broken_; }

  // Failures carry the server's status: NotFound for "no such file", Forbidden for "permission
  // denied", Remote otherwise, with the path in the text.
  Result<SftpAttrs> stat(const std::string& path);
  Result<SftpAttrs> lstat(const std::string& path);
  Result<SftpAttrs> fstat(const SftpHandle& handle);
  Result<std::vector<SftpEntry>> list(const std::string& path);  // without "." and ".."
  Result<void> mkdir(const std::string& path);
  Result<void> mkdirAll(const std::string& path);  // the folder and its missing parents
  Result<void> remove(const std::string& path);
  Result<void> rmdir(const std::string& path);
  Result<void> removeAll(const std::string& path);  // a file, or a folder with everything below it
  // Replaces `to` when it exists: atomically by posix-rename where the server offers it, else by
  // removing `to` first.
  Result<void> renameOver(const std::string& from, const std::string& to);

  enum OpenFlags : std::uint32_t {
    OpenRead = 0x01,
    OpenWrite = 0x02,
    OpenCreate = 0x08,
    OpenTruncate = 0x10,
    OpenExclusive = 0x20
  };
  Result<SftpHandle> open(const std::string& path, std::uint32_t flags, std::uint32_t mode = 0600);
  Result<void> close(const SftpHandle& handle);
  // Plain SFTP rename: OpenSSH refuses an existing target, so this never replaces a file there.
  Result<void> renameNoReplace(const std::string& from, const std::string& to);
  // Asks the server to flush the file to stable storage (fsync@openssh.com); nothing where the
  // server does not offer it.
  Result<void> fsyncIfOffered(const SftpHandle& handle);

  // A writer into an open file from offset 0 that keeps up to kInFlight writes outstanding. Call
  // finish() to wait for the last answers; the client and the handle must outlive it.
  class Writer final : public ByteWriter {
   public:
    Writer(SftpClient& client, SftpHandle handle) : client_(client), handle_(std::move(handle)) {}
    ~Writer() override;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Result<void> write(std::string_view bytes) override;
    // Sends what is buffered and awaits every answer; the bytes written, or the first failure.
    Result<std::uint64_t> finish();

   private:
    Result<void> sendChunk(std::string_view chunk);
    Result<void> awaitOne();
    SftpClient& client_;
    SftpHandle handle_;
    std::string pending_;
    std::uint64_t offset_ = 0;
    std::size_t outstanding_ = 0;
    Result<void> failure_;
  };

  // Writes the whole reader from offset 0, with up to kInFlight writes outstanding; the bytes sent.
  Result<std::uint64_t> upload(const SftpHandle& handle, ByteReader& source);
  // Reads the file from offset 0 to its end into the writer, in order, with reads in flight.
  Result<std::uint64_t> download(const SftpHandle& handle, ByteWriter& destination);
  // The file from offset 0 as a reader with reads in flight, ending at its end or after `limit`
  // bytes. The handle and the client must outlive it.
  std::unique_ptr<ByteReader> reader(const SftpHandle& handle, std::uint64_t limit = UINT64_MAX);
  // One read at an offset: fewer bytes than asked only at the end of the file (0 there).
  Result<std::size_t> readAt(const SftpHandle& handle, std::uint64_t offset, std::span<char> buffer);
  // The same with up to kInFlight reads sent at once and every answer taken before returning, so
  // that the channel is free for other requests between two calls.
  Result<std::size_t> readAtPipelined(const SftpHandle& handle, std::uint64_t offset, std::span<char> buffer);

 private:
  struct Packet {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;  // after the id
  };

  class PipelinedReader;
  explicit SftpClient(std::unique_ptr<system::SshChannel> channel) : channel_(std::move(channel)) {}
  Result<std::uint32_t> send(std::uint8_t type, std::string_view afterId);
  Result<Packet> receive();
  Result<Packet> receivePacket();
  Result<Packet> call(std::uint8_t type, std::string_view afterId);
  // OK status, or the error of any other status (or of an unexpected answer).
  Result<void> expectOk(const Packet& reply, std::string_view what);
  Result<SftpAttrs> statCall(std::uint8_t type, std::string_view argument, std::string_view what);

  std::unique_ptr<system::SshChannel> channel_;
  std::uint32_t nextId_ = 1;
  bool broken_ = false;
  std::map<std::string, std::string, std::less<>> extensions_;
};

}  // namespace korvel::backup
