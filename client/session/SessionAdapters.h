#pragma once
// The session's interfaces on the real parts: the rendezvous client as the peer link, the
// rolling log file, the X11 screen capturer, the FFmpeg H.264 encoder and decoder, XTest input
// injection and PulseAudio sound.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/LogFile.h"
#include "client/session/SessionPorts.h"

namespace kelvo {

class TKelvoClient;

class TClientSessionLink final : public ISessionLink {
 public:
  explicit TClientSessionLink(TKelvoClient& AClient) : FClient(AClient) {}
  bool SendData(TByteView AData) override;
  void Disconnect() override;
  std::string PartnerID() const override;
  std::string PartnerName() const override;
  std::string CheckNumber() const override;
  std::string PeerAddress() const override;
  bool ViaRelay() const override;
  std::string PartnerPublicAddress() const override;
  TBytes SessionPublicKey() const override;
  TBytes PartnerSessionKey() const override;
  // Sets the client's OnData; the owner routes nothing else through it while a session runs.
  void SetDataHandler(std::function<void(TByteView)> AHandler) override;

 private:
  TKelvoClient& FClient;
};

// "[sess] " + the text, through the program's rolling log.
class TSessionLogFile final : public ISessionLog {
 public:
  explicit TSessionLogFile(TLogFile& ALog) : FLog(ALog) {}
  void Log(const std::string& AText) override { FLog.Write("[sess] " + AText); }

 private:
  TLogFile& FLog;
};

// The process and its session's desktop broker (InstallBrokerHandOver puts the broker behind the
// process's input injector and the desktop probe).
class TBrokerSessionHost final : public ISessionHost {
 public:
  bool IsElevated() override;
  bool BrokerPing() override;
  void BrokerSessionActive(bool AOn) override;
  bool IsNormalDesktop() override;
};

// Input through the process's injector (InjectInput: $DISPLAY unless one was set). AOwnWindows
// lists the program's own top-level windows for the held-press rule; without it no window is
// the program's own.
class TRealInputInjector final : public IInputInjector {
 public:
  using TWindowList = std::function<std::vector<std::uint32_t>()>;
  explicit TRealInputInjector(TWindowList AOwnWindows = {}) : FOwnWindows(std::move(AOwnWindows)) {}
  void Inject(const TInputEvent& AEvent) override;
  void ReleaseAll() override;
  bool IsOwnWindowAt(int AX, int AY) override;

 private:
  TWindowList FOwnWindows;
};

// Capture from an X display (empty: $DISPLAY), H.264 through FFmpeg, sound recorded from and
// played on the default output.
TSessionMedia RealSessionMedia(const std::string& ADisplay = {});

}  // namespace kelvo
