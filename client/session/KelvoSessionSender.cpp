// TKelvoSession, helped side: the capture tick, starting frames by timer and by
// acknowledgement, building a frame as H.264 video or as tiles, and the packet pump.
#include <cstdio>

#include "client/frames/FramePackets.h"
#include "client/session/KelvoSession.h"

namespace kelvo {

// The heartbeat line is written every 250 ticks, and the rate policy runs on every tick.
void TKelvoSession::CaptureTick() {
  ++FModeTicks;
  if (FModeTicks % 250 == 0) {
    int inflight = 0;
    {
      std::lock_guard<std::mutex> lock(FTxLock);
      inflight = FFrameTx->Count();
    }
    char text[240];
    std::snprintf(text, sizeof text,
                  "host heartbeat tick=%d sent=%lld bytes=%llu inputs=%lld inflight=%d fps=%d mode=%d ", FModeTicks,
                  static_cast<long long>(FFramesSent), static_cast<unsigned long long>(FBytesSent.load()),
                  static_cast<long long>(FInputsRx), inflight, F60 ? 60 : 30, FMode);
    Log(text + std::string("[") + (FCapturer ? FCapturer->Diag() : std::string()) + "] (" + FRateWhy + ")");
  }
  RatePolicy();
  const bool normal = NormalDesktop();
  // On leaving the secure desktop, frames in flight are cancelled and a full picture is forced.
  if (FWasSecure && normal) {
    FWantFull = true;
    std::lock_guard<std::mutex> lock(FTxLock);
    FFrameTx->Cancel();
  }
  // Status is resent every 200 ticks and whenever the desktop kind differs from the one last sent.
  if (FModeTicks % 200 == 0 || FWasSecure != !normal) SendStatus();
  TryStartFrame(true);
}

// Timer-driven calls feed the rate statistics, and ack-driven calls do not.
void TKelvoSession::TryStartFrame(bool ATimerDriven) {
  if (!FCapturer) return;
  std::uint64_t now = FSched.NowMs();
  // At 60 the gap is 14 ms, so a capture 10 ms after the last one returns here; at 30 the gap is
  // 30 ms.
  if (FLastCapture && now - *FLastCapture < FFrameGapMs) return;
  bool go;
  {
    std::lock_guard<std::mutex> lock(FTxLock);
    // A frame in flight for over 2000 ms is abandoned, and a full picture replaces it.
    if (FFrameTx->InFlight() && now - FFrameTx->OldestStarted() > KGiveUpMs) {
      FFrameTx->Cancel();
      FWantFull = true;
      go = true;
    } else {
      go = FFrameTx->CanStart();
    }
  }
  if (ATimerDriven) {
    ++FStatWanted;
    if (!go) ++FStatBlocked;
  }
  if (!go) return;
  // FLastCapture is set before building, so a capture with nothing new still counts toward the
  // gap.
  FLastCapture = now;
  TBytes frame = BuildFrame();
  FWantFull = false;
  if (frame.empty()) return;
  ++FStatCaptures;
  // The time measured here covers capture and encoding together.
  FStatEncodeMs += static_cast<std::uint32_t>(FSched.NowMs() - now);
  {
    std::lock_guard<std::mutex> lock(FTxLock);
    try {
      FFrameTx->Start(frame, FSched.NowMs());
    } catch (const EKelvoFrames& e) {
      Log(std::string("frame dropped: ") + e.what());
      // A dropped frame forces the next one to be full, since the helper may have missed changes.
      FWantFull = true;
      return;
    }
    FFrameStarted = FSched.NowMs();
    ++FFramesSent;
  }
  // Packets are pumped at once, so the first ones leave without waiting for the send timer.
  PumpPackets();
}

TBytes TKelvoSession::BuildFrame() {
  // The desktop kind is tracked here only while video is in use. Returning to the normal desktop
  // forces a full key frame.
  if (FVideoWanted && !FVideoFailed) {
    bool secure = !NormalDesktop();
    if (secure != FOnSecureDesktop) {
      FOnSecureDesktop = secure;
      FWantFull = true;
      FKeyAfterSecure = !secure;
      Log(secure ? "secure desktop: tiles through the support service" : "normal desktop again: H.264 video");
    }
  }
  if (FVideoWanted && !FVideoFailed && !FOnSecureDesktop) {
    bool useTiles = false;
    TBytes frame = BuildVideoFrame(useTiles);
    // useTiles is set only when the encoder fails, and this same tick then falls through to a full
    // tile capture. An empty video result without it sends nothing.
    if (!useTiles) return frame;
  }
  TBytes update = FCapturer->CaptureUpdate(FWantFull);
  if (update.empty()) return {};
  TBytes frame;
  frame.reserve(update.size() + 1);
  frame.push_back(0);
  frame.insert(frame.end(), update.begin(), update.end());
  return frame;
}

TBytes TKelvoSession::BuildVideoFrame(bool& AUseTiles) {
  const std::uint8_t* bits = nullptr;
  std::ptrdiff_t stride = 0;
  int w = 0, h = 0;
  std::uint64_t t0 = FSched.NowMs();
  bool got = FCapturer->CaptureVideo(FWantFull, bits, stride, w, h);
  FStatGrabMs += static_cast<std::uint32_t>(FSched.NowMs() - t0);
  if (!got) return {};
  // A key frame is made when a full picture is wanted or a new encoder was just built.
  bool key = FWantFull;
  if (!FEncoder || w != FEncW || h != FEncH) {
    FEncoder.reset();
    int kbps = VideoBitrateKbps(w, h, F60);
    try {
      if (!FSetup.Media.Encoder) throw std::runtime_error("no encoder on this system");
      FEncoder = FSetup.Media.Encoder(w, h, F60 ? 60 : 30, kbps);
      if (!FEncoder) throw std::runtime_error("no encoder on this system");
      FEncW = w;
      FEncH = h;
      key = true;
      Log("H.264 encoder: " + FEncoder->Name());
    } catch (const std::exception& e) {
      Log(std::string("No H.264 encoder, using tiles: ") + e.what());
      FVideoFailed = true;
      FWantFull = true;
      AUseTiles = true;
      return {};
    }
  }
  TBytes bytes;
  try {
    bytes = FEncoder->Encode(bits, stride, key);
  } catch (const std::exception& e) {
    Log(std::string("H.264 encode failed, using tiles: ") + e.what());
    FEncoder.reset();
    FVideoFailed = true;
    FWantFull = true;
    AUseTiles = true;
    return {};
  }
  if (bytes.empty()) return {};
  // The first picture after the secure desktop must be a key frame: the helper has shown tiles
  // since the last video picture.
  if (FKeyAfterSecure) {
    FKeyAfterSecure = false;
    if (key) Log("H.264 key frame: the normal desktop is back");
  }
  // This header matches what ShowVideo reads, with width and height cut to 16 bits.
  TBytes frame(5);
  frame[0] = 1;
  PutU16LE(frame.data() + 1, static_cast<std::uint16_t>(w));
  PutU16LE(frame.data() + 3, static_cast<std::uint16_t>(h));
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return frame;
}

// The lock is held only while taking at most KPacketsPerPump packets, and they are sent after it
// is released.
void TKelvoSession::PumpPackets() {
  std::vector<TBytes> packets;
  {
    std::lock_guard<std::mutex> lock(FTxLock);
    if (!FFrameTx) return;
    packets = FFrameTx->NextPackets(KPacketsPerPump, FSched.NowMs());
  }
  for (const TBytes& p : packets) Send(p);
}

// An ack may free room, so the next frame starts at once instead of at the next capture tick; the
// frame gap still applies.
void TKelvoSession::HandleFrameAck(TByteView AData) {
  bool can;
  {
    std::lock_guard<std::mutex> lock(FTxLock);
    std::uint64_t ms = 0;
    if (FFrameTx->HandleAck(AData, FSched.NowMs(), ms)) ++FStatAcked;
    can = FFrameTx->CanStart();
  }
  if (can) TryStartFrame(false);
}

// A monitor change cancels frames in flight and forces a full picture of the new area. ApplyInput
// also uses FCaptureArea to offset coordinates.
void TKelvoSession::PickMonitor(const TRect& AArea) {
  if (FIsViewer) return;
  {
    std::lock_guard<std::mutex> lock(FTxLock);
    FFrameTx->Cancel();
  }
  FCaptureArea = AArea;
  if (FCapturer) FCapturer->SetArea(AArea);
  FWantFull = true;
}

}  // namespace kelvo
