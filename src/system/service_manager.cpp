/*
 * Builds and runs the commands that control host services: systemctl when the stored settings say
 * systemd, the init-script tools otherwise. Operations start from a copy of one process-wide
 * settings object, so detectServiceManager has to run first for the choice to match the host;
 * until then the default, systemd, applies. ServiceAction and EnableService report failures
 * through runServiceCommand, while ServiceRunning runs its command directly and reduces the
 * outcome to yes or no.
 */
#include "system/service_manager.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "system/process.h"
#include "system/service_settings.h"

namespace korvel::system {
namespace {

// The function-local static is built on first use, once even with concurrent callers, so no caller
// depends on static initialisation order.
ServiceSettings<ServiceManagerSettings>& serviceManagerHolder() {
  static ServiceSettings<ServiceManagerSettings> holder;
  return holder;
}

std::string serviceOutputTrimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
}

// argv must hold at least the program name, because front() on an empty vector is undefined.
Result<void> runServiceCommand(std::vector<std::string> argv, std::string_view what) {
  const ServiceManagerSettings s = serviceManagerSettings();
  Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.timeout = s.timeout;
  ProcessResult result = runProcess(command);
  if (result.ok()) return {};
  std::string said = serviceOutputTrimmed(result.output);
  // A command can fail without printing anything, or print only blanks; the process error then
  // fills the message.
  if (said.empty()) said = result.errorMessage();
  return internal(fmt::format("{}: {}", what, said));
}

}  // namespace

ServiceManagerSettings serviceManagerSettings() { return serviceManagerHolder().get(); }

void setServiceManagerSettings(ServiceManagerSettings settings) { serviceManagerHolder().set(std::move(settings)); }

void detectServiceManager(const std::string& systemdRunDir) {
  // Reading and storing take the lock separately, so a change made by another thread in between
  // would be overwritten.
  ServiceManagerSettings s = serviceManagerSettings();
  struct stat info {};
  s.systemd = ::stat(systemdRunDir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  setServiceManagerSettings(std::move(s));
}

bool HostHasSystemd() { return serviceManagerSettings().systemd; }

std::vector<std::string> ServiceCommand(std::string_view unit, std::string_view action) {
  const ServiceManagerSettings s = serviceManagerSettings();
  if (s.systemd) return {s.systemctl, std::string(action), std::string(unit)};
  return {s.serviceTool, std::string(unit), std::string(action)};
}

Result<void> ServiceAction(std::string_view unit, std::string_view action) {
  std::string_view effective = action;
  // The replaced word also goes into the error label, so a stopped nginx that fails here reads
  // "start nginx: ...".
  if (action == "reload-or-restart" && !HostHasSystemd()) effective = ServiceRunning(unit) ? "reload" : "start";
  return runServiceCommand(ServiceCommand(unit, effective), fmt::format("{} {}", effective, unit));
}

bool ServiceRunning(std::string_view unit) {
  const ServiceManagerSettings s = serviceManagerSettings();
  std::vector<std::string> argv = s.systemd
                                      ? std::vector<std::string>{s.systemctl, "is-active", "--quiet", std::string(unit)}
                                      : ServiceCommand(unit, "status");
  Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  // A status query has its own 20-second limit, not the configured one; a time-out has no separate
  // answer here.
  command.timeout = std::chrono::seconds(20);
  return runProcess(command).ok();
}

Result<void> EnableService(std::string_view unit, bool startNow) {
  const ServiceManagerSettings s = serviceManagerSettings();
  const std::string what = fmt::format("enable {}", unit);
  if (s.systemd) {
    std::vector<std::string> argv{s.systemctl, "enable"};
    if (startNow) argv.emplace_back("--now");
    argv.emplace_back(unit);
    return runServiceCommand(std::move(argv), what);
  }
  // A failure here returns at once, so the start is not tried. If the start fails instead, the
  // unit stays enabled.
  TRY_VOID(runServiceCommand({s.updateRcd, std::string(unit), "defaults"}, what));
  if (!startNow) return {};
  return runServiceCommand(ServiceCommand(unit, "start"), fmt::format("start {}", unit));
}

}  // namespace korvel::system
