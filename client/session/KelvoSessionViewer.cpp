// TKelvoSession, helper's side: viewer events, the status display, the info line and the
// answer to an unattended-access challenge.
#include "base/TextForms.h"
#include "client/frames/FramePackets.h"
#include "client/session/KelvoSession.h"

namespace kelvo {

void TKelvoSession::ConnectViewer() {
  if (!FViewer) return;
  // Input only goes out while ShowStatus has set mode 1 from the partner's status. Each event is
  // added to FInputTx, and the packet it returns is sent at once.
  FViewer->OnInput = [this](std::uint8_t AKind, std::int16_t AX, std::int16_t AY, std::int32_t AData) {
    if (FViewerMode != 1) return;
    FInputTx->Add(AKind, AX, AY, AData);
    Send(FInputTx->Packet());
  };
  FViewer->OnUserClose = [this] { DisconnectLater(); };
  FViewer->OnMute = [this](bool AValue) {
    FMuted = AValue;
    // Clear drops sound already queued, so muting is immediate.
    if (AValue && FPlayer) FPlayer->Clear();
    // Sends 0 when muted and 1 when unmuted.
    Guarded("mute", [&] { PostByte(ckSound, AValue ? 0 : 1); });
  };
}

void TKelvoSession::HandleViewerPacket(TByteView AData) {
  // Routes on the first byte; kinds not listed are ignored.
  switch (AData[0]) {
    case pkFrameChunk:
      ReceiveChunk(AData, false);
      break;
    case pkFrameChunkWindow:
      ReceiveChunk(AData, true);
      break;
    case pkInputAck:
      FInputTx->HandleAck(AData);
      break;
    case pkStatus:
      ShowStatus(AData);
      break;
    case pkSound:
      PlaySound(AData);
      break;
    default:
      break;
  }
}

// Status bytes are read as follows. Byte 1 is the mode: 0 is view only, 1 is control, anything
// else is paused. Byte 2 set to 1 means admin windows are available. Byte 3 set to 1 means a
// security screen is showing. Bytes beyond the packet's length count as absent.
void TKelvoSession::ShowStatus(TByteView AData) {
  if (AData.size() < 2) return;
  int mode = AData[1];
  // The event is raised only when the mode changes.
  if (mode != FViewerMode) Event("MODE " + std::to_string(mode));
  FViewerMode = mode;
  std::string suffix = mode == 0   ? " - view only"
                       : mode == 1 ? " - you have control"
                                   : " - paused by the other person";
  // substr(3) drops the leading " - ", so the info line gets, for example, "view only".
  SetInfo(suffix.substr(3));
  if (AData.size() > 2 && AData[2] == 1)
    suffix += " (admin windows available)";
  else if (mode == 1)
    suffix += " (admin windows not available: ask them to click \"Allow admin tasks\")";
  std::string caption = FViewerCaption + suffix;
  // The caption is pushed to the viewer only when it differs from the last one sent.
  if (caption != FCaptionNow) {
    FCaptionNow = caption;
    if (FViewer) FViewer->SetCaption(caption);
  }
  if (FViewer) {
    if (AData.size() > 3 && AData[3] == 1)
      FViewer->SetNotice(
          "The other PC is on a Windows security screen (a sign-in or lock screen, or a UAC prompt). Its "
          "screen can't be shown until someone there signs in or answers the prompt.");
    else
      FViewer->SetNotice("");
  }
}

void TKelvoSession::SetInfo(const std::string& AState) {
  FInfoMode = AState;
  static const std::string sep = "  \xC2\xB7  ";
  // The info line reads: formatted partner ID, check number, route and state, joined by sep.
  if (FViewer)
    FViewer->SetSessionInfo(FormatID(FClient.PartnerID()), "Check " + FClient.CheckNumber() + sep +
                                                               (FClient.ViaRelay() ? "through the server" : "direct") +
                                                               sep + AState);
}

void TKelvoSession::HandleChallenge(TByteView APayload) {
  // Only the first challenge of a session is answered; later ones are ignored.
  if (FChallengeAnswered) return;
  FChallengeAnswered = true;
  auto challenge = ParseChallenge(APayload);
  if (!challenge) {
    Log("unattended access: the other PC's password question is not one this program answers");
    // Each way of not answering still posts an empty proof, so the other side gets a reply.
    PostMsg(ckProof, TBytes{});
    return;
  }
  if (!FViewer) {
    PostMsg(ckProof, TBytes{});
    return;
  }
  // The dialog answers later. The guard lets the callback see whether the session still exists,
  // and the challenge is copied because `challenge` goes out of scope.
  TSessionGuardRef guard = FGuard;
  TUnattendedChallenge c = *challenge;
  FViewer->AskPassword([this, guard, c](std::optional<std::string> APassword) {
    if (!guard->IsAlive()) return;
    Guarded("password proof", [&] {
      // A cancelled dialog or an empty password sends an empty proof.
      if (!APassword || APassword->empty()) {
        PostMsg(ckProof, TBytes{});
        return;
      }
      TBytes key = UnattendedKey(*APassword, c.Salt, c.Iterations);
      // The helped side's key first: that is the partner's here.
      PostMsg(ckProof, UnattendedProof(key, c.Nonce, FPartnerKey, FOwnKey));
    });
  });
}

}  // namespace kelvo
