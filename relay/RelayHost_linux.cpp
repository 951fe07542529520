/*
 * Starts and stops one relay process on Linux. The constructor finds and locks the data folder,
 * then loads the settings, key and pins. It then builds the event log, pin writer, UDP server,
 * core and TCP fallback in that order, and starts the ticker last. The destructor stops the
 * threads (control pipe, ticker, TCP, UDP) before it frees the core. It frees the core before the
 * pin writer, whose pointer the core holds.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "protocol/RelayCommands.h"
#include "relay/RelayFiles.h"
#include "relay/RelayHost.h"
#include "relay/RelayPinWriter.h"
#include "relay/RelayPipeServer.h"
#include "relay/RelayTcpServer.h"
#include "relay/RelayText.h"
#include "relay/RelayUdp.h"

namespace kelvo {

namespace {

// Joins the non-loopback IPv4 addresses with ", ". It returns "?" when the interface list cannot
// be read and "-" when no address qualifies.
std::string LocalIPv4Addresses() {
  std::string Out;
  ifaddrs* List = nullptr;
  if (::getifaddrs(&List) != 0) return "?";
  for (ifaddrs* I = List; I; I = I->ifa_next) {
    if (!I->ifa_addr || I->ifa_addr->sa_family != AF_INET || (I->ifa_flags & IFF_LOOPBACK)) continue;
    char Buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(I->ifa_addr)->sin_addr, Buf, sizeof Buf);
    Out += (Out.empty() ? "" : ", ") + std::string(Buf);
  }
  ::freeifaddrs(List);
  return Out.empty() ? "-" : Out;
}

std::string MemoryText() {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmRSS:", 0) == 0) return FormatByteCount(std::strtoull(Line.c_str() + 6, nullptr, 10) * 1024);
  return "?";
}

std::string OsText() {
  utsname U{};
  if (::uname(&U) != 0) return "Linux";
  return std::string(U.sysname) + " " + U.release;
}

std::string HostName() {
  char Buf[256] = {0};
  ::gethostname(Buf, sizeof Buf - 1);
  return SanitizeText(Buf, 64);
}

std::string TimeText(const char* AFormat) {
  std::time_t Now = std::time(nullptr);
  std::tm Tm{};
  localtime_r(&Now, &Tm);
  char Buf[32];
  std::strftime(Buf, sizeof Buf, AFormat, &Tm);
  return Buf;
}

}  // namespace

std::string RelayDataDir() {
  const char* Env = std::getenv("KELVO_RELAY_DATA");
  // An empty variable counts as unset.
  return Env && *Env ? std::string(Env) : std::string("/var/lib/kelvo-relay");
}

std::string RelayMemoryText() { return MemoryText(); }

// A steady clock, so uptime and timeouts do not jump when the wall clock is changed.
std::uint64_t RelayTickNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

TRelayHost::TRelayHost(std::uint16_t APort, std::string AExePath, std::function<void(const std::string&)> AOnEvent)
    : FExePath(std::move(AExePath)) {
  // The data folder and its lock: one relay per folder.
  FDataDir = RelayDataDir();
  // An existing folder is accepted here; its owner, mode and links are judged by CheckDataFolder
  // next.
  if (::mkdir(FDataDir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create the data folder " + FDataDir + ": " + std::strerror(errno));
  // The relay runs as root: a folder that another user can change could point its files
  // anywhere, so such a folder is refused.
  if (std::string Unsafe = CheckDataFolder(FDataDir); !Unsafe.empty()) throw std::runtime_error(Unsafe + ".");
  const std::string LockPath = FDataDir + "/KelvoRelay.lock";
  // O_NOFOLLOW refuses a symbolic link at the lock path. O_CLOEXEC keeps the descriptor, and so
  // the lock, out of child processes.
  FLockFd = ::open(LockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (FLockFd < 0)
    throw std::runtime_error("Cannot open " + LockPath + ": " + std::strerror(errno) +
                             ". The relay needs to be able to write its data folder.");
  // LOCK_NB makes a second relay on the same folder fail at once instead of waiting. The lock
  // holds as long as FLockFd stays open.
  if (::flock(FLockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(FLockFd);
    FLockFd = -1;
    throw std::runtime_error("The data folder " + FDataDir +
                             " is in use. Is another Kelvo relay already running?");
  }
  // The log comes first so that every later step can report into it.
  FEvents = std::make_unique<TRelayEventLog>(FDataDir + "/KelvoRelay.log", RealTickClock(), std::move(AOnEvent));
  FStartTick = RelayTickNow();
  FStartText = TimeText("%Y-%m-%d %H:%M");

  std::string Error;
  TRelayConfig Config = LoadRelayConfig(FDataDir + "/KelvoRelay.ini", Error);
  // A settings error is only logged; the relay goes on with the Config that LoadRelayConfig
  // returned.
  if (!Error.empty()) FEvents->Event(Error);
  // A nonzero port from the command line overrides the INI file.
  FPort = APort != 0 ? APort : Config.Port;

  FKey = LoadOrCreateRelayKey(FDataDir, FExePath);
  FLocalAddresses = LocalIPv4Addresses();

  // Pins that cannot be read stop the start: saving over them would lose every kept ID.
  const std::string PinFile = FDataDir + "/PinnedIDs.txt";
  auto Pins = ReadPinFile(PinFile, Error);
  if (!Error.empty())
    throw std::runtime_error("The pinned IDs in " + PinFile + " cannot be read (" + Error +
                             "). The relay does not start, so that it cannot overwrite them: repair the file or "
                             "move it away.");
  TRelayEventLog* Events = FEvents.get();
  // The callback keeps a raw pointer to the log, which outlives the writer because FPinWriter is
  // reset explicitly in the destructor.
  FPinWriter = std::make_unique<TRelayPinWriter>(PinFile, Pins, [Events](const std::string& AText) { Events->Event(AText); });

  FUdp = std::make_unique<TRelayUdpServer>();
  // UdpThreads 0 means the default count; either way the count is capped at KMaxReaders.
  const std::size_t Readers =
      std::min(Config.UdpThreads != 0 ? Config.UdpThreads : DefaultUdpReaders(), TRelayUdpServer::KMaxReaders);
  TRelay::TOptions Options;
  Options.UdpReaders = Readers;
  Options.UdpPort = FPort;
  Options.PinSink = FPinWriter.get();
  Options.DataDir = FDataDir;
  // The core keeps references to the key, the UDP server and the log, so each of these must
  // outlive it.
  FRelay = std::make_unique<TRelay>(*FKey, *FUdp, *FEvents, Options, FStartTick);
  FRelay->LoadPins(std::move(Pins));
  try {
    FUdp->Open(FPort, Readers);
  } catch (const std::exception& E) {
    throw std::runtime_error("Cannot open UDP port " + std::to_string(FPort) + ": " + E.what() +
                             ". Is another Kelvo relay already running?");
  }
  FEvents->StartEvent("Relay " + std::string(KRelayVersion) + " started on UDP " + std::to_string(FPort) + ", server key " +
                 KeyFingerprint(FKey->PublicKey()));
  FEvents->Event("UDP " + std::to_string(FPort) + " is read by " + std::to_string(Readers) +
                 (Readers == 1 ? " thread" : " threads"));
  TRelay* Core = FRelay.get();
  // Each datagram is handed to the core together with the index of the reader thread that received
  // it and a tick from RelayTickNow.
  FUdp->Start([Core](std::size_t AReader, std::uint32_t AIp, std::uint16_t APort2, TByteView AData,
                     std::uint64_t ANow) { Core->HandleUdp(AIp, APort2, AData, ANow, AReader); },
              RelayTickNow);

  FTcp = std::make_unique<TRelayTcpServer>(*FRelay, RelayTickNow);
  FTcpConfigured = Config.TcpPorts;
  // With no TCP ports configured, "switched off" becomes the text of the TCP warning on the
  // dashboard.
  if (Config.TcpPorts.empty()) FTcpError = "switched off";
  // The callback runs once per port that failed and appends "TCP <port>: <error>", separated by ";
  // ".
  FTcpListening = FTcp->Listen(Config.TcpPorts, [this](std::uint16_t APort2, const std::string& AError) {
    FTcpError += (FTcpError.empty() ? "" : "; ") + ("TCP " + std::to_string(APort2) + ": " + AError);
    FEvents->Event("TCP fallback NOT listening on TCP " + std::to_string(APort2) + ": " + AError +
                   " (another program, often a web server, may use that port; pick another one in the Manager, "
                   "Settings > Ports)");
  });
  for (std::uint16_t Port : FTcpListening) FEvents->Event("TCP fallback listening on TCP " + std::to_string(Port));
  // The core learns which ports actually listen, not which were configured.
  FRelay->SetTcpListening(FTcpListening);
  FTcp->Start();
  // The ticker starts last, so its first Tick meets a fully built host.
  FTicker = std::thread([this] { TickerLoop(); });
}

TRelayHost::~TRelayHost() {
  FStopping = true;
  // The control socket goes first, so that no request reaches the host while its parts are torn
  // down.
  FPipe.reset();
  {
    // The flag is set under the ticker lock so that the loop cannot miss the wake-up between its
    // check and its wait.
    std::lock_guard<std::mutex> Guard(FTickerLock);
    FTickerStop = true;
  }
  FTickerWake.notify_all();
  if (FTicker.joinable()) FTicker.join();
  // Both servers stop before the core is freed, so none of their threads can still call into it.
  if (FTcp) FTcp->Stop();
  if (FUdp) FUdp->Stop();
  if (FEvents && FRelay) FEvents->Event("Relay stopped");
  FTcp.reset();
  // The core goes before the pin writer because it holds the writer as its pin sink.
  FRelay.reset();
  FPinWriter.reset();  // saves what is still waiting
  FUdp.reset();
  if (FEvents) FEvents->Flush();
  // Closing the descriptor releases the folder lock, after the log has been flushed.
  if (FLockFd >= 0) ::close(FLockFd);
}

// Holds FTickerLock except while waiting, so the destructor's stop blocks until a running Tick
// returns. An exception from Tick is logged and the loop goes on.
void TRelayHost::TickerLoop() {
  std::unique_lock<std::mutex> Guard(FTickerLock);
  while (!FTickerStop) {
    FTickerWake.wait_for(Guard, std::chrono::seconds(1));
    if (FTickerStop) break;
    try {
      FRelay->Tick(RelayTickNow());
    } catch (const std::exception& E) {
      FEvents->Event(std::string("Ticker: ") + E.what());
    }
  }
}

void TRelayHost::FirewallRecheck() {
  // Only records the time and logs the event.
  FFirewallChecked = TimeText("%H:%M");
  FEvents->Event("Firewall checked again");
}

std::vector<TScreenLine> TRelayHost::BuildScreen(int AWidth, int AHeight) {
  const std::uint64_t Now = RelayTickNow();
  TScreenInfo Info;
  Info.UdpPort = FPort;
  Info.UdpListening = FUdp && FUdp->HasUdp();
  Info.UptimeMs = Now - FStartTick;
  Info.NowTick = Now;
  Info.StartedText = FStartText;
  Info.KeyFingerprint = KeyFingerprint(FKey->PublicKey());
  Info.DataDir = FDataDir;
  Info.LocalAddresses = FLocalAddresses;
  Info.ComputerName = HostName();
  Info.FirewallChecked = FFirewallChecked;
  Info.MemoryText = MemoryText();
  Info.OsText = OsText();
  Info.PipeText = FConsolePipe ? "served by this console" : "not served here";
  Info.LogFile = FEvents->LogFile();
  // Percent takes hours: 24, 168 (7 days) and 720 (30 days).
  if (TUptimeTracker* Uptime = FRelay->Uptime()) {
    Info.Uptime24h = Uptime->Percent(24);
    Info.Uptime7d = Uptime->Percent(168);
    Info.Uptime30d = Uptime->Percent(720);
    Info.UptimeSince = Uptime->Since();
  }
  // The warning appears only when no TCP port listens at all; a port that fails while others
  // listen is only logged.
  if (!FTcpError.empty() && FTcpListening.empty()) Info.Warnings.push_back("TCP fallback: " + FTcpError);
  Info.Events = FEvents->Lines();
  return kelvo::BuildScreen(FRelay->Snapshot(Now), Info, AWidth, AHeight);
}

}  // namespace kelvo
