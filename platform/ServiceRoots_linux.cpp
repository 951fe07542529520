/*
 * Builds the service's folder layout by prefixing fixed paths with a root. ServiceRoots takes that
 * root from KELVO_SERVICE_ROOT only when it begins with '/'.
 */
#include "platform/ServiceRoots.h"

#include <cstdlib>

namespace kelvo {

TServiceRoots ServiceRootsUnder(const std::string& ARoot) {
  TServiceRoots r;
  r.Config = ARoot + "/etc/kelvo";
  r.Log = ARoot + "/var/log/kelvo";
  r.Run = ARoot + "/run/kelvo";
  r.Units = ARoot + "/etc/systemd/system";
  r.Autostart = ARoot + "/etc/xdg/autostart";
  // Under root "/t" this is "/t/bin/systemctl", not "/t/usr/bin/systemctl". An empty root also
  // leaves AgentStandIn empty.
  r.Systemctl = ARoot.empty() ? "/usr/bin/systemctl" : ARoot + "/bin/systemctl";
  if (!ARoot.empty()) r.AgentStandIn = ARoot + "/bin/kelvo-agent";
  return r;
}

TServiceRoots ServiceRoots() {
  const char* root = std::getenv("KELVO_SERVICE_ROOT");
  // A relative or empty value is ignored, and the real folders are used.
  if (root != nullptr && root[0] == '/') return ServiceRootsUnder(root);
  return ServiceRootsUnder("");
}

}  // namespace kelvo
