/*
 * Runs shell commands on a remote host over SSH and gathers their output in memory or in a local
 * file. Run and StreamToFile each build a capped ByteWriter and hand it to runInto, which dials,
 * executes the command, drains both output streams and turns every kind of failure into one error
 * text. Dial needs a stored host key, so Fingerprint, which works without one, comes first for a
 * new host. The methods are const and share only the connection settings, so no session outlives a
 * call except the one Dial returns.
 */
#include "system/remote_ssh.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "system/files.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

// Keeps standard output in memory up to a cap; a source that sends more fails the command.
class RemoteCappedWriter final : public ByteWriter {
 public:
  explicit RemoteCappedWriter(std::size_t cap) : cap_(cap) {}
  Result<void> write(std::string_view bytes) override {
    // The held text never exceeds the cap, so the subtraction cannot wrap. A chunk that does not
    // fit is refused whole: with a cap of 10 and 8 bytes held, 3 more bytes fail and the 8 stay
    // readable.
    if (bytes.size() > cap_ - text_.size()) {
      return fail(ErrorKind::Remote, fmt::format("output larger than {} bytes", cap_));
    }
    text_.append(bytes);
    return {};
  }
  std::string& text() { return text_; }

 private:
  std::size_t cap_;
  std::string text_;
};

// Writes into a file and counts; past the cap the write fails and nothing more is written.
class RemoteCountedFileWriter final : public ByteWriter {
 public:
  RemoteCountedFileWriter(int fd, std::uint64_t cap) : file_(fd), cap_(cap) {}
  Result<void> write(std::string_view bytes) override {
    // A cap of 0 means no limit and must be tested first, since 0 - written_ would wrap around
    // once bytes were counted.
    if (cap_ > 0 && bytes.size() > cap_ - written_) {
      // Remembered because runInto rewrites a failure as a Remote error; StreamToFile reads this
      // flag to give back the Quota error instead.
      exceeded_ = true;
      return std::unexpected(capError());
    }
    written_ += bytes.size();
    return file_.write(bytes);
  }
  bool exceeded() const { return exceeded_; }
  Error capError() const { return Error(ErrorKind::Quota, fmt::format("the source sent more than {} bytes", cap_)); }

 private:
  FdWriter file_;
  bool exceeded_ = false;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
};

std::string_view remoteTrimmed(std::string_view text) {
  constexpr std::string_view blank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  // A non-blank character exists here, so the second search cannot fail. For " ab\n" first is 1
  // and the last is 2, giving length 2.
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// A new local file for a download: created here, never an existing name or a link.
Result<FileDescriptor> remoteCreateTarget(const std::string& localPath) {
  // O_EXCL makes creation fail on an existing name, so the unlink after a failed transfer concerns
  // a name this call created.
  const int fd = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno("create", localPath);
  return FileDescriptor(fd);
}

}  // namespace

std::string RemoteSSH::addr() const { return fmt::format("{}:{}", Host, Port == 0 ? 22 : Port); }

Result<void> RemoteSSH::validate() const {
  if (!ValidHostname(Host) || User.empty() || HasControlOrSpace(User)) {
    return badInput("invalid SSH host or user");
  }
  return {};
}

SshLogin RemoteSSH::login(std::chrono::milliseconds connectLimit) const {
  SshLogin login;
  login.host = Host;
  login.port = Port == 0 ? 22 : Port;
  login.user = User;
  login.password = Password;
  login.pinnedHostKey = HostKey;
  login.connectLimit = connectLimit;
  return login;
}

Result<std::string> RemoteSSH::Fingerprint() const {
  TRY_VOID(validate());
  // The login settings carry the stored key and password; both are cleared so the probe compares
  // with no earlier key and holds no credential.
  SshLogin probe = login(kFingerprintLimit);
  probe.pinnedHostKey.clear();
  probe.password.clear();
  HostKeySeen seen;
  TRY(SshConnection::handshake(probe, seen));
  return seen.fingerprint;
}

Result<std::unique_ptr<SshConnection>> RemoteSSH::Dial() const {
  TRY_VOID(validate());
  if (!HostKey.starts_with("SHA256:")) return badInput(std::string(ErrHostKeyNotConfirmed));
  const SshLogin pinned = login(kDialLimit);
  HostKeySeen seen;
  auto connection = SshConnection::handshake(pinned, seen);
  if (!connection) {
    // The handshake reports a differing key through seen even when it fails, so this is checked
    // before the general error is passed on.
    if (seen.changed) return fail(ErrorKind::Remote, std::string(kHostKeyMismatchText));
    return std::unexpected(connection.error());
  }
  if (Result<void> loggedIn = (*connection)->authenticate(pinned); !loggedIn) {
    return std::unexpected(Error::wrap(ErrorKind::Remote, "ssh login failed", loggedIn.error()));
  }
  return std::move(*connection);
}

Result<void> RemoteSSH::runInto(std::string_view command, ByteWriter& out) const {
  const std::unique_ptr<SshConnection> connection = TRY(Dial());
  std::string errorText;
  // Captures errorText by reference, so each call sees what has been collected by then; when exec
  // itself fails that is still empty.
  const auto commandFailed = [&](const std::string& cause) {
    const std::string_view trimmed = remoteTrimmed(errorText);
    return fail(ErrorKind::Remote, fmt::format("remote command failed: {} {}", cause,
                                               trimmed.substr(0, std::min(trimmed.size(), kRunErrorCap))));
  };
  auto channel = connection->exec(command);
  if (!channel) return commandFailed(channel.error().message());
  // Standard error is kept whole up to the cap before trimming, so leading blanks cannot push
  // the text itself out of what is kept.
  const auto end = (*channel)->drain(out, errorText, 4 * kRunErrorCap);
  if (!end) return commandFailed(end.error().message());
  // Checked before the exit status, so a command ended by a signal is reported by the signal's
  // name.
  if (!end->signal.empty()) return commandFailed("signal: " + end->signal);
  if (end->exitStatus != 0) return commandFailed(fmt::format("exit status {}", end->exitStatus));
  return {};
}

Result<std::string> RemoteSSH::Run(std::string_view command, std::string* outputOnFailure) const {
  RemoteCappedWriter out(kRunOutputCap);
  Result<void> ran = runInto(command, out);
  if (!ran) {
    // Holds the chunks accepted before the failure, including when the output cap caused it.
    if (outputOnFailure != nullptr) *outputOnFailure = std::move(out.text());
    return std::unexpected(ran.error());
  }
  return std::move(out.text());
}

Result<void> RemoteSSH::StreamToFile(std::string_view command, const std::string& localPath, std::uint64_t cap) const {
  const FileDescriptor file = TRY(remoteCreateTarget(localPath));
  RemoteCountedFileWriter out(file.get(), cap);
  Result<void> ran = runInto(command, out);
  // The descriptor is still open here; unlinking removes the name at once and the storage is
  // released when file closes on return.
  if (!ran) ::unlink(localPath.c_str());
  // Tested before returning ran, whose error would describe the same stop only as a failed remote
  // command.
  if (out.exceeded()) return std::unexpected(out.capError());
  return ran;
}

}  // namespace korvel::system
