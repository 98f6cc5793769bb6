/*
 * Opens SSH sessions over libssh2 and moves bytes through their channels. The path is open, which
 * checks the key text, then handshake, which connects and compares the host key with the pin, then
 * authenticate, which sends the credential. After that, subsystem and exec start channels:
 * writeAll and readExact work in blocking mode, while drain makes the whole session non-blocking
 * as it reads a command's two streams. A channel refers to its connection and must be destroyed
 * before it. Nothing here locks a session, so one thread at a time may use it and its channels.
 */
#include "system/sftp_ssh.h"

#include <fcntl.h>
#include <libssh2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/base64.h"

namespace korvel::system {
namespace {

// libssh2's global set-up is not thread-safe; call_once makes concurrent first connections wait
// until it has finished.
void initSsh2Once() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

using SshAddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The name lookup of one connection attempt. The resolver cannot be interrupted, so it runs on a
// thread of its own that owns this record together with the waiting caller: a caller that gives
// up at the deadline leaves, and the thread frees the answer when it finally arrives.
struct SshLookup {
  // Guards the fields below, which the lookup thread writes and the caller reads.
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  // Owned by this record until the caller takes it, so an answer nobody collected is freed with
  // the last reference.
  addrinfo* found = nullptr;

  ~SshLookup() {
    if (found != nullptr) ::freeaddrinfo(found);
  }
};

Result<SshAddressList> resolveWithin(const std::string& host, int port,
                                     std::chrono::steady_clock::time_point deadline) {
  auto lookup = std::make_shared<SshLookup>();
  try {
    // Everything is captured by value, since the detached thread may outlive the caller's frame
    // and its host string.
    std::thread([lookup, host, service = std::to_string(port)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      // Taken only after getaddrinfo returns; holding it during the lookup would keep the caller
      // from waking at its deadline.
      const std::lock_guard guard(lookup->lock);
      lookup->rc = rc;
      lookup->found = found;
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot start a thread; this turns it into an ordinary
    // connection error.
    return fail(ErrorKind::Remote, fmt::format("dial tcp {}:{}: {}", host, port, e.what()));
  }
  // Declared after lookup, so the mutex is unlocked before this function's reference to the record
  // goes away.
  std::unique_lock held(lookup->lock);
  // The predicate covers an answer that arrived before the wait began as well as spurious
  // wake-ups.
  if (!lookup->done.wait_until(held, deadline, [&] { return lookup->finished; })) {
    return fail(ErrorKind::Remote, fmt::format("dial tcp {}:{}: lookup timed out", host, port));
  }
  if (lookup->rc != 0) {
    return fail(ErrorKind::Remote, fmt::format("dial tcp {}:{}: {}", host, port, ::gai_strerror(lookup->rc)));
  }
  // Leaving null behind keeps the record's destructor from freeing the list a second time.
  return SshAddressList(std::exchange(lookup->found, nullptr), &::freeaddrinfo);
}

// A TCP connection to host:port within the limit, the name lookup included; each resolved
// address is tried in turn until the limit runs out.
Result<int> connectTcpWithin(const std::string& host, int port, std::chrono::milliseconds limit) {
  // One deadline serves the lookup and all addresses together: with a 15 s limit, a lookup of 5 s
  // leaves 10 s to share. An address that does not answer can use up the rest, so later ones are
  // not tried.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Result<SshAddressList> addresses = resolveWithin(host, port, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  const addrinfo* found = addresses->get();
  std::string lastProblem = "no address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so connect returns at once with EINPROGRESS and the poll below can bound the
    // wait.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastProblem = errnoText(errno);
      continue;
    }
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd waiting{fd, POLLOUT, 0};
      // poll takes a negative time-out as no limit at all, so a spent deadline skips the call and
      // counts as a time-out.
      const int ready = left.count() > 0 ? ::poll(&waiting, 1, static_cast<int>(left.count())) : 0;
      if (ready == 0) {
        err = ETIMEDOUT;
      } else if (ready < 0) {
        err = errno;
      } else {
        // A failed connect also makes the socket writable; SO_ERROR tells the two apart and sets
        // err to 0 on success.
        socklen_t size = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size);
      }
    }
    if (err == 0) {
      // libssh2 in blocking mode waits on the socket itself, under the inactivity limit.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // Sends small packets at once instead of holding them back to merge with later data.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    // Only the last address's problem reaches the final message.
    lastProblem = errnoText(err);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return fail(ErrorKind::Remote, fmt::format("dial tcp {}:{}: {}", host, port, lastProblem));
}

// A cheap check of the text, not a parse: the key type between the markers is left open, so both
// "BEGIN OPENSSH PRIVATE KEY" and "BEGIN RSA PRIVATE KEY" pass, while a public key line does not.
bool looksLikePrivateKey(std::string_view text) {
  return text.find("-----BEGIN ") != std::string_view::npos && text.find("PRIVATE KEY-----") != std::string_view::npos;
}

}  // namespace

// A 32-byte digest encodes to 44 characters ending in one "="; without it 43 remain, 50 with the
// prefix. Pins are compared as text, so they must have this same unpadded form.
std::string sshFingerprint(std::span<const unsigned char> sha256) {
  std::string encoded =
      text::encodeBase64(std::string_view(reinterpret_cast<const char*>(sha256.data()), sha256.size()));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

Error SshConnection::lastError(std::string_view context) const {
  char* text = nullptr;
  int length = 0;
  // The final 0 leaves the text owned by the session, so it is copied below. Call this right after
  // the failing call, before another one replaces the error.
  libssh2_session_last_error(session_, &text, &length, 0);
  const std::string message = text != nullptr ? std::string(text, static_cast<std::size_t>(length)) : "unknown error";
  return Error(ErrorKind::Remote, fmt::format("{}: {}", context, message));
}

// The disconnect message still needs the socket, so the descriptor is closed last. Both members
// are checked because handshake can give up before either is set.
SshConnection::~SshConnection() {
  if (session_ != nullptr) {
    // A dead peer must not hold the close up for the whole inactivity limit.
    libssh2_session_set_timeout(session_, 2000);
    libssh2_session_disconnect(session_, "closing");
    libssh2_session_free(session_);
  }
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SshConnection>> SshConnection::handshake(const SshLogin& login, HostKeySeen& seen) {
  seen = HostKeySeen{};
  initSsh2Once();
  const auto connectionFailed = [](const Error& cause) {
    return std::unexpected(Error::wrap(ErrorKind::Remote, "ssh connection failed", cause));
  };
  // Owned from the start, so each early return below releases whatever has been set up by then.
  std::unique_ptr<SshConnection> connection(new SshConnection());
  const Result<int> fd = connectTcpWithin(login.host, login.port, login.connectLimit);
  if (!fd) return connectionFailed(fd.error());
  connection->fd_ = *fd;
  connection->inactivityLimit_ = login.inactivityLimit;
  connection->session_ = libssh2_session_init();
  if (connection->session_ == nullptr) return internal("ssh connection failed: cannot create a session");
  LIBSSH2_SESSION* session = connection->session_;
  libssh2_session_set_blocking(session, 1);
  libssh2_session_set_timeout(session, static_cast<long>(login.inactivityLimit.count()));
  if (libssh2_session_handshake(session, connection->fd_) != 0) {
    return connectionFailed(connection->lastError("ssh handshake"));
  }

  // Keepalives every third of the limit (at least a second) while a call waits on the socket;
  // only after the key exchange, which a request sent in its middle would break.
  const auto keepalive = std::max<long long>(1, login.inactivityLimit.count() / 3000);
  // The limit is in milliseconds, so dividing by 3000 gives a third of it in seconds: 60000 gives
  // 20, while 2000 gives 0 and is raised to 1, because 0 would turn keepalives off.
  libssh2_keepalive_config(session, 1, static_cast<unsigned>(keepalive));

  // The result is 32 raw bytes inside the session, not a terminated string, hence the fixed length
  // below.
  const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (hash == nullptr) return connectionFailed(connection->lastError("host key"));
  // Stored before the comparison, so the caller learns the new fingerprint even when the key is
  // refused.
  seen.fingerprint = sshFingerprint(std::span(reinterpret_cast<const unsigned char*>(hash), 32));
  if (!login.pinnedHostKey.empty() && login.pinnedHostKey != seen.fingerprint) {
    seen.changed = true;
    return fail(ErrorKind::Remote, std::string(kHostKeyChangedText));
  }
  return connection;
}

Result<void> SshConnection::authenticate(const SshLogin& login) {
  int rc = 0;
  if (!login.privateKey.empty()) {
    // The null public key makes the library derive it from the private one; the last null means no
    // passphrase is supplied.
    rc = libssh2_userauth_publickey_frommemory(session_, login.user.data(), login.user.size(), nullptr, 0,
                                               login.privateKey.data(), login.privateKey.size(), nullptr);
    // These codes are reported as a problem with the key itself. BadInput lets open pass the error
    // on without its "ssh connection failed" prefix.
    if (rc == LIBSSH2_ERROR_FILE || rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED) {
      return std::unexpected(
          Error::wrap(ErrorKind::BadInput, "ssh key " + login.keyOrigin, lastError("unable to read the private key")));
    }
  } else {
    rc = libssh2_userauth_password_ex(session_, login.user.data(), static_cast<unsigned>(login.user.size()),
                                      login.password.data(), static_cast<unsigned>(login.password.size()), nullptr);
  }
  if (rc != 0) return std::unexpected(lastError("ssh: unable to authenticate"));
  return {};
}

Result<std::unique_ptr<SshConnection>> SshConnection::open(const SshLogin& login, HostKeySeen& seen) {
  seen = HostKeySeen{};
  // Checked before any network traffic, so unusable key text fails without contacting the server
  // and leaves seen empty.
  if (!login.privateKey.empty() && !looksLikePrivateKey(login.privateKey)) {
    return fail(ErrorKind::BadInput, fmt::format("ssh key {}: no private key found", login.keyOrigin));
  }
  // Passed on unwrapped: handshake has already worded its errors, and the host-key refusal must
  // keep its own text.
  std::unique_ptr<SshConnection> connection = TRY(handshake(login, seen));
  if (Result<void> loggedIn = connection->authenticate(login); !loggedIn) {
    if (loggedIn.error().kind() == ErrorKind::BadInput) return std::unexpected(loggedIn.error());
    return std::unexpected(Error::wrap(ErrorKind::Remote, "ssh connection failed", loggedIn.error()));
  }
  return connection;
}

Result<std::unique_ptr<SshChannel>> SshConnection::subsystem(std::string_view name) {
  LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session_);
  if (channel == nullptr) return std::unexpected(lastError("open channel"));
  // Wrapped before the start request, so a refused request frees the channel on return, after the
  // error text has been copied. The 9 below is the length of "subsystem".
  auto wrapped = std::make_unique<SshChannel>(*this, channel);
  if (libssh2_channel_process_startup(channel, "subsystem", 9, name.data(), static_cast<unsigned>(name.size())) != 0) {
    return std::unexpected(lastError(fmt::format("start subsystem {}", name)));
  }
  return wrapped;
}

Result<std::unique_ptr<SshChannel>> SshConnection::exec(std::string_view command) {
  LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session_);
  if (channel == nullptr) return std::unexpected(lastError("open channel"));
  auto wrapped = std::make_unique<SshChannel>(*this, channel);
  if (libssh2_channel_process_startup(channel, "exec", 4, command.data(), static_cast<unsigned>(command.size())) != 0) {
    return std::unexpected(lastError("start command"));
  }
  return wrapped;
}

// Needs the session alive, since freeing a session also releases its channels.
SshChannel::~SshChannel() {
  if (channel_ != nullptr) libssh2_channel_free(channel_);
}

// The library may take only part of the data: of 100 bytes it may accept 60, and the loop then
// offers the other 40. After an error, an unknown part may already have been sent.
Result<void> SshChannel::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = libssh2_channel_write(channel_, bytes.data(), bytes.size());
    if (sent < 0) {
      if (sent == LIBSSH2_ERROR_TIMEOUT)
        return fail(ErrorKind::Remote, "connection stalled: nothing moved within the inactivity limit");
      return std::unexpected(connection_.lastError("write to channel"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Reads may return less than asked, so the span shrinks until it is full. An empty buffer succeeds
// without reading; after an error the front of the buffer may already be overwritten.
Result<void> SshChannel::readExact(std::span<char> buffer) {
  while (!buffer.empty()) {
    const ssize_t got = libssh2_channel_read(channel_, buffer.data(), buffer.size());
    if (got < 0) {
      if (got == LIBSSH2_ERROR_TIMEOUT)
        return fail(ErrorKind::Remote, "connection stalled: nothing moved within the inactivity limit");
      return std::unexpected(connection_.lastError("read from channel"));
    }
    if (got == 0) return fail(ErrorKind::Remote, "connection closed by the server");
    buffer = buffer.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace korvel::system

namespace korvel::system {
namespace {

// Restores blocking mode when a drain ends, on every path.
class SshNonBlocking {
 public:
  // The mode belongs to the session, not to one channel, so other channels of the connection are
  // affected too while this object lives.
  explicit SshNonBlocking(LIBSSH2_SESSION* session) : session_(session) { libssh2_session_set_blocking(session_, 0); }
  ~SshNonBlocking() { libssh2_session_set_blocking(session_, 1); }
  SshNonBlocking(const SshNonBlocking&) = delete;
  SshNonBlocking& operator=(const SshNonBlocking&) = delete;

 private:
  LIBSSH2_SESSION* session_;
};

// Waits until the socket can move in the directions the library is blocked on; false on time-out.
bool sshAwaitSocket(const SshConnection& connection) {
  // A read can be blocked on sending as well, for instance during a key re-exchange, so the
  // library is asked for the directions.
  const int directions = libssh2_session_block_directions(connection.session());
  short events = 0;
  if ((directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0) events |= POLLIN;
  if ((directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) events |= POLLOUT;
  // With no direction reported, input is awaited; polling for no events would miss arriving data.
  if (events == 0) events = POLLIN;
  pollfd waiting{connection.socket(), events, 0};
  for (;;) {
    const int ready = ::poll(&waiting, 1, static_cast<int>(connection.inactivityLimit().count()));
    // An interrupted wait starts again with the full limit.
    if (ready < 0 && errno == EINTR) continue;
    return ready != 0;
  }
}

}  // namespace

Result<SshChannel::CommandEnd> SshChannel::drain(ByteWriter& out, std::string& errorText, std::size_t errorCap) {
  std::vector<char> buffer(std::size_t{64} * 1024);
  {
    // The inner block ends before the close below, which needs blocking mode again: a "try again"
    // result there would be taken for a failure.
    const SshNonBlocking nonBlocking(connection_.session());
    bool outDone = false;
    bool errDone = false;
    while (!outDone || !errDone) {
      bool moved = false;
      if (!outDone) {
        const ssize_t got = libssh2_channel_read(channel_, buffer.data(), buffer.size());
        if (got > 0) {
          TRY_VOID(out.write(std::string_view(buffer.data(), static_cast<std::size_t>(got))));
          moved = true;
        } else if (got == 0) {
          // Zero bytes alone do not prove the end of the stream, so the channel's end-of-file
          // state decides.
          outDone = libssh2_channel_eof(channel_) != 0;
        } else if (got != LIBSSH2_ERROR_EAGAIN) {
          return std::unexpected(connection_.lastError("read from channel"));
        }
      }
      if (!errDone) {
        const ssize_t got = libssh2_channel_read_stderr(channel_, buffer.data(), buffer.size());
        if (got > 0) {
          // With a cap of 100 and 90 bytes held, a read of 50 keeps 10. The inner min stops the
          // unsigned subtraction from wrapping when errorText arrives longer than the cap.
          const auto keep = std::min(static_cast<std::size_t>(got), errorCap - std::min(errorCap, errorText.size()));
          errorText.append(buffer.data(), keep);
          moved = true;
        } else if (got == 0) {
          errDone = libssh2_channel_eof(channel_) != 0;
        } else if (got != LIBSSH2_ERROR_EAGAIN) {
          return std::unexpected(connection_.lastError("read from channel"));
        }
      }
      // Waits only after a round in which neither stream gave data; otherwise it reads again
      // first, since the library may already hold more that the socket would not announce.
      if (!moved && (!outDone || !errDone) && !sshAwaitSocket(connection_)) {
        return fail(ErrorKind::Remote, "connection stalled: nothing moved within the inactivity limit");
      }
    }
  }
  // The server sends the exit status or signal before its own close, so waiting for that close
  // ensures both have been received before they are read below.
  if (libssh2_channel_close(channel_) != 0 || libssh2_channel_wait_closed(channel_) != 0) {
    return std::unexpected(connection_.lastError("close channel"));
  }
  CommandEnd end;
  char* signal = nullptr;
  std::size_t signalLength = 0;
  // The library allocates the name and leaves the pointer null when no signal was reported; it has
  // to be freed through the same session.
  libssh2_channel_get_exit_signal(channel_, &signal, &signalLength, nullptr, nullptr, nullptr, nullptr);
  if (signal != nullptr) {
    end.signal.assign(signal, signalLength);
    libssh2_free(connection_.session(), signal);
  }
  // Without a reported status this is 0, so a command killed by a signal can look successful;
  // callers must check signal as well.
  end.exitStatus = libssh2_channel_get_exit_status(channel_);
  return end;
}

}  // namespace korvel::system
