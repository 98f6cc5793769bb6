/*
 * Runs a small Python HTTPS server as a child process that plays the WHM side in tests. Start
 * fills a temporary folder with the certificate, key, script, accounts document and an empty log,
 * spawns the script and waits until its port accepts connections. From then on the two processes
 * share only that folder: the script appends a line for each GET, and requests() reads the log
 * back.
 */
#include "support/fake_whm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/http_client.h"
#include "support/test_certificates.h"
#include "support/text_files.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// The user is the part before the first colon, so "whm denied:abc" gives "denied"; without a known
// Authorization header it is empty and the accounts document is sent. The log line is written
// before the answer, so a client that has its reply will find its request logged. The "huge" body
// holds 21 << 20 = 22,020,096 spaces, above the 20,971,520 bytes of 20 MiB. The write ignores
// OSError because a client may hang up partway through it.
constexpr const char* kFakeWhmScript = R"py(
import base64, http.server, ssl, sys
port, cert, key, log, accounts = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]

class Whm(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        auth = self.headers.get('Authorization', '')
        with open(log, 'a') as f:
            f.write(self.path + ' ' + auth + '\n')
        user = ''
        if auth.startswith('whm '):
            user = auth[4:].split(':', 1)[0]
        elif auth.startswith('Basic '):
            user = base64.b64decode(auth[6:]).decode().split(':', 1)[0]
        if user == 'denied':
            self.send_response(401)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if user == 'redirect':
            self.send_response(302)
            self.send_header('Location', '/elsewhere')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if user == 'garbage':
            body = b'<html>not json</html>'
        elif user == 'huge':
            body = b'{"data":{"acct":[' + b' ' * (21 << 20) + b']}}'
        else:
            with open(accounts, 'rb') as f:
                body = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Whm)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)py";

// Tries a bare TCP connection and closes it without a TLS handshake, so the probe never reaches
// do_GET and adds no line to the log.
bool fakeWhmAnswers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

}  // namespace

Result<std::unique_ptr<FakeWhmServer>> FakeWhmServer::Start(const std::string& accountsDocument) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<FakeWhmServer> server(new FakeWhmServer());
  server->dir_ = TempDir("korvel-whm-");
  const fs::path& dir = server->dir_.path();
  const PemPair pem = makeCertificate({.dnsNames = {"localhost"}});
  writeText(dir / "cert.pem", pem.certificate);
  writeText(dir / "key.pem", pem.privateKey);
  writeText(dir / "whm.py", kFakeWhmScript);
  writeText(dir / "accounts.json", accountsDocument);
  // Created up front so that requests() has a file to read before the first request.
  writeText(dir / "requests.log", "");
  server->port_ = freePort();
  // The order of the arguments must match the sys.argv line of the script: port, certificate, key,
  // log, accounts.
  server->process_ = TRY(SpawnedProcess::Start(
      {"/usr/bin/python3", (dir / "whm.py").string(), std::to_string(server->port_), (dir / "cert.pem").string(),
       (dir / "key.pem").string(), (dir / "requests.log").string(), (dir / "accounts.json").string()},
      dir / "server.log"));
  // Tries every 20 ms for up to 30 seconds. A child that has already ended is noticed at the next
  // try and reported with its own output, without waiting for the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fakeWhmAnswers(server->port_)) {
    if (!server->process_->running()) return internal("fake WHM ended: " + readText(dir / "server.log"));
    if (std::chrono::steady_clock::now() >= deadline) return internal("fake WHM did not answer in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

// The process is let go before dir_, since the script opens files in that folder while it serves.
FakeWhmServer::~FakeWhmServer() { process_.reset(); }

std::string FakeWhmServer::requests() const { return readText(dir_.path() / "requests.log"); }

}  // namespace korvel::testing
