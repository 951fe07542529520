#pragma once
// KelvoRelay.ini: the UDP port and the TCP fallback port list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct TRelayConfig {
  std::uint16_t Port = 47800;
  std::vector<std::uint16_t> TcpPorts;  // at most four, in the order written
};

// Split at commas, semicolons and spaces; values outside 1-65535, repeats and everything after
// the fourth accepted port are skipped. An empty result switches the fallback off.
std::vector<std::uint16_t> ParseTcpPortList(std::string_view AText);

// Reads the file (missing keys take their defaults) and writes Port=47800 back when the key is
// missing. AError is set when the file exists but cannot be read or written.
TRelayConfig LoadRelayConfig(const std::string& AIniPath, std::string& AError);

// A value of an INI text, "" when missing; AFound tells whether the key exists.
std::string IniValue(std::string_view AText, std::string_view ASection, std::string_view AKey, bool& AFound);
// The text with the key set (the section and key are added when missing).
std::string IniSetValue(std::string_view AText, std::string_view ASection, std::string_view AKey,
                        std::string_view AValue);

}  // namespace kelvo
