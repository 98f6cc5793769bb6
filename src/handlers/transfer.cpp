/*
 * Answers the administrator's transfer requests: it binds each POST body into a request struct,
 * checks it, and then either asks the source server something or hands the request to transfers_.
 * The calls build on each other through the client: connect returns a fingerprint, start wants one
 * back as sshHostKey and returns a job id, and status looks that id up. The jobs held by
 * transfers_ are the state that start and status share. Bad input is returned as an error Result,
 * while a failing source is answered with a 502 written here, after which the handler returns
 * success.
 */
#include "handlers/transfer.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "audit/audit.h"
#include "auth/middleware.h"
#include "common/escape.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "database/uuid.h"
#include "handlers/domains.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/safety.h"
#include "system/transfer_source.h"

namespace korvel::handlers {
namespace {

constexpr std::string_view kConnectInvalid = "Valid hostname and sourceType (whm, korvel, centminmod) are required";
constexpr std::string_view kListInvalid = "Connection details are required";
constexpr std::string_view kStartInvalid = "Connection details and at least one account are required";

// The match is exact and case-sensitive, so "WHM" is refused. ListRemoteAccounts does not call
// this; it refuses an unknown type by falling through its own branches.
bool transferSourceType(std::string_view type) { return type == "whm" || type == "korvel" || type == "centminmod"; }

// Both ends are included, so 0 and 65535 pass while -1 and 65536 are refused. The same range
// applies to port and sshPort.
bool transferPort(std::int64_t port) { return port >= 0 && port <= 65535; }

// The members of connectRequest; any failure is the route's one sentence.
Result<backup::ConnectRequest> bindConnectFields(const http::JsonInput& in, std::string_view whenBad) {
  const auto bad = [&] { return badInput(std::string(whenBad)); };
  backup::ConnectRequest r;
  // All members are read before one is judged, so the single test below covers them together. Only
  // sourceType and hostname are marked required.
  auto sourceType = in.text("sourceType", http::Required);
  auto hostname = in.text("hostname", http::Required);
  auto port = in.integer("port");
  auto username = in.text("username");
  auto password = in.text("password");
  auto apiToken = in.text("apiToken");
  auto sshPort = in.integer("sshPort");
  auto sshUser = in.text("sshUser");
  auto sshPass = in.text("sshPass");
  auto sshHostKey = in.text("sshHostKey");
  auto insecureTls = in.boolean("insecureTls");
  // The range tests must stay behind the presence tests: || stops at the first failure, so *port
  // and *sshPort are read only when they hold a value. A port of 70000 ends in the same sentence
  // as a missing hostname.
  if (!sourceType || !hostname || !port || !username || !password || !apiToken || !sshPort || !sshUser || !sshPass ||
      !sshHostKey || !insecureTls || !transferPort(*port) || !transferPort(*sshPort)) {
    return bad();
  }
  r.sourceType = std::move(*sourceType);
  r.hostname = std::move(*hostname);
  r.port = *port;
  r.username = std::move(*username);
  r.password = std::move(*password);
  r.apiToken = std::move(*apiToken);
  r.sshPort = *sshPort;
  r.sshUser = std::move(*sshUser);
  r.sshPass = std::move(*sshPass);
  r.sshHostKey = std::move(*sshHostKey);
  r.insecureTls = *insecureTls;
  return r;
}

// A body that does not parse gets the same sentence as a bad member; whenBad lets connect and
// accounts share this binding with their own wording.
Result<backup::ConnectRequest> bindConnect(const http::Context& ctx, std::string_view whenBad) {
  auto in = http::bindJson(ctx);
  if (!in) return badInput(std::string(whenBad));
  return bindConnectFields(*in, whenBad);
}

// Fills the request in three steps: the connection members, the target members, then the account
// list. The first failure in any of them refuses the whole request.
Result<backup::StartTransferRequest> bindStart(const http::Context& ctx) {
  const auto bad = [] { return badInput(std::string(kStartInvalid)); };
  auto in = http::bindJson(ctx);
  if (!in) return bad();
  backup::StartTransferRequest r;
  // The cast assigns only the ConnectRequest base of r, so the connection rules are the same as
  // for the other routes. TRY leaves the function with the error if they fail.
  static_cast<backup::ConnectRequest&>(r) = TRY(bindConnectFields(*in, kStartInvalid));
  auto targetPassword = in->text("targetPassword");
  auto targetType = in->text("targetType");
  auto targetAccount = in->text("targetAccount");
  if (!targetPassword || !targetType || !targetAccount) return bad();
  r.targetPassword = std::move(*targetPassword);
  r.targetType = std::move(*targetType);
  r.targetAccount = std::move(*targetAccount);
  // The list is taken from the raw JSON because its entries are objects. An empty array passes
  // here and is refused later by StartTransfer.
  const nlohmann::json& raw = in->raw();
  const auto list = raw.find("accounts");
  if (list == raw.end() || !list->is_array()) return bad();
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) return bad();
    // Each entry is written out and parsed again so that it gets a JsonInput of its own, with the
    // same typed readers as the body. One entry that is not an object, or has no usable username,
    // refuses the whole list.
    auto account = http::JsonInput::parse(entry.dump());
    if (!account) return bad();
    auto username = account->text("username", http::Required);
    auto domain = account->text("domain");
    auto database = account->text("database");
    if (!username || !domain || !database) return bad();
    r.accounts.push_back({std::move(*username), std::move(*domain), std::move(*database)});
  }
  return r;
}

nlohmann::ordered_json acctJson(const backup::TransferAcct& a) {
  nlohmann::ordered_json out{{"username", a.username}, {"domain", a.domain}, {"status", a.status}};
  if (!a.message.empty()) out["message"] = a.message;
  return out;
}

// The optional members are left out rather than sent empty: completedAt appears once the job has
// an end time, and error once it has a text. A reader must test for their presence.
nlohmann::ordered_json jobJson(const backup::TransferJob& job) {
  nlohmann::ordered_json out{{"id", job.id},
                             {"status", job.status},
                             {"sourceType", job.sourceType},
                             {"sourceHost", job.sourceHost},
                             {"startedAt", audit::formatRFC3339(job.startedAt)}};
  if (job.completedAt) out["completedAt"] = audit::formatRFC3339(*job.completedAt);
  // Set before the loop so that a job without accounts still shows [] instead of lacking the
  // member.
  out["accounts"] = nlohmann::ordered_json::array();
  for (const backup::TransferAcct& a : job.accounts) out["accounts"].push_back(acctJson(a));
  if (!job.error.empty()) out["error"] = job.error;
  return out;
}

// Gives WHM and Korvel listings the same members in the same order. The eight text arguments share
// one type, so the compiler will not notice two of them swapped at a call.
nlohmann::ordered_json listedAccount(std::string_view username, std::string_view domain, std::string_view plan,
                                     std::string_view diskUsed, std::string_view diskLimit, std::string_view email,
                                     std::string_view ip, std::string_view startDate, bool suspended) {
  return nlohmann::ordered_json{{"username", username},   {"domain", domain}, {"plan", plan}, {"diskUsed", diskUsed},
                                {"diskLimit", diskLimit}, {"email", email},   {"ip", ip},     {"startDate", startDate},
                                {"suspended", suspended}};
}

// The sites of another Korvel server in the listing's shape: only a user and a domain are known.
nlohmann::ordered_json korvelAccounts(const std::vector<system::KorvelSourceSite>& sites) {
  nlohmann::ordered_json accounts = nlohmann::ordered_json::array();
  for (const system::KorvelSourceSite& site : sites) {
    // The sizes and the suspended flag are fixed values here, not readings from the source.
    accounts.push_back(listedAccount(site.user, site.domain, "", "N/A", "N/A", "", "", "", false));
  }
  return accounts;
}

// Writes the whole response, so the caller must return right after it without reporting an error
// of its own.
void transferRemoteError(http::Context& ctx, const Error& err) {
  ctx.json(502, nlohmann::ordered_json{{"error", err.message()}});
}

}  // namespace

// The returned function holds references to db and cfg, so both must outlive it and whatever keeps
// it. A DomainHandler is made for each call, so no handler state passes from one added domain to
// the next.
backup::AddSiteDomain transferDomainAdder(database::DB& db, const config::Config& cfg) {
  return [&db, &cfg](const std::string& accountId, std::string_view domain) {
    return DomainHandler(db, cfg).addDomain(accountId, domain, "addon");
  };
}

TransferHandler::TransferHandler(database::DB& db, const config::Config& cfg)
    : transfers_(db, cfg, transferDomainAdder(db, cfg)) {}

std::unique_ptr<TransferHandler> NewTransferHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<TransferHandler>(db, cfg);
}

// The three POST routes, which carry source credentials, ask for fresh authentication on top of
// the admin group; polling the status does not. deps.transfers must be set before this runs,
// because it is dereferenced here.
void registerTransferRoutes(RouteGroups& g, Deps& deps) {
  TransferHandler& h = *deps.transfers;
  const http::Handler fresh = auth::RequireFreshAuth();
  g.admin.post("/transfer/connect", {fresh}, route(h, &TransferHandler::Connect));
  g.admin.post("/transfer/accounts", {fresh}, route(h, &TransferHandler::ListRemoteAccounts));
  g.admin.post("/transfer/start", {fresh}, route(h, &TransferHandler::StartTransfer));
  g.admin.get("/transfer/status", route(h, &TransferHandler::GetStatus));
}

Result<void> TransferHandler::Connect(http::Context& ctx) {
  const backup::ConnectRequest in = TRY(bindConnect(ctx, kConnectInvalid));
  // Type and hostname are checked before the source is contacted, so a refused request causes no
  // connection.
  if (!transferSourceType(in.sourceType) || !system::ValidHostname(in.hostname)) {
    return badInput(std::string(kConnectInvalid));
  }
  // Only the key exchange: the password waits until the administrator has confirmed this key.
  const Result<std::string> fingerprint = in.remote().Fingerprint();
  // sshHostKey is present but empty in this reply. The WHM failure below is also a 502 but carries
  // the fingerprint, which lets the client tell the two apart.
  if (!fingerprint) {
    ctx.json(502, nlohmann::ordered_json{{"error", fingerprint.error().message()}, {"sshHostKey", ""}});
    return {};
  }
  // The fetched list is thrown away; only whether the call worked matters. For the other source
  // types the key exchange is the only test made here, so a wrong SSH password does not show yet.
  if (in.sourceType == "whm") {
    if (auto listed = system::FetchWhmAccounts(in.whm()); !listed) {
      ctx.json(502, nlohmann::ordered_json{{"error", "SSH works but the WHM API failed: " + listed.error().message()},
                                           {"sshHostKey", *fingerprint}});
      return {};
    }
  }
  ctx.json(200,
           nlohmann::ordered_json{
               {"message", "Connected. Confirm that this SSH host key belongs to the source server: " + *fingerprint},
               {"hostname", in.hostname},
               {"sshHostKey", *fingerprint}});
  return {};
}

// The reply depends on the source type: WHM and Korvel give one "accounts" array, Centmin Mod
// gives separate "domains" and "databases".
Result<void> TransferHandler::ListRemoteAccounts(http::Context& ctx) {
  const backup::ConnectRequest in = TRY(bindConnect(ctx, kListInvalid));
  if (in.sourceType == "whm") {
    if (!system::ValidHostname(in.hostname)) return badInput(std::string(kListInvalid));
    auto listed = system::FetchWhmAccounts(in.whm());
    if (!listed) {
      ctx.json(502,
               nlohmann::ordered_json{{"error", "Failed to fetch accounts from WHM: " + listed.error().message()}});
      return {};
    }
    nlohmann::ordered_json accounts = nlohmann::ordered_json::array();
    for (const system::WhmAcct& a : *listed) {
      // The domain is lowercased before it is checked and listed, so "Example.COM" appears as
      // "example.com". A row whose user or domain fails the check is skipped silently, so the list
      // can be shorter than the one WHM sent.
      const std::string domain = text::asciiLower(a.domain);
      if (!system::ValidLinuxUsername(a.user) || !system::ValidDomain(domain)) continue;
      accounts.push_back(
          listedAccount(a.user, domain, a.plan, a.diskused, a.disklimit, a.email, a.ip, a.startdate, a.suspended > 0));
    }
    ctx.json(200, nlohmann::ordered_json{{"accounts", std::move(accounts)}});
    return {};
  }
  const system::RemoteSSH source = in.remote();
  if (in.sourceType == "korvel") {
    auto sites = system::ListKorvelSourceSites(source);
    if (!sites) {
      transferRemoteError(ctx, sites.error());
      return {};
    }
    ctx.json(200, nlohmann::ordered_json{{"accounts", korvelAccounts(*sites)}});
    return {};
  }
  if (in.sourceType == "centminmod") {
    auto listed = system::ListCentminSource(source);
    if (!listed) {
      transferRemoteError(ctx, listed.error());
      return {};
    }
    ctx.json(200, nlohmann::ordered_json{{"domains", listed->domains}, {"databases", listed->databases}});
    return {};
  }
  // Reached only when sourceType is none of the three types handled above.
  return badInput(std::string(kListInvalid));
}

Result<void> TransferHandler::StartTransfer(http::Context& ctx) {
  backup::StartTransferRequest in = TRY(bindStart(ctx));
  // bindStart lets an empty list through, so it is stopped here before a job could be made with
  // nothing to do.
  if (!transferSourceType(in.sourceType) || in.accounts.empty()) return badInput(std::string(kStartInvalid));
  // Only the form is tested: an empty key or one without this prefix is refused, but the key is
  // not compared with the source's here.
  if (!in.sshHostKey.starts_with("SHA256:")) return badInput(std::string(system::ErrHostKeyNotConfirmed));
  // An empty password is allowed and skips the policy. passwordPolicy answers with the reason for
  // a refusal, so an empty answer means the password is accepted.
  if (!in.targetPassword.empty()) {
    if (std::string refused = backup::passwordPolicy(in.targetPassword); !refused.empty()) return badInput(refused);
  }
  // The entries are changed in place, so the job receives the normalised names: " Bob " becomes
  // "bob". Trimming and lowercasing come first because the checks below judge the result.
  for (backup::TransferAccountInput& a : in.accounts) {
    a.username = text::asciiLower(text::trimAsciiSpace(a.username));
    a.domain = text::asciiLower(text::trimAsciiSpace(a.domain));
    if (!system::ValidLinuxUsername(a.username) || (!a.domain.empty() && !system::ValidDomain(a.domain)) ||
        (!a.database.empty() && !system::ValidDBName(a.database))) {
      return badInput("Invalid account, domain or database name: " + a.username);
    }
    // The worker builds the source path from the domain, as in
    // /home/nginx/domains/example.com/public, so this source type cannot do without one.
    if (in.sourceType == "centminmod" && a.domain.empty()) return badInput("Centmin Mod transfers need a domain");
  }

  // Called only after every entry has passed, so a refused request leaves no job behind. The
  // request is passed without a move because in.accounts is still counted for the reply.
  const std::string jobId = transfers_.start(in);
  ctx.json(200,
           nlohmann::ordered_json{{"message", fmt::format("Transfer started for {} account(s)", in.accounts.size())},
                                  {"jobId", jobId}});
  return {};
}

// A missing jobId and an empty one are treated alike and list every job; with no jobs the reply is
// []. An id that is not found is an error, not an empty result.
Result<void> TransferHandler::GetStatus(http::Context& ctx) {
  const std::string id = ctx.request().query("jobId").value_or("");
  if (!id.empty()) {
    const std::optional<backup::TransferJob> job = transfers_.job(id);
    if (!job) return notFound("Transfer job not found");
    ctx.jsonText(200, http::dumpOrderedJson(jobJson(*job)));
    return {};
  }
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const backup::TransferJob& job : transfers_.jobs()) all.push_back(jobJson(job));
  ctx.jsonText(200, http::dumpOrderedJson(all));
  return {};
}

}  // namespace korvel::handlers
