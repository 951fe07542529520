#pragma once
// KelvoRelay.ini: the UDP port, the TCP fallback port list and the number of UDP readers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct TRelayConfig {
  std::uint16_t Port = 47800;
  std::vector<std::uint16_t> TcpPorts;  // at most four, in the order written
  // UdpThreads: reader threads on the UDP port; 0 (missing, empty or not a number): one per core.
  std::size_t UdpThreads = 0;
};

// Split at commas, semicolons and spaces; values outside 1-65535, repeats and everything after
// the fourth accepted port are skipped. An empty result switches the fallback off.

// Reads the file (missing keys take their defaults) and writes Port=47800 back when the key is
// missing. AError is set when the file exists but cannot be read or written.
TRelayConfig LoadRelayConfig(const std::string& AIniPath, std::string& AError);

}  // namespace kelvo
