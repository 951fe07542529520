// The session's consent step, early queue, status display and unattended access, on a
// virtual clock with two sessions back to back.
#include <gtest/gtest.h>

#include "tests/client/session/SessionRig.h"

namespace kelvo::testing {
namespace {

TEST(SessionConsent, ProfileWithinTwoSecondsOpensTheDialogAtOnceElseAfterTwoSeconds) {
  {
    TSessionRig rig;
    rig.Profile.PictureW = 2;
    rig.Profile.PictureH = 1;
    rig.Profile.PictureBgr = {1, 2, 3, 4, 5, 6};
    const std::uint64_t start = rig.Now();
    rig.Start();
    rig.RunUntil([&] { return !rig.Consent.Requests.empty(); }, 3000);
    ASSERT_EQ(rig.Consent.Requests.size(), 1u);
    EXPECT_LT(rig.Consent.AskedAt[0] - start, 200u);
    const TConsentRequest& r = rig.Consent.Requests[0];
    EXPECT_EQ(r.Helper, "Ann, Acme");
    EXPECT_EQ(r.Address, "198.51.100.7:40000");
    EXPECT_EQ(r.CheckNumber, "123 456");
    EXPECT_EQ(r.PictureW, 2);
    EXPECT_EQ(r.PictureBgr, (TBytes{1, 2, 3, 4, 5, 6}));
  }
  {
    TSessionRig rig;
    rig.SendProfile = false;
    rig.Wire.Ends[0].ViaRelay_ = true;
    const std::uint64_t start = rig.Now();
    rig.Start();
    rig.Run(1990);
    EXPECT_TRUE(rig.Consent.Requests.empty());
    rig.Run(30);
    ASSERT_EQ(rig.Consent.Requests.size(), 1u);
    EXPECT_GE(rig.Consent.AskedAt[0] - start, 2000u);
    // Without a profile: the partner's name; relayed: the partner's public address, not ":0".
    EXPECT_EQ(rig.Consent.Requests[0].Helper, "helper-pc");
    EXPECT_EQ(rig.Consent.Requests[0].Address, "203.0.113.9:41000");
    EXPECT_TRUE(rig.Consent.Requests[0].PictureBgr.empty());
  }
}

TEST(SessionConsent, ChatAndFilesBeforeConsentAreHandledInOrderAfterAllow) {
  TSessionRig rig;
  rig.Start();
  rig.Run(50);
  rig.HelperChannel->PostText(1, "hello");
  rig.HelperChannel->Post(3, Utf8Bytes("file-start"), false);
  rig.HelperChannel->Post(4, Utf8Bytes("file-data"), false);
  rig.HelperChannel->Post(5, Utf8Bytes("file-end"), false);
  rig.HelperChannel->PostText(1, "second");
  rig.Run(500);
  ASSERT_EQ(rig.Consent.Requests.size(), 1u);
  EXPECT_TRUE(rig.HelpedOther.empty()) << "nothing is served before consent";
  rig.Consent.Answer(caControl);
  ASSERT_EQ(rig.HelpedOther.size(), 5u);
  std::vector<int> kinds;
  for (const auto& m : rig.HelpedOther) kinds.push_back(m.Kind);
  EXPECT_EQ(kinds, (std::vector<int>{1, 3, 4, 5, 1}));
  EXPECT_EQ(BytesToString(rig.HelpedOther.back().Data), "second");
  EXPECT_EQ(rig.HelpedEvents.front(), "CONSENT control");
}

TEST(SessionConsent, ViewOnlyAcknowledgesInputWithoutApplyingItAndDropsRestart) {
  TSessionRig rig;
  rig.Start();
  rig.Run(100);
  rig.Consent.Answer(caViewOnly);
  rig.Run(100);
  EXPECT_NE(rig.Viewer().Caption().find(" - view only"), std::string::npos) << rig.Viewer().Caption();
  EXPECT_NE(rig.Viewer().InfoSub().find("view only"), std::string::npos);
  EXPECT_TRUE(rig.HasEvent(rig.HelperEvents, "MODE 0"));
  // Input in view-only mode is not even sent by the helper; feed a packet the way a modified
  // helper would, straight onto the link.
  TInputSender tx;
  tx.Add(1, 5, 5, 0);
  tx.Add(5, 5, 5, 0x41);
  rig.Wire.Deliver(1, tx.Packet());
  rig.HelperChannel->Post(9, {}, false);
  rig.HelperChannel->Post(18, {}, false);
  rig.Run(100);
  EXPECT_TRUE(rig.Injector.Injected.empty());
  EXPECT_GE(rig.Wire.Ends[0].SentKinds[pkInputAck], 1);
  EXPECT_TRUE(rig.HelpedOther.empty()) << "restart and elevation are dropped";
}

TEST(SessionConsent, ControlAppliesInputAndReleasesKeysAtTheEnd) {
  TSessionRig rig;
  rig.Consent.Auto = caControl;
  rig.Start();
  rig.Run(200);
  EXPECT_NE(rig.Viewer().Caption().find(" - you have control (admin windows not available"), std::string::npos)
      << rig.Viewer().Caption();
  rig.Viewer().OnInput(1, 10, 20, 0);
  rig.Viewer().OnInput(5, 10, 20, 0x41);
  rig.Run(50);
  ASSERT_EQ(rig.Injector.Injected.size(), 2u);
  EXPECT_EQ(rig.Injector.Injected[1].Data, 0x41);
  rig.Helped.reset();
  EXPECT_EQ(rig.Injector.Releases, 1);
  EXPECT_EQ(rig.Host.BrokerCalls, (std::vector<bool>{true, false}));
}

TEST(SessionConsent, APressOnOwnWindowIsHeldUntilItsRelease) {
  TSessionRig rig;
  rig.Consent.Auto = caControl;
  rig.Injector.OwnWindow = true;
  rig.Start();
  rig.Run(200);
  rig.Viewer().OnInput(2, 5, 5, 0);    // press over this program's own window
  rig.Viewer().OnInput(1, 50, 50, 0);  // moves while held are dropped
  rig.Viewer().OnInput(1, 60, 60, 0);
  rig.Run(50);
  EXPECT_TRUE(rig.Injector.Injected.empty());
  rig.Viewer().OnInput(3, 70, 70, 0);
  rig.Run(50);
  ASSERT_EQ(rig.Injector.Injected.size(), 2u);
  EXPECT_EQ(rig.Injector.Injected[0].Kind, 2);
  EXPECT_EQ(rig.Injector.Injected[1].Kind, 3);
  EXPECT_EQ(rig.Injector.Injected[1].X, 70);
}

TEST(SessionConsent, SoundFlowsUntilThePlayerFailsThenStopsAtTheSource) {
  struct TBlocks final : ISoundCapture {
    std::vector<TBytes> Poll() override { return {TBytes(320, 0x7F)}; }
  };
  struct TPlayer final : ISoundPlayer {
    explicit TPlayer(int& AGot) : Got(AGot) {}
    void Play(TByteView AData) override { Got += static_cast<int>(AData.size()); }
    void Clear() override {}
    int& Got;
  };
  for (bool playerWorks : {true, false}) {
    TSessionRig rig;
    rig.Consent.Auto = caViewOnly;
    int played = 0;
    TSessionSetup s;
    s.Link = &rig.Wire.Ends[1];
    s.Scheduler = &rig.Sched;
    s.Log = &rig.HelperLog;
    s.IsViewer = true;
    s.Media = rig.Media();
    s.Media.SoundPlayer = [&]() -> std::unique_ptr<ISoundPlayer> {
      if (!playerWorks) throw std::runtime_error("no speakers");
      return std::make_unique<TPlayer>(played);
    };
    s.CreateViewer = [](const std::string& c) { return std::make_unique<THeadlessViewer>(c); };
    rig.Helper = std::make_unique<TKelvoSession>(std::move(s));
    TSessionSetup h;
    h.Link = &rig.Wire.Ends[0];
    h.Scheduler = &rig.Sched;
    h.Log = &rig.HelpedLog;
    h.Media = rig.Media();
    h.Media.SoundCapture = [] { return std::make_unique<TBlocks>(); };
    h.Consent = &rig.Consent;
    rig.Helped = std::make_unique<TKelvoSession>(std::move(h));
    rig.Run(500);
    if (playerWorks) {
      EXPECT_GT(played, 320 * 10);
      EXPECT_TRUE(rig.HelpedLog.Has("sound: recording the speakers"));
    } else {
      EXPECT_TRUE(rig.HelperLog.Has("cannot play sound: no speakers"));
      const int sent = rig.Wire.Ends[0].SentKinds[pkSound];
      rig.Run(300);
      EXPECT_EQ(rig.Wire.Ends[0].SentKinds[pkSound], sent) << "the helped side stopped sending";
    }
  }
}

TEST(SessionConsent, DenyClosesTheLinkAndNoPictureIsEverSent) {
  TSessionRig rig;
  rig.Consent.Auto = caDeny;
  rig.Start();
  rig.Run(3000);
  EXPECT_EQ(rig.Wire.Ends[0].Disconnects, 1);
  EXPECT_EQ(rig.Wire.Ends[0].SentKinds[pkFrameChunk] + rig.Wire.Ends[0].SentKinds[pkFrameChunkWindow], 0);
  EXPECT_EQ(rig.Wire.Ends[0].SentKinds[pkStatus], 0);
  EXPECT_EQ(rig.Capture.Updates + rig.Capture.Videos, 0);
  EXPECT_EQ(rig.HelpedEvents, (std::vector<std::string>{"CONSENT deny"}));
}

TEST(SessionConsent, ClosingTheViewerDisconnectsAfterTheHandlerReturned) {
  TSessionRig rig;
  rig.Start();
  rig.Run(10);
  rig.Viewer().OnUserClose();
  EXPECT_EQ(rig.Wire.Ends[1].Disconnects, 0);
  rig.Loop.RunPending();
  EXPECT_EQ(rig.Wire.Ends[1].Disconnects, 1);
}

TEST(SessionConsent, StatusModesShowTheirSuffix) {
  struct TCase {
    TBytes Status;
    std::string Caption, Notice;
  };
  const std::string base = "Kelvo Out - 111 222 333 - check number 123 456";
  const TCase cases[] = {
      {{135, 7, 0, 0}, base + " - paused by the other person", ""},
      {{135, 1, 1, 0}, base + " - you have control (admin windows available)", ""},
      {{135, 0, 0, 1}, base + " - view only", "The other PC is on a Windows security screen"},
  };
  for (const TCase& c : cases) {
    TSessionRig rig;
    rig.StartHelper();
    rig.Wire.Ends[1].Handler(c.Status);
    EXPECT_EQ(rig.Viewer().Caption(), c.Caption);
    EXPECT_EQ(rig.Viewer().Notice().substr(0, c.Notice.size()), c.Notice);
    EXPECT_EQ(rig.Helper->ViewerMode(), c.Status[1]);
  }
}

TEST(SessionConsent, NoVideoPlatformAnnouncesTwoAndGetsTilesOnly) {
  for (bool throws : {false, true}) {
    TSessionRig rig;
    rig.Consent.Auto = caControl;
    rig.HelperVideo = false;
    rig.Start();
    if (throws) {
      // The test of the video platform raises: the byte is 2 as well.
      rig.Helper.reset();
      TSessionMedia m = rig.Media();
      rig.Helped.reset();
      rig.StartHelped();
      TSessionSetup s;
      s.Link = &rig.Wire.Ends[1];
      s.Scheduler = &rig.Sched;
      s.Log = &rig.HelperLog;
      s.IsViewer = true;
      s.Media = m;
      s.Media.VideoReady = []() -> bool { throw std::runtime_error("no codec library"); };
      s.CreateViewer = [](const std::string& c) { return std::make_unique<THeadlessViewer>(c); };
      rig.Helper = std::make_unique<TKelvoSession>(std::move(s));
      rig.Helper->OnEvent = [&](const std::string& e) { rig.HelperEvents.push_back(e); };
    }
    rig.Run(500);
    EXPECT_TRUE(rig.HelpedLog.Has("helper can show H.264: False, several frames in flight: True"));
    EXPECT_TRUE(rig.Video.Encoders.empty());
    EXPECT_EQ(rig.Capture.Videos, 0);
    EXPECT_GT(rig.Viewer().Pictures(), 0);
    EXPECT_TRUE(rig.HasEvent(rig.HelperEvents, "PICTURE 32x16 tiles"));
  }
}

TEST(SessionConsent, DestroyedWhileTheDialogIsOpenNothingHappensAfterwards) {
  TSessionRig rig;
  rig.Start();
  rig.Run(100);
  ASSERT_TRUE(rig.Consent.Pending);
  rig.Helped.reset();
  rig.Consent.Answer(caControl);
  rig.Run(100);
  EXPECT_EQ(rig.Wire.Ends[0].SentKinds[pkStatus], 0);
  EXPECT_TRUE(rig.HelpedEvents.empty());
  EXPECT_TRUE(rig.Host.BrokerCalls.empty());
}

TEST(SessionConsent, WallpaperIsHiddenOnlyWhenTheHelperAsks) {
  for (bool hide : {true, false}) {
    TSessionRig rig;
    rig.HideWallpaper = hide;
    rig.Consent.Auto = caViewOnly;
    rig.Start();
    rig.Run(300);
    rig.Helped.reset();
    if (hide)
      EXPECT_EQ(rig.Wallpaper.Calls, (std::vector<std::string>{"hide", "restore"}));
    else
      EXPECT_TRUE(rig.Wallpaper.Calls.empty());
  }
}

TEST(SessionConsent, EarlyQueueIsCappedAndOverflowDisconnects) {
  TSessionRig rig;
  rig.Start();
  rig.Run(50);
  TBytes piece(4000, 0x5A);
  const int count = static_cast<int>(TKelvoSession::KMaxEarlyBytes / piece.size()) + 2;
  for (int i = 0; i < count; ++i) rig.HelperChannel->Post(4, piece, false);
  rig.Run(1500);
  EXPECT_EQ(rig.Wire.Ends[0].Disconnects, 1);
  EXPECT_TRUE(rig.HelpedLog.Has("too much sent before consent"));
  // Whatever the person answers later, the held messages are gone.
  rig.Consent.Answer(caControl);
  EXPECT_TRUE(rig.HelpedOther.empty());
}

// ------------------------------------------------------------------ unattended access

struct TUnattendedCase {
  const char* Name;
  bool Stored;
  std::optional<std::string> Typed;  // what the helper types (nothing: cancel)
  bool Mitm;                        // the two ends see different session keys
  int PriorWrong;                   // wrong proofs counted before this session
  bool Silent;                      // the helper never answers the challenge
  bool ExpectDialog;
};

const TUnattendedPassword& Record() {
  static const TUnattendedPassword rec = TUnattendedPassword::Make("open sesame");
  return rec;
}

TEST(SessionUnattended, PasswordProofTable) {
  const TUnattendedCase cases[] = {
      {"valid", true, "open sesame", false, 0, false, false},
      {"wrong", true, "open sesam", false, 0, false, true},
      {"empty", true, std::nullopt, false, 0, false, true},
      {"late", true, "open sesame", false, 0, true, true},
      {"locked out", true, "open sesame", false, 5, false, true},
      {"no password stored", false, "open sesame", false, 0, false, true},
      {"proof from another link", true, "open sesame", true, 0, false, true},
  };
  for (const TUnattendedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSessionRig rig;
    rig.Unattended = true;
    if (c.Stored) rig.Stored = Record();
    rig.HelperPassword = c.Typed;
    for (int i = 0; i < c.PriorWrong; ++i) rig.Gate.Wrong(rig.Now());
    if (c.Mitm) rig.Wire.Ends[1].OwnKey = TBytes(64, 0xC2);  // the helper sees another link
    if (c.Silent) rig.Wire.Drop = [](int AFrom, TByteView) { return AFrom == 1; };
    rig.Start();
    if (c.Silent) {
      rig.Run(29900);
      EXPECT_TRUE(rig.Consent.Requests.empty()) << "the proof has 30 s";
      rig.Run(200);
      EXPECT_EQ(rig.Consent.Requests.size(), 1u);
      // The proof the channel repeats once the link recovers comes too late.
      rig.Wire.Drop = nullptr;
      rig.Run(2000);
    } else {
      rig.Run(3000);
    }
    EXPECT_EQ(rig.Consent.Requests.size(), c.ExpectDialog ? 1u : 0u);
    EXPECT_EQ(rig.Helped->Allowed(), !c.ExpectDialog);
    if (!c.ExpectDialog) {
      EXPECT_EQ(rig.Helped->Mode(), 1);
      EXPECT_EQ(rig.HelpedEvents.front(), "CONSENT control");
    } else {
      // The person there can still allow.
      rig.Consent.Answer(caViewOnly);
      EXPECT_TRUE(rig.Helped->Allowed());
      EXPECT_EQ(rig.Helped->Mode(), 0);
    }
    EXPECT_EQ(rig.Viewer().PasswordQuestions(), c.Stored ? 1 : 0);
  }
}

TEST(SessionUnattended, FiveWrongProofsWithinTenMinutesLockProofsOut) {
  TUnattendedGate gate;
  std::uint64_t t = 1000;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(gate.Wrong(t += 60'000));
  EXPECT_FALSE(gate.Locked(t));
  EXPECT_TRUE(gate.Wrong(t += 1000));
  EXPECT_TRUE(gate.Locked(t + TUnattendedGate::KLockMs - 1));
  EXPECT_FALSE(gate.Locked(t + TUnattendedGate::KLockMs));
  // Wrong proofs spread wider than the window never lock.
  TUnattendedGate slow;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(slow.Wrong(1000 + std::uint64_t(i) * 200'000));
  // One session's wrong proof counts in the gate the owner keeps.
  TSessionRig rig;
  rig.Unattended = true;
  rig.Stored = Record();
  rig.HelperPassword = "guess";
  rig.Start();
  rig.Run(2500);
  EXPECT_TRUE(rig.HelpedLog.Has("unattended access: wrong password"));
  for (int i = 0; i < 3; ++i) rig.Gate.Wrong(rig.Now());
  EXPECT_TRUE(rig.Gate.Wrong(rig.Now()));
}

TEST(SessionUnattended, ChallengeFormatRefusesCostlyOrMalformedQuestions) {
  TUnattendedChallenge c{600000, TBytes(16, 1), TBytes(32, 2)};
  TBytes wire = BuildChallenge(c);
  ASSERT_EQ(wire.size(), 53u);
  auto back = ParseChallenge(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Iterations, 600000u);
  EXPECT_EQ(back->Nonce, c.Nonce);
  for (std::uint32_t iterations : {1000u, 4'000'000'000u}) {
    TBytes w = BuildChallenge({iterations, c.Salt, c.Nonce});
    EXPECT_FALSE(ParseChallenge(w)) << iterations;
  }
  wire[0] = 2;
  EXPECT_FALSE(ParseChallenge(wire));
  EXPECT_FALSE(ParseChallenge(TByteView(BuildChallenge(c)).first(52)));
}

}  // namespace
}  // namespace kelvo::testing
