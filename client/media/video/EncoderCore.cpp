/*
 * Runs one H.264 encode per call over a back end picked from a provider: hardware candidates
 * first, software after. Each BGRA picture is converted into a padded NV12 buffer and encoded in
 * one step. Synchronous back ends are submitted and then drained. Asynchronous ones go through a
 * polling loop with a deadline. Every step's output passes through KeepParameterSets, so IDR
 * pictures carry SPS/PPS. A hardware encoder that throws, or stays silent too many times in a row,
 * is dropped for good. Software then takes over from a key frame.
 */
#include "client/media/video/EncoderCore.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "client/media/video/KelvoMF.h"
#include "client/media/video/Nal.h"

namespace kelvo {

// Out-of-range values are pulled in, not rejected: 0 becomes 1 and 240 becomes 120.
int ClampFps(int fps) { return std::clamp(fps, 1, 120); }
int ClampKbps(int kbps) { return std::clamp(kbps, 100, 200000); }

void CheckPictureSize(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide)
    throw EKelvoMF(FormatText("Bad picture size %d x %d", width, height));
}

namespace {

// Tells an output unit that holds a coded picture (any kind from nalSlice to nalIdr) from one that
// holds only parameter sets or other units.
bool HasPictureSlice(TByteView unit) {
  for (const TNal& nal : ScanNals(unit))
    if (nal.Kind >= nalSlice && nal.Kind <= nalIdr) return true;
  return false;
}

void Append(TBytes& out, const TBytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

TEncoderCore::TEncoderCore(int width, int height, int fps, int kbps,
                           std::shared_ptr<IH264EncoderProvider> provider, unsigned processors)
    : FW(width), FH(height), FFps(ClampFps(fps)), FKbps(ClampKbps(kbps)), FProcessors(processors),
      FProvider(std::move(provider)) {
  // The size is rejected, while fps and kbps were already clamped silently. With no provider
  // given, the default is used only after the library check passes.
  CheckPictureSize(width, height);
  if (!FProvider) {
    if (!MediaFoundationReady()) throw EKelvoMF("Media Foundation is not available on this PC");
    FProvider = DefaultEncoderProvider();
  }
  // The encoders are opened at these coded sides, not at width and height. The caller's picture is
  // converted into this buffer.
  FPadW = CodedSide(width);
  FPadH = CodedSide(height);
  // NV12 is a full luma plane plus half as many bytes of interleaved chroma. For example, 1920 x
  // 1088 needs 3,133,440 bytes.
  FInput.resize(static_cast<std::size_t>(FPadW) * FPadH * 3 / 2);
  SetUp();
}

TEncoderCore::~TEncoderCore() { TearDown(); }

std::string TEncoderCore::EncoderName() const {
  // The hardware note is shown only when software ended up encoding.
  if (!FHardware && !FHwNote.empty()) return FName + " - " + FHwNote;
  return FName;
}

void TEncoderCore::SetUp() {
  // The message carries the error of the last candidate that failed.
  if (!TryHardware() && !TrySoftware()) throw EKelvoMF("No H.264 encoder could be set up: " + FLastError);
}

// A failure to create the back end becomes false plus FLastError, so callers can move to the next
// candidate. On success the per-encoder counters are reset and a key frame is requested, so the
// new encoder starts with an IDR picture.
bool TEncoderCore::Configure(const TEncoderCandidate& candidate, bool hardware) {
  TEncoderSettings settings;
  settings.Width = FPadW;
  settings.Height = FPadH;
  settings.Fps = FFps;
  settings.Kbps = FKbps;
  settings.Hardware = hardware;
  try {
    FBackend = candidate.Create(settings);
    if (!FBackend) throw EKelvoMF("could not be created");
  } catch (const std::exception& e) {
    FLastError = candidate.Name + ": " + e.what();
    FBackend.reset();
    return false;
  }
  FName = candidate.Name;
  FHardware = hardware;
  TBytes announced = ParameterSetsFrom(FBackend->SequenceHeader());
  // Headers from an earlier encoder survive a back end that announces none.
  if (!announced.empty()) FHeaders = std::move(announced);
  FSent = 0;
  FMisses = 0;
  FEverOutput = false;
  FKeyPending = true;
  return true;
}

bool TEncoderCore::TryHardware() {
  std::string why_none;
  const std::vector<TEncoderCandidate> candidates = FProvider->Hardware(why_none);
  if (candidates.empty()) {
    FHwNote = why_none.empty() ? "no hardware H.264 encoder on this PC (graphics driver or virtual machine)" : why_none;
    return false;
  }
  for (const TEncoderCandidate& candidate : candidates) {
    if (Configure(candidate, true)) return true;
    // Each refusal overwrites the note, so the last one is what EncoderName shows.
    FHwNote = "hardware encoder refused: " + FLastError;
  }
  return false;
}

bool TEncoderCore::TrySoftware() {
  const std::vector<TEncoderCandidate> candidates = FProvider->Software();
  if (candidates.empty()) FLastError = "no software H.264 encoder is installed";
  for (const TEncoderCandidate& candidate : candidates)
    if (Configure(candidate, false)) return true;
  return false;
}

void TEncoderCore::TearDown() {
  FBackend.reset();
  FHardware = false;
}

TBytes TEncoderCore::Encode(const std::uint8_t* bgra, std::ptrdiff_t stride, bool forceKey) {
  if (!bgra) throw EKelvoMF("No picture to encode");
  if (forceKey) FKeyPending = true;
  // A failed fallback can leave no back end. The whole choice, hardware first, is made again here.
  if (!FBackend) SetUp();
  BgraToNV12(bgra, stride, FW, FH, FInput.data(), FPadW, FPadH, FProcessors);
  // Errors from a software back end reach the caller unchanged.
  if (!FHardware) return EncodeStep();
  try {
    TBytes out = EncodeStep();
    // Only RunEventLoop counts misses, so this limit applies only to asynchronous encoders. Before
    // any output, two silent calls in a row give up; after some output, ten. When this throws, the
    // step's output is dropped.
    if (FMisses >= (FEverOutput ? 10 : 2)) throw EKelvoMF("no output");
    return out;
  } catch (const std::exception& e) {
    // The hardware encoder is given up for good; software carries on from a key frame.
    FLastError = FName + ": " + e.what();
    FHwNote = "hardware encoder gave up: " + FLastError;
    TearDown();
    if (!TrySoftware()) throw EKelvoMF("No H.264 encoder left: " + FLastError);
    FKeyPending = true;
    // The same converted picture goes to the software encoder, so this call still returns it.
    return EncodeStep();
  }
}

TBytes TEncoderCore::EncodeStep() {
  TBytes out;
  if (FBackend->Asynchronous()) {
    out = RunEventLoop();
  } else {
    SubmitNow(out);
    Collect(out);
  }
  // The counter goes up after every step and is the time stamp of the next picture.
  ++FFrame;
  KeepParameterSets(out, FHeaders);
  return out;
}

void TEncoderCore::SubmitNow(TBytes& out) {
  // When the encoder refuses, its output is drained once to make room, and a second refusal is an
  // error.
  if (!FBackend->Submit(FInput.data(), FFrame, FKeyPending)) {
    Collect(out);
    if (!FBackend->Submit(FInput.data(), FFrame, FKeyPending)) throw EKelvoMF("The encoder does not accept pictures");
  }
  FKeyPending = false;
  ++FSent;
}

void TEncoderCore::Collect(TBytes& out) {
  TBytes unit;
  std::int64_t pts = 0;
  // At most 16 units are taken per call; anything left is picked up by a later call.
  for (int i = 0; i < 16 && FBackend->Receive(unit, pts); ++i) Append(out, unit);
}

// Output is received first, so units from earlier pictures drain before this one is submitted. The
// picture is submitted once, and the loop keeps polling every half millisecond until its picture
// has come out or kDeadlineMs has passed.
TBytes TEncoderCore::RunEventLoop() {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  TBytes out;
  TBytes unit;
  bool submitted = false;
  bool done = false;
  for (;;) {
    std::int64_t pts = 0;
    while (FBackend->Receive(unit, pts)) {
      Append(out, unit);
      // Done once this call's picture (or one without a time stamp) has come out.
      if (submitted && HasPictureSlice(unit) && (pts == std::numeric_limits<std::int64_t>::min() || pts >= FFrame))
        done = true;
    }
    if (!submitted && FBackend->Submit(FInput.data(), FFrame, FKeyPending)) {
      submitted = true;
      FKeyPending = false;
      ++FSent;
      // Skips the sleep so output produced right after submission is looked for at once.
      continue;
    }
    if (done || steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (done) {
    FMisses = 0;
    FEverOutput = true;
  } else {
    // A timed-out call is counted as a miss; one call with its picture out resets the count.
    ++FMisses;
  }
  return out;
}

}  // namespace kelvo
