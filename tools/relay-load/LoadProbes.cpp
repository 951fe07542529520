#include "tools/relay-load/LoadProbes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::uint32_t SocketDrops(int AFd) {
  std::uint32_t Info[SK_MEMINFO_VARS] = {};
  socklen_t Len = sizeof Info;
  if (::getsockopt(AFd, SOL_SOCKET, SO_MEMINFO, Info, &Len) != 0 || Len <= SK_MEMINFO_DROPS * sizeof(std::uint32_t))
    return 0;
  return Info[SK_MEMINFO_DROPS];
}

TUdpDropsProbe::TUdpDropsProbe(pid_t APid, std::uint16_t APort) {
  if (APid <= 0) return;
  const int PidFd = static_cast<int>(::syscall(SYS_pidfd_open, APid, 0));
  if (PidFd < 0) return;
  const std::string Dir = "/proc/" + std::to_string(APid) + "/fd";
  if (DIR* D = ::opendir(Dir.c_str())) {
    while (dirent* E = ::readdir(D)) {
      if (E->d_name[0] < '0' || E->d_name[0] > '9') continue;
      const int Fd = static_cast<int>(::syscall(SYS_pidfd_getfd, PidFd, std::atoi(E->d_name), 0));
      if (Fd < 0) continue;
      int Type = 0;
      socklen_t TypeLen = sizeof Type;
      sockaddr_in Addr{};
      socklen_t AddrLen = sizeof Addr;
      if (::getsockopt(Fd, SOL_SOCKET, SO_TYPE, &Type, &TypeLen) == 0 && Type == SOCK_DGRAM &&
          ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &AddrLen) == 0 && Addr.sin_family == AF_INET &&
          ntohs(Addr.sin_port) == APort)
        FFds.push_back(Fd);
      else
        ::close(Fd);
    }
    ::closedir(D);
  }
  ::close(PidFd);
}

TUdpDropsProbe::~TUdpDropsProbe() {
  for (int Fd : FFds) ::close(Fd);
}

std::int64_t TUdpDropsProbe::Drops() const {
  if (FFds.empty()) return -1;
  std::int64_t Sum = 0;
  for (int Fd : FFds) Sum += SocketDrops(Fd);
  return Sum;
}

}  // namespace kelvo
