// TKelvoSession, helper's side: reassembling frames, showing tiles and decoded video, falling
// back to tiles, and the viewer and negative-acknowledgement timers.
#include "client/frames/FramePackets.h"
#include "client/session/KelvoSession.h"

namespace kelvo {

// The plain receiver completes at most one frame per chunk, while the windowed one may complete
// several. Its reply is sent either way.
void TKelvoSession::ReceiveChunk(TByteView AData, bool AWindowed) {
  const std::uint64_t now = FSched.NowMs();
  TBytes reply;
  if (!AWindowed) {
    TBytes blob;
    bool done = FFrameRx->HandleChunk(AData, now, blob, reply);
    Send(reply);
    if (done) ShowFrame(blob);
    return;
  }
  std::vector<TBytes> frames = FFrameRx2->HandleChunk(AData, now, reply);
  Send(reply);
  for (const TBytes& f : frames) ShowFrame(f);
}

void TKelvoSession::ShowFrame(const TBytes& AFrame) {
  if (AFrame.empty()) return;
  try {
    // The first byte tags the frame: 1 is H.264 with a five-byte header, and anything else is
    // tiles after a one-byte tag, matching BuildFrame.
    if (AFrame[0] == 1) {
      ShowVideo(AFrame);
    } else {
      if (FViewer) FViewer->ShowUpdate(TByteView(AFrame).subspan(1));
      PictureShown(false);
    }
    FGotFrame = true;
    FLastFrameTick = FSched.NowMs();
  } catch (const std::exception& e) {
    Log(std::string("picture not shown: ") + e.what());
    // A failed picture clears FGotFrame, so ViewerTick keeps asking for a full picture every 10
    // ticks until one is shown.
    FGotFrame = false;
    Send(TBytes{pkFullPicture});
  }
}

void TKelvoSession::ShowVideo(const TBytes& AFrame) {
  // The header is the tag, then width and height as 16-bit little-endian values. For example,
  // bytes 01 80 07 38 04 mean 1920x1080.
  if (AFrame.size() <= 5 || FVideoGivenUp) return;
  int w = GetU16LE(AFrame.data() + 1), h = GetU16LE(AFrame.data() + 3);
  // The decoder is rebuilt whenever the picture size changes.
  if (!FDecoder || w != FDecW || h != FDecH) {
    FDecoder.reset();
    try {
      if (!FSetup.Media.Decoder) throw std::runtime_error("no decoder on this system");
      FDecoder = FSetup.Media.Decoder(w, h);
      if (!FDecoder) throw std::runtime_error("no decoder on this system");
      FDecW = w;
      FDecH = h;
    } catch (const std::exception& e) {
      Log(std::string("No H.264 decoder: ") + e.what());
      FallBackToTiles();
      return;
    }
  }
  try {
    if (!FViewer) return;
    std::uint8_t* bits = nullptr;
    std::ptrdiff_t stride = 0;
    FViewer->VideoTarget(w, h, bits, stride);
    // When Decode returns false, nothing is shown or counted.
    if (FDecoder->Decode(TByteView(AFrame).subspan(5), bits, stride)) {
      FViewer->VideoDone();
      PictureShown(true);
    }
  } catch (const std::exception& e) {
    Log(std::string("H.264 decode failed: ") + e.what());
    FallBackToTiles();
  }
}

// After this, video frames are ignored for the rest of the session. The capabilities value 2 drops
// the video bit but keeps several frames in flight, and the full picture request repaints the
// screen as tiles.
void TKelvoSession::FallBackToTiles() {
  FDecoder.reset();
  FVideoGivenUp = true;
  PostByte(ckCapabilities, 2);
  Send(TBytes{pkFullPicture});
}

void TKelvoSession::PictureShown(bool AVideo) {
  ++FPicCount;
  int w = 0, h = 0;
  if (FViewer) FViewer->PictureSize(w, h);
  // An event is raised only for the first picture or a change of kind or size. Pictures keep being
  // counted in FPicCount for ViewerTick.
  if (!FPicAnnounced || AVideo != FPicVideo || w != FPicW || h != FPicH) {
    FPicW = w;
    FPicH = h;
    FPicAnnounced = true;
    FPicVideo = AVideo;
    Event("PICTURE " + std::to_string(FPicW) + "x" + std::to_string(FPicH) + (AVideo ? " h264" : " tiles") +
          " FPS 0");
  }
}

// The FPS figure is the number of pictures shown over each run of 10 ticks, after which the count
// restarts.
void TKelvoSession::ViewerTick() {
  ++FViewerTicks;
  const std::uint64_t now = FSched.NowMs();
  if (FViewerTicks % 20 == 0)
    Log("viewer heartbeat tick=" + std::to_string(FViewerTicks) +
        ", since last picture=" + std::to_string(now - FLastFrameTick) + " ms");
  if (!FGotFrame && FViewerTicks % 10 == 0) Send(TBytes{pkFullPicture});
  if (FViewerTicks % 10 == 0 && FPicAnnounced && FPicCount > 0) {
    Event("PICTURE " + std::to_string(FPicW) + "x" + std::to_string(FPicH) + (FPicVideo ? " h264" : " tiles") +
          " FPS " + std::to_string(FPicCount));
    FPicCount = 0;
  }
  SendNacks();
  Send(FInputTx->Packet());
}

void TKelvoSession::NackTick() { SendNacks(); }

// Both receivers are polled, because either kind of chunk may be in use.
void TKelvoSession::SendNacks() {
  const std::uint64_t now = FSched.NowMs();
  TBytes reply;
  if (FFrameRx->PendingNack(now, 20, reply)) Send(reply);
  for (const TBytes& n : FFrameRx2->PendingNacks(now, 20)) Send(n);
}

}  // namespace kelvo
