#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "client/media/video/KelvoMF.h"
#include "client/media/video/Nal.h"
#include "tests/client/media/video/TestPictures.h"

namespace kelvo {
namespace {

using test::MakePicture;
using test::TContent;
using test::TPicture;

std::vector<TBytes> EncodeSequence(int w, int h, int count) {
  TH264Encoder encoder(w, h, 30, 1500);
  std::vector<TBytes> out;
  for (int i = 0; i < count; ++i) {
    const TPicture p = MakePicture(TContent::Motion, w, h, i);
    out.push_back(encoder.Encode(p.Bgra.data(), w * 4, false));
  }
  return out;
}

// The picture size comes from the partner's stream: a stream bigger than the size the frame
// header announced is refused before the decoder makes a picture; a smaller one only fills
// its part of the target.
TEST(VideoDecoder, StreamSizeIsCheckedAgainstTheAnnouncedSize) {
  const std::vector<TBytes> big = EncodeSequence(640, 480, 1);
  TH264Decoder small(320, 240);
  std::vector<std::uint8_t> target(320 * 240 * 4, 0xAB);
  try {
    small.Decode(big[0], target.data(), 320 * 4);
    ADD_FAILURE() << "a 640 x 480 stream was accepted for 320 x 240";
  } catch (const EKelvoMF& e) {
    EXPECT_STREQ(e.what(), "Bad decoded picture size 640 x 480");
  }
  EXPECT_EQ(std::count(target.begin(), target.end(), 0xAB), static_cast<long>(target.size()));
  // The same stream behind more empty units than are listed is refused, not passed on unchecked.
  TBytes hidden;
  for (std::size_t i = 0; i < kMaxNalUnits; ++i) hidden.insert(hidden.end(), {0, 0, 1});
  hidden.insert(hidden.end(), big[0].begin(), big[0].end());
  try {
    small.Decode(hidden, target.data(), 320 * 4);
    ADD_FAILURE() << "a stream with more units than are listed was accepted";
  } catch (const EKelvoMF& e) {
    EXPECT_STREQ(e.what(), "Too many units in one picture");
  }

  const std::vector<TBytes> little = EncodeSequence(96, 64, 1);
  TH264Decoder large(200, 100);
  std::vector<std::uint8_t> canvas(200 * 100 * 4, 0xAB);
  ASSERT_TRUE(large.Decode(little[0], canvas.data(), 200 * 4));
  EXPECT_NE(canvas[0], 0xAB);
  EXPECT_EQ(canvas[(99 * 200 + 199) * 4], 0xAB) << "pixels beyond the stream's picture were written";
  EXPECT_EQ(canvas[(10 * 200 + 96) * 4], 0xAB);
}

TEST(VideoDecoder, BrokenInputIsRefusedWithoutHarm) {
  const std::vector<TBytes> stream = EncodeSequence(128, 96, 3);
  std::vector<std::uint8_t> target(128 * 96 * 4);

  TH264Decoder decoder(128, 96);
  EXPECT_FALSE(decoder.Decode({}, target.data(), 128 * 4));
  EXPECT_FALSE(decoder.Decode(stream[0], nullptr, 128 * 4));
  // A later picture without its key frame has nothing to refer to.
  EXPECT_FALSE(decoder.Decode(stream[2], target.data(), 128 * 4));

  // Truncated, bit-flipped and random inputs: a picture, nothing, or EKelvoMF, never a crash.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    TBytes damaged = stream[round % 3];
    if (round % 2) damaged.resize(random() % damaged.size());
    for (int flips = 0; flips < 4 && !damaged.empty(); ++flips)
      damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    if (round % 5 == 4)
      for (auto& b : damaged) b = static_cast<std::uint8_t>(random());
    TH264Decoder fresh(128, 96);
    try {
      fresh.Decode(stream[0], target.data(), 128 * 4);
      fresh.Decode(damaged, target.data(), 128 * 4);
    } catch (const EKelvoMF&) {
    }
  }
  // The decoder still works on good input afterwards.
  TH264Decoder again(128, 96);
  EXPECT_TRUE(again.Decode(stream[0], target.data(), 128 * 4));
}

}  // namespace
}  // namespace kelvo
