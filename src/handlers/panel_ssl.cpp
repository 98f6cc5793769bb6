// The panel's own certificate: its status and the request for a new one.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "common/escape.h"
#include "handlers/server_handler.h"
#include "http/json.h"
#include "system/nginx.h"
#include "system/panel_ssl.h"
#include "system/safety.h"

namespace korvel::handlers {
namespace {

nlohmann::json panelCertJson(const system::PanelCertInfo& info) {
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(info.NotAfter);
  return nlohmann::json{
      {"subject", info.Subject},   {"names", info.Names ? nlohmann::json(*info.Names) : nlohmann::json(nullptr)},
      {"issuer", info.Issuer},     {"notAfter", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", seconds)},
      {"daysLeft", info.DaysLeft}, {"selfSigned", info.SelfSigned},
  };
}

}  // namespace

// All three outcomes answer 200: no certificate configured, one that cannot be read, and one that
// can. The client tells them apart by the tls, error and cert members.
Result<void> ServerHandler::GetPanelSSL(http::Context& ctx) {
  if (cfg_.TLSCert.empty()) {
    ctx.json(200, nlohmann::json{{"tls", false}});
    return {};
  }
  Result<system::PanelCertInfo> info = system::ReadPanelCertInfo(cfg_.TLSCert);
  if (!info) {
    ctx.json(200, nlohmann::json{{"tls", true}, {"error", "Cannot read the panel certificate"}});
    return {};
  }
  ctx.json(200, nlohmann::json{{"tls", true}, {"cert", panelCertJson(*info)}});
  return {};
}

Result<void> ServerHandler::IssuePanelSSL(http::Context& ctx) {
  const auto body =
      TRY(http::bindTexts<2>(ctx, {{{"hostname", http::Required}, {"email", http::Optional}}}, "Hostname is required"));
  // The normalized form, not the raw input, is validated, issued, audited and shown in the final
  // address.
  const std::string hostname = system::NormalizePanelHostname(body[0]);
  const std::string email(text::trimAsciiSpace(body[1]));
  if (!system::ValidDomain(hostname)) return badInput("Enter a hostname such as panel.example.com");
  if (!email.empty() && !system::ValidEmail(email)) return badInput("Invalid email address");
  // Issuing works on the configured certificate and key paths, so without a certificate path the
  // request stops before anything is attempted.
  if (cfg_.TLSCert.empty()) {
    return conflict("The panel is not serving TLS from certificate files (TERVANE_TLS_CERT/KEY)");
  }
  // Requests refused above leave no audit record; from here on both outcomes write one. Result
  // must be set before the event is moved into Record.
  audit::Event event = audit::FromContext(ctx);
  event.Action = "PANEL_SSL_ISSUE";
  event.TargetType = "hostname";
  event.TargetID = hostname;
  if (auto issued = system::IssuePanelSSL(hostname, email, cfg_.TLSCert, cfg_.TLSKey, cfg_.NginxConfigDir); !issued) {
    event.Result = "error";
    audit::Record(db_, std::move(event));
    return badInput(issued.error().message());
  }
  event.Result = "ok";
  audit::Record(db_, std::move(event));
  // The installed file is read back for the answer. The certificate is already in place by now, so
  // a failed read gives a null cert and not an error.
  Result<system::PanelCertInfo> info = system::ReadPanelCertInfo(cfg_.TLSCert);
  // A configured port of 0 is shown as 1999, so the address in the message always names a port.
  const std::int64_t port = cfg_.Port == 0 ? 1999 : cfg_.Port;
  ctx.json(200, nlohmann::json{
                    {"message", fmt::format("Certificate installed. Open the panel at https://{}:{} from now on.",
                                            hostname, port)},
                    {"cert", info ? panelCertJson(*info) : nlohmann::json(nullptr)},
                });
  return {};
}

}  // namespace korvel::handlers
