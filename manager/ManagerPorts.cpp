/*
 * Reads and writes the relay's UDP and TCP ports in the ini file, and finds out which process owns
 * each listening TCP port. TcpListeners first collects the inodes of listening sockets from the
 * IPv4 and IPv6 tables. It then walks each process's fd links, matching "socket:[inode]" targets
 * to a pid, name and executable path. CheckTcpPorts turns that map into one line of advice per
 * configured port. SavePorts checks both values before writing, so bad input leaves the file
 * untouched.
 */
#include "manager/ManagerPorts.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/IniFile.h"
#include "protocol/RelayCommands.h"

namespace kelvo {

namespace {

// Strips spaces and tabs at both ends only, so " 80 " becomes "80"; an all-blank string gives
// empty.
std::string Trim(const std::string& AText) {
  const std::size_t B = AText.find_first_not_of(" \t");
  if (B == std::string::npos) return {};
  return AText.substr(B, AText.find_last_not_of(" \t") - B + 1);
}

std::string JoinPorts(const std::vector<std::uint16_t>& APorts) {
  std::string Out;
  // A comma goes only between items: {8443,443} gives "8443,443", and an empty list gives empty
  // text, which is what SavePorts writes to switch the fallback off.
  for (std::uint16_t P : APorts) Out += (Out.empty() ? "" : ",") + std::to_string(P);
  return Out;
}

// Socket inode -> local port of the listening sockets in one /proc/net table.
void ReadTable(const std::string& APath, std::map<unsigned long, std::uint16_t>& AInodes) {
  std::ifstream In(APath);
  std::string Line;
  // The first line is the table's column heading, not a socket.
  std::getline(In, Line);  // heading
  while (std::getline(In, Line)) {
    std::istringstream F(Line);
    std::string Slot, Local, Remote, State, Queues, Timer, Retr, Uid, Timeout, Inode;
    // Lines with fewer than ten fields are skipped; the inode is the tenth whitespace-separated
    // field.
    if (!(F >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retr >> Uid >> Timeout >> Inode)) continue;
    if (State != "0A") continue;  // LISTEN
    const std::size_t Colon = Local.find(':');
    if (Colon == std::string::npos) continue;
    // The local address is hex "address:port", so port text "0050" reads as 80; an inode seen in
    // both tables keeps the later entry.
    AInodes[std::stoul(Inode)] = static_cast<std::uint16_t>(std::stoul(Local.substr(Colon + 1), nullptr, 16));
  }
}

}  // namespace

TPortsText ReadPorts(const std::string& AIniPath) {
  TIniFile Ini(AIniPath, 0600);
  TIniDocument Doc = Ini.Load();
  TPortsText P;
  auto Udp = Doc.Find("Relay", "Port");
  auto Tcp = Doc.Find("Relay", "TcpPort");
  P.Udp = Udp ? Trim(*Udp) : "47800";
  P.Tcp = Tcp ? Trim(*Tcp) : "8443,443,80";
  return P;
}

std::string SavePorts(const std::string& AIniPath, const TPortsText& APorts) {
  const std::string Udp = Trim(APorts.Udp);
  const std::vector<std::uint16_t> UdpList = ParsePortList(Udp);
  // The round trip through to_string accepts only one port written as its plain number, so a list
  // like "80,81" or a padded "080" is refused.
  if (UdpList.size() != 1 || std::to_string(UdpList[0]) != Udp) return "The UDP port is a number from 1 to 65535.";
  const std::vector<std::uint16_t> Tcp = ParsePortList(APorts.Tcp);
  // An empty parse is an error only when the text was neither blank nor "0"; those two pass here
  // and save the parsed list as it is.
  if (Tcp.empty() && !Trim(APorts.Tcp).empty() && Trim(APorts.Tcp) != "0")
    return "The TCP ports are up to four numbers from 1 to 65535, separated by commas (empty switches the "
           "fallback off).";
  try {
    TIniFile Ini(AIniPath, 0600);
    // Both keys go through one Update; the second write is skipped when the first returns false.
    Ini.Update([&](TIniDocument& ADoc) {
      return ADoc.WriteString("Relay", "Port", Udp) && ADoc.WriteString("Relay", "TcpPort", JoinPorts(Tcp));
    });
  } catch (const std::exception& E) {
    // A write failure becomes the message for the user instead of propagating to the form.
    return std::string("KelvoRelay.ini could not be written: ") + E.what();
  }
  return {};
}

std::map<std::uint16_t, TListener> TcpListeners(const std::string& AProcRoot) {
  std::map<unsigned long, std::uint16_t> Inodes;
  ReadTable(AProcRoot + "/net/tcp", Inodes);
  ReadTable(AProcRoot + "/net/tcp6", Inodes);
  std::map<std::uint16_t, TListener> Out;
  // Each listening port gets an entry now, with Pid 0, so it still reports as taken when no owner
  // is found below.
  for (const auto& [Inode, Port] : Inodes) Out.emplace(Port, TListener{});
  DIR* Proc = ::opendir(AProcRoot.c_str());
  if (!Proc) return Out;
  while (dirent* E = ::readdir(Proc)) {
    const std::string Pid = E->d_name;
    // Only all-digit entries under the proc root are processes.
    if (Pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string FdDir = AProcRoot + "/" + Pid + "/fd";
    DIR* Fds = ::opendir(FdDir.c_str());
    if (!Fds) continue;
    while (dirent* F = ::readdir(Fds)) {
      char Target[64];
      // readlink does not terminate the buffer, so N sets the string's length; eight bytes or
      // fewer cannot hold "socket:[" plus an inode.
      const ssize_t N = ::readlink((FdDir + "/" + F->d_name).c_str(), Target, sizeof Target - 1);
      if (N <= 8) continue;
      const std::string T(Target, static_cast<std::size_t>(N));
      if (T.rfind("socket:[", 0) != 0) continue;
      auto It = Inodes.find(std::stoul(T.substr(8)));
      if (It == Inodes.end()) continue;
      TListener& L = Out[It->second];
      // The first process found holding the socket owns the port; later holders are ignored.
      if (L.Pid != 0) continue;
      L.Pid = static_cast<pid_t>(std::stol(Pid));
      std::ifstream Comm(AProcRoot + "/" + Pid + "/comm");
      std::getline(Comm, L.Name);
      char Exe[4096];
      const ssize_t X = ::readlink((AProcRoot + "/" + Pid + "/exe").c_str(), Exe, sizeof Exe - 1);
      const std::string ExePath = X > 0 ? std::string(Exe, static_cast<std::size_t>(X)) : std::string();
      // The relay is recognised by its executable path ending in "/KelvoRelay", an 11-character
      // suffix compare.
      L.IsRelay = ExePath.size() >= 11 && ExePath.compare(ExePath.size() - 11, 11, "/KelvoRelay") == 0;
    }
    ::closedir(Fds);
  }
  ::closedir(Proc);
  return Out;
}

std::vector<std::string> CheckTcpPorts(const std::vector<std::uint16_t>& APorts,
                                       const std::map<std::uint16_t, TListener>& AListeners) {
  // An empty port list yields this single line instead of per-port lines.
  if (APorts.empty()) return {"The TCP fallback is switched off."};
  std::vector<std::string> Lines;
  for (std::uint16_t Port : APorts) {
    const std::string P = std::to_string(Port);
    auto It = AListeners.find(Port);
    if (It == AListeners.end()) {
      Lines.push_back("Nothing listens on TCP " + P + " right now.");
      continue;
    }
    const TListener& L = It->second;
    const std::string Advice = " The relay cannot listen there; pick another port or move that program.";
    // Checked in order: the relay itself, an owner with a name, an owner with only a PID, then no
    // owner at all.
    if (L.IsRelay)
      Lines.push_back("TCP " + P + " is used by the relay itself (KelvoRelay, PID " + std::to_string(L.Pid) +
                      "): the fallback works.");
    else if (L.Pid != 0 && !L.Name.empty())
      Lines.push_back("TCP " + P + " is already used by " + L.Name + " (PID " + std::to_string(L.Pid) + ")." + Advice);
    else if (L.Pid != 0)
      Lines.push_back("TCP " + P + " is already used by another program (PID " + std::to_string(L.Pid) + ")." + Advice);
    else
      Lines.push_back("TCP " + P + " is already used by another program." + Advice);
  }
  return Lines;
}

}  // namespace kelvo
