#pragma once
// Settings > Ports: the relay's ports in KelvoRelay.ini, and which process listens on each TCP
// port (read from /proc/net/tcp and /proc/net/tcp6).
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelvo {

struct TPortsText {
  std::string Udp, Tcp;
};

// The ports as KelvoRelay.ini has them (defaults for missing keys); throws with the system's
// message when the file cannot be read.
TPortsText ReadPorts(const std::string& AIniPath);
// Checks and writes the ports; the message for the user, empty when saved.
std::string SavePorts(const std::string& AIniPath, const TPortsText& APorts);

struct TListener {
  pid_t Pid = 0;        // 0 when the owner cannot be found
  std::string Name;     // the process's name, empty when unknown
  bool IsRelay = false; // the process runs the relay program
};
// Listening TCP ports (IPv4 and IPv6) and their owners. AProcRoot is "/proc" except in tests.
std::map<std::uint16_t, TListener> TcpListeners(const std::string& AProcRoot = "/proc");

// One line per configured port, or the line saying the fallback is off.
std::vector<std::string> CheckTcpPorts(const std::vector<std::uint16_t>& APorts,
                                       const std::map<std::uint16_t, TListener>& AListeners);

}  // namespace kelvo
