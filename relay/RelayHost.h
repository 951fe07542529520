#pragma once
// One running relay process: the data folder and its lock, the settings, the key, the event
// log, the core, the UDP socket, the TCP fallback server and the once-a-second ticker. Created
// and torn down in a fixed order.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/RelayConfig.h"
#include "relay/RelayCore.h"
#include "relay/RelayEventLog.h"
#include "relay/RelayPipe.h"
#include "relay/RelayScreen.h"

namespace kelvo {

class TRelayUdpServer;
class TRelayTcpServer;
class TRelayPinWriter;
class TRelayPipeServer;

// The data folder: KELVO_RELAY_DATA when set, else /var/lib/kelvo-relay.
std::string RelayDataDir();
// Milliseconds of a monotonic clock.
std::uint64_t RelayTickNow();
// The process's resident memory in byte-count form, "?" when it cannot be read.
std::string RelayMemoryText();

class TRelayHost {
 public:
  // APort 0: the port of KelvoRelay.ini. AOnEvent, when given, gets every event line on the
  // log's writer thread. Throws std::runtime_error with a message for the user.
  TRelayHost(std::uint16_t APort, std::string AExePath, std::function<void(const std::string&)> AOnEvent = {});
  ~TRelayHost();

  void RequestStop() { FStopping = true; }
  TRelay& Relay() { return *FRelay; }
  TRelayEventLog& Events() { return *FEvents; }
  std::uint16_t UdpPort() const { return FPort; }
  std::vector<TScreenLine> BuildScreen(int AWidth, int AHeight);
  void FirewallRecheck();

  // The control socket (RelayPipeControl.cpp). Set ControlExtension before StartControl; it is
  // asked about every request this file does not serve itself.
  TControlExtension ControlExtension;
  void StartControl(bool AConsole);
  std::string HandleControl(const std::string& ARequest);
  bool QuitRequested() const { return FQuitRequested; }

 private:
  void TickerLoop();

  std::string FExePath;
  std::string FDataDir;
  int FLockFd = -1;
  std::uint16_t FPort = 0;
  std::uint64_t FStartTick = 0;
  std::string FStartText;
  std::string FFirewallChecked = "-";
  std::string FLocalAddresses;
  std::vector<std::uint16_t> FTcpConfigured;
  std::vector<std::uint16_t> FTcpListening;
  std::string FTcpError;
  std::atomic<bool> FStopping{false};
  std::unique_ptr<TRelayEventLog> FEvents;
  std::unique_ptr<TEcdsaKey> FKey;
  std::unique_ptr<TRelayPinWriter> FPinWriter;
  std::unique_ptr<TRelayUdpServer> FUdp;
  std::unique_ptr<TRelay> FRelay;
  std::unique_ptr<TRelayTcpServer> FTcp;
  std::thread FTicker;
  std::mutex FTickerLock;
  std::condition_variable FTickerWake;
  bool FTickerStop = false;
  bool FConsoleMode = false;
  bool FConsolePipe = false;
  std::atomic<bool> FQuitRequested{false};
  std::unique_ptr<TRelayPipeServer> FPipe;
};

}  // namespace kelvo
