// Small text helpers of the relay client and its process-wide values.
#include <mutex>

#include "client/net/KelvoNet.h"
#include "client/net/KelvoNetText.h"
#include "protocol/RelayWire.h"

namespace kelvo {

namespace {

// One set of these values exists per process, and every read or write of a field goes through
// Lock.
struct TSharedValues {
  std::mutex Lock;
  std::string TcpPortList = KDefaultTcpPorts;
  bool TcpPortsChanged = false;
  std::string LastLinkText;
};

// The function-local static is built once, on the first call, and C++ makes that first
// construction thread-safe.
TSharedValues& Shared() {
  static TSharedValues values;
  return values;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// The list is returned as a copy taken under the lock, so a caller never holds a reference that
// another thread can change.
std::string TcpPortList() {
  std::lock_guard<std::mutex> lock(Shared().Lock);
  return Shared().TcpPortList;
}

// Leaves TcpPortsChanged as it is; only RaiseTcpPortsChanged sets that flag and only
// ClearTcpPortsChanged resets it.
void SetTcpPortList(const std::string& AText) {
  std::lock_guard<std::mutex> lock(Shared().Lock);
  Shared().TcpPortList = AText;
}

bool TcpPortsChanged() {
  std::lock_guard<std::mutex> lock(Shared().Lock);
  return Shared().TcpPortsChanged;
}

void ClearTcpPortsChanged() {
  std::lock_guard<std::mutex> lock(Shared().Lock);
  Shared().TcpPortsChanged = false;
}

void RaiseTcpPortsChanged() {
  std::lock_guard<std::mutex> lock(Shared().Lock);
  Shared().TcpPortsChanged = true;
}

std::string LastLinkText() {
  std::lock_guard<std::mutex> lock(Shared().Lock);
  return Shared().LastLinkText;
}

void SetLastLinkText(const std::string& AText) {
  std::lock_guard<std::mutex> lock(Shared().Lock);
  Shared().LastLinkText = AText;
}

// Both ends move inward past spaces, tabs, CR and LF. For example, "  ab \n" gives b=2 and e=4, so
// the result is "ab"; text that is all whitespace ends with b equal to e and gives "".
std::string TrimText(const std::string& AText) {
  std::size_t b = 0;
  std::size_t e = AText.size();
  while (b < e && IsSpace(AText[b])) ++b;
  while (e > b && IsSpace(AText[e - 1])) --e;
  return AText.substr(b, e - b);
}

std::optional<std::uint64_t> ParseNumber(const std::string& AText) {
  // At most 19 digits keeps the value at or below 9999999999999999999, which is under 2^64, so
  // v*10 cannot overflow; 20 digits are refused even if the value would fit. A sign, space or
  // empty text also gives nullopt.
  if (AText.empty() || AText.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string PortListText(const std::vector<std::uint16_t>& APorts) {
  // An empty list is written as "0", not ""; {443, 8080} gives "443,8080".
  if (APorts.empty()) return "0";
  std::string text;
  for (std::size_t i = 0; i < APorts.size(); ++i) {
    if (i) text += ",";
    text += std::to_string(APorts[i]);
  }
  return text;
}

bool IsDottedIPv4(const std::string& AText) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = AText.find('.', start);
    std::string part = AText.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    auto n = ParseNumber(part);
    if (!n || *n > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace kelvo
