#include <algorithm>
#include <chrono>

#include "client/media/video/ColorConvert.h"
#include "client/media/video/EncoderCore.h"
#include "client/media/video/KelvoMF.h"
#include "client/media/video/Mp4Sink.h"

namespace kelvo {

std::int64_t SteadyMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TMP4Recorder::TMP4Recorder(const std::string& AFileName, int AWidth, int AHeight, int AFps, TMillisClock AClock)
    : FClock(std::move(AClock)) {
  if (!MediaFoundationReady()) throw EKelvoMF("Video recording needs Windows Media Foundation");
  FWidth = AWidth & ~1;
  FHeight = AHeight & ~1;
  if (FWidth < 16 || FHeight < 16) throw EKelvoMF("Picture too small to record");
  CheckPictureSize(FWidth, FHeight);
  FFps = AFps < 1 ? 10 : std::min(AFps, 120);
  FKbps = static_cast<int>(std::max<std::int64_t>(
      1000, static_cast<std::int64_t>(FWidth) * FHeight * FFps / 1000 / 5));
  if (!FClock) FClock = SteadyMillis;
  FPicture.resize(static_cast<std::size_t>(FWidth) * FHeight * 3 / 2);
  FWriter = CreateMp4File(AFileName, FWidth, FHeight, FFps, FKbps);
}

TMP4Recorder::~TMP4Recorder() {
  try {
    Finish();
  } catch (...) {
    // A recorder that goes away completes what it can; its failures were the caller's to see
    // through Finish.
  }
}

// Pictures are stamped with the time they arrive (counted from the first), never by their
// number: a caller whose timer runs late still gets a file that plays at the real pace.
void TMP4Recorder::AddFrame(const std::uint8_t* ABgra, std::ptrdiff_t AStride) {
  if (FDone) throw EKelvoMF("The recording is finished");
  if (!ABgra) throw EKelvoMF("No picture to record");
  const std::int64_t now = FClock();
  if (FFrame == 0) FStart = now;
  const std::int64_t stamp = std::max(now - FStart, FLastStamp + 1);
  BgraToNV12(ABgra, AStride, FWidth, FHeight, FPicture.data(), FWidth, FHeight);
  FWriter->Write(FPicture.data(), stamp);
  FLastStamp = stamp;
  ++FFrame;
}

void TMP4Recorder::Finish() {
  if (FDone) return;
  FDone = true;
  const std::int64_t end = FFrame == 0 ? 0 : std::max(FClock() - FStart, FLastStamp + 1);
  FWriter->Finish(end);
}

}  // namespace kelvo
