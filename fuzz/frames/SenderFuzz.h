/*
 * Shared driver for the ack and nack targets: each call builds one legacy and one non-legacy
 * sender, starts up to four frames of assorted sizes, then replays every record at its time and
 * checks the in-flight count and each chunk sent.
 */
#pragma once
// A sender with frames in flight of both modes, fed acks or nacks from the fuzz input.
#include "client/frames/KelvoFrames.h"
#include "fuzz/frames/FuzzRecords.h"

namespace kelvo::fuzz {

inline void FeedSender(const std::uint8_t* data, std::size_t size, std::uint8_t kind) {
  for (bool legacy : {true, false}) {
    TFrameWindowSender tx;
    tx.SetLegacy(legacy);
    tx.SetMaxInFlight(4);
    const std::size_t sizes[] = {0, 1300, 40 * 1200, 5};
    for (std::size_t s : sizes)
      if (tx.CanStart()) tx.Start(TBytes(s, 7), 1000);
    int count = tx.Count();
    ForEachRecord(data, size, kind, [&](TBytes& p, std::uint64_t now) {
      std::uint64_t ms = 0;
      if (kind == pkFrameAck) {
        const bool known = tx.HandleAck(p, now, ms);
        // A known ack removes exactly one frame; an unknown one must leave ms at 0.
        KELVO_FUZZ_CHECK(known ? tx.Count() == count - 1 : ms == 0);
      } else {
        tx.HandleNack(p);
      }
      KELVO_FUZZ_CHECK(tx.Count() <= count);
      count = tx.Count();
      const auto packets = tx.NextPackets(40, now);
      KELVO_FUZZ_CHECK(packets.size() <= 40);
      for (const TBytes& c : packets) KELVO_FUZZ_CHECK(ParseChunk(c, !legacy).has_value());
    });
  }
}

}  // namespace kelvo::fuzz
