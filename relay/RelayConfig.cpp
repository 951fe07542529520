#include "relay/RelayConfig.h"

#include <unistd.h>

#include <algorithm>

#include "relay/RelayFiles.h"

namespace kelvo {

namespace {

std::string_view TrimView(std::string_view AText) {
  const char* Ws = " \t\r\n";
  std::size_t B = AText.find_first_not_of(Ws);
  if (B == std::string_view::npos) return {};
  return AText.substr(B, AText.find_last_not_of(Ws) - B + 1);
}

bool SameNoCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Calls AOnLine(section, line, lineStart, lineEnd) for every line.
template <typename F>
void ForEachLine(std::string_view AText, F AOnLine) {
  std::string_view Section;
  std::size_t Pos = 0;
  while (Pos < AText.size()) {
    std::size_t End = AText.find('\n', Pos);
    if (End == std::string_view::npos) End = AText.size();
    std::string_view Line = TrimView(AText.substr(Pos, End - Pos));
    if (Line.size() >= 2 && Line.front() == '[' && Line.back() == ']')
      Section = TrimView(Line.substr(1, Line.size() - 2));
    AOnLine(Section, Line, Pos, End);
    Pos = End + 1;
  }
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

std::string IniValue(std::string_view AText, std::string_view ASection, std::string_view AKey, bool& AFound) {
  AFound = false;
  std::string Value;
  ForEachLine(AText, [&](std::string_view Section, std::string_view Line, std::size_t, std::size_t) {
    if (AFound || !SameNoCase(Section, ASection) || Line.empty() || Line[0] == ';' || Line[0] == '[') return;
    std::size_t Eq = Line.find('=');
    if (Eq == std::string_view::npos || !SameNoCase(TrimView(Line.substr(0, Eq)), AKey)) return;
    AFound = true;
    Value = std::string(TrimView(Line.substr(Eq + 1)));
  });
  return Value;
}

std::string IniSetValue(std::string_view AText, std::string_view ASection, std::string_view AKey,
                        std::string_view AValue) {
  std::string NewLine = std::string(AKey) + "=" + std::string(AValue);
  std::size_t SectionEnd = std::string_view::npos, KeyStart = 0, KeyEnd = 0;
  bool HaveKey = false;
  ForEachLine(AText, [&](std::string_view Section, std::string_view Line, std::size_t Start, std::size_t End) {
    if (!SameNoCase(Section, ASection)) return;
    SectionEnd = std::min(End + 1, AText.size());
    std::size_t Eq = Line.find('=');
    if (!HaveKey && Eq != std::string_view::npos && Line[0] != ';' &&
        SameNoCase(TrimView(Line.substr(0, Eq)), AKey)) {
      HaveKey = true;
      KeyStart = Start;
      KeyEnd = End;
    }
  });
  std::string Text(AText);
  if (HaveKey) {
    if (KeyEnd > KeyStart && Text[KeyEnd - 1] == '\r') --KeyEnd;
    return Text.replace(KeyStart, KeyEnd - KeyStart, NewLine);
  }
  if (SectionEnd != std::string_view::npos) {
    if (SectionEnd == Text.size() && !Text.empty() && Text.back() != '\n') Text += "\r\n";
    return Text.insert(std::min(SectionEnd, Text.size()), NewLine + "\r\n");
  }
  if (!Text.empty() && Text.back() != '\n') Text += "\r\n";
  return Text + "[" + std::string(ASection) + "]\r\n" + NewLine + "\r\n";
}

TRelayConfig LoadRelayConfig(const std::string& AIniPath, std::string& AError) {
  TRelayConfig Config;
  AError.clear();
  TBytes Data;
  std::string Text;
  if (::access(AIniPath.c_str(), F_OK) == 0) {
    if (!ReadWholeFile(AIniPath, Data, AError, 1024 * 1024)) return Config;
    Text = BytesToString(Data);
  }
  bool Found = false;
  std::string Port = IniValue(Text, "Relay", "Port", Found);
  if (Found) {
    auto Ports = ParseTcpPortList(Port);
    if (Ports.size() == 1 && std::to_string(Ports[0]) == Port) Config.Port = Ports[0];
  } else {
    std::string Error;
    if (!WriteFileAtomic(AIniPath, Utf8Bytes(IniSetValue(Text, "Relay", "Port", "47800")), 0600, Error))
      AError = "Cannot write " + AIniPath + ": " + Error;
  }
  std::string Tcp = IniValue(Text, "Relay", "TcpPort", Found);
  Config.TcpPorts = ParseTcpPortList(Found ? Tcp : "8443,443,80");
  return Config;
}

}  // namespace kelvo
