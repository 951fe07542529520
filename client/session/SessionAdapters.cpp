/*
 * Binds the session's abstract ports to the program's real parts. TClientSessionLink forwards each
 * link call to one TKelvoClient it borrows, joining the peer's public address into "ip:port" and
 * wrapping the data handler into the client's OnData. TBrokerSessionHost and TRealInputInjector
 * pass through to process-wide functions. The injector also maps a screen point to picture
 * coordinates to ask whether it lies on one of the program's windows. RealSessionMedia hands out
 * factories that build the capturer, H.264 encoder and decoder, sound capture and player on
 * demand, each adapter owning the real object it wraps.
 */
#include "client/session/SessionAdapters.h"

#include <unistd.h>

#include <algorithm>

#include "client/broker/BrokerHandOver.h"
#include "client/media/audio/KelvoAudio.h"
#include "client/media/capture/DesktopState.h"
#include "client/media/capture/KelvoCapture.h"
#include "client/media/input/KelvoInput.h"
#include "client/media/video/KelvoMF.h"
#include "client/net/KelvoNet.h"

namespace kelvo {

bool TClientSessionLink::SendData(TByteView AData) { return FClient.SendData(AData); }
void TClientSessionLink::Disconnect() { FClient.Disconnect(); }
std::string TClientSessionLink::PartnerID() const { return FClient.PartnerID(); }
std::string TClientSessionLink::PartnerName() const { return FClient.PartnerName(); }
std::string TClientSessionLink::CheckNumber() const { return FClient.CheckNumber(); }
std::string TClientSessionLink::PeerAddress() const { return FClient.PeerAddress(); }
bool TClientSessionLink::ViaRelay() const { return FClient.ViaRelay(); }

std::string TClientSessionLink::PartnerPublicAddress() const {
  const TKelvoAddr& a = FClient.PartnerPublicAddress();
  // An empty IP means no public address is known and gives an empty string rather than ":0";
  // otherwise the IP and the decimal port are joined by a colon.
  return a.IP.empty() ? std::string() : a.IP + ":" + std::to_string(a.Port);
}

TBytes TClientSessionLink::SessionPublicKey() const { return FClient.SessionPublicKey(); }
TBytes TClientSessionLink::PartnerSessionKey() const { return FClient.PartnerSessionKey(); }

void TClientSessionLink::SetDataHandler(std::function<void(TByteView)> AHandler) {
  // An empty handler clears OnData, so the client keeps no closure from an ended session.
  if (!AHandler) {
    FClient.OnData = nullptr;
    return;
  }
  // The client passes itself as the first argument; the session's handler only wants the bytes, so
  // that argument is dropped.
  FClient.OnData = [h = std::move(AHandler)](TKelvoClient&, TByteView AData) { h(AData); };
}

// Elevated means the effective user is root (euid 0).
bool TBrokerSessionHost::IsElevated() { return geteuid() == 0; }
bool TBrokerSessionHost::BrokerPing() { return ProcessBrokerClient().BrokerPing(); }
void TBrokerSessionHost::BrokerSessionActive(bool AOn) { ProcessBrokerClient().BrokerSessionActive(AOn); }
bool TBrokerSessionHost::IsNormalDesktop() { return kelvo::IsNormalDesktop(); }

void TRealInputInjector::Inject(const TInputEvent& AEvent) { InjectInput(AEvent); }
void TRealInputInjector::ReleaseAll() { ReleaseInjectedInput(); }

bool TRealInputInjector::IsOwnWindowAt(int AX, int AY) {
  // With no window list, or an empty one, no point counts as the program's own, and the coordinate
  // mapping below is skipped.
  if (!FOwnWindows) return false;
  const std::vector<std::uint32_t> windows = FOwnWindows();
  if (windows.empty()) return false;
  // The session asks about a screen point (the shared area's corner plus the picture point);
  // the input library takes the picture point.
  const TRect area = CaptureArea();
  // Example: an area whose Left is 1920 and Top is 0, asked about (2000, 300), gives the picture
  // point (80, 300); with an empty area the point is used as given.
  const int x = area.IsEmpty() ? AX : AX - area.Left;
  const int y = area.IsEmpty() ? AY : AY - area.Top;
  TInputEvent at;
  at.Kind = ikButtonDown;
  // TInputEvent holds 16-bit coordinates, so out-of-range values are clamped rather than wrapped:
  // 40000 becomes 32767, not a negative number.
  at.X = static_cast<std::int16_t>(std::clamp(x, -32768, 32767));
  at.Y = static_cast<std::int16_t>(std::clamp(y, -32768, 32767));
  return IsInputPointOnWindows(at, windows);
}

namespace {

class TRealCapturer final : public ISessionCapturer {
 public:
  // Each capturer opens its own X screen system for the given display name.
  explicit TRealCapturer(const std::string& ADisplay) : FCap(CreateX11ScreenSystem(ADisplay)) {
    // While a login or lock screen is in front, pictures come from the desktop broker.
    FCap.SetSecureDesktopSource(BrokerPictureSource());
  }
  TBytes CaptureUpdate(bool AFull) override { return FCap.CaptureUpdate(AFull); }
  bool CaptureVideo(bool AFull, const std::uint8_t*& ABits, std::ptrdiff_t& AStride, int& AW, int& AH) override {
    return FCap.CaptureVideo(AFull, ABits, AStride, AW, AH);
  }
  void SetArea(const TRect& ARect) override { FCap.SetArea(ARect); }
  std::string Diag() const override { return FCap.Diag(); }

 private:
  TScreenCapturer FCap;
};

class TRealEncoder final : public IVideoEncoder {
 public:
  TRealEncoder(int AW, int AH, int AFps, int AKbps) : FEnc(AW, AH, AFps, AKbps) {}
  TBytes Encode(const std::uint8_t* ABgra, std::ptrdiff_t AStride, bool AForceKey) override {
    return FEnc.Encode(ABgra, AStride, AForceKey);
  }
  std::string Name() const override { return FEnc.EncoderName(); }

 private:
  TH264Encoder FEnc;
};

class TRealDecoder final : public IVideoDecoder {
 public:
  TRealDecoder(int AW, int AH) : FDec(AW, AH) {}
  bool Decode(TByteView AData, std::uint8_t* ADest, std::ptrdiff_t AStride) override {
    return FDec.Decode(AData, ADest, AStride);
  }

 private:
  TH264Decoder FDec;
};

class TRealSoundCapture final : public ISoundCapture {
 public:
  std::vector<TBytes> Poll() override { return FCapture.Poll(); }

 private:
  TLoopbackCapture FCapture;
};

class TRealSoundPlayer final : public ISoundPlayer {
 public:
  void Play(TByteView AData) override { FPlayer.Play(AData); }
  void Clear() override { FPlayer.Clear(); }

 private:
  TAudioPlayer FPlayer;
};

}  // namespace

TSessionMedia RealSessionMedia(const std::string& ADisplay) {
  TSessionMedia m;
  // ADisplay is captured by value, so the factory stays usable after the argument is gone; every
  // call builds a new capturer.
  m.Capturer = [ADisplay] { return std::make_unique<TRealCapturer>(ADisplay); };
  // Each encoder call builds a new encoder for the given size, frame rate and bit rate.
  m.Encoder = [](int w, int h, int fps, int kbps) { return std::make_unique<TRealEncoder>(w, h, fps, kbps); };
  m.Decoder = [](int w, int h) { return std::make_unique<TRealDecoder>(w, h); };
  m.SoundCapture = [] { return std::make_unique<TRealSoundCapture>(); };
  m.SoundPlayer = [] { return std::make_unique<TRealSoundPlayer>(); };
  // VideoReady reports whatever MediaFoundationReady returns.
  m.VideoReady = [] { return MediaFoundationReady(); };
  return m;
}

}  // namespace kelvo
