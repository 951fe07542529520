#pragma once
// The session's interfaces on the real parts: the rendezvous client as the peer link, the
// rolling log file, the X11 screen capturer and the FFmpeg H.264 encoder and decoder.
#include <memory>
#include <string>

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

// Capture from an X display (empty: $DISPLAY), H.264 through FFmpeg.
TSessionMedia RealSessionMedia(const std::string& ADisplay = {});

}  // namespace kelvo
