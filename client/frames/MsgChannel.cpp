/*
 * Queues numbered message packets, sends at most the first 64 unacknowledged ones on each Poll and
 * repeats each one after 300 ms of silence. HandleAck pops them cumulatively. On receipt, in-order
 * messages are delivered at once, those ahead of a gap wait in FEarly until the gap closes, and
 * any valid message makes Poll add one cumulative ack.
 */
#include "client/frames/MsgChannel.h"

#include <algorithm>
#include <string>

#include "client/frames/FramePackets.h"

namespace kelvo {

// A backlog of 0 becomes 1, so Room can become nonzero.
TMsgChannel::TMsgChannel(std::size_t maxBacklog) : FMaxBacklog(std::max<std::size_t>(maxBacklog, 1)) {}

std::size_t TMsgChannel::PiecesFor(std::size_t bytes) {
  // An empty payload still takes one message; 2300 bytes give 2 pieces and 2301 give 3.
  return bytes == 0 ? 1 : (bytes + kPieceBytes - 1) / kPieceBytes;
}

void TMsgChannel::Queue(std::uint8_t kind, TByteView payload, bool more) {
  TOutMsg m;
  m.Seq = FNextSeq++;
  // Layout: type byte, sequence number as little-endian 32 bits at 1, kind at 5, the more flag at
  // 6 and the payload from 7.
  m.Packet.resize(kHeaderBytes + payload.size());
  m.Packet[0] = pkChannelMsg;
  PutU32LE(&m.Packet[1], m.Seq);
  m.Packet[5] = kind;
  m.Packet[6] = more ? 1 : 0;
  std::copy(payload.begin(), payload.end(), m.Packet.begin() + kHeaderBytes);
  FOut.push_back(std::move(m));
}

void TMsgChannel::Post(std::uint8_t kind, TByteView payload, bool more) {
  if (payload.size() > kMaxPayloadBytes)
    throw EKelvoFrames("Channel message of " + std::to_string(payload.size()) +
                       " bytes does not fit one packet (at most " + std::to_string(kMaxPayloadBytes) + ")");
  if (Room() == 0) throw EKelvoFrames("Message channel is full");
  Queue(kind, payload, more);
}

void TMsgChannel::PostBytes(std::uint8_t kind, TByteView data) {
  const std::size_t pieces = PiecesFor(data.size());
  // The room check covers all pieces before any is queued, so a refused payload queues nothing.
  if (pieces > Room())
    throw EKelvoFrames("Message channel is full: " + std::to_string(pieces) + " pieces do not fit (room for " +
                       std::to_string(Room()) + ")");
  if (data.empty()) {
    Queue(kind, data, false);
    return;
  }
  for (std::size_t from = 0; from < data.size(); from += kPieceBytes) {
    const std::size_t len = std::min(kPieceBytes, data.size() - from);
    // For 2400 bytes the pieces are 1150, 1150 and 100 bytes with more set to 1, 1 and 0.
    Queue(kind, data.subspan(from, len), from + len < data.size());
  }
}

void TMsgChannel::PostText(std::uint8_t kind, std::string_view text) {
  PostBytes(kind, TByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<TBytes> TMsgChannel::Poll(std::uint64_t now) {
  std::vector<TBytes> out;
  const std::size_t n = std::min(FOut.size(), kSendWindow);
  for (std::size_t i = 0; i < n; ++i) {
    TOutMsg& m = FOut[i];
    // A clock reading earlier than the last send makes the message go out again.
    if (m.LastSent && now >= *m.LastSent && now - *m.LastSent < kResendMs) continue;
    out.push_back(m.Packet);
    m.LastSent = now;
  }
  if (FAckDue) {
    FAckDue = false;
    TBytes ack(kAckBytes);
    ack[0] = pkChannelAck;
    PutU32LE(&ack[1], FDelivered);
    out.push_back(std::move(ack));
  }
  return out;
}

// Callers check first that the packet holds at least the header.
TChannelMsg TMsgChannel::Unpack(TByteView packet) {
  TChannelMsg m;
  m.Kind = packet[5];
  m.More = (packet[6] & 1) != 0;
  m.Data.assign(packet.begin() + kHeaderBytes, packet.end());
  return m;
}

std::vector<TChannelMsg> TMsgChannel::HandleMsg(TByteView data) {
  std::vector<TChannelMsg> out;
  if (data.size() < kHeaderBytes || data.size() > kMaxSessionPacketBytes || data[0] != pkChannelMsg)
    return out;
  // Duplicates also set the ack, so a partner whose earlier ack was lost still learns what was
  // delivered.
  FAckDue = true;
  const std::uint32_t s = GetU32LE(&data[1]);
  if (s <= FDelivered) return out;
  if (s == FDelivered + 1) {
    out.push_back(Unpack(data));
    FDelivered = s;
    // Each stored message that now follows in order is delivered and removed, until the next
    // number is missing.
    for (auto it = FEarly.find(FDelivered + 1); it != FEarly.end(); it = FEarly.find(FDelivered + 1)) {
      out.push_back(Unpack(it->second));
      FDelivered = it->first;
      FEarly.erase(it);
    }
    return out;
  }
  // Ahead of a gap. A partner never has more than its send window in transmission, so only
  // the 256 numbers right after the gap are kept; one far beyond would sit there for good.
  if (FEarly.size() < kMaxEarly && std::uint64_t{s} - FDelivered <= kMaxEarly + 1)
    FEarly.emplace(s, TBytes(data.begin(), data.end()));
  return out;
}

void TMsgChannel::HandleAck(TByteView data) {
  if (data.size() < kAckBytes || data[0] != pkChannelAck) return;
  const std::uint32_t acked = GetU32LE(&data[1]);
  // An ack for a number never issued is inconsistent; it must not drop unsent messages.
  if (acked >= FNextSeq) return;
  while (!FOut.empty() && FOut.front().Seq <= acked) FOut.pop_front();
}

}  // namespace kelvo
