/*
 * Builds two sessions wired back to back for tests, sharing one manual tick clock, one event loop
 * and one scheduler. Each side sends through its own end of a fake wire. The wire copies every
 * packet and posts it to the other end's handler on the loop, and test hooks can drop or delay it.
 * The fakes record what the sessions ask of capture, video, input, consent, host and wallpaper
 * into plain log structs that tests read back. Packets are only delivered once Run or RunUntil
 * advances the clock and drains the loop, so a test calls Start and then drives time.
 */
#pragma once
// Two sessions back to back on a manual clock: a fake peer link that delivers through the
// event loop (with hooks to drop or delay packets), and small fakes for capture, video,
// input, sound, consent, host and wallpaper.
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/EventLoop.h"
#include "base/TickClock.h"
#include "client/session/HeadlessViewer.h"
#include "client/session/KelvoSession.h"
#include "client/session/LoopScheduler.h"

namespace kelvo::testing {

// ------------------------------------------------------------------ link
class TFakeWire;

// One side of the fake wire. Side 0 is the helped end and side 1 the helper end, and each identity
// string is picked by side so the two ends name each other.
class TFakeLinkEnd final : public ISessionLink {
 public:
  TFakeLinkEnd(TFakeWire& AWire, int ASide) : FWire(AWire), FSide(ASide) {}
  bool SendData(TByteView AData) override;
  // Only counted: the wire keeps delivering afterwards, so tests check Disconnects rather than
  // expecting traffic to stop.
  void Disconnect() override { ++Disconnects; }
  std::string PartnerID() const override { return Side() == 0 ? "222333444" : "111222333"; }
  std::string PartnerName() const override { return Side() == 0 ? "helper-pc" : "helped-pc"; }
  std::string CheckNumber() const override { return "123 456"; }
  std::string PeerAddress() const override { return ViaRelay_ ? ":0" : "198.51.100.7:40000"; }
  bool ViaRelay() const override { return ViaRelay_; }
  std::string PartnerPublicAddress() const override { return "203.0.113.9:41000"; }
  TBytes SessionPublicKey() const override { return OwnKey; }
  TBytes PartnerSessionKey() const override { return PartnerKey; }
  void SetDataHandler(std::function<void(TByteView)> AHandler) override { Handler = std::move(AHandler); }
  int Side() const { return FSide; }

  // Set by the session through SetDataHandler; while it is empty, packets delivered to this end
  // are discarded.
  std::function<void(TByteView)> Handler;
  int Disconnects = 0;
  bool ViaRelay_ = false;
  TBytes OwnKey, PartnerKey;
  // Keyed by the first byte of each sent packet; empty packets are refused before counting, so
  // they never appear here.
  std::map<int, int> SentKinds;  // packet kind -> count

 private:
  TFakeWire& FWire;
  int FSide;
};

class TFakeWire {
 public:
  // Builds both ends in place pointing back at this wire, then gives each end the other's key as
  // its partner key, so the two sides see matching key pairs.
  explicit TFakeWire(TEventLoop& ALoop) : Loop(ALoop), Ends{TFakeLinkEnd(*this, 0), TFakeLinkEnd(*this, 1)} {
    TBytes k0(64, 0xA0), k1(64, 0xB1);
    Ends[0].OwnKey = Ends[1].PartnerKey = k0;
    Ends[1].OwnKey = Ends[0].PartnerKey = k1;
  }
  // Called from an end's SendData with the sender's side. The Drop hook runs first and can discard
  // the packet. Otherwise the bytes are copied, because the caller's view need not outlive this
  // call. A task is then posted that feeds the opposite end: 1 - AFrom, so side 0 feeds 1 and side
  // 1 feeds 0. A nonzero Delay result defers the task through PostDelayed.
  void Deliver(int AFrom, TByteView AData) {
    if (Drop && Drop(AFrom, AData)) return;
    std::uint64_t delay = Delay ? Delay(AFrom, AData) : 0;
    TBytes copy(AData.begin(), AData.end());
    // The task checks a shared flag before touching the ends. Once the wire is destroyed, tasks
    // still queued on the loop see false and do nothing.
    auto alive = Alive;
    int to = 1 - AFrom;
    auto work = [this, alive, to, copy] {
      if (*alive && Ends[to].Handler) Ends[to].Handler(copy);
    };
    if (delay)
      Loop.PostDelayed(delay, work);
    else
      Loop.Post(work);
  }
  // Clears the shared flag so deliveries still pending on the loop become no-ops.
  ~TFakeWire() { *Alive = false; }

  TEventLoop& Loop;
  TFakeLinkEnd Ends[2];  // 0 = helped, 1 = helper
  // Returning true discards the packet before it is copied or scheduled; it sees packets from both
  // sides, told apart by AFrom.
  std::function<bool(int AFrom, TByteView)> Drop;
  // Zero means post at once, keeping send order among undelayed packets.
  std::function<std::uint64_t(int AFrom, TByteView)> Delay;
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
};

inline bool TFakeLinkEnd::SendData(TByteView AData) {
  if (AData.empty()) return false;
  // The first byte is taken as the packet kind for SentKinds.
  ++SentKinds[AData[0]];
  FWire.Deliver(FSide, AData);
  return true;
}

// ------------------------------------------------------------------ log
class TTestLog final : public ISessionLog {
 public:
  void Log(const std::string& AText) override { Lines.push_back(AText); }
  // True when any logged line contains APart anywhere, not only as a prefix.
  bool Has(const std::string& APart) const {
    return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& l) { return l.find(APart) != std::string::npos; });
  }
  std::vector<std::string> Lines;
};

// ------------------------------------------------------------------ capture and video
// A small deflated screen update: one tile covering a W x H picture of one colour.
inline TBytes SolidUpdate(int AW, int AH, std::uint8_t AB, std::uint8_t AG, std::uint8_t AR) {
  // The header holds width, height and a count of 1 as 16-bit little-endian values. Next comes one
  // tile rectangle at 0,0 of full size, then W*H pixels of three bytes in B, G, R order. For 32 x
  // 16 that is 14 + 1536 = 1550 bytes before compression.
  TBytes body(6 + 8);
  PutU16LE(&body[0], static_cast<std::uint16_t>(AW));
  PutU16LE(&body[2], static_cast<std::uint16_t>(AH));
  PutU16LE(&body[4], 1);
  PutU16LE(&body[6], 0);
  PutU16LE(&body[8], 0);
  PutU16LE(&body[10], static_cast<std::uint16_t>(AW));
  PutU16LE(&body[12], static_cast<std::uint16_t>(AH));
  for (int i = 0; i < AW * AH; ++i) {
    body.push_back(AB);
    body.push_back(AG);
    body.push_back(AR);
  }
  // compressBound gives the worst-case size; compress2 at level 1 writes the real length back into
  // len, which then trims the buffer.
  uLongf len = compressBound(static_cast<uLong>(body.size()));
  TBytes out(len);
  compress2(out.data(), &len, body.data(), static_cast<uLong>(body.size()), 1);
  out.resize(len);
  return out;
}

// Counts accumulate across every capturer the rig hands out, since they all write here.
struct TCaptureLog {
  int Updates = 0, FullUpdates = 0, Videos = 0;
  // When false, non-full requests yield nothing, neither an update nor a video frame, as for a
  // still screen; full requests still produce a picture.
  bool Changing = true;   // a new picture every time
  int VideoW = 32, VideoH = 16;
  std::vector<TRect> Areas;
};

class TFakeCapturer final : public ISessionCapturer {
 public:
  // Holds 8192 * 16 pixels of four bytes, so any VideoW x VideoH within that pixel count fits at
  // stride W*4.
  explicit TFakeCapturer(TCaptureLog& ALog) : FLog(ALog), FPixels(4 * 8192 * 16, 0x40) {}
  // Every call is counted, including ones that return nothing. Each produced update bumps the blue
  // byte, so consecutive updates differ; it wraps after 256.
  TBytes CaptureUpdate(bool AFull) override {
    ++FLog.Updates;
    if (AFull) ++FLog.FullUpdates;
    if (!AFull && !FLog.Changing) return {};
    ++FColour;
    return SolidUpdate(32, 16, FColour, 0x20, 0x30);
  }
  // Returns the same constant buffer each time; Videos counts only frames actually handed out,
  // unlike Updates.
  bool CaptureVideo(bool AFull, const std::uint8_t*& ABits, std::ptrdiff_t& AStride, int& AW, int& AH) override {
    if (!AFull && !FLog.Changing) return false;
    ++FLog.Videos;
    ABits = FPixels.data();
    AW = FLog.VideoW;
    AH = FLog.VideoH;
    AStride = AW * 4;
    return true;
  }
  void SetArea(const TRect& ARect) override { FLog.Areas.push_back(ARect); }
  std::string Diag() const override { return "fake"; }

 private:
  TCaptureLog& FLog;
  TBytes FPixels;
  std::uint8_t FColour = 0;
};

// Shared record of video activity, also used to make encoder creation, encoding or decoder
// creation fail.
struct TVideoLog {
  struct TMade {
    int W, H, Fps, Kbps;
  };
  std::vector<TMade> Encoders;
  std::vector<bool> Keys;  // key flag of every encode
  bool EncoderFails = false, EncodeFails = false, DecoderFails = false;
  int Decoded = 0;
  int EncodeCostMs = 0;    // virtual milliseconds each encode takes
  // Set by the rig's constructor; Encode advances it by EncodeCostMs.
  TManualTickClock* Clock = nullptr;
};

class TFakeEncoder final : public IVideoEncoder {
 public:
  explicit TFakeEncoder(TVideoLog& ALog) : FLog(ALog) {}
  // A failing encode throws rather than returning empty. Otherwise the clock moves forward first,
  // so the session observes time spent encoding. The four-byte output's first byte differs between
  // forced key frames and the rest.
  TBytes Encode(const std::uint8_t*, std::ptrdiff_t, bool AForceKey) override {
    if (FLog.EncodeFails) throw std::runtime_error("encoder broke");
    if (FLog.EncodeCostMs && FLog.Clock) FLog.Clock->Advance(static_cast<std::uint64_t>(FLog.EncodeCostMs));
    FLog.Keys.push_back(AForceKey);
    return TBytes{AForceKey ? std::uint8_t(0x65) : std::uint8_t(0x41), 1, 2, 3};
  }
  std::string Name() const override { return "fake"; }

 private:
  TVideoLog& FLog;
};

class TFakeDecoder final : public IVideoDecoder {
 public:
  explicit TFakeDecoder(TVideoLog& ALog, int AW, int AH) : FLog(ALog), FW(AW), FH(AH) {}
  // Ignores the input and fills FW x FH pixels of four bytes with one value, row by row at the
  // caller's stride.
  bool Decode(TByteView, std::uint8_t* ADest, std::ptrdiff_t AStride) override {
    ++FLog.Decoded;
    for (int y = 0; y < FH; ++y) std::fill_n(ADest + y * AStride, FW * 4, std::uint8_t(0x77));
    return true;
  }

 private:
  TVideoLog& FLog;
  int FW, FH;
};

// ------------------------------------------------------------------ helped-side fakes
class TFakeInjector final : public IInputInjector {
 public:
  void Inject(const TInputEvent& AEvent) override { Injected.push_back(AEvent); }
  void ReleaseAll() override { ++Releases; }
  // Only the top-left 10 x 10 corner counts, and only with OwnWindow set: (5,5) is own, (10,5) is
  // not.
  bool IsOwnWindowAt(int AX, int AY) override { return OwnWindow && AX < 10 && AY < 10; }
  std::vector<TInputEvent> Injected;
  int Releases = 0;
  bool OwnWindow = false;
};

class TFakeConsent final : public IConsentPrompt {
 public:
  explicit TFakeConsent(ISessionScheduler& ASched) : FSched(ASched) {}
  // With Auto set, the answer is posted through the scheduler, so it arrives on a later loop pass
  // rather than inside Ask. Otherwise the callback waits in Pending until the test calls Answer. A
  // second Ask while one is pending replaces the earlier callback.
  void Ask(const TConsentRequest& ARequest, std::function<void(TConsentAnswer)> ADone) override {
    Requests.push_back(ARequest);
    AskedAt.push_back(FSched.NowMs());
    if (Auto) {
      TConsentAnswer a = *Auto;
      FSched.Post([ADone, a] { ADone(a); });
    } else {
      Pending = std::move(ADone);
    }
  }
  // Clears Pending before calling, so a callback that leads to a new Ask can store its own; does
  // nothing when no request waits.
  void Answer(TConsentAnswer A) {
    auto done = std::move(Pending);
    Pending = nullptr;
    if (done) done(A);
  }
  std::optional<TConsentAnswer> Auto;
  std::vector<TConsentRequest> Requests;
  std::vector<std::uint64_t> AskedAt;
  std::function<void(TConsentAnswer)> Pending;

 private:
  ISessionScheduler& FSched;
};

class TFakeHost final : public ISessionHost {
 public:
  bool IsNormalDesktop() override { return Normal; }
  // Recorded in order so tests can check on/off sequences.
  void BrokerSessionActive(bool AOn) override { BrokerCalls.push_back(AOn); }
  bool BrokerPing() override { return Broker; }
  bool Normal = true;
  bool Broker = false;  // the desktop broker answers
  std::vector<bool> BrokerCalls;
};

class TFakeWallpaper final : public ISessionWallpaper {
 public:
  void Hide() override { Calls.push_back("hide"); }
  void Restore() override { Calls.push_back("restore"); }
  std::vector<std::string> Calls;
};

// ------------------------------------------------------------------ the rig
struct TSessionRig {
  // Declaration order matters: the loop uses the clock, the scheduler uses both, the wire uses the
  // loop and the consent fake uses the scheduler.
  TManualTickClock Clock{1000};
  TEventLoop Loop{Clock};
  TLoopScheduler Sched{Loop, Clock};
  TFakeWire Wire{Loop};
  TTestLog HelpedLog, HelperLog;
  TCaptureLog Capture;
  TVideoLog Video;
  TFakeInjector Injector;
  TFakeConsent Consent{Sched};
  TFakeHost Host;
  TFakeWallpaper Wallpaper;
  TUnattendedGate Gate;
  // The VideoReady answer of the media given to both sessions.
  bool HelperVideo = true;
  bool HideWallpaper = true;
  // When false the session gets the helper's tools wrapped in TNoProfile.
  bool SendProfile = true;
  TSessionProfile Profile{"Ann", "Acme", "ann@example.org", "123", 0, 0, {}};
  // Copied into each headless viewer the helper creates.
  std::optional<std::string> HelperPassword;
  std::optional<TUnattendedPassword> Stored;
  bool Unattended = false;

  // Tools of each side as created (TBasicTools); messages they did not handle, in order.
  TBasicTools* HelpedTools = nullptr;
  // These point at tools handed to the sessions as unique_ptr; the rig does not own them.
  TBasicTools* HelperTools = nullptr;
  // The message channel given to the helper's tools, captured when they are made.
  TMsgChannel* HelperChannel = nullptr;
  std::vector<TChannelMsg> HelpedOther, HelperOther;
  std::vector<std::string> HelpedEvents, HelperEvents;

  // Declared after every fake and the wire, so they are destroyed first while what they point to
  // still exists.
  std::unique_ptr<TKelvoSession> Helped, Helper;

  TSessionRig() { Video.Clock = &Clock; }

  // Each factory captures this, so the media must not outlive the rig. Creating an encoder or
  // decoder throws when its fail flag is set. Every encoder made is recorded with its size, rate
  // and bitrate.
  TSessionMedia Media() {
    TSessionMedia m;
    m.Capturer = [this] { return std::make_unique<TFakeCapturer>(Capture); };
    m.Encoder = [this](int w, int h, int fps, int kbps) -> std::unique_ptr<IVideoEncoder> {
      if (Video.EncoderFails) throw std::runtime_error("no encoder here");
      Video.Encoders.push_back({w, h, fps, kbps});
      return std::make_unique<TFakeEncoder>(Video);
    };
    m.Decoder = [this](int w, int h) -> std::unique_ptr<IVideoDecoder> {
      if (Video.DecoderFails) throw std::runtime_error("no decoder here");
      return std::make_unique<TFakeDecoder>(Video, w, h);
    };
    m.VideoReady = [this] { return HelperVideo; };
    return m;
  }

  // The helped side uses end 0 and is not a viewer. Its tools send unhandled messages into
  // HelpedOther. Calling this again replaces Helped.
  void StartHelped() {
    TSessionSetup s;
    s.Link = &Wire.Ends[0];
    s.Scheduler = &Sched;
    s.Log = &HelpedLog;
    s.IsViewer = false;
    s.Unattended = Unattended;
    s.Media = Media();
    s.CreateTools = [this](const TToolsSetup& t) {
      auto tools = std::make_unique<TBasicTools>(t);
      tools->OnOther = [this](const TChannelMsg& m) { HelpedOther.push_back(m); };
      HelpedTools = tools.get();
      return tools;
    };
    s.Injector = &Injector;
    s.Consent = &Consent;
    s.Host = &Host;
    s.Wallpaper = &Wallpaper;
    s.Password = Stored;
    s.Gate = &Gate;
    Helped = std::make_unique<TKelvoSession>(std::move(s));
    Helped->OnEvent = [this](const std::string& e) { HelpedEvents.push_back(e); };
  }

  // The helper side uses end 1 as the viewer, and its viewers carry HelperPassword. With
  // SendProfile false, HelperTools still points at the real tools, but the session receives the
  // wrapper.
  void StartHelper() {
    TSessionSetup s;
    s.Link = &Wire.Ends[1];
    s.Scheduler = &Sched;
    s.Log = &HelperLog;
    s.IsViewer = true;
    s.Media = Media();
    s.HideWallpaper = HideWallpaper;
    s.Profile = Profile;
    s.CreateTools = [this](const TToolsSetup& t) -> std::unique_ptr<ISessionTools> {
      HelperChannel = t.Channel;
      auto tools = std::make_unique<TBasicTools>(t);
      tools->OnOther = [this](const TChannelMsg& m) { HelperOther.push_back(m); };
      HelperTools = tools.get();
      if (!SendProfile) return std::make_unique<TNoProfile>(std::move(tools));
      return tools;
    };
    s.CreateViewer = [this](const std::string& c) {
      auto v = std::make_unique<THeadlessViewer>(c);
      v->Password = HelperPassword;
      return v;
    };
    Helper = std::make_unique<TKelvoSession>(std::move(s));
    Helper->OnEvent = [this](const std::string& e) { HelperEvents.push_back(e); };
  }

  // Packets either session sends are delivered only once the loop runs.
  void Start() {
    StartHelped();
    StartHelper();
  }

  // Requires that the helper exists and its viewer came from CreateViewer, so the cast holds.
  THeadlessViewer& Viewer() { return *static_cast<THeadlessViewer*>(Helper->Viewer()); }

  // Moves the clock in 1 ms steps, running whatever is due.
  void Run(std::uint64_t AMs) {
    for (std::uint64_t i = 0; i < AMs; ++i) {
      Clock.Advance(1);
      Loop.RunPending();
    }
    // A final pass runs work posted by the last step without advancing the clock; Run(0) only
    // drains.
    Loop.RunPending();
  }
  // ADone is checked before each 1 ms step. Unlike Run, this neither drains at the end nor reports
  // whether ADone was reached, so callers check again.
  void RunUntil(const std::function<bool()>& ADone, std::uint64_t AMaxMs) {
    for (std::uint64_t i = 0; i < AMaxMs && !ADone(); ++i) {
      Clock.Advance(1);
      Loop.RunPending();
    }
  }
  std::uint64_t Now() const { return Clock.TickMs(); }

  // rfind from position 0 matches only at the start: prefix "MODE" matches "MODE 1" but not "NEW
  // MODE".
  bool HasEvent(const std::vector<std::string>& AEvents, const std::string& APrefix) const {
    return std::any_of(AEvents.begin(), AEvents.end(), [&](const std::string& e) { return e.rfind(APrefix, 0) == 0; });
  }

 private:
  // Tools that never send the helper's profile (an older helper, or one that is slow).
  class TNoProfile final : public ISessionTools {
   public:
    // Only HandleMessage reaches the real tools. Ticking, announcing and sending the profile do
    // nothing, and ProfileDone stays false with an empty helper name, company and picture.
    explicit TNoProfile(std::unique_ptr<TBasicTools> AInner) : FInner(std::move(AInner)) {}
    void HandleMessage(const TChannelMsg& AMsg) override { FInner->HandleMessage(AMsg); }
    void Tick() override {}
    void Announce() override {}
    void SendProfile() override {}
    bool ProfileDone() const override { return false; }
    std::string HelperName() const override { return {}; }
    std::string HelperCompany() const override { return {}; }
    void HelperPicture(int& AW, int& AH, TBytes& ABgr) const override {
      AW = AH = 0;
      ABgr.clear();
    }
    bool RestartAsked() const override { return false; }

   private:
    std::unique_ptr<TBasicTools> FInner;
  };
};

}  // namespace kelvo::testing
