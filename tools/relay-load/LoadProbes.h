#pragma once
// What the load generator reads about the processes and sockets of a run: a process's CPU and
// memory, and the datagrams the kernel dropped for want of room in a socket's receive buffer.
#include <sys/types.h>

#include <cstdint>

namespace kelvo {

// CPU ticks (user + system) and resident memory of a process; false when it cannot be read.
bool ProcessUsage(pid_t APid, std::uint64_t& ATicks, long& ARssKb);

// Datagrams dropped so far by all sockets bound to local UDP port APort (all addresses), from
// /proc/net/udp; -1 when it cannot be read.
std::int64_t UdpPortDrops(std::uint16_t APort);

// Datagrams dropped so far by one socket; 0 when the kernel does not say.
std::uint32_t SocketDrops(int AFd);

}  // namespace kelvo
