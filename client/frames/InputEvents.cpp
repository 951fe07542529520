/*
 * Sends input events from an ever-growing sequence and re-sends all unconfirmed events in each
 * packet until a cumulative ack drops them. The receiver applies only the event numbered one past
 * the last applied, so each event takes effect once and in order. Its returned ack always carries
 * the highest applied number.
 */
#include "client/frames/InputEvents.h"

#include <algorithm>

#include "client/frames/FramePackets.h"

namespace kelvo {

void TInputEvent::Write(std::uint8_t* out) const {
  PutU32LE(out, Seq);
  out[4] = Kind;
  // The signed coordinates are stored as their 16-bit pattern, and Read casts them back to the
  // same value.
  PutU16LE(out + 5, static_cast<std::uint16_t>(X));
  PutU16LE(out + 7, static_cast<std::uint16_t>(Y));
  PutU32LE(out + 9, static_cast<std::uint32_t>(Data));
}

TInputEvent TInputEvent::Read(const std::uint8_t* in) {
  TInputEvent e;
  e.Seq = GetU32LE(in);
  e.Kind = in[4];
  e.X = static_cast<std::int16_t>(GetU16LE(in + 5));
  e.Y = static_cast<std::int16_t>(GetU16LE(in + 7));
  e.Data = static_cast<std::int32_t>(GetU32LE(in + 9));
  return e;
}

void TInputSender::Add(std::uint8_t kind, std::int16_t x, std::int16_t y, std::int32_t data) {
  // Numbering starts at 1, so an ack of 0 drops nothing.
  FPending.push_back(TInputEvent{FNextSeq++, kind, x, y, data});
}

TBytes TInputSender::Packet() const {
  if (FPending.empty()) return {};
  // Only the oldest 90 go out; the rest wait until acks pop the front.
  const std::size_t n = std::min(FPending.size(), kMaxEventsPerPacket);
  TBytes p(2 + n * TInputEvent::kWireBytes);
  p[0] = pkInput;
  p[1] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) FPending[i].Write(&p[2 + i * TInputEvent::kWireBytes]);
  return p;
}

void TInputSender::HandleAck(TByteView data) {
  if (data.size() < kInputAckBytes || data[0] != pkInputAck) return;
  const std::uint32_t acked = GetU32LE(&data[1]);
  // A number never issued is inconsistent; it must not drop events not yet sent.
  if (acked >= FNextSeq) return;
  while (!FPending.empty() && FPending.front().Seq <= acked) FPending.pop_front();
}

TBytes TInputReceiver::HandleInput(TByteView data, const TInputApplyProc& apply) {
  if (data.size() < 2 || data[0] != pkInput) return {};
  const std::size_t n = data[1];
  if (n == 0 || n > kMaxEventsPerPacket || data.size() < 2 + n * TInputEvent::kWireBytes) return {};
  for (std::size_t i = 0; i < n; ++i) {
    const TInputEvent e = TInputEvent::Read(&data[2 + i * TInputEvent::kWireBytes]);
    // Repeats of applied events and events after a gap are skipped; the sender repeats them until
    // they follow in order.
    if (e.Seq != FApplied + 1) continue;
    FApplied = e.Seq;
    // Without a callback the event still counts as applied.
    if (apply) apply(e);
  }
  TBytes ack(kInputAckBytes);
  ack[0] = pkInputAck;
  PutU32LE(&ack[1], FApplied);
  return ack;
}

}  // namespace kelvo
