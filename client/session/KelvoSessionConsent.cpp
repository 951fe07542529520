// TKelvoSession, helped side: the consent step, unattended access by password proof, the
// status packet, input from the helper and the wallpaper.
#include "client/frames/FramePackets.h"
#include "client/session/KelvoSession.h"
#include "crypto/KelvoCrypto.h"

namespace kelvo {

namespace {
const char* AnswerWord(TConsentAnswer A) {
  switch (A) {
    case caViewOnly:
      return "view";
    case caControl:
      return "control";
    default:
      return "deny";
  }
}
}  // namespace

// Runs at most once per session and only on the helped side. The consent step is posted rather
// than run inline, and the guard copy makes the posted work do nothing if the session is destroyed
// before the scheduler runs it.
void TKelvoSession::StartConsent() {
  if (FIsViewer || FConsentStarted) return;
  FConsentStarted = true;
  FConsentTimer.reset();
  TSessionGuardRef guard = FGuard;
  FSched.Post([this, guard] {
    if (guard->IsAlive()) Guarded("consent", [this] { ConsentStep(); });
  });
}

// A valid unattended proof grants control at once. A proof still awaited leaves the decision to
// HandleProof or ProofWaitOver. Any other case asks the person.
void TKelvoSession::ConsentStep() {
  if (FAsked) return;
  if (FUnattended && FProof == pfValid) {
    FAsked = true;
    ConsentAnswered(caControl);
  } else if (FUnattended && FProof == pfWaiting) {
    // The proof (or the end of its wait) finishes the step.
  } else {
    AskPerson();
  }
}

// FAsked ensures the question is put at most once, whichever of ConsentStep, HandleProof or
// ProofWaitOver arrives first. With no prompt configured, the request is denied at once.
void TKelvoSession::AskPerson() {
  if (FAsked) return;
  FAsked = true;
  if (!FSetup.Consent) {
    ConsentAnswered(caDeny);
    return;
  }
  TConsentRequest req;
  std::string name = FTools->HelperName();
  if (name.empty()) name = FClient.PartnerName();
  std::string company = FTools->HelperCompany();
  // Name N with company C gives "N, C". N alone, or an empty name, is used as it stands.
  req.Helper = company.empty() || name.empty() ? name : name + ", " + company;
  // Over a relay the peer address would be the relay's own, so the partner's public address is
  // shown instead. A fixed text is used when that address is unknown.
  if (!FClient.ViaRelay()) {
    req.Address = FClient.PeerAddress();
  } else {
    req.Address = FClient.PartnerPublicAddress();
    if (req.Address.empty()) req.Address = "the server (no direct path found)";
  }
  req.CheckNumber = FClient.CheckNumber();
  FTools->HelperPicture(req.PictureW, req.PictureH, req.PictureBgr);
  TSessionGuardRef guard = FGuard;
  FSetup.Consent->Ask(req, [this, guard](TConsentAnswer AAnswer) {
    // The session may have gone while the question was open.
    if (guard->IsAlive()) Guarded("consent answer", [&] { ConsentAnswered(AAnswer); });
  });
}

// Mode 1 means control and mode 0 view only; ApplyInput injects only in mode 1. FAllowed is set
// before the early queue is replayed, so HandlePeerData stops queueing and wallpaper messages act
// at once.
void TKelvoSession::ConsentAnswered(TConsentAnswer AAnswer) {
  Event(std::string("CONSENT ") + AnswerWord(AAnswer));
  Log(std::string("consent: ") + AnswerWord(AAnswer));
  if (AAnswer == caDeny) {
    DisconnectLater();
    return;
  }
  FMode = AAnswer == caControl ? 1 : 0;
  FAllowed = true;
  FProofTimer.reset();
  if (FSetup.Host) FSetup.Host->BrokerSessionActive(true);
  // The first picture after consent is a full one.
  FWantFull = true;
  SendStatus();
  if (OnAllowed) OnAllowed();
  FTools->Announce();
  // The queue is swapped out before replay, so messages are handled in arrival order and FEarly is
  // left empty.
  std::vector<TChannelMsg> early;
  early.swap(FEarly);
  FEarlyBytes = 0;
  for (const TChannelMsg& msg : early) HandleChannelMsg(msg);
  // A wallpaper message with 0, whether it arrived early or was just replayed, keeps the
  // wallpaper.
  if (!FKeepWallpaper) HideWallpaper();
  // The capture and send timers start only here, so nothing of the screen is sent before consent.
  FCaptureTimer = FSched.StartTimer(KCaptureMs, [this] { Guarded("capture tick", [this] { CaptureTick(); }); });
  FSendTimer = FSched.StartTimer(KSendMs, [this] { Guarded("packet pump", [this] { PumpPackets(); }); });
}

// ------------------------------------------------------------------ unattended access

void TKelvoSession::SendChallenge() {
  // Each challenge gets a fresh nonce, and the proof must be bound to it. FSetup.Password is
  // dereferenced without a check, so it must hold a record.
  FNonce = RandomBytes(KChallengeNonceBytes);
  TUnattendedChallenge c{FSetup.Password->Iterations(), FSetup.Password->Salt(), FNonce};
  PostMsg(ckChallenge, BuildChallenge(c));
  FProof = pfWaiting;
  FProofTimer = FSched.StartTimer(KProofWaitMs, [this] { Guarded("proof wait", [this] { ProofWaitOver(); }); });
  Log("unattended access: asked the helper for the password");
}

// The timer may still fire after a proof was handled; the FProof check then makes this a no-op. If
// the consent step has not started yet, ConsentStep will ask the person later, because FProof is
// no longer pfWaiting.
void TKelvoSession::ProofWaitOver() {
  FProofTimer.reset();
  if (FProof != pfWaiting) return;
  FProof = pfRejected;
  Log("unattended access: no password proof within 30 s; asking the person at this PC");
  if (FConsentStarted) AskPerson();
}

void TKelvoSession::HandleProof(TByteView AProof) {
  if (FProof != pfWaiting) return;  // one answer per session, and only to our question
  FProofTimer.reset();
  const std::uint64_t now = FSched.NowMs();
  bool valid = false;
  if (AProof.empty()) {
    Log("unattended access: the helper gave no password; asking the person at this PC");
  } else if (FSetup.Gate && FSetup.Gate->Locked(now)) {
    Log("unattended access: too many wrong passwords lately, proof refused; asking the person at this PC");
  } else {
    // The expected value mixes the stored hash, this challenge's nonce and both link keys. A proof
    // made for another challenge or another link will not match it.
    TBytes expected = UnattendedProof(FSetup.Password->Hash(), FNonce, FOwnKey, FPartnerKey);
    valid = SameBytesConst(expected, AProof);
    if (valid) {
      Log("unattended access: password accepted");
    } else {
      Log("unattended access: wrong password; asking the person at this PC");
      // Only a wrong proof is reported to the gate, and a true result from it is logged.
      if (FSetup.Gate && FSetup.Gate->Wrong(now))
        Log("unattended access: 5 wrong passwords within 10 minutes; proofs refused for 10 minutes");
    }
  }
  FProof = valid ? pfValid : pfRejected;
  // Before the consent step starts, the result is only stored in FProof for ConsentStep. Once the
  // person has been asked, the result changes nothing.
  if (FConsentStarted && !FAsked) {
    if (valid) {
      FAsked = true;
      ConsentAnswered(caControl);
    } else {
      AskPerson();
    }
  }
}

// ------------------------------------------------------------------ status, input

bool TKelvoSession::NormalDesktop() { return FSetup.Host ? FSetup.Host->IsNormalDesktop() : true; }

// The packet is four bytes: kind, mode, admin flag and unseen flag. Admin is set whenever the
// broker answers.
void TKelvoSession::SendStatus() {
  bool broker = false, admin = false;
  if (FSetup.Host) {
    broker = FSetup.Host->BrokerPing();
    admin = broker || FSetup.Host->IsElevated();
  }
  bool secure = !NormalDesktop();
  // The helper is told that the screen cannot be shown only when it really cannot: while the
  // broker answers, the login or lock screen comes through it as tiles.
  const bool unseen = secure && !broker;
  TBytes p{pkStatus, static_cast<std::uint8_t>(FMode), static_cast<std::uint8_t>(admin ? 1 : 0),
           static_cast<std::uint8_t>(unseen ? 1 : 0)};
  // CaptureTick compares FWasSecure with the current desktop to resend status and force a full
  // picture when the desktop changes.
  FWasSecure = secure;
  Send(p);
}

// Reached only after consent and with a non-empty packet, both checked by HandlePeerData.
void TKelvoSession::HandleHelpedPacket(TByteView AData) {
  switch (AData[0]) {
    case pkFrameAck:
      HandleFrameAck(AData);
      break;
    case pkFrameNack: {
      std::lock_guard<std::mutex> lock(FTxLock);
      FFrameTx->HandleNack(AData);
      break;
    }
    case pkFullPicture:
      FWantFull = true;
      break;
    // Every input packet is acknowledged. In view-only mode its events are decoded but never
    // injected.
    case pkInput: {
      ++FInputsRx;
      TBytes ack = FInputRx->HandleInput(AData, [this](const TInputEvent& AEvent) {
        if (FMode == 1) ApplyInput(AEvent);
      });
      Send(ack);
      break;
    }
    default:
      break;
  }
}

void TKelvoSession::ApplyInput(const TInputEvent& AEvent) {
  IInputInjector* inj = FSetup.Injector;
  if (!inj) return;
  // While an event is held, kind 1 events are dropped. A kind 3 event injects the held event first
  // and then itself.
  if (FHasHeldDown) {
    if (AEvent.Kind == 1) return;
    if (AEvent.Kind == 3) {
      FHasHeldDown = false;
      inj->Inject(FHeldDown);
      inj->Inject(AEvent);
      return;
    }
  }
  if (AEvent.Kind == 2) {
    TRect area = FCaptureArea;
    // Coordinates are relative to the shared monitor. For example, X 10 on a monitor whose left
    // edge is 1920 tests screen x 1930.
    if (inj->IsOwnWindowAt(area.Left + AEvent.X, area.Top + AEvent.Y)) {
      FHeldDown = AEvent;
      FHasHeldDown = true;
      return;
    }
  }
  inj->Inject(AEvent);
}

// ------------------------------------------------------------------ wallpaper

void TKelvoSession::HideWallpaper() {
  // FWallpaperCleared makes hide and restore idempotent, so repeated messages reach the wallpaper
  // once per change.
  if (FWallpaperCleared) return;
  FWallpaperCleared = true;
  if (FSetup.Wallpaper) FSetup.Wallpaper->Hide();
}

void TKelvoSession::RestoreWallpaper() {
  if (!FWallpaperCleared) return;
  FWallpaperCleared = false;
  if (FSetup.Wallpaper) FSetup.Wallpaper->Restore();
}

}  // namespace kelvo
