#pragma once
// TKelvoSession: one remote-assistance session over an established peer link, for either role.
// The helper's side owns the viewer, receives pictures and sound and sends input; the helped
// side asks for consent, then captures, encodes and sends pictures and sound and applies input.
// Both sides own the message channel and the tools. Everything runs on one thread (the GUI
// thread in the program), driven by the link's data handler and the scheduler's timers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "client/frames/FrameReceiver.h"
#include "client/frames/FrameWindowReceiver.h"
#include "client/frames/FrameWindowSender.h"
#include "client/frames/InputEvents.h"
#include "client/frames/MsgChannel.h"
#include "client/session/SessionGuard.h"
#include "client/session/SessionPorts.h"
#include "client/session/SessionTools.h"
#include "client/session/UnattendedChallenge.h"
#include "client/session/UnattendedPassword.h"
#include "client/session/ViewerSurface.h"

namespace kelvo {

// Session packet kinds handled by the session itself (frames, input and channel kinds are in
// client/frames/FramePackets.h).
enum TSessionOwnKind : std::uint8_t {
  pkFullPicture = 134,
  pkStatus = 135,
  pkSound = 138,
};

// Channel message kinds the session handles itself.
enum TSessionChannelKind : std::uint8_t {
  ckRestart = 9,
  ckCapabilities = 11,
  ckSound = 12,
  ckProfile = 15,
  ckPicture = 16,
  ckWallpaper = 17,
  ckElevate = 18,
  ckChallenge = 20,
  ckProof = 21,
};

// Everything a session is built from. The pointers are not owned and must outlive the session
// (the consent prompt and the wallpaper may be asked to answer after it has gone: they must
// outlive it too).
struct TSessionSetup {
  ISessionLink* Link = nullptr;
  ISessionScheduler* Scheduler = nullptr;
  ISessionLog* Log = nullptr;
  bool IsViewer = false;
  bool Unattended = false;  // helped side: unattended access is switched on
  TSessionMedia Media;
  // Null: TBasicTools.
  std::function<std::unique_ptr<ISessionTools>(const TToolsSetup&)> CreateTools;
  // Helper's side.
  std::function<std::unique_ptr<IViewerSurface>(const std::string& ACaption)> CreateViewer;
  bool HideWallpaper = true;
  TSessionProfile Profile;
  // Helped side.
  IInputInjector* Injector = nullptr;
  IConsentPrompt* Consent = nullptr;  // null: every request is denied
  ISessionHost* Host = nullptr;       // null: not elevated, no broker, normal desktop
  ISessionWallpaper* Wallpaper = nullptr;
  std::optional<TUnattendedPassword> Password;  // the stored unattended-access record
  TUnattendedGate* Gate = nullptr;              // lock-out state kept by the owner
};

class TKelvoSession {
 public:
  static constexpr std::uint64_t KConsentWaitMs = 2000;
  static constexpr std::uint64_t KProofWaitMs = 30000;
  static constexpr std::uint64_t KCaptureMs = 8, KSendMs = 10, KChannelMs = 10;
  static constexpr std::uint64_t KViewerMs = 100, KNackMs = 10;
  static constexpr std::uint64_t KGiveUpMs = 2000;
  static constexpr int KMaxInFlight = 4;
  static constexpr int KPacketsPerPump = 40;
  // Messages held before consent: at most this many, and this many payload bytes.
  static constexpr std::size_t KMaxEarlyMsgs = 4096;
  static constexpr std::size_t KMaxEarlyBytes = 4 * 1024 * 1024;

  explicit TKelvoSession(TSessionSetup ASetup);
  ~TKelvoSession();
  TKelvoSession(const TKelvoSession&) = delete;
  TKelvoSession& operator=(const TKelvoSession&) = delete;

  // Events for the owner.
  std::function<void()> OnHelperInfo;  // helped side: the helper's profile arrived
  std::function<void()> OnAllowed;     // helped side: consent was given
  // One machine-readable line per event: "CONSENT <deny|view|control>", "MODE <n>",
  // "PICTURE <w>x<h> <tiles|h264> FPS <n>", "RATE <30|60> <reason>".
  std::function<void(const std::string&)> OnEvent;

  bool IsViewer() const { return FIsViewer; }
  bool RestartAsked() const { return FTools && FTools->RestartAsked(); }
  std::string HelperName() const { return FTools ? FTools->HelperName() : std::string(); }
  ISessionTools* Tools() const { return FTools.get(); }
  IViewerSurface* Viewer() const { return FViewer.get(); }
  bool Allowed() const { return FAllowed; }
  int Mode() const { return FMode; }
  bool Is60() const { return F60; }
  std::uint32_t FrameGapMs() const { return FFrameGapMs; }
  std::uint32_t RetryDelayMs() const { return FRetryDelayMs; }
  std::uint64_t Retry60At() const { return FRetry60At; }
  int Bad60() const { return FBad60; }
  const std::string& RateWhy() const { return FRateWhy; }
  bool VideoFailed() const { return FVideoFailed; }
  std::int64_t FramesSent() const { return FFramesSent; }
  // Bytes of every peer packet handed to the link so far (payload, before the link's own framing).
  std::uint64_t BytesSent() const { return FBytesSent; }
  int ViewerMode() const { return FViewerMode; }

  // The bit rate for a W x H picture at 60 or 30 pictures a second, in kbit/s.
  static int VideoBitrateKbps(int AW, int AH, bool A60);

  // Helped side, for the rate policy: one capture tick (timer-driven work) as the capture
  // timer runs it. Public for the tools' monitor choice and for tests of the policy.
  void PickMonitor(const TRect& AArea);

 private:
  // ---- both sides (KelvoSession.cpp, KelvoSessionDispatch.cpp)
  void Log(const std::string& AText);
  void Event(const std::string& AText);
  void Send(TByteView AData);
  void PostMsg(std::uint8_t AKind, TByteView APayload);
  void PostByte(std::uint8_t AKind, std::uint8_t AValue);
  void DisconnectLater();
  void HandlePeerData(TByteView AData);
  void HandleChannelMsg(const TChannelMsg& AMsg);
  void Early(TChannelMsg AMsg);
  void ChannelPump();
  // Runs a handler's work; what it raises is logged and swallowed so timers keep running.
  void Guarded(const char* AWhere, const std::function<void()>& AWork);

  // ---- helped side: consent and status (KelvoSessionConsent.cpp)
  void StartConsent();
  void ConsentStep();
  void ProofWaitOver();
  void AskPerson();
  void ConsentAnswered(TConsentAnswer AAnswer);
  void SendChallenge();
  void HandleProof(TByteView AProof);
  void SendStatus();
  void HandleHelpedPacket(TByteView AData);
  void ApplyInput(const TInputEvent& AEvent);
  void HideWallpaper();
  void RestoreWallpaper();
  bool NormalDesktop();

  // ---- helped side: picture pipeline (KelvoSessionSender.cpp, KelvoSessionRate.cpp)
  void CaptureTick();
  void TryStartFrame(bool ATimerDriven);
  TBytes BuildFrame();
  TBytes BuildVideoFrame(bool& AUseTiles);
  void PumpPackets();
  void HandleFrameAck(TByteView AData);
  void RatePolicy();
  void SwitchRate(bool ATo60, const std::string& AWhy);

  // ---- helped side: sound (KelvoSessionSound.cpp)
  void SoundStep();

  // ---- helper's side (KelvoSessionViewer.cpp, KelvoSessionReceiver.cpp)
  void ConnectViewer();
  void HandleViewerPacket(TByteView AData);
  void ShowStatus(TByteView AData);
  void SetInfo(const std::string& AState);
  void HandleChallenge(TByteView APayload);
  void PlaySound(TByteView AData);
  void ReceiveChunk(TByteView AData, bool AWindowed);
  void ShowFrame(const TBytes& AFrame);
  void ShowVideo(const TBytes& AFrame);
  void FallBackToTiles();
  void ViewerTick();
  void NackTick();
  void SendNacks();
  void PictureShown(bool AVideo);

  TSessionSetup FSetup;
  ISessionLink& FClient;
  ISessionScheduler& FSched;
  bool FIsViewer;
  TSessionGuardRef FGuard;
  std::unique_ptr<TMsgChannel> FChannel;
  std::unique_ptr<ISessionTools> FTools;
  std::unique_ptr<ISessionTimer> FChanTimer;

  // Helped side.
  bool FUnattended = false;
  bool FAllowed = false;
  int FMode = 0;
  std::unique_ptr<ISessionTimer> FConsentTimer;
  bool FConsentStarted = false;
  bool FAsked = false;  // the person was asked (or the proof decided): the step ran
  std::vector<TChannelMsg> FEarly;
  std::size_t FEarlyBytes = 0;
  bool FEarlyOverflow = false;
  bool FWasSecure = false;
  bool FWallpaperCleared = false;
  bool FKeepWallpaper = false;
  std::unique_ptr<TInputReceiver> FInputRx;
  std::int64_t FInputsRx = 0;
  TRect FCaptureArea;  // the monitor being shared (empty: the primary screen)
  TInputEvent FHeldDown;
  bool FHasHeldDown = false;
  bool FAudioOn = false, FAudioFailed = false;
  std::unique_ptr<ISoundCapture> FAudioCap;
  std::uint32_t FAudioSeq = 0;
  // Unattended access.
  bool FChallengeSent = false;
  TBytes FNonce;
  enum { pfNone, pfWaiting, pfValid, pfRejected } FProof = pfNone;
  std::unique_ptr<ISessionTimer> FProofTimer;

  // Helped side: picture pipeline.
  std::unique_ptr<ISessionCapturer> FCapturer;
  std::unique_ptr<TFrameWindowSender> FFrameTx;
  std::mutex FTxLock;
  std::unique_ptr<ISessionTimer> FCaptureTimer, FSendTimer;
  bool FWantFull = false;
  bool FVideoWanted = false;
  bool FVideoFailed = false;
  bool FOnSecureDesktop = false;
  bool FKeyAfterSecure = false;  // the next key frame is the first picture after the secure desktop
  std::unique_ptr<IVideoEncoder> FEncoder;
  int FEncW = 0, FEncH = 0;
  int FModeTicks = 0;
  std::uint64_t FFrameStarted = 0;
  std::int64_t FFramesSent = 0;
  std::atomic<std::uint64_t> FBytesSent{0};
  std::optional<std::uint64_t> FLastCapture;
  bool FFineTimers = false;
  bool F60 = true;
  std::uint32_t FFrameGapMs = 14;
  std::uint64_t F60Since = 0;
  std::uint64_t FRetry60At = 0;
  std::uint32_t FRetryDelayMs = 6000;
  int FBad60 = 0, FGood30 = 0;
  std::uint64_t FStatStart = 0;
  int FStatAcked = 0, FStatWanted = 0, FStatBlocked = 0, FStatCaptures = 0;
  std::uint32_t FStatEncodeMs = 0, FStatGrabMs = 0;
  std::string FRateWhy;

  // Helper's side.
  std::unique_ptr<IViewerSurface> FViewer;
  std::string FViewerCaption;
  std::string FCaptionNow;
  int FViewerMode = -1;
  std::string FInfoMode;
  std::unique_ptr<TInputSender> FInputTx;
  std::unique_ptr<ISoundPlayer> FPlayer;
  bool FPlayerFailed = false, FMuted = false;
  std::unique_ptr<TFrameReceiver> FFrameRx;
  std::unique_ptr<TFrameWindowReceiver> FFrameRx2;
  std::unique_ptr<IVideoDecoder> FDecoder;
  int FDecW = 0, FDecH = 0;
  bool FGotFrame = false;
  std::unique_ptr<ISessionTimer> FViewerTimer, FNackTimer;
  int FViewerTicks = 0;
  std::uint64_t FLastFrameTick = 0;
  // Event lines about pictures.
  int FPicW = 0, FPicH = 0;
  bool FPicVideo = false;
  int FPicCount = 0;
  bool FPicAnnounced = false;
  bool FChallengeAnswered = false;
  bool FVideoGivenUp = false;
  TBytes FOwnKey, FPartnerKey;  // this link's session public keys, read at creation
};

}  // namespace kelvo
