// Channel messages and acks from the partner into a channel that has messages queued.
#include "client/frames/KelvoFrames.h"
#include "fuzz/frames/FuzzRecords.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TMsgChannel ch(300);
  // A 5000-byte message and 70 one-byte ones fill the backlog that partner acks may clear.
  ch.PostBytes(3, TBytes(5000, 1));
  for (int i = 0; i < 70; ++i) ch.Post(1, TBytes{static_cast<std::uint8_t>(i)}, false);
  std::uint32_t delivered = 0;
  std::size_t backlog = ch.Backlog();
  fuzz::ForEachRecord(data, size, pkChannelMsg, [&](TBytes& p, std::uint64_t now) {
    // Bit 0 of the second byte sends a record down the ack path; empty and one-byte records take
    // the message path.
    const bool asAck = p.size() > 1 && (p[1] & 1);
    if (asAck) {
      p[0] = pkChannelAck;
      ch.HandleAck(p);
      KELVO_FUZZ_CHECK(ch.Backlog() <= backlog);
      backlog = ch.Backlog();
    } else {
      const auto got = ch.HandleMsg(p);
      // The delivered count grows by exactly the number of messages handed back.
      KELVO_FUZZ_CHECK(ch.Delivered() == delivered + got.size());
      delivered = ch.Delivered();
      for (const TChannelMsg& m : got) KELVO_FUZZ_CHECK(m.Data.size() <= kMaxSessionPacketBytes);
    }
    const auto out = ch.Poll(now);
    // Poll may return at most one more packet than the send window.
    KELVO_FUZZ_CHECK(out.size() <= TMsgChannel::kSendWindow + 1);
  });
  return 0;
}
