#pragma once
// The helped PC's frame sender: cuts frames into chunk packets, paces them out, answers the
// receiver's acks and nacks, and probes the tail of frames whose replies went missing.
// It does no I/O and keeps no timer: the caller passes the time (milliseconds) in.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/Bytes.h"
#include "client/frames/FramePackets.h"

namespace kelvo {

class TFrameWindowSender {
 public:
  // Tail probes go out when a frame has sent nothing for this long.
  static constexpr std::uint64_t kProbeMs = 150;

  struct TTxFrame {
    std::uint32_t ID = 0;
    std::vector<TBytes> Chunks;        // ready-made chunk packets, one per index
    std::deque<std::uint16_t> Queue;   // indexes still to send, in order
    std::uint64_t Started = 0;
    std::optional<std::uint64_t> LastSend;  // empty before the first chunk went out
  };

  TFrameWindowSender() = default;

  // Single-frame mode (true, the default) or windowed mode. Changing it drops every frame.
  bool Legacy() const { return FLegacy; }
  void SetLegacy(bool legacy);
  // 1 to 4; other values are clamped.
  int MaxInFlight() const { return FMaxInFlight; }
  void SetMaxInFlight(int value);
  // Frames above this size are refused by Start; at most the 16-bit chunk count's limit.
  std::size_t MaxFrameBytes() const { return FMaxFrameBytes; }
  void SetMaxFrameBytes(std::size_t bytes);

  bool CanStart() const;
  // Issues the next frame ID, cuts the blob into chunks of the current mode and queues them
  // all. Throws EKelvoFrames when the frame is larger than MaxFrameBytes or when CanStart is
  // false; nothing changes then. Returns the frame ID.
  std::uint32_t Start(TByteView blob, std::uint64_t now);
  void Cancel();

  // The packets to send now, at most `max`.
  std::vector<TBytes> NextPackets(int max, std::uint64_t now);
  // True when the ack names a frame held; that frame is dropped and `ms` is its age.
  bool HandleAck(TByteView data, std::uint64_t now, std::uint64_t& ms);
  // Replaces the named frame's queue by the indexes listed (those within the frame).
  void HandleNack(TByteView data);

  bool InFlight() const { return !FFrames.empty(); }
  int Count() const { return static_cast<int>(FFrames.size()); }
  std::uint64_t OldestStarted() const { return FFrames.empty() ? 0 : FFrames.front().Started; }
  // Last frame ID issued (0 before the first).
  std::uint32_t LastID() const { return FNextID; }

 private:
  TTxFrame* Find(std::uint32_t id);

  std::deque<TTxFrame> FFrames;  // oldest first
  std::uint32_t FNextID = 0;
  int FMaxInFlight = 1;
  bool FLegacy = true;
  std::size_t FMaxFrameBytes = kDefaultMaxFrameBytes;
};

}  // namespace kelvo
