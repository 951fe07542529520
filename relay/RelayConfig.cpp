#include "relay/RelayConfig.h"

#include <algorithm>

#include "base/IniFile.h"

namespace kelvo {

namespace {

std::string_view TrimView(std::string_view AText) {
  const char* Ws = " \t\r\n";
  std::size_t B = AText.find_first_not_of(Ws);
  if (B == std::string_view::npos) return {};
  return AText.substr(B, AText.find_last_not_of(Ws) - B + 1);
}

}  // namespace

std::vector<std::uint16_t> ParseTcpPortList(std::string_view AText) {
  std::vector<std::uint16_t> Ports;
  std::size_t Pos = 0;
  while (Pos <= AText.size() && Ports.size() < 4) {
    std::size_t End = AText.find_first_of(",; ", Pos);
    if (End == std::string_view::npos) End = AText.size();
    std::string_view Piece = TrimView(AText.substr(Pos, End - Pos));
    Pos = End + 1;
    if (Piece.empty() || Piece.size() > 5) continue;
    if (!std::all_of(Piece.begin(), Piece.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    unsigned long Value = std::stoul(std::string(Piece));
    if (Value < 1 || Value > 65535) continue;
    auto Port = static_cast<std::uint16_t>(Value);
    if (std::find(Ports.begin(), Ports.end(), Port) == Ports.end()) Ports.push_back(Port);
  }
  return Ports;
}

TRelayConfig LoadRelayConfig(const std::string& AIniPath, std::string& AError) {
  TRelayConfig Config;
  AError.clear();
  try {
    TIniFile Ini(AIniPath, 0600);
    TIniDocument Doc = Ini.Load();
    if (auto Port = Doc.Find("Relay", "Port")) {
      auto Ports = ParseTcpPortList(*Port);
      if (Ports.size() == 1 && std::to_string(Ports[0]) == TrimView(*Port)) Config.Port = Ports[0];
    } else {
      Ini.WriteString("Relay", "Port", "47800");
    }
    auto Tcp = Doc.Find("Relay", "TcpPort");
    Config.TcpPorts = ParseTcpPortList(Tcp ? *Tcp : std::string("8443,443,80"));
  } catch (const std::exception& E) {
    AError = AIniPath + ": " + E.what();
  }
  return Config;
}

}  // namespace kelvo
