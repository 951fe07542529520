// Settings > Ports: checking and writing KelvoRelay.ini, and finding who listens on a port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/IniFile.h"
#include "manager/ManagerPorts.h"

namespace kelvo {
namespace {

// Each save goes to a fresh ini under its own mkdtemp folder, and the folder is removed at the
// end, so runs never share a file.
TEST(ManagerPorts, SavesCheckedPortsAndRefusesBadOnes) {
  char Tmpl[] = "/tmp/kelvo-manager-ports-XXXXXX";
  const std::string Dir = ::mkdtemp(Tmpl);
  const std::string Ini = Dir + "/KelvoRelay.ini";
  std::ofstream(Ini) << "[Relay]\r\nPort=47800\r\n[Updates]\r\nMirror=1\r\n";
  EXPECT_EQ(ReadPorts(Ini).Tcp, "8443,443,80") << "the default when the key is missing";
  // Accepted TCP lists come back normalised: "8443, 443;80" drops the spaces and turns ';' into
  // ',', while both "" and "0" are written as an empty list. A UDP port of 0, 70000 or "478x", or
  // a TCP entry such as "http", is refused.
  struct TCase {
    const char* Udp;
    const char* Tcp;
    bool Saved;
    const char* WrittenTcp;
  } Cases[] = {
      {"47801", "8443, 443;80", true, "8443,443,80"},
      {"47802", "", true, ""},
      {"47803", "0", true, ""},
      {"0", "8443", false, nullptr},
      {"70000", "8443", false, nullptr},
      {"478x", "8443", false, nullptr},
      {"47800", "http", false, nullptr},
  };
  for (const TCase& C : Cases) {
    // Before is read on each pass, so a refused save is compared with what the last accepted case
    // wrote (47803 and an empty TCP list), not with the first file.
    const TPortsText Before = ReadPorts(Ini);
    const std::string Error = SavePorts(Ini, {C.Udp, C.Tcp});
    EXPECT_EQ(Error.empty(), C.Saved) << C.Udp << " / " << C.Tcp << ": " << Error;
    const TPortsText After = ReadPorts(Ini);
    if (C.Saved) {
      EXPECT_EQ(After.Udp, C.Udp);
      EXPECT_EQ(After.Tcp, C.WrittenTcp);
    } else {
      EXPECT_EQ(After.Udp, Before.Udp);
      EXPECT_EQ(After.Tcp, Before.Tcp);
    }
  }
  EXPECT_EQ(TIniFile(Ini).ReadString("Updates", "Mirror", ""), "1") << "other settings stay";
  std::filesystem::remove_all(Dir);
}

TEST(ManagerPorts, NamesTheProcessListeningOnEachPort) {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  int Fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 A{};
  A.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(Fd, 1), 0);
  socklen_t L = sizeof A;
  ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L);
  const std::uint16_t Busy = ntohs(A.sin6_port);
  // A port that was free a moment ago.
  int Probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // This IPv4 socket is bound but never listens, so its port shows up as free in the listener
  // table.
  sockaddr_in B{};
  B.sin_family = AF_INET;
  ::bind(Probe, reinterpret_cast<sockaddr*>(&B), sizeof B);
  L = sizeof B;
  ::getsockname(Probe, reinterpret_cast<sockaddr*>(&B), &L);
  const std::uint16_t Free = ntohs(B.sin_port);
  ::close(Probe);

  std::string Comm;
  // /proc/self/comm holds this process's command name, which the expected message names as the
  // listener.
  std::getline(std::ifstream("/proc/self/comm"), Comm);
  // One line comes back per port, in the order the ports are given.
  const std::vector<std::string> Lines = CheckTcpPorts({Busy, Free}, TcpListeners());
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0], "TCP " + std::to_string(Busy) + " is already used by " + Comm + " (PID " +
                          std::to_string(::getpid()) +
                          "). The relay cannot listen there; pick another port or move that program.");
  EXPECT_EQ(Lines[1], "Nothing listens on TCP " + std::to_string(Free) + " right now.");
  EXPECT_EQ(CheckTcpPorts({}, {}), std::vector<std::string>{"The TCP fallback is switched off."});
  // A listener flagged IsRelay gets its own wording. PID 42 is only data here and is never looked
  // up.
  TListener Relay;
  Relay.Pid = 42;
  Relay.IsRelay = true;
  EXPECT_EQ(CheckTcpPorts({8443}, {{8443, Relay}})[0],
            "TCP 8443 is used by the relay itself (KelvoRelay, PID 42): the fallback works.");
  ::close(Fd);
}

}  // namespace
}  // namespace kelvo
