/*
 * Speaks the client side of SFTP version 3 over one SSH channel, turning file operations into
 * length-prefixed packets and the replies into results. The handshake comes first: it creates the
 * client and records the extensions the server offers, which later decide how renaming and syncing
 * are done. Simple operations go through call, which sends one request and takes the next packet
 * as its answer. The streaming writer, upload and the pipelined reads use send and receive
 * directly to keep several requests in flight. They share one channel and one id counter, so a
 * transfer's answers must be read off before call is used again, or call may meet a foreign id and
 * mark the client broken.
 */
#include "backup/sftp_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace korvel::backup {
namespace {

// The values are the type byte that follows the length on the wire, so the protocol fixes them.
// Those from 101 to 105 are replies. 200 is a request whose real name travels as a string at the
// start of its body.
enum : std::uint8_t {
  FxpInit = 1,
  FxpVersion = 2,
  FxpOpen = 3,
  FxpClose = 4,
  FxpRead = 5,
  FxpWrite = 6,
  FxpLstat = 7,
  FxpFstat = 8,
  FxpOpendir = 11,
  FxpReaddir = 12,
  FxpRemove = 13,
  FxpMkdir = 14,
  FxpRmdir = 15,
  FxpStat = 17,
  FxpRename = 18,
  FxpStatus = 101,
  FxpHandle = 102,
  FxpData = 103,
  FxpName = 104,
  FxpAttrs = 105,
  FxpExtended = 200,
};
enum : std::uint32_t { FxOk = 0, FxEof = 1, FxNoSuchFile = 2, FxPermissionDenied = 3 };
// Each bit announces a group of fields after the flags word, and an absent group takes no bytes.
// Flags 0x5, for example, mean 4 bytes of flags, 8 of size and 4 of permissions, 16 in all.
enum : std::uint32_t {
  AttrSize = 0x1,
  AttrUidGid = 0x2,
  AttrPermissions = 0x4,
  AttrTimes = 0x8,
  AttrExtended = 0x80000000U
};
// The largest packet accepted from the server: a data reply to our largest read, with room to spare.
constexpr std::uint32_t kSftpMaxPacket = 256 * 1024;

// Most significant byte first, as SFTP requires: 0x01020304 is appended as 01 02 03 04 on a host
// of either byte order.
void putU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
void putU64(std::string& out, std::uint64_t value) {
  putU32(out, static_cast<std::uint32_t>(value >> 32));
  putU32(out, static_cast<std::uint32_t>(value));
}
// Strings are counted, not terminated: "ab" becomes 00 00 00 02 61 62. Handles and file data use
// the same form, so zero bytes inside them are fine.
void putSftpString(std::string& out, std::string_view text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads the fields of a packet body in order; any read past its end marks the packet malformed.
class SftpCursor {
 public:
  explicit SftpCursor(std::string_view bytes) : rest_(bytes) {}
  bool ok() const { return ok_; }
  // A result of 0 may be a real value or a read past the end; only ok() tells them apart.
  std::uint32_t u32() {
    if (!take(4)) return 0;
    std::uint32_t v = 0;
    // Without the cast a byte above 0x7f could be sign-extended and overwrite the bits already
    // gathered.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(taken_[i]);
    return v;
  }
  // The high half is read in a statement of its own because the operands of | may be evaluated in
  // either order, which could swap the halves.
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  // The length comes from the server, but take compares it with the bytes left before a string is
  // built, so a huge claim costs no memory.
  std::string text() {
    const std::uint32_t size = u32();
    if (!take(size)) return {};
    return std::string(taken_);
  }

 private:
  // A failure sticks: once one read has run past the end, the later ones fail too. Callers can
  // therefore read several fields and check ok() once at the end.
  bool take(std::size_t size) {
    if (!ok_ || rest_.size() < size) {
      ok_ = false;
      return false;
    }
    taken_ = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }
  // Both views point into the caller's bytes, so the packet body must outlive the cursor.
  std::string_view rest_;
  std::string_view taken_;
  bool ok_ = true;
};

// The groups must be read in exactly this order, and those nobody wants must still be stepped
// over, because in a directory listing the next entry starts right after them. The caller checks
// in.ok() afterwards.
SftpAttrs readSftpAttrs(SftpCursor& in) {
  SftpAttrs attrs;
  const std::uint32_t flags = in.u32();
  if ((flags & AttrSize) != 0) {
    attrs.hasSize = true;
    attrs.size = in.u64();
  }
  if ((flags & AttrUidGid) != 0) {
    in.u32();
    in.u32();
  }
  if ((flags & AttrPermissions) != 0) {
    attrs.hasPermissions = true;
    attrs.permissions = in.u32();
  }
  if ((flags & AttrTimes) != 0) {
    in.u32();  // access time
    attrs.hasTimes = true;
    attrs.mtime = in.u32();
  }
  if ((flags & AttrExtended) != 0) {
    const std::uint32_t count = in.u32();
    // The test of in.ok() ends the loop at the end of the packet; a false count could otherwise
    // keep it turning up to four billion times.
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
      in.text();
      in.text();
    }
  }
  return attrs;
}

// The code is the index into the table: 2 gives "no such file", while 9 is past its end and gives
// "status 9".
std::string sftpStatusText(std::uint32_t code) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "success",     "end of file",   "no such file",    "permission denied",    "failure",
      "bad message", "no connection", "connection lost", "operation unsupported"};
  return code < kTexts.size() ? std::string(kTexts[code]) : fmt::format("status {}", code);
}

// The error kind comes from the code alone, never from the server's wording. renameOver depends on
// NotFound to recognise a target that was not there.
Error sftpStatusError(std::uint32_t code, std::string_view message, std::string_view what) {
  const ErrorKind kind = code == FxNoSuchFile         ? ErrorKind::NotFound
                         : code == FxPermissionDenied ? ErrorKind::Forbidden
                                                      : ErrorKind::Remote;
  // The server's own message where it gives one ("No such file"), else the code's meaning.
  const std::string reason = message.empty() ? sftpStatusText(code) : std::string(message);
  return Error(kind, fmt::format("{}: {}", what, reason));
}

Error malformedSftp(std::string_view what) {
  return Error(ErrorKind::Remote, fmt::format("{}: malformed reply from the SFTP server", what));
}

}  // namespace

Result<std::unique_ptr<SftpClient>> SftpClient::start(system::SshConnection& connection) {
  std::unique_ptr<SftpClient> client(new SftpClient(TRY(connection.subsystem("sftp"))));
  std::string init;
  // Length 5 is one type byte plus the four-byte version. The version exchange carries no request
  // id, so it can't go through send and receive.
  putU32(init, 5);
  init.push_back(static_cast<char>(FxpInit));
  putU32(init, 3);
  TRY_VOID(client->channel_->writeAll(init));
  std::array<char, 5> head{};
  TRY_VOID(client->channel_->readExact(head));
  SftpCursor headIn(std::string_view(head.data(), 4));
  const std::uint32_t length = headIn.u32();
  // The length includes the type byte already read, so 5 is the least that holds a version. The
  // upper limit is checked before the body is allocated.
  if (static_cast<std::uint8_t>(head[4]) != FxpVersion || length < 5 || length > kSftpMaxPacket) {
    return fail(ErrorKind::Remote, "unexpected answer to the SFTP version request");
  }
  std::string body(length - 1, '\0');
  TRY_VOID(client->channel_->readExact(body));
  SftpCursor in(body);
  const std::uint32_t version = in.u32();
  if (!in.ok() || version < 3) return fail(ErrorKind::Remote, fmt::format("unsupported SFTP version {}", version));
  // The extensions are name and data pairs up to the end of the body, with no count. The read that
  // runs off the end stops the loop, and an incomplete last pair is dropped.
  while (in.ok()) {
    std::string name = in.text();
    std::string data = in.text();
    if (in.ok()) client->extensions_.emplace(std::move(name), std::move(data));
  }
  return client;
}

Result<std::uint32_t> SftpClient::send(std::uint8_t type, std::string_view afterId) {
  const std::uint32_t id = nextId_++;
  std::string packet;
  packet.reserve(9 + afterId.size());
  // The length counts the type byte, the four-byte id and the rest, but not itself. For 10 bytes
  // after the id it says 15, and 19 bytes go out.
  putU32(packet, static_cast<std::uint32_t>(5 + afterId.size()));
  packet.push_back(static_cast<char>(type));
  putU32(packet, id);
  packet.append(afterId);
  // A failed write may have sent part of a packet, after which the server could no longer tell
  // where the next one begins.
  if (Result<void> sent = channel_->writeAll(packet); !sent) {
    broken_ = true;
    return std::unexpected(sent.error());
  }
  return id;
}

Result<SftpClient::Packet> SftpClient::receive() {
  Result<Packet> packet = receivePacket();
  // A failure leaves the rest of an answer unread on the channel.
  if (!packet) broken_ = true;
  return packet;
}

// The fixed nine bytes are read first: four of length, one of type, four of id. The version reply
// has no id and must not be read here.
Result<SftpClient::Packet> SftpClient::receivePacket() {
  std::array<char, 9> head{};
  TRY_VOID(channel_->readExact(head));
  SftpCursor in(std::string_view(head.data(), head.size()));
  const std::uint32_t length = in.u32();
  Packet packet;
  packet.type = static_cast<std::uint8_t>(head[4]);
  SftpCursor idIn(std::string_view(head.data() + 5, 4));
  packet.id = idIn.u32();
  // This has to come before the resize: a length below 5 would wrap around in the subtraction and
  // ask for a body of nearly 4 GiB.
  if (length < 5 || length > kSftpMaxPacket) return fail(ErrorKind::Remote, "SFTP packet of an impossible size");
  packet.body.resize(length - 5);
  TRY_VOID(channel_->readExact(packet.body));
  return packet;
}

// One request, one answer. The next packet on the channel is taken to be the reply, so nothing
// else may be in flight when this is called.
Result<SftpClient::Packet> SftpClient::call(std::uint8_t type, std::string_view afterId) {
  const std::uint32_t id = TRY(send(type, afterId));
  Packet reply = TRY(receive());
  if (reply.id != id) {
    broken_ = true;
    return fail(ErrorKind::Remote, "SFTP reply to an unknown request");
  }
  return reply;
}

// For requests whose success is itself a status reply. Callers expecting a handle or attributes
// pass any other reply through here first, so that a refusal keeps the server's reason.
Result<void> SftpClient::expectOk(const Packet& reply, std::string_view what) {
  if (reply.type != FxpStatus) return std::unexpected(malformedSftp(what));
  SftpCursor in(reply.body);
  const std::uint32_t code = in.u32();
  const std::string message = in.text();
  if (code == FxOk) return {};
  return std::unexpected(sftpStatusError(code, message, what));
}

// The argument is a path or a raw handle, as the type requires; both are sent as the same counted
// string.
Result<SftpAttrs> SftpClient::statCall(std::uint8_t type, std::string_view argument, std::string_view what) {
  std::string request;
  putSftpString(request, argument);
  const Packet reply = TRY(call(type, request));
  if (reply.type == FxpStatus) {
    TRY_VOID(expectOk(reply, what));
    // Reached when the server reports success but sends no attributes, which is no usable answer
    // to a stat.
    return std::unexpected(malformedSftp(what));
  }
  if (reply.type != FxpAttrs) return std::unexpected(malformedSftp(what));
  SftpCursor in(reply.body);
  SftpAttrs attrs = readSftpAttrs(in);
  if (!in.ok()) return std::unexpected(malformedSftp(what));
  return attrs;
}

// Stat follows a symbolic link to its target, while lstat describes the link itself. removeAll
// needs the second.
Result<SftpAttrs> SftpClient::stat(const std::string& path) { return statCall(FxpStat, path, "stat " + path); }
Result<SftpAttrs> SftpClient::lstat(const std::string& path) { return statCall(FxpLstat, path, "lstat " + path); }
Result<SftpAttrs> SftpClient::fstat(const SftpHandle& handle) { return statCall(FxpFstat, handle.bytes, "fstat"); }

// Opens the directory, asks for batches of names until the server reports the end, and closes the
// handle. Entries come in the server's order, unsorted.
Result<std::vector<SftpEntry>> SftpClient::list(const std::string& path) {
  std::string request;
  putSftpString(request, path);
  const std::string what = "read directory " + path;
  const Packet opened = TRY(call(FxpOpendir, request));
  if (opened.type != FxpHandle) {
    TRY_VOID(expectOk(opened, what));
    return std::unexpected(malformedSftp(what));
  }
  SftpCursor handleIn(opened.body);
  const SftpHandle handle{handleIn.text()};
  std::vector<SftpEntry> entries;
  std::string readRequest;
  putSftpString(readRequest, handle.bytes);
  Result<void> outcome;
  while (true) {
    const Result<Packet> reply = call(FxpReaddir, readRequest);
    if (!reply) return std::unexpected(reply.error());  // the connection itself is gone
    if (reply->type == FxpStatus) {
      SftpCursor in(reply->body);
      const std::uint32_t code = in.u32();
      // End of file is the normal way out of the loop; any other status is kept as the error, so
      // that the handle is still closed below.
      if (code != FxEof) outcome = std::unexpected(sftpStatusError(code, in.text(), what));
      break;
    }
    if (reply->type != FxpName) {
      outcome = std::unexpected(malformedSftp(what));
      break;
    }
    SftpCursor in(reply->body);
    const std::uint32_t count = in.u32();
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
      SftpEntry entry;
      entry.name = in.text();
      in.text();  // the long name, for people
      entry.attrs = readSftpAttrs(in);
      // An entry cut off by the end of the packet is not kept. Leaving out "." and ".." also keeps
      // removeAll from descending into the same folder or its parent.
      if (in.ok() && entry.name != "." && entry.name != "..") entries.push_back(std::move(entry));
    }
    if (!in.ok()) {
      outcome = std::unexpected(malformedSftp(what));
      break;
    }
  }
  // The handle is closed before an earlier error is returned, so the server doesn't keep it open.
  // That earlier error takes precedence over one from closing.
  const Result<void> closed = close(handle);
  TRY_VOID(outcome);
  TRY_VOID(closed);
  return entries;
}

Result<void> SftpClient::mkdir(const std::string& path) {
  std::string request;
  putSftpString(request, path);
  putU32(request, 0);  // no attributes: the server's defaults
  return expectOk(TRY(call(FxpMkdir, request)), "mkdir " + path);
}

// Works upwards until it finds an existing folder, then creates the missing ones on the way back.
// For /a/b/c with only /a present, it recurses to /a, which returns at once, then makes /a/b and
// /a/b/c.
Result<void> SftpClient::mkdirAll(const std::string& path) {
  if (const Result<SftpAttrs> existing = stat(path); existing) {
    if (existing->isDirectory()) return {};
    return fail(ErrorKind::Conflict, fmt::format("mkdir {}: not a directory", path));
  }
  const std::size_t slash = path.find_last_of('/');
  // A slash at position 0 means the parent is the root, and no slash means a relative name; both
  // end the recursion.
  if (slash != std::string::npos && slash > 0) TRY_VOID(mkdirAll(path.substr(0, slash)));
  Result<void> made = mkdir(path);
  if (made) return {};
  // Made meanwhile by someone else, or a server that answers "failure" for an existing folder.
  if (const Result<SftpAttrs> again = stat(path); again && again->isDirectory()) return {};
  // The error from mkdir is returned, not that of the second stat, since it says why the folder
  // could not be made.
  return made;
}

Result<void> SftpClient::remove(const std::string& path) {
  std::string request;
  putSftpString(request, path);
  return expectOk(TRY(call(FxpRemove, request)), "remove " + path);
}

Result<void> SftpClient::rmdir(const std::string& path) {
  std::string request;
  putSftpString(request, path);
  return expectOk(TRY(call(FxpRmdir, request)), "rmdir " + path);
}

Result<void> SftpClient::removeAll(const std::string& path) {
  // With lstat a link to a folder doesn't count as a folder, so the link is removed and its
  // target's contents stay.
  const SftpAttrs attrs = TRY(lstat(path));
  if (!attrs.isDirectory()) return remove(path);
  // The contents go first because rmdir takes only an empty folder. The first failure stops the
  // walk, and what was deleted before it stays deleted.
  for (const SftpEntry& entry : TRY(list(path))) TRY_VOID(removeAll(path + "/" + entry.name));
  return rmdir(path);
}

Result<void> SftpClient::renameOver(const std::string& from, const std::string& to) {
  std::string request;
  // With this extension the server replaces an existing target itself, so no separate removal is
  // needed.
  if (offers("posix-rename@openssh.com")) {
    putSftpString(request, "posix-rename@openssh.com");
    putSftpString(request, from);
    putSftpString(request, to);
    return expectOk(TRY(call(FxpExtended, request)), fmt::format("rename {} to {}", from, to));
  }
  // A plain SFTP rename refuses an existing target: make room first. Between the two steps the
  // name is briefly absent, never half written.
  if (Result<void> removed = remove(to); !removed && removed.error().kind() != ErrorKind::NotFound) {
    // A target that doesn't exist is what the rename needs, so NotFound is let through. With any
    // other failure the rename is not tried, and the new file stays under its old name.
    return removed;
  }
  putSftpString(request, from);
  putSftpString(request, to);
  return expectOk(TRY(call(FxpRename, request)), fmt::format("rename {} to {}", from, to));
}

// Makes no check of its own: it relies on the server refusing a plain rename onto an existing
// name.
Result<void> SftpClient::renameNoReplace(const std::string& from, const std::string& to) {
  std::string request;
  putSftpString(request, from);
  putSftpString(request, to);
  return expectOk(TRY(call(FxpRename, request)), fmt::format("rename {} to {}", from, to));
}

// Without the extension this reports success and does nothing, so success alone does not prove
// that the data has reached the disk.
Result<void> SftpClient::fsyncIfOffered(const SftpHandle& handle) {
  if (!offers("fsync@openssh.com")) return {};
  std::string request;
  putSftpString(request, "fsync@openssh.com");
  putSftpString(request, handle.bytes);
  return expectOk(TRY(call(FxpExtended, request)), "fsync");
}

SftpClient::Writer::~Writer() {
  // Answers still on their way are read off so the channel stays in step for later requests.
  while (outstanding_ > 0 && client_.receive()) --outstanding_;
}

// Fails only when no answer could be received. A write the server refused is stored in failure_
// instead, so callers can go on draining; only the first refusal is kept, as later ones are often
// its consequence.
Result<void> SftpClient::Writer::awaitOne() {
  const Packet reply = TRY(client_.receive());
  --outstanding_;
  if (const Result<void> written = client_.expectOk(reply, "write"); !written && failure_) failure_ = written;
  return {};
}

Result<void> SftpClient::Writer::sendChunk(std::string_view chunk) {
  while (outstanding_ >= kInFlight) TRY_VOID(awaitOne());
  // Checked after waiting for room, because one of the answers just taken may have been a refusal.
  TRY_VOID(failure_);
  std::string request;
  request.reserve(handle_.bytes.size() + chunk.size() + 20);
  putSftpString(request, handle_.bytes);
  putU64(request, offset_);
  putSftpString(request, chunk);
  TRY(client_.send(FxpWrite, request));
  // The offset advances on sending, not on confirmation, so the next chunk can go out at once.
  offset_ += chunk.size();
  ++outstanding_;
  return {};
}

// Gathers small writes into full chunks. If kChunk were 10, with 4 bytes pending and 25 arriving,
// 6 would complete the first chunk, 10 more would go out directly and 9 would wait in pending_.
Result<void> SftpClient::Writer::write(std::string_view bytes) {
  TRY_VOID(failure_);
  if (!pending_.empty()) {
    const std::size_t take = std::min(bytes.size(), kChunk - pending_.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // Here all the new bytes fitted into the pending chunk, which is still not full.
    if (pending_.size() < kChunk) return {};
    TRY_VOID(sendChunk(pending_));
    pending_.clear();
  }
  while (bytes.size() >= kChunk) {
    TRY_VOID(sendChunk(bytes.substr(0, kChunk)));
    bytes.remove_prefix(kChunk);
  }
  pending_.assign(bytes);
  return {};
}

// Must be called to complete a file: it sends the last partial chunk and reports refused writes.
// The destructor only reads off answers; it neither sends pending_ nor reports anything.
Result<std::uint64_t> SftpClient::Writer::finish() {
  // failure_ tests true while no write has been refused; after a refusal the rest is not sent, but
  // the answers are still awaited.
  if (!pending_.empty() && failure_) {
    TRY_VOID(sendChunk(pending_));
    pending_.clear();
  }
  while (outstanding_ > 0) TRY_VOID(awaitOne());
  TRY_VOID(failure_);
  return offset_;
}

Result<SftpHandle> SftpClient::open(const std::string& path, std::uint32_t flags, std::uint32_t mode) {
  std::string request;
  putSftpString(request, path);
  putU32(request, flags);
  // The mode travels only when a file may be created; otherwise an empty set of attributes still
  // has to follow the flags.
  if ((flags & OpenCreate) != 0) {
    putU32(request, AttrPermissions);
    putU32(request, mode);
  } else {
    putU32(request, 0);
  }
  const std::string what = "open " + path;
  const Packet reply = TRY(call(FxpOpen, request));
  if (reply.type != FxpHandle) {
    TRY_VOID(expectOk(reply, what));
    return std::unexpected(malformedSftp(what));
  }
  SftpCursor in(reply.body);
  SftpHandle handle{in.text()};
  if (!in.ok()) return std::unexpected(malformedSftp(what));
  return handle;
}

Result<void> SftpClient::close(const SftpHandle& handle) {
  std::string request;
  putSftpString(request, handle.bytes);
  return expectOk(TRY(call(FxpClose, request)), "close");
}

// Writes from offset 0 whatever the file already holds. Each round fills the window with up to
// kInFlight writes and then takes one answer, which makes room for the next write.
Result<std::uint64_t> SftpClient::upload(const SftpHandle& handle, ByteReader& source) {
  std::string chunk(kChunk, '\0');
  std::string request;
  std::uint64_t offset = 0;
  std::size_t outstanding = 0;
  bool ended = false;
  Result<void> firstFailure;
  while (!ended || outstanding > 0) {
    while (!ended && outstanding < kInFlight && firstFailure) {
      const std::size_t got = TRY(readFull(source, chunk));
      if (got == 0) {
        ended = true;
        break;
      }
      request.clear();
      putSftpString(request, handle.bytes);
      putU64(request, offset);
      putSftpString(request, std::string_view(chunk.data(), got));
      TRY(send(FxpWrite, request));
      offset += got;
      ++outstanding;
      // A short chunk means the source has ended, which saves another read.
      if (got < chunk.size()) ended = true;
    }
    // Nothing is in flight, as with an empty source, so waiting for a reply would wait for one
    // that never comes.
    if (outstanding == 0) break;
    // Every reply is awaited even after a failure, so the channel stays in step.
    const Packet reply = TRY(receive());
    --outstanding;
    if (const Result<void> written = expectOk(reply, "write"); !written && firstFailure) firstFailure = written;
    // After a refusal no more is sent; the outer loop goes on only to collect the answers still
    // due.
    if (!firstFailure) ended = true;
  }
  TRY_VOID(firstFailure);
  return offset;
}

// Reads a remote file in order while keeping up to kInFlight read requests ahead of the caller.
class SftpClient::PipelinedReader final : public ByteReader {
 public:
  // The limit is the offset in the file where asking stops, since reading starts at 0. The client
  // must outlive the reader, and the handle is not closed here.
  PipelinedReader(SftpClient& client, SftpHandle handle, std::uint64_t limit)
      : client_(client), handle_(std::move(handle)), limit_(limit) {}

  ~PipelinedReader() override {
    // Answers still on their way are read off so the channel stays in step for later requests.
    while (!outstanding_.empty() && client_.receive()) outstanding_.erase(outstanding_.begin());
  }

  // Returns at most the rest of the current piece, so a short count is not the end; only 0 for a
  // non-empty buffer is.
  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    while (current_.size() == used_) {
      // Pieces may arrive in any order but are handed out by offset: once the current one is used
      // up, delivered_ is exactly where the next must start.
      if (auto next = arrived_.find(delivered_); next != arrived_.end()) {
        current_ = std::move(next->second);
        used_ = 0;
        arrived_.erase(next);
        break;
      }
      TRY_VOID(askAhead());
      if (outstanding_.empty()) {
        // No answer is due, yet later data is waiting that doesn't join on. This happens when the
        // server reports the end at one offset but sends data for a higher one; returning 0 would
        // pass off a cut file as complete.
        if (!arrived_.empty()) return fail(ErrorKind::Remote, "read: the server's answers left a gap in the file");
        return 0;
      }
      TRY_VOID(takeOneAnswer());
    }
    const std::size_t count = std::min(buffer.size(), current_.size() - used_);
    std::copy_n(current_.data() + used_, count, buffer.data());
    used_ += count;
    delivered_ += count;
    return count;
  }

 private:
  struct Wanted {
    std::uint64_t offset;
    std::uint32_t length;
  };

  Result<void> ask(std::uint64_t offset, std::uint32_t length) {
    std::string request;
    putSftpString(request, handle_.bytes);
    putU64(request, offset);
    putU32(request, length);
    const std::uint32_t id = TRY(client_.send(FxpRead, request));
    outstanding_.emplace(id, Wanted{offset, length});
    return {};
  }

  // Fills the window with consecutive ranges. It stops at the limit, or for good once any answer
  // has shown where the file ends.
  Result<void> askAhead() {
    while (!endAt_ && outstanding_.size() < kInFlight && nextOffset_ < limit_) {
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, limit_ - nextOffset_));
      TRY_VOID(ask(nextOffset_, length));
      nextOffset_ += length;
    }
    return {};
  }

  // Several requests may lie past the end and each reports it; the lowest offset is the closest to
  // the real end.
  void endAt(std::uint64_t offset) { endAt_ = std::min(endAt_.value_or(offset), offset); }

  Result<void> takeOneAnswer() {
    Packet reply = TRY(client_.receive());
    // Answers are matched by id because the server may reply out of order.
    const auto found = outstanding_.find(reply.id);
    if (found == outstanding_.end()) return fail(ErrorKind::Remote, "SFTP reply to an unknown request");
    const Wanted wanted = found->second;
    outstanding_.erase(found);
    if (reply.type == FxpStatus) {
      SftpCursor in(reply.body);
      const std::uint32_t code = in.u32();
      if (code != FxEof) return std::unexpected(sftpStatusError(code, in.text(), "read"));
      endAt(wanted.offset);
      return {};
    }
    if (reply.type != FxpData) return std::unexpected(malformedSftp("read"));
    SftpCursor in(reply.body);
    std::string data = in.text();
    // More data than was asked for would overlap the next range, so it is refused.
    if (!in.ok() || data.size() > wanted.length) return std::unexpected(malformedSftp("read"));
    // Empty data counts as the end; asking again for the same range could go on forever.
    if (data.empty()) {
      endAt(wanted.offset);
      return {};
    }
    // A short answer is not the end: the rest of that range is asked for again.
    if (data.size() < wanted.length && !(endAt_ && *endAt_ <= wanted.offset + data.size())) {
      // If 100 bytes were asked for at offset 200 and 60 came, the 60 are stored under 200 and 40
      // are asked for at 260.
      TRY_VOID(ask(wanted.offset + data.size(), wanted.length - static_cast<std::uint32_t>(data.size())));
    }
    arrived_.emplace(wanted.offset, std::move(data));
    return {};
  }

  SftpClient& client_;
  SftpHandle handle_;
  std::uint64_t limit_;
  std::map<std::uint32_t, Wanted> outstanding_;
  // Keyed by file offset, unlike outstanding_, which is keyed by request id.
  std::map<std::uint64_t, std::string> arrived_;
  std::string current_;
  std::size_t used_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t nextOffset_ = 0;
  std::optional<std::uint64_t> endAt_;
};

std::unique_ptr<ByteReader> SftpClient::reader(const SftpHandle& handle, std::uint64_t limit) {
  return std::make_unique<PipelinedReader>(*this, handle, limit);
}

Result<std::uint64_t> SftpClient::download(const SftpHandle& handle, ByteWriter& destination) {
  // With no limit set, the end of the file is found only from the server's answers.
  PipelinedReader source(*this, handle, UINT64_MAX);
  return copyStream(destination, source);
}

// Sends one request at a time and carries on after short answers, so a result smaller than the
// buffer means the file ended there.
Result<std::size_t> SftpClient::readAt(const SftpHandle& handle, std::uint64_t offset, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const auto length = static_cast<std::uint32_t>(std::min(buffer.size() - filled, kChunk));
    std::string request;
    putSftpString(request, handle.bytes);
    putU64(request, offset + filled);
    putU32(request, length);
    const Packet reply = TRY(call(FxpRead, request));
    if (reply.type == FxpStatus) {
      SftpCursor in(reply.body);
      const std::uint32_t code = in.u32();
      if (code == FxEof) break;
      return std::unexpected(sftpStatusError(code, in.text(), "read"));
    }
    if (reply.type != FxpData) return std::unexpected(malformedSftp("read"));
    SftpCursor in(reply.body);
    const std::string data = in.text();
    if (!in.ok() || data.size() > length) return std::unexpected(malformedSftp("read"));
    if (data.empty()) break;
    std::copy(data.begin(), data.end(), buffer.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += data.size();
  }
  return filled;
}

// Sends a single window of requests, at most kInFlight chunks. A larger buffer is therefore filled
// only in part, and a short result doesn't by itself mean the end of the file.
Result<std::size_t> SftpClient::readAtPipelined(const SftpHandle& handle, std::uint64_t offset,
                                                std::span<char> buffer) {
  struct Asked {
    std::size_t at;
    std::uint32_t length;
  };
  std::map<std::uint32_t, Asked> asked;
  Result<void> failure;
  for (std::size_t at = 0; at < buffer.size() && asked.size() < kInFlight; at += kChunk) {
    const auto length = static_cast<std::uint32_t>(std::min(buffer.size() - at, kChunk));
    std::string request;
    putSftpString(request, handle.bytes);
    putU64(request, offset + at);
    putU32(request, length);
    const Result<std::uint32_t> id = send(FxpRead, request);
    if (!id) {
      failure = std::unexpected(id.error());
      break;
    }
    asked.emplace(*id, Asked{at, length});
  }
  // Every answer is taken, also after a failure, so the channel stays in step. The bytes count up
  // to the first range that came back short; the rest is asked again one by one.
  std::size_t whole = buffer.size();
  std::size_t covered = 0;
  for (std::size_t answers = asked.size(); answers > 0 && failure; --answers) {
    const Result<Packet> reply = receive();
    if (!reply) return std::unexpected(reply.error());
    const auto found = asked.find(reply->id);
    if (found == asked.end()) return fail(ErrorKind::Remote, "SFTP reply to an unknown request");
    const Asked want = found->second;
    std::size_t got = 0;
    if (reply->type == FxpStatus) {
      SftpCursor in(reply->body);
      const std::uint32_t code = in.u32();
      if (code != FxEof) failure = std::unexpected(sftpStatusError(code, in.text(), "read"));
    } else if (reply->type == FxpData) {
      SftpCursor in(reply->body);
      const std::string data = in.text();
      if (!in.ok() || data.size() > want.length) {
        failure = std::unexpected(malformedSftp("read"));
      } else {
        std::copy(data.begin(), data.end(), buffer.begin() + static_cast<std::ptrdiff_t>(want.at));
        got = data.size();
      }
    } else {
      failure = std::unexpected(malformedSftp("read"));
    }
    // Only bytes without a gap before them count. With chunks of 100 and a buffer of 300, a second
    // answer of 40 bytes sets whole to 140, even if the third arrives in full.
    if (got < want.length) whole = std::min(whole, want.at + got);
    covered = std::max(covered, want.at + want.length);
  }
  TRY_VOID(failure);
  // whole starts at the buffer's size, so it is cut back here to the part that was actually
  // requested.
  whole = std::min(whole, covered);
  if (whole < covered && whole < buffer.size()) {
    // A short answer before the end of what was asked: read on from there plainly.
    const std::size_t more = TRY(readAt(handle, offset + whole, buffer.subspan(whole, covered - whole)));
    whole += more;
  }
  return whole;
}

}  // namespace korvel::backup
