#pragma once
// The console dashboard's lines, built from a snapshot of the relay (no terminal code here).
#include <cstdint>
#include <string>
#include <vector>

#include "relay/RelayCore.h"

namespace kelvo {

// Console colour numbers: 7 grey, 8 dark grey, 10 light green, 11 light cyan, 12 light red,
// 14 yellow, 15 white.
struct TScreenLine {
  int Color = 7;
  std::string Text;
};

struct TScreenInfo {
  std::uint16_t UdpPort = 0;
  bool UdpListening = true;
  std::uint64_t UptimeMs = 0;
  std::uint64_t NowTick = 0;
  std::string StartedText;        // "yyyy-mm-dd hh:nn"
  std::string KeyFingerprint;
  std::string DataDir;
  std::string LocalAddresses;     // joined with ", "
  std::string ComputerName;
  std::string FirewallChecked;    // "hh:nn" or "-"
  std::string MemoryText;         // byte-count form or "?"
  std::string OsText;
  std::string PipeText;
  std::string LogFile;
  // Uptime shares ("99.87", empty when unknown) and the first recorded start ("yyyy-mm-dd").
  std::string Uptime24h, Uptime7d, Uptime30d, UptimeSince;
  std::vector<std::string> Warnings;
  std::vector<std::string> Events;  // oldest first
};

std::vector<TScreenLine> BuildScreen(const TRelaySnapshot& ASnap, const TScreenInfo& AInfo, int AWidth,
                                     int AHeight);

}  // namespace kelvo
