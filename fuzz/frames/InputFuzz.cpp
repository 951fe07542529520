// Input packets into a receiver and input acks into a sender with events pending.
#include "client/frames/KelvoFrames.h"
#include "fuzz/frames/FuzzRecords.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TInputReceiver rx;
  TInputSender tx;
  // 120 queued events give the acks something to release.
  for (int i = 0; i < 120; ++i) tx.Add(1, static_cast<std::int16_t>(i), 0, i);
  std::size_t pending = tx.Pending();
  fuzz::ForEachRecord(data, size, pkInput, [&](TBytes& p, std::uint64_t) {
    std::uint32_t expect = rx.Applied();
    // Each applied event must carry the next sequence number after the count applied so far.
    const TBytes ack = rx.HandleInput(p, [&](const TInputEvent& e) { KELVO_FUZZ_CHECK(e.Seq == ++expect); });
    KELVO_FUZZ_CHECK(rx.Applied() == expect);
    KELVO_FUZZ_CHECK(ack.empty() || ack.size() == 5);
    // The record is reused as an input ack, so the sender sees the same bytes.
    if (!p.empty()) p[0] = pkInputAck;
    tx.HandleAck(p);
    // Acks may only shrink the pending queue.
    KELVO_FUZZ_CHECK(tx.Pending() <= pending);
    pending = tx.Pending();
    const TBytes packet = tx.Packet();
    // 2 + 90 * 13 = 1172 bytes is the largest packet allowed.
    KELVO_FUZZ_CHECK(packet.size() <= 2 + 90 * 13);
  });
  return 0;
}
