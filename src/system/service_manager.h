// Who runs the host's services: systemd where it is the init system, else the distribution's
// init scripts through `service` (containers, minimal virtual machines). Decided once at start
// (or by a test) and used by every layer that reloads, restarts, starts or enables a service.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::system {

struct ServiceManagerSettings {
  // True when systemd is the init system; decided by detectServiceManager.
  bool systemd = true;
  std::string systemctl = "systemctl";
  std::string serviceTool = "service";
  // Debian's tool that links an init script into the runlevels (enable without systemd).
  std::string updateRcd = "update-rc.d";
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};
ServiceManagerSettings serviceManagerSettings();
void setServiceManagerSettings(ServiceManagerSettings settings);

// Looks at the marker systemd leaves while it runs ("/run/systemd/system", or the given folder)
// and fixes the choice for the rest of the process. Call before other threads start.
void detectServiceManager(const std::string& systemdRunDir = "/run/systemd/system");

// True when systemd is in charge.
bool HostHasSystemd();

// The argument vector that applies an action ("start", "stop", "restart", "reload", "status",
// "reload-or-restart") to a unit: systemctl <action> <unit>, or service <unit> <action>. The init
// scripts know no "reload-or-restart": ServiceAction asks for the status first instead.
std::vector<std::string> ServiceCommand(std::string_view unit, std::string_view action);

// Runs the action and returns the manager's own words on failure ("reload nginx: ...").
// "reload-or-restart" without systemd: a reload when the service runs, a start when it does not.
Result<void> ServiceAction(std::string_view unit, std::string_view action);

// Whether the unit runs (systemctl is-active, or the init script's status).
bool ServiceRunning(std::string_view unit);

// Starts the unit at every boot: systemctl enable <unit>, or update-rc.d <unit> defaults. With
// startNow it also starts it at once: systemctl enable --now <unit>, or service <unit> start.
Result<void> EnableService(std::string_view unit, bool startNow = false);

}  // namespace korvel::system
