/*
 * Tests the H.264 encoder against the decoder and against scripted backends. Synthetic pictures go
 * through TH264Encoder and back through TH264Decoder, and the results are checked by PSNR and by
 * the order of unit kinds in each output. Test backends supplied through a TTestEncoders provider
 * model three cases: a hardware encoder that never answers, encoders whose setup throws, and one
 * whose parameter sets come only from SequenceHeader. The tests then check the fallback to
 * software, the texts in EncoderName and in exceptions, and how TEncoderCore puts the sets in
 * front of key frames.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "client/media/video/EncoderBackend.h"
#include "client/media/video/EncoderCore.h"
#include "client/media/video/KelvoMF.h"
#include "client/media/video/Nal.h"
#include "tests/client/media/video/TestPictures.h"

namespace kelvo {
namespace {

using test::MakePicture;
using test::TContent;
using test::TPicture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Unit kinds in stream order, as ScanNals reports them.
std::vector<int> Kinds(const TBytes& data) {
  std::vector<int> kinds;
  for (const TNal& n : ScanNals(data)) kinds.push_back(n.Kind);
  return kinds;
}

bool IsIdrWithSets(const TBytes& data) {
  const std::vector<int> kinds = Kinds(data);
  // Index of the first unit of a kind, or kinds.size() when it is absent; for kinds {7, 8, 5},
  // at(5) is 2 and at(1) is 3.
  const auto at = [&](int kind) { return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin(); };
  // True only when an IDR unit exists and both an SPS and a PPS appear before it; a missing set
  // gives size(), which is never below the IDR index.
  return at(nalIdr) < static_cast<long>(kinds.size()) && at(nalSps) < at(nalIdr) && at(nalPps) < at(nalIdr);
}

// The target starts zeroed, and wrote receives Decode's result so that callers can tell a
// held-back picture from a decoded one.
TPicture Decoded(TH264Decoder& decoder, const TBytes& data, int w, int h, bool* wrote = nullptr) {
  TPicture out;
  out.Width = w;
  out.Height = h;
  out.Bgra.assign(static_cast<std::size_t>(w) * h * 4, 0);
  const bool ok = decoder.Decode(data, out.Bgra.data(), w * 4);
  if (wrote) *wrote = ok;
  for (std::size_t i = 3; i < out.Bgra.size(); i += 4) out.Bgra[i] = 255;  // alpha is not carried
  return out;
}

// Synthetic sequences through the software encoder and the decoder, including a size that
// needs padding on both sides; every picture comes back at PSNR >= 35 dB, and a key frame
// forced in the middle decodes in a decoder that has seen nothing before.
TEST(VideoCodec, SequencesSurviveEncodeAndDecode) {
  struct {
    TContent content;
    const char* name;
  } contents[] = {{TContent::Gradient, "gradient"}, {TContent::Text, "text"}, {TContent::Motion, "motion"}};
  // Both sides are 6 short of the next multiple of 16.
  const int w = 330, h = 186;  // coded as 336 x 192
  for (const auto& c : contents) {
    TH264Encoder encoder(w, h, 30, 3000);
    EXPECT_FALSE(encoder.IsHardware());
    TH264Decoder decoder(w, h);
    for (int frame = 0; frame < 8; ++frame) {
      const TPicture picture = MakePicture(c.content, w, h, frame);
      const bool force = frame == 5;
      const TBytes data = encoder.Encode(picture.Bgra.data(), w * 4, force);
      ASSERT_FALSE(data.empty()) << c.name << " " << frame;
      // Only the first picture and the forced one may start with SPS and PPS ahead of an IDR; any
      // other frame showing that pattern fails.
      EXPECT_EQ(IsIdrWithSets(data), frame == 0 || force) << c.name << " " << frame;
      bool wrote = false;
      const TPicture back = Decoded(decoder, data, w, h, &wrote);
      // Each picture must come out of the same Decode call that received it; a decoder that
      // buffers a frame fails here.
      ASSERT_TRUE(wrote) << c.name << " picture " << frame << " was held back";
      EXPECT_GE(test::Psnr(picture, back), 35.0) << c.name << " " << frame;
      // The forced key frame must stand alone: a decoder that never saw frames 0 to 4 decodes it
      // to the same quality.
      if (force) {
        TH264Decoder fresh(w, h);
        const TPicture again = Decoded(fresh, data, w, h, &wrote);
        ASSERT_TRUE(wrote) << c.name;
        EXPECT_GE(test::Psnr(picture, again), 35.0) << c.name;
      }
    }
  }
}

// Encoders the tests control: a hardware one that takes pictures and never answers, one that
// cannot be set up, and one that hands out parameter sets only out of band.
class TSilentEncoder final : public IH264EncoderBackend {
 public:
  // Claims to be asynchronous and accepts every picture, but Receive never yields a unit, so the
  // core sees a backend that goes silent.
  bool Asynchronous() const override { return true; }
  bool Submit(const std::uint8_t*, std::int64_t, bool) override { return true; }
  bool Receive(TBytes&, std::int64_t&) override { return false; }
  TBytes SequenceHeader() const override { return {}; }
};

class TOutOfBandEncoder final : public IH264EncoderBackend {
 public:
  bool Asynchronous() const override { return false; }
  // Stores only the last picture's pts and key request; the following Receive turns them into one
  // canned unit.
  bool Submit(const std::uint8_t*, std::int64_t pts, bool key) override {
    FPending = true;
    FKey = key;
    FPts = pts;
    return true;
  }
  bool Receive(TBytes& unit, std::int64_t& pts) override {
    if (!FPending) return false;
    FPending = false;
    pts = FPts;
    // Key pictures come out as a delimiter plus an IDR unit with no parameter sets in band; other
    // pictures come out as a single non-IDR unit.
    unit = FKey ? TBytes{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88} : TBytes{0, 0, 0, 1, 0x41, 0x9A};
    return true;
  }
  // The only source of the sets, written with three-byte start codes; the core is expected to
  // return them in the four-byte form.
  TBytes SequenceHeader() const override { return {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE}; }

 private:
  // FPending limits Receive to at most one unit per Submit.
  bool FPending = false, FKey = false;
  std::int64_t FPts = 0;
};

// Each test fills these lists. While UseLibrarySoftware is set, the software list comes from
// DefaultEncoderProvider, so the real library encoder serves as the fallback.
class TTestEncoders final : public IH264EncoderProvider {
 public:
  std::vector<TEncoderCandidate> HardwareList;
  std::vector<TEncoderCandidate> SoftwareList;
  bool UseLibrarySoftware = true;

  std::vector<TEncoderCandidate> Hardware(std::string& whyNone) override {
    // whyNone is set only when there is no candidate.
    if (HardwareList.empty()) whyNone = "no test hardware";
    return HardwareList;
  }
  std::vector<TEncoderCandidate> Software() override {
    if (!UseLibrarySoftware) return SoftwareList;
    return DefaultEncoderProvider()->Software();
  }
};

TEncoderCandidate Silent() {
  return {"Silent GPU", [](const TEncoderSettings&) { return std::make_unique<TSilentEncoder>(); }};
}
// The factory always throws, and the tests expect this text after the candidate name and ": ".
TEncoderCandidate Broken(const char* name) {
  return {name, [](const TEncoderSettings&) -> std::unique_ptr<IH264EncoderBackend> {
            throw EKelvoMF("avcodec_open2 failed (0xffffffea)");
          }};
}

TEST(VideoCodec, SilentHardwareFallsBackToSoftwareWithinTheSameCall) {
  auto encoders = std::make_shared<TTestEncoders>();
  encoders->HardwareList = {Silent()};
  const int w = 160, h = 120;
  TH264Encoder encoder(w, h, 30, 1000, encoders);
  ASSERT_TRUE(encoder.IsHardware());
  EXPECT_EQ(encoder.EncoderName(), "Silent GPU");

  const TPicture first = MakePicture(TContent::Motion, w, h, 0);
  const TPicture second = MakePicture(TContent::Motion, w, h, 1);
  // The first picture yields nothing yet, and the encoder still counts as hardware.
  EXPECT_TRUE(encoder.Encode(first.Bgra.data(), w * 4, false).empty());
  EXPECT_TRUE(encoder.IsHardware());

  const auto started = std::chrono::steady_clock::now();
  const TBytes data = encoder.Encode(second.Bgra.data(), w * 4, false);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The switch comes only after the core has waited at least its deadline for the silent backend.
  EXPECT_GE(waited, std::chrono::milliseconds(TEncoderCore::kDeadlineMs));
  ASSERT_FALSE(data.empty()) << "the software encoder did not take over in the same call";
  EXPECT_FALSE(encoder.IsHardware());
  // The replacement's first output is a key frame carrying its own sets, so a decoder that missed
  // everything before it can start there.
  EXPECT_TRUE(IsIdrWithSets(data));
  EXPECT_THAT(encoder.EncoderName(), StartsWith("libx264"));
  EXPECT_THAT(encoder.EncoderName(), HasSubstr("Silent GPU: no output"));

  // What came out is the second picture, whole, for a decoder that never saw the first.
  TH264Decoder decoder(w, h);
  bool wrote = false;
  const TPicture back = Decoded(decoder, data, w, h, &wrote);
  ASSERT_TRUE(wrote);
  EXPECT_GE(test::Psnr(second, back), 35.0);
}

TEST(VideoCodec, EncoderChoiceAndFailureTexts) {
  const TPicture picture = MakePicture(TContent::Gradient, 64, 64, 0);

  // A refusing hardware encoder leaves its reason in the name of the software one.
  auto refusing = std::make_shared<TTestEncoders>();
  refusing->HardwareList = {Broken("Card A")};
  TH264Encoder with_note(64, 64, 30, 500, refusing);
  EXPECT_FALSE(with_note.IsHardware());
  EXPECT_THAT(with_note.EncoderName(),
              HasSubstr(" - hardware encoder refused: Card A: avcodec_open2 failed (0xffffffea)"));

  // This machine has no VA-API device.
  TH264Encoder plain(64, 64, 30, 500);
  EXPECT_THAT(plain.EncoderName(),
              HasSubstr(" - no hardware H.264 encoder on this PC (graphics driver or virtual machine)"));

  // Returns the EKelvoMF text, or "no failure" when the call returns normally.
  const auto message_of = [](auto&& make) {
    try {
      make();
    } catch (const EKelvoMF& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(message_of([&] { plain.Encode(nullptr, 256, false); }), "No picture to encode");
  EXPECT_EQ(message_of([] { TH264Encoder(0, 10, 30, 500); }), "Bad picture size 0 x 10");

  auto nothing = std::make_shared<TTestEncoders>();
  nothing->UseLibrarySoftware = false;
  nothing->SoftwareList = {Broken("Soft B")};
  // With the hardware list empty and the only software candidate throwing, construction fails, and
  // the message carries that candidate's reason.
  EXPECT_EQ(message_of([&] { TH264Encoder(64, 64, 30, 500, nothing); }),
            "No H.264 encoder could be set up: Soft B: avcodec_open2 failed (0xffffffea)");

  auto nothing_left = std::make_shared<TTestEncoders>();
  nothing_left->HardwareList = {Silent()};
  nothing_left->UseLibrarySoftware = false;
  nothing_left->SoftwareList = {Broken("Soft C")};
  // Construction succeeds on the silent hardware; the first Encode returns empty, and the second,
  // once the silence is noticed, finds no software that sets up and throws.
  TH264Encoder doomed(64, 64, 30, 500, nothing_left);
  EXPECT_TRUE(doomed.Encode(picture.Bgra.data(), 256, false).empty());
  EXPECT_EQ(message_of([&] { doomed.Encode(picture.Bgra.data(), 256, false); }),
            "No H.264 encoder left: Soft C: avcodec_open2 failed (0xffffffea)");
}

TEST(VideoCodec, OutOfBandParameterSetsArePutInFrontOfKeyFrames) {
  auto encoders = std::make_shared<TTestEncoders>();
  encoders->UseLibrarySoftware = false;
  encoders->SoftwareList = {{"Sets aside", [](const TEncoderSettings&) { return std::make_unique<TOutOfBandEncoder>(); }}};
  TEncoderCore core(64, 64, 30, 500, encoders, 1);
  // The out-of-band sets are stored with four-byte start codes.
  EXPECT_EQ(core.Headers(), (TBytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}));
  const TPicture picture = MakePicture(TContent::Gradient, 64, 64, 0);
  // Expected key picture: the delimiter stays first, then SPS and PPS, then the IDR.
  const TBytes key = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88};
  EXPECT_EQ(core.Encode(picture.Bgra.data(), 256, false), key);
  EXPECT_EQ(core.Encode(picture.Bgra.data(), 256, false), (TBytes{0, 0, 0, 1, 0x41, 0x9A}));
  // A forced key picture gets the stored sets again.
  EXPECT_EQ(core.Encode(picture.Bgra.data(), 256, true), key);
}

}  // namespace
}  // namespace kelvo
