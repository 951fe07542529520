/*
 * Builds the text of the systemd unit that runs the relay as a service: paths are quoted as single
 * words by SystemdQuote, and a fixed sandbox follows; if any path cannot be quoted, the whole unit
 * comes back empty.
 */
#include "relay/RelayUnit.h"

namespace kelvo {

// A successful result always holds at least the two quotes, so the empty string can only mean a
// control character was found.
std::string SystemdQuote(const std::string& AText, bool AExec) {
  std::string Out = "\"";
  for (char c : AText) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return {};
    if (c == '\\' || c == '"') Out += '\\';
    // systemd reads "%" as a specifier and "$" in ExecStart as a variable, so both are doubled;
    // for example, /opt/a%b becomes "/opt/a%%b".
    if (c == '%') Out += '%';
    if (c == '$' && AExec) Out += '$';
    Out += c;
  }
  return Out + "\"";
}

std::string BuildRelayUnit(const std::string& AExePath, const std::string& ADataDir, bool ACustomDataDir) {
  const std::string Exe = SystemdQuote(AExePath, true);
  const std::string Data = SystemdQuote(ADataDir, false);
  // The whole assignment is quoted as one word so that a data path with spaces stays a single
  // variable.
  const std::string DataVar = SystemdQuote("KELVO_RELAY_DATA=" + ADataDir, false);
  if (Exe.empty() || Data.empty() || DataVar.empty()) return {};
  // ExecStart passes the quoted program path and the word service.
  std::string Unit =
      "[Unit]\n"
      "Description=Kelvo Out Relay server\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" + Exe + " service\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "KillSignal=SIGTERM\n"
      "TimeoutStopSec=30\n";
  // Under ProtectSystem=strict, ReadWritePaths makes the data folder the only writable path, and
  // CAP_NET_BIND_SERVICE in both capability sets lets the service bind ports below 1024 without
  // root.
  if (ACustomDataDir) Unit += "Environment=" + DataVar + "\n";
  // The relay needs its data folder, the network and the low ports; nothing else.
  Unit +=
      "ReadWritePaths=" + Data + "\n"
      "UMask=0077\n"
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
      "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
      "ProtectSystem=strict\n"
      "ProtectHome=yes\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return Unit;
}

}  // namespace kelvo
