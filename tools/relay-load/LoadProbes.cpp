#include "tools/relay-load/LoadProbes.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kelvo {

bool ProcessUsage(pid_t APid, std::uint64_t& ATicks, long& ARssKb) {
  std::ifstream Stat("/proc/" + std::to_string(APid) + "/stat");
  std::string Line;
  if (!std::getline(Stat, Line)) return false;
  std::size_t Close = Line.rfind(')');
  if (Close == std::string::npos) return false;
  std::vector<std::string> Fields;
  std::size_t Pos = Close + 2;
  while (Pos < Line.size()) {
    std::size_t Sp = Line.find(' ', Pos);
    if (Sp == std::string::npos) Sp = Line.size();
    Fields.push_back(Line.substr(Pos, Sp - Pos));
    Pos = Sp + 1;
  }
  if (Fields.size() < 15) return false;
  ATicks = std::stoull(Fields[11]) + std::stoull(Fields[12]);
  std::ifstream Status("/proc/" + std::to_string(APid) + "/status");
  ARssKb = -1;
  while (std::getline(Status, Line))
    if (Line.rfind("VmRSS:", 0) == 0) ARssKb = std::strtol(Line.c_str() + 6, nullptr, 10);
  return true;
}

std::int64_t UdpPortDrops(std::uint16_t APort) {
  FILE* F = std::fopen("/proc/net/udp", "r");
  if (!F) return -1;
  char Line[512];
  std::int64_t Drops = 0;
  if (!std::fgets(Line, sizeof Line, F)) {  // the heading
    std::fclose(F);
    return -1;
  }
  char Port[8];
  std::snprintf(Port, sizeof Port, ":%04X ", APort);
  while (std::fgets(Line, sizeof Line, F)) {
    // "  sl  local_address rem_address ... drops": the local address is the second field.
    const char* Local = std::strchr(Line, ':');
    if (!Local) continue;
    const char* Colon = std::strchr(Local + 1, ':');
    if (!Colon || std::strncmp(Colon, Port, 6) != 0) continue;
    // The drops are the last field; the kernel pads the line with spaces.
    std::size_t End = std::strlen(Line);
    while (End > 0 && (Line[End - 1] == ' ' || Line[End - 1] == '\n')) --End;
    std::size_t Begin = End;
    while (Begin > 0 && Line[Begin - 1] != ' ') --Begin;
    Drops += std::strtoll(Line + Begin, nullptr, 10);
  }
  std::fclose(F);
  return Drops;
}

std::uint32_t SocketDrops(int AFd) {
  std::uint32_t Info[SK_MEMINFO_VARS] = {};
  socklen_t Len = sizeof Info;
  if (::getsockopt(AFd, SOL_SOCKET, SO_MEMINFO, Info, &Len) != 0 || Len <= SK_MEMINFO_DROPS * sizeof(std::uint32_t))
    return 0;
  return Info[SK_MEMINFO_DROPS];
}

}  // namespace kelvo
