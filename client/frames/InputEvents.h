#pragma once
// Mouse and keyboard events from the helper to the helped PC: every packet repeats all
// unconfirmed events, and the receiver applies each one exactly once, in order.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "base/Bytes.h"

namespace kelvo {

// One input event; its wire form is 13 bytes, little-endian, in field order.
struct TInputEvent {
  std::uint32_t Seq = 0;
  std::uint8_t Kind = 0;
  std::int16_t X = 0;
  std::int16_t Y = 0;
  std::int32_t Data = 0;

  static constexpr std::size_t kWireBytes = 13;
  void Write(std::uint8_t* out) const;
  static TInputEvent Read(const std::uint8_t* in);
  friend bool operator==(const TInputEvent&, const TInputEvent&) = default;
};

using TInputApplyProc = std::function<void(const TInputEvent&)>;

inline constexpr std::size_t kMaxEventsPerPacket = 90;
inline constexpr std::size_t kInputAckBytes = 5;

class TInputSender {
 public:
  // Appends an event with the next number.
  void Add(std::uint8_t kind, std::int16_t x, std::int16_t y, std::int32_t data);
  // The input packet with the oldest pending events (at most 90); empty when none pending.
  TBytes Packet() const;
  // Drops every pending event up to the acknowledged number.
  void HandleAck(TByteView data);

  std::size_t Pending() const { return FPending.size(); }

 private:
  std::deque<TInputEvent> FPending;
  std::uint32_t FNextSeq = 1;
};

class TInputReceiver {
 public:
  // Applies the packet's new events in order and returns the ack to send back; empty for a
  // malformed packet.
  TBytes HandleInput(TByteView data, const TInputApplyProc& apply);

  std::uint32_t Applied() const { return FApplied; }

 private:
  std::uint32_t FApplied = 0;
};

}  // namespace kelvo
