#include "client/media/video/DecoderCore.h"

#include <algorithm>

#include "client/media/video/ColorConvert.h"
#include "client/media/video/EncoderCore.h"
#include "client/media/video/KelvoMF.h"
#include "client/media/video/Nal.h"

namespace kelvo {

namespace {
// Far beyond what any encoded picture of the largest size needs.
constexpr std::size_t kMaxPictureBytes = 64u << 20;
}  // namespace

TDecoderCore::TDecoderCore(int width, int height, int threads) : FW(width), FH(height) {
  CheckPictureSize(width, height);
  if (!MediaFoundationReady()) throw EKelvoMF("Media Foundation is not available on this PC");
  FMaxW = CodedSide(width);
  FMaxH = CodedSide(height);
  // The library checks its buffers, which it aligns to wider rows and more lines.
  FBackend = CreateLibraryDecoder(static_cast<std::int64_t>(FMaxW + 128) * (FMaxH + 128), threads);
}

TDecoderCore::~TDecoderCore() = default;

// The size comes from the partner: a stream may announce a picture no bigger than the coded
// size of the picture the frame header announced, before the library makes any picture.
void TDecoderCore::CheckAnnouncedSizes(TByteView data) const {
  bool complete = true;
  const std::vector<TNal> units = ScanNals(data, &complete);
  // Units past the listed ones would reach the library unchecked.
  if (!complete) throw EKelvoMF("Too many units in one picture");
  for (const TNal& nal : units) {
    if (nal.Kind != nalSps) continue;
    const auto size = SpsCodedSize(data.subspan(nal.Start, nal.Len));
    if (!size) throw EKelvoMF("Bad sequence parameter set");
    if (size->Width > FMaxW || size->Height > FMaxH)
      throw EKelvoMF(FormatText("Bad decoded picture size %d x %d", size->Width, size->Height));
  }
}

bool TDecoderCore::Decode(TByteView data, std::uint8_t* dest, std::ptrdiff_t destStride) {
  if (data.empty() || !dest) return false;
  if (data.size() > kMaxPictureBytes) throw EKelvoMF("Picture data too large");
  CheckAnnouncedSizes(data);
  const std::int64_t pts = FFrame++;
  bool wrote = false;
  TSubmitResult result = FBackend->Submit(data, pts);
  if (result == TSubmitResult::srBusy) {
    wrote = Collect(dest, destStride);
    result = FBackend->Submit(data, pts);
  }
  if (result != TSubmitResult::srAccepted) {
    FBackend->Flush();
    return wrote;
  }
  return Collect(dest, destStride) || wrote;
}

bool TDecoderCore::Collect(std::uint8_t* dest, std::ptrdiff_t destStride) {
  bool wrote = false;
  for (int i = 0; i < 16; ++i) {
    TDecodedPicture picture;
    bool failed = false;
    if (!FBackend->Receive(picture, failed)) {
      if (failed) FBackend->Flush();
      break;
    }
    if (picture.Width < 2 || picture.Height < 2 || picture.Width > FMaxW || picture.Height > FMaxH)
      throw EKelvoMF(FormatText("Bad decoded picture size %d x %d", picture.Width, picture.Height));
    if (!picture.Yuv420) throw EKelvoMF("The H.264 decoder offers no NV12 output");
    FFrameW = picture.Width;
    FFrameH = picture.Height;
    YuvToBgra(picture.Y, picture.YStride, picture.U, picture.V, picture.UVStride, picture.UVStep,
              std::min(FFrameW, FW), std::min(FFrameH, FH), dest, destStride);
    wrote = true;
  }
  return wrote;
}

}  // namespace kelvo
