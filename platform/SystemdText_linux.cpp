#include "platform/SystemdText.h"

namespace kelvo {
namespace {

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

std::string SystemdUnitWord(const std::string& AText, bool AExec) {
  std::string out = "\"";
  for (char c : AText) {
    if (IsControl(c)) return {};
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && AExec) out += '$';
    out += c;
  }
  return out + "\"";
}

std::string DesktopExecWord(const std::string& AText) {
  // Inside quotes the Exec key reserves ", `, $ and \; the key's own escaping then doubles
  // every backslash, and "%" starts a field code.
  std::string out = "\"";
  for (char c : AText) {
    if (IsControl(c)) return {};
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace kelvo
