#pragma once
// The control socket's STATUS report: key=value lines, then the "[clients]", "[sessions]" and
// "[warnings]" sections, built from a registry snapshot and the process's own facts.
#include <cstdint>
#include <string>
#include <vector>

#include "relay/RelayCore.h"

namespace kelvo {

struct TStatusInfo {
  std::uint64_t NowTick = 0;
  std::uint64_t UptimeMs = 0;
  std::uint16_t UdpPort = 0;
  bool UdpListening = false;
  std::vector<std::uint16_t> TcpConfigured, TcpListening;
  std::string TcpError;
  std::size_t TcpClients = 0;
  std::string Started;  // "yyyy-mm-dd hh:nn"
  bool Console = false;
  std::string ServerKey, DataDir, LogFile, LocalAddresses, Memory;
  std::string BrandName, BrandLogoHash;
  std::string FirewallChecked;  // "hh:nn" or "-"
};

// The current warnings, most important first.
std::vector<std::string> StatusWarnings(const TRelayStatus& AStatus, const TStatusInfo& AInfo);

// The whole report, CRLF-separated, at most ALimit bytes: client rows that would crowd out the
// later sections are left out and counted in a warning.
std::string BuildStatusReport(const TRelayStatus& AStatus, const TStatusInfo& AInfo, std::size_t ALimit);

}  // namespace kelvo
