// TKelvoSession: peer packets by kind, channel messages, the early queue and the channel pump.
#include <string>

#include "client/frames/FramePackets.h"
#include "client/session/KelvoSession.h"

namespace kelvo {

namespace {
// Channel kinds served before consent: what the consent step and the first pictures need.
bool IsEarlyKind(std::uint8_t AKind) {
  // Kinds not listed here are held in the early queue on the helped side until consent.
  switch (AKind) {
    case ckCapabilities:
    case ckSound:
    case ckProfile:
    case ckPicture:
    case ckWallpaper:
    case ckProof:
      return true;
    default:
      return false;
  }
}

const char* TrueFalse(bool AValue) { return AValue ? "True" : "False"; }
}  // namespace

// Exceptions stop here and are logged with the place name, so the calling timer or handler goes on
// running.
void TKelvoSession::Guarded(const char* AWhere, const std::function<void()>& AWork) {
  try {
    AWork();
  } catch (const std::exception& e) {
    Log(std::string(AWhere) + ": " + e.what());
  } catch (...) {
    Log(std::string(AWhere) + ": unknown error");
  }
}

void TKelvoSession::HandlePeerData(TByteView AData) {
  if (AData.empty()) return;
  Guarded("peer packet", [&] {
    // Channel acks and messages are handled on both sides, even before consent. Other packets on
    // the helped side are dropped until consent.
    switch (AData[0]) {
      case pkChannelAck:
        if (FChannel) FChannel->HandleAck(AData);
        break;
      case pkChannelMsg:
        if (FChannel) {
          for (TChannelMsg& msg : FChannel->HandleMsg(AData)) {
            // ConsentAnswered replays the queued messages in order.
            if (!FIsViewer && !FAllowed && !IsEarlyKind(msg.Kind))
              Early(std::move(msg));
            else
              HandleChannelMsg(msg);
          }
        }
        break;
      default:
        if (FIsViewer)
          HandleViewerPacket(AData);
        else if (FAllowed)
          HandleHelpedPacket(AData);
        break;
    }
  });
}

void TKelvoSession::Early(TChannelMsg AMsg) {
  if (FEarlyOverflow) return;
  // 4096 held messages are still accepted, and the 4097th overflows, as does any message that
  // takes the held payload past 4 MiB. After an overflow every later message is dropped while the
  // disconnect is pending.
  if (FEarly.size() + 1 > KMaxEarlyMsgs || FEarlyBytes + AMsg.Data.size() > KMaxEarlyBytes) {
    FEarlyOverflow = true;
    Log("too much sent before consent (" + std::to_string(FEarly.size()) + " messages, " +
        std::to_string(FEarlyBytes) + " bytes held): disconnecting");
    FEarly.clear();
    FEarlyBytes = 0;
    DisconnectLater();
    return;
  }
  FEarlyBytes += AMsg.Data.size();
  FEarly.push_back(std::move(AMsg));
}

void TKelvoSession::HandleChannelMsg(const TChannelMsg& AMsg) {
  const bool hasByte = !AMsg.Data.empty();
  const std::uint8_t b = hasByte ? AMsg.Data[0] : 0;
  switch (AMsg.Kind) {
    case ckCapabilities:
      if (FIsViewer || !hasByte) return;
      FVideoWanted = (b & 1) != 0;
      {
        std::lock_guard<std::mutex> lock(FTxLock);
        // Bit 0 asks for H.264, and without bit 1 the sender runs in legacy mode. For example, b =
        // 3 asks for video with several frames in flight, while b = 2, which FallBackToTiles
        // sends, means tiles with several in flight.
        FFrameTx->SetLegacy((b & 2) == 0);
      }
      FWantFull = true;
      Log(std::string("helper can show H.264: ") + TrueFalse(FVideoWanted) +
          ", several frames in flight: " + TrueFalse((b & 2) != 0));
      return;
    case ckWallpaper:
      if (FIsViewer || !hasByte) return;
      // Before consent only the flag is stored, and ConsentAnswered acts on it.
      FKeepWallpaper = b == 0;
      if (FAllowed) {
        if (b == 0)
          RestoreWallpaper();
        else if (!FWallpaperCleared)
          HideWallpaper();
      }
      return;
    case ckSound:
      if (FIsViewer || !hasByte) return;
      FAudioOn = b != 0;
      if (!FAudioOn) FAudioCap.reset();
      return;
    case ckProof:
      if (!FIsViewer) HandleProof(AMsg.Data);
      return;
    case ckChallenge:
      if (FIsViewer) HandleChallenge(AMsg.Data);
      return;
    case ckRestart:
    case ckElevate:
      // On the helped side, restart and elevate requests reach the tools only in control mode. On
      // the helper's side they always pass.
      if (!FIsViewer && FMode != 1) return;
      break;
    default:
      break;
  }
  if (FTools) FTools->HandleMessage(AMsg);
}

// Channel packets are polled even before consent, so channel traffic such as the challenge keeps
// moving. Tools and sound run only once the session is allowed.
void TKelvoSession::ChannelPump() {
  try {
    if (FIsViewer || FAllowed) {
      if (FTools) FTools->Tick();
    }
    if (FChannel) {
      for (const TBytes& packet : FChannel->Poll(FSched.NowMs())) Send(packet);
    }
    if (!FIsViewer && FAllowed) SoundStep();
  } catch (...) {
    // The pump keeps running whatever one run ran into.
  }
}

}  // namespace kelvo
