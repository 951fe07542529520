/*
 * Cuts each frame blob into ready-made chunk packets, queues their indexes and hands them out in
 * bounded batches through NextPackets, oldest frame first. In windowed mode several frames may be
 * held at once, and every windowed chunk is stamped at send time with the oldest held frame's ID.
 * Acks drop a frame, nacks replace its queue, and when nothing is queued the last chunk of each
 * quiet frame is re-sent as a probe. Start must succeed before any packets exist; a mode change
 * empties everything.
 */
#include "client/frames/FrameWindowSender.h"

#include <algorithm>
#include <string>

namespace kelvo {

void TFrameWindowSender::SetLegacy(bool legacy) {
  // Setting the same mode again keeps the frames in flight.
  if (legacy == FLegacy) return;
  // Held chunks were built with the old mode's packet type and header, so they are dropped rather
  // than sent under the new mode.
  Cancel();
  FLegacy = legacy;
}

// For example, 0 becomes 1 and 7 becomes 4.
void TFrameWindowSender::SetMaxInFlight(int value) { FMaxInFlight = std::clamp(value, 1, 4); }

void TFrameWindowSender::SetMaxFrameBytes(std::size_t bytes) {
  FMaxFrameBytes = std::min(bytes, kFrameBytesLimit);
}

bool TFrameWindowSender::CanStart() const {
  // Legacy mode allows one frame at a time, whatever MaxInFlight says.
  if (FLegacy) return FFrames.empty();
  return static_cast<int>(FFrames.size()) < FMaxInFlight;
}

// Both checks run before FNextID is incremented, so a refused frame uses up no ID.
std::uint32_t TFrameWindowSender::Start(TByteView blob, std::uint64_t now) {
  if (blob.size() > FMaxFrameBytes)
    throw EKelvoFrames("Frame of " + std::to_string(blob.size()) + " bytes is too large (at most " +
                       std::to_string(FMaxFrameBytes) + ")");
  if (!CanStart()) throw EKelvoFrames("No room for another frame in flight");
  const std::size_t count = ChunkCountFor(blob.size());
  const std::size_t header = FLegacy ? kChunkHeaderBytes : kWindowChunkHeaderBytes;
  TTxFrame f;
  f.ID = ++FNextID;
  f.Chunks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = i * kChunkDataBytes;
    // The inner min keeps the subtraction from wrapping when a chunk index starts past the end of
    // the data; such a chunk gets len 0.
    const std::size_t len = std::min(kChunkDataBytes, blob.size() - std::min(from, blob.size()));
    TBytes p(header + len);
    p[0] = FLegacy ? pkFrameChunk : pkFrameChunkWindow;
    PutU32LE(&p[1], f.ID);
    // Index and count go out as 16-bit values; MaxFrameBytes is capped so that the count fits.
    PutU16LE(&p[5], static_cast<std::uint16_t>(i));
    PutU16LE(&p[7], static_cast<std::uint16_t>(count));
    if (len > 0) std::copy_n(blob.begin() + static_cast<std::ptrdiff_t>(from), len, p.begin() + header);
    f.Chunks.push_back(std::move(p));
    f.Queue.push_back(static_cast<std::uint16_t>(i));
  }
  f.Started = now;
  FFrames.push_back(std::move(f));
  return FNextID;
}

void TFrameWindowSender::Cancel() { FFrames.clear(); }

std::vector<TBytes> TFrameWindowSender::NextPackets(int max, std::uint64_t now) {
  std::vector<TBytes> out;
  if (FFrames.empty() || max <= 0) return out;
  // Window chunks carry the oldest held frame's ID, read here so that every packet in this batch
  // names the same base.
  const std::uint32_t base = FFrames.front().ID;
  const std::size_t limit = static_cast<std::size_t>(max);
  auto emit = [&](TTxFrame& f, std::uint16_t index) {
    TBytes& p = f.Chunks[index];
    // The base is written into the stored chunk, so a later resend carries the base current at
    // that time.
    if (!FLegacy) PutU32LE(&p[9], base);
    // The packet is copied into the output and the stored chunk stays for nack resends and probes.
    out.push_back(p);
  };
  for (TTxFrame& f : FFrames) {
    if (out.size() >= limit) break;
    bool sent = false;
    while (!f.Queue.empty() && out.size() < limit) {
      emit(f, f.Queue.front());
      f.Queue.pop_front();
      sent = true;
    }
    if (sent) f.LastSend = now;
  }
  if (!out.empty()) return out;
  // Every queue is empty: probe the tail of frames that have been quiet, so that a lost ack
  // or nack is made up for.
  for (TTxFrame& f : FFrames) {
    if (out.size() >= limit) break;
    // A frame that never sent is probed at once. If now is below LastSend, the unsigned difference
    // wraps to a large value and the probe goes out.
    if (f.LastSend && now - *f.LastSend < kProbeMs) continue;
    emit(f, static_cast<std::uint16_t>(f.Chunks.size() - 1));
    f.LastSend = now;
  }
  return out;
}

TFrameWindowSender::TTxFrame* TFrameWindowSender::Find(std::uint32_t id) {
  for (TTxFrame& f : FFrames)
    if (f.ID == id) return &f;
  return nullptr;
}

bool TFrameWindowSender::HandleAck(TByteView data, std::uint64_t now, std::uint64_t& ms) {
  // Zeroed first, so every false return leaves ms at 0.
  ms = 0;
  const auto id = ParseFrameAck(data);
  if (!id) return false;
  for (auto it = FFrames.begin(); it != FFrames.end(); ++it) {
    if (it->ID != *id) continue;
    // A clock that reads earlier than Started gives 0 rather than a wrapped age.
    ms = now >= it->Started ? now - it->Started : 0;
    // An ack may name any held frame, not only the oldest.
    FFrames.erase(it);
    return true;
  }
  return false;
}

void TFrameWindowSender::HandleNack(TByteView data) {
  const auto nack = ParseFrameNack(data);
  if (!nack) return;
  TTxFrame* f = Find(nack->FrameID);
  if (!f) return;
  // The old queue is discarded even when the nack lists no valid index, which leaves only tail
  // probes for this frame.
  f->Queue.clear();
  // A receiver never lists an index twice; a repeated one is sent only once.
  std::vector<bool> listed(f->Chunks.size(), false);
  for (std::uint16_t i : nack->Indexes) {
    // Example: for 5 chunks, indexes 3, 1, 3, 99 queue 3 then 1.
    if (i >= f->Chunks.size() || listed[i]) continue;
    listed[i] = true;
    f->Queue.push_back(i);
  }
}

}  // namespace kelvo
