// kelvo-bare-forwarder: the limit a UDP forwarder can reach on this machine. The first two
// senders become the two ends; every datagram of one end goes to the other, in batches of
// recvmmsg/sendmmsg, with no lookup beyond comparing two addresses. Its socket is set up as the
// relay's reader socket is (wildcard address, buffers, receive time-out), so that the two differ
// only in what they do per datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvo-bare-forwarder <udp-port>\n");
    return 2;
  }
  int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The relay's socket buffers (8 MiB, forced when root) and batch and slot sizes below.
  int Size = 8 * 1024 * 1024;
  if (::setsockopt(Fd, SOL_SOCKET, SO_RCVBUFFORCE, &Size, sizeof Size) != 0)
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
  if (::setsockopt(Fd, SOL_SOCKET, SO_SNDBUFFORCE, &Size, sizeof Size) != 0)
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &Size, sizeof Size);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  Addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0) {
    std::perror("bind");
    return 1;
  }
  timeval Wait{0, 200000};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof Wait);
  constexpr int KBatch = 64;
  constexpr int KSlot = 4096;
  static unsigned char In[KBatch][KSlot];
  sockaddr_in From[KBatch], Ends[2]{};
  int Known = 0;
  unsigned Greetings = 0;
  mmsghdr Rx[KBatch]{}, Tx[KBatch]{};
  iovec RxIov[KBatch], TxIov[KBatch];
  // Headers set up once, as the relay's reader does; per batch only what the kernel changed.
  for (int i = 0; i < KBatch; ++i) {
    RxIov[i] = {In[i], KSlot};
    Rx[i].msg_hdr.msg_name = &From[i];
    Rx[i].msg_hdr.msg_iov = &RxIov[i];
    Rx[i].msg_hdr.msg_iovlen = 1;
    Tx[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    Tx[i].msg_hdr.msg_iov = &TxIov[i];
    Tx[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    for (int i = 0; i < KBatch; ++i) Rx[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    int N = ::recvmmsg(Fd, Rx, KBatch, MSG_WAITFORONE, nullptr);
    if (N <= 0) continue;
    int Out = 0;
    for (int i = 0; i < N; ++i) {
      auto Same = [&](const sockaddr_in& A) {
        return A.sin_addr.s_addr == From[i].sin_addr.s_addr && A.sin_port == From[i].sin_port;
      };
      // A 2-byte greeting names an end: the latest two greeters are the pair.
      if (Rx[i].msg_len == 2 && std::memcmp(In[i], "hi", 2) == 0) {
        Ends[Greetings++ % 2] = From[i];
        Known = Greetings < 2 ? Greetings : 2;
        continue;
      }
      int Side = Known > 0 && Same(Ends[0]) ? 0 : Known > 1 && Same(Ends[1]) ? 1 : -1;
      if (Side < 0 || Known < 2) continue;
      TxIov[Out] = {In[i], Rx[i].msg_len};
      Tx[Out].msg_hdr.msg_name = &Ends[1 - Side];
      ++Out;
    }
    for (int Done = 0; Done < Out;) {
      int S = ::sendmmsg(Fd, Tx + Done, static_cast<unsigned>(Out - Done), 0);
      Done += S > 0 ? S : 1;
    }
  }
}
