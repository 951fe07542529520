#pragma once
// The session's reliable, ordered message channel: numbers messages, repeats them until the
// partner acknowledges them, and hands received ones out in order exactly once.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/Bytes.h"

namespace kelvo {

// One delivered message.
struct TChannelMsg {
  std::uint8_t Kind = 0;
  bool More = false;  // further pieces of the same payload follow
  TBytes Data;
};

class TMsgChannel {
 public:
  static constexpr std::size_t kHeaderBytes = 7;
  static constexpr std::size_t kAckBytes = 5;
  static constexpr std::size_t kPieceBytes = 1150;     // PostBytes cuts payloads into these
  static constexpr std::size_t kMaxPayloadBytes = 4063; // what one peer datagram can carry
  static constexpr std::size_t kSendWindow = 64;        // messages in transmission at once
  static constexpr std::uint64_t kResendMs = 300;
  static constexpr std::size_t kMaxEarly = 256;         // messages held ahead of a gap
  static constexpr std::size_t kDefaultMaxBacklog = 4096;

  // At most `maxBacklog` messages wait unacknowledged; posts beyond that are refused.
  explicit TMsgChannel(std::size_t maxBacklog = kDefaultMaxBacklog);

  // Each Post* queues everything or nothing: it throws EKelvoFrames when the payload does
  // not fit one message (Post) or when the queue has no room for all pieces.
  void Post(std::uint8_t kind, TByteView payload, bool more);
  void PostBytes(std::uint8_t kind, TByteView data);
  void PostText(std::uint8_t kind, std::string_view text);
  // Messages PostBytes makes of `bytes` bytes.
  static std::size_t PiecesFor(std::size_t bytes);

  // Messages not yet acknowledged; callers hold bulk data back while it is high.
  std::size_t Backlog() const { return FOut.size(); }
  std::size_t MaxBacklog() const { return FMaxBacklog; }
  // Messages that can still be posted.
  std::size_t Room() const { return FMaxBacklog - FOut.size(); }

  // The packets to send now: new messages, repeats due and an ack when one is owed.
  std::vector<TBytes> Poll(std::uint64_t now);
  // Takes in a channel message; returns the messages now deliverable, in order.
  std::vector<TChannelMsg> HandleMsg(TByteView data);
  // Takes in a channel ack.
  void HandleAck(TByteView data);

  std::uint32_t Delivered() const { return FDelivered; }

 private:
  struct TOutMsg {
    std::uint32_t Seq = 0;
    TBytes Packet;
    std::optional<std::uint64_t> LastSent;  // empty until first sent
  };
  void Queue(std::uint8_t kind, TByteView payload, bool more);
  static TChannelMsg Unpack(TByteView packet);

  std::size_t FMaxBacklog;
  std::deque<TOutMsg> FOut;
  std::uint32_t FNextSeq = 1;
  std::uint32_t FDelivered = 0;
  std::map<std::uint32_t, TBytes> FEarly;
  bool FAckDue = false;
};

}  // namespace kelvo
