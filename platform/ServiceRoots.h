#pragma once
// The machine-wide folders of the service and the service manager's program. Tests move them
// all under one folder with KELVO_SERVICE_ROOT, as the relay does with its data variable.
#include <string>

namespace kelvo {

struct TServiceRoots {
  std::string Config;   // /etc/kelvo
  std::string Log;      // /var/log/kelvo
  std::string Run;      // /run/kelvo
  std::string Units;    // /etc/systemd/system
  std::string Autostart;  // /etc/xdg/autostart
  std::string Systemctl;  // /usr/bin/systemctl
  // Under a test root only: a stand-in for the desktop broker, used when that file exists.
  std::string AgentStandIn;
};

// The real folders, or all of them under $KELVO_SERVICE_ROOT when it names an absolute path
// (the service manager's program then is "<root>/bin/systemctl", and "<root>/bin/kelvo-agent"
// stands in for the desktop broker when it exists).
TServiceRoots ServiceRoots();
// The same layout under ARoot; an empty ARoot gives the real folders.
TServiceRoots ServiceRootsUnder(const std::string& ARoot);

}  // namespace kelvo
