// TKelvoSession: creation and destruction for both roles, the log, and disconnecting later.
#include "client/session/KelvoSession.h"

#include <cmath>
#include <stdexcept>

#include "base/TextForms.h"

namespace kelvo {

TKelvoSession::TKelvoSession(TSessionSetup ASetup)
    : FSetup(std::move(ASetup)),
      FClient(*FSetup.Link),
      FSched(*FSetup.Scheduler),
      FIsViewer(FSetup.IsViewer) {
  // 1. The guard, the data handler. A 1 ms timer resolution has no counterpart here.
  FGuard = std::make_shared<TSessionGuard>();
  // The handler holds its own reference to the guard. After the destructor kills the guard, data
  // that arrives late is ignored and never reaches the freed session.
  TSessionGuardRef guard = FGuard;
  FClient.SetDataHandler([this, guard](TByteView AData) {
    if (guard->IsAlive()) HandlePeerData(AData);
  });
  FFineTimers = false;
  FOwnKey = FClient.SessionPublicKey();
  FPartnerKey = FClient.PartnerSessionKey();

  if (FIsViewer) {
    // 2. Helper's side.
    FViewerMode = -1;
    FFrameRx = std::make_unique<TFrameReceiver>();
    FFrameRx2 = std::make_unique<TFrameWindowReceiver>();
    FInputTx = std::make_unique<TInputSender>();
    FViewerCaption = "Kelvo Out - " + FormatID(FClient.PartnerID()) + " - check number " + FClient.CheckNumber();
    FCaptionNow = FViewerCaption + " - waiting for permission";
    if (FSetup.CreateViewer) FViewer = FSetup.CreateViewer(FCaptionNow);
    SetInfo("waiting for permission");
    ConnectViewer();
    // The frame age used by the viewer timer starts from now.
    FLastFrameTick = FSched.NowMs();
    FViewerTimer = FSched.StartTimer(KViewerMs, [this] { Guarded("viewer timer", [this] { ViewerTick(); }); });
    FNackTimer = FSched.StartTimer(KNackMs, [this] { Guarded("nack timer", [this] { NackTick(); }); });
    // Asks the helped side for a complete picture at once.
    Send(TBytes{pkFullPicture});
  } else {
    // 3. Helped side.
    if (FSetup.Media.Capturer) {
      try {
        // A capturer that throws is only logged, and the session goes on without screen capture.
        FCapturer = FSetup.Media.Capturer();
      } catch (const std::exception& e) {
        Log(std::string("no screen capture: ") + e.what());
      }
    }
    FFrameTx = std::make_unique<TFrameWindowSender>();
    FFrameTx->SetLegacy(false);
    FFrameTx->SetMaxInFlight(KMaxInFlight);
    F60 = true;
    FFrameGapMs = 14;
    F60Since = FSched.NowMs();
    FRetryDelayMs = 6000;
    FInputRx = std::make_unique<TInputReceiver>();
    FUnattended = FSetup.Unattended;
    // Consent starts when this timer fires, or earlier when the helper's profile arrives through
    // OnProfile.
    FConsentTimer = FSched.StartTimer(KConsentWaitMs, [this] { Guarded("consent timer", [this] { StartConsent(); }); });
  }

  // 4. Channel and tools.
  FChannel = std::make_unique<TMsgChannel>();
  TToolsSetup tools{FChannel.get(), FClient.PartnerName(), FClient.PartnerID(), FIsViewer, FSetup.Profile};
  if (FSetup.CreateTools)
    FTools = FSetup.CreateTools(tools);
  else
    FTools = std::make_unique<TBasicTools>(tools);
  if (!FIsViewer) {
    FTools->OnProfile = [this] {
      if (OnHelperInfo) OnHelperInfo();
      // The helper's profile is passed on through OnHelperInfo before the consent question starts,
      // so the question can show it.
      StartConsent();
    };
    FTools->OnPickMonitor = [this](const TRect& AArea) { PickMonitor(AArea); };
  }
  FChanTimer = FSched.StartTimer(KChannelMs, [this] { ChannelPump(); });

  if (FIsViewer) {
    // 5. What the helper can take, sound, profile, wallpaper.
    std::uint8_t caps = 2;
    try {
      // caps is 3 only when VideoReady exists and returns true; a missing check or one that throws
      // leaves 2.
      if (FSetup.Media.VideoReady && FSetup.Media.VideoReady()) caps = 3;
    } catch (...) {
      caps = 2;
    }
    PostByte(ckCapabilities, caps);
    PostByte(ckSound, 1);
    FTools->SendProfile();
    PostByte(ckWallpaper, FSetup.HideWallpaper ? 1 : 0);
  } else if (FUnattended) {
    // Without a stored password, unattended access falls back to asking the person at this PC.
    if (FSetup.Password)
      SendChallenge();
    else {
      Log("unattended access is on but no password is stored: asking the person at this PC");
      FUnattended = false;
    }
  }
  Log(std::string("session created (viewer=") + (FIsViewer ? "True" : "False") + ")");
}

TKelvoSession::~TKelvoSession() {
  Log("destroy begin");
  if (!FIsViewer && FAllowed) Log("sent " + std::to_string(FBytesSent.load()) + " bytes in this session");
  // Only on the helped side, and only after access was allowed, is the broker told that the
  // session ended. In mode 1, keys and buttons still held are released; an error there is ignored
  // so that destruction goes on.
  if (!FIsViewer && FAllowed) {
    if (FSetup.Host) FSetup.Host->BrokerSessionActive(false);
    // Keys and buttons still held down on this PC are let go.
    if (FMode == 1 && FSetup.Injector) {
      try {
        FSetup.Injector->ReleaseAll();
      } catch (...) {
      }
    }
  }
  // The guard is killed and the handler cleared first, and the timers are reset before the objects
  // their callbacks use are freed.
  FGuard->Kill();
  FClient.SetDataHandler(nullptr);
  FChanTimer.reset();
  FConsentTimer.reset();
  FProofTimer.reset();
  FEarly.clear();
  FTools.reset();
  FChannel.reset();
  FEncoder.reset();
  FDecoder.reset();
  FAudioCap.reset();
  FPlayer.reset();
  FCaptureTimer.reset();
  FSendTimer.reset();
  RestoreWallpaper();
  FViewerTimer.reset();
  FNackTimer.reset();
  Log("destroy: freeing viewer/capturer");
  if (FViewer) {
    FViewer->OnInput = nullptr;
    FViewer->OnUserClose = nullptr;
    FViewer->OnMute = nullptr;
    IViewerSurface* viewer = FViewer.get();
    // OnInput, OnUserClose and OnMute are cleared above, so that no viewer event reaches the
    // session while the viewer frees itself through FreeSafely.
    viewer->FreeSafely(std::move(FViewer));
  }
  FCapturer.reset();
  FFrameTx.reset();
  FInputRx.reset();
  FFrameRx.reset();
  FFrameRx2.reset();
  FInputTx.reset();
  Log("destroy end");
}

// Errors from the log are swallowed, so logging never throws, not even from the destructor.
void TKelvoSession::Log(const std::string& AText) {
  if (FSetup.Log) {
    try {
      FSetup.Log->Log(AText);
    } catch (...) {
    }
  }
}

void TKelvoSession::Event(const std::string& AText) {
  if (OnEvent) OnEvent(AText);
}

void TKelvoSession::Send(TByteView AData) {
  if (AData.empty()) return;
  // FBytesSent counts every non-empty block passed to SendData; empty blocks are skipped and not
  // counted.
  FBytesSent += AData.size();
  FClient.SendData(AData);
}

void TKelvoSession::PostMsg(std::uint8_t AKind, TByteView APayload) {
  if (FChannel) FChannel->Post(AKind, APayload, false);
}

void TKelvoSession::PostByte(std::uint8_t AKind, std::uint8_t AValue) {
  std::uint8_t b = AValue;
  PostMsg(AKind, TByteView(&b, 1));
}

void TKelvoSession::DisconnectLater() {
  TSessionGuardRef guard = FGuard;
  ISessionLink* link = &FClient;
  // The disconnect runs later on the scheduler. If the session is destroyed first, the dead guard
  // stops it from using the link.
  FSched.Post([guard, link] {
    if (guard->IsAlive()) link->Disconnect();
  });
}

int TKelvoSession::VideoBitrateKbps(int AW, int AH, bool A60) {
  double pixels = static_cast<double>(AW) * static_cast<double>(AH);
  // At 60 fps, 0.08 bit per pixel per frame; at 30 fps, 0.12. For 1920x1080 that gives 9953 kbps
  // at 60 fps and 7465 at 30.
  double kbps = A60 ? pixels * 60 * 0.08 / 1000 : pixels * 30 * 0.12 / 1000;
  long r = std::lround(kbps);
  // The result is clamped to 2000-20000 kbps: 640x480 at 30 fps (1106) becomes 2000, and 3840x2160
  // at 60 fps (39813) becomes 20000.
  if (r < 2000) r = 2000;
  if (r > 20000) r = 20000;
  return static_cast<int>(r);
}

}  // namespace kelvo
