/*
 * Reads KelvoRelay.ini into a TRelayConfig, keeping a default for each key that is missing or not
 * written as a single plain number. Port and UdpThreads are taken only when ParsePortList yields
 * exactly one value whose decimal form equals the trimmed text; TcpPort is taken as a whole list.
 * Any exception from the ini file ends up in AError, and the config built so far is still
 * returned.
 */
#include "relay/RelayConfig.h"

#include <algorithm>

#include "base/IniFile.h"
#include "protocol/RelayCommands.h"

namespace kelvo {

namespace {

std::string_view TrimView(std::string_view AText) {
  const char* Ws = " \t\r\n";
  std::size_t B = AText.find_first_not_of(Ws);
  // Text made only of whitespace gives an empty view.
  if (B == std::string_view::npos) return {};
  return AText.substr(B, AText.find_last_not_of(Ws) - B + 1);
}

}  // namespace

TRelayConfig LoadRelayConfig(const std::string& AIniPath, std::string& AError) {
  TRelayConfig Config;
  AError.clear();
  try {
    TIniFile Ini(AIniPath, 0600);
    TIniDocument Doc = Ini.Load();
    if (auto Port = Doc.Find("Relay", "Port")) {
      auto Ports = ParsePortList(*Port);
      // Example: "47801" is taken, while "047801" (printed back as "47801") or "1,2" (two values)
      // leave 47800.
      if (Ports.size() == 1 && std::to_string(Ports[0]) == TrimView(*Port)) Config.Port = Ports[0];
    } else {
      // Written only when the key is absent, not when its value is rejected.
      Ini.WriteString("Relay", "Port", "47800");
    }
    auto Tcp = Doc.Find("Relay", "TcpPort");
    // A present but empty TcpPort yields an empty list, unlike a missing key, which yields the
    // default list.
    Config.TcpPorts = ParsePortList(Tcp ? *Tcp : std::string("8443,443,80"));
    if (auto Threads = Doc.Find("Relay", "UdpThreads")) {
      auto Values = ParsePortList(*Threads);  // a small positive number, written alone
      if (Values.size() == 1 && std::to_string(Values[0]) == TrimView(*Threads)) Config.UdpThreads = Values[0];
    }
  } catch (const std::exception& E) {
    AError = AIniPath + ": " + E.what();
  }
  return Config;
}

}  // namespace kelvo
