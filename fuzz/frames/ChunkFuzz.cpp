// Chunk packets of both modes into both receivers; what they hold stays within their caps.
#include "client/frames/KelvoFrames.h"
#include "fuzz/frames/FuzzRecords.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // 64 * 1200 = 76800 bytes: the frame limit both receivers get, and the bound every frame, blob
  // and held byte count is checked against.
  constexpr std::size_t kMaxFrame = 64 * 1200;
  TFrameReceiver single(kMaxFrame);
  TFrameWindowReceiver window(kMaxFrame, 4);
  std::uint32_t lastNext = 0;
  fuzz::ForEachRecord(data, size, pkFrameChunkWindow, [&](TBytes& p, std::uint64_t now) {
    TBytes reply, blob;
    for (const TBytes& f : window.HandleChunk(p, now, reply)) KELVO_FUZZ_CHECK(f.size() <= kMaxFrame);
    KELVO_FUZZ_CHECK(window.HeldBytes() <= window.Capacity());
    // Next() must never move backwards between packets; lastNext starts at 0, so the first packet
    // passes with any value.
    KELVO_FUZZ_CHECK(window.Next() >= lastNext);
    lastNext = window.Next();
    for (const TBytes& n : window.PendingNacks(now, 20)) KELVO_FUZZ_CHECK(ParseFrameNack(n).has_value());
    // The same bytes then go to the single-frame receiver, relabelled as a plain chunk unless
    // empty.
    if (!p.empty()) p[0] = pkFrameChunk;
    if (single.HandleChunk(p, now, blob, reply)) KELVO_FUZZ_CHECK(blob.size() <= kMaxFrame);
    KELVO_FUZZ_CHECK(reply.empty() || reply[0] == pkFrameAck || ParseFrameNack(reply).has_value());
    KELVO_FUZZ_CHECK(single.HeldBytes() <= kMaxFrame);
    single.PendingNack(now, 0, reply);
  });
  return 0;
}
