#pragma once
// What the load generator reads about the processes and sockets of a run: a process's CPU and
// memory, and the datagrams the kernel dropped for want of room in a socket's receive buffer.
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace kelvo {

// CPU ticks (user + system) and resident memory of a process; false when it cannot be read.
bool ProcessUsage(pid_t APid, std::uint64_t& ATicks, long& ARssKb);

// Datagrams dropped so far by one socket; 0 when the kernel does not say.
std::uint32_t SocketDrops(int AFd);

// The UDP sockets another process has bound to one port, borrowed through a pidfd (root, or
// the same user with ptrace rights), so that their drop counters can be read cheaply: reading
// /proc/net/udp takes minutes once a hundred thousand client sockets are open.
class TUdpDropsProbe {
 public:
  TUdpDropsProbe(pid_t APid, std::uint16_t APort);
  ~TUdpDropsProbe();
  TUdpDropsProbe(const TUdpDropsProbe&) = delete;
  TUdpDropsProbe& operator=(const TUdpDropsProbe&) = delete;
  // The sum over the sockets; -1 when none could be borrowed.
  std::int64_t Drops() const;

 private:
  std::vector<int> FFds;
};

}  // namespace kelvo
