#pragma once
// Drives the transport objects the way a session does (10 ms send and channel steps, 20 ms
// nack quiet time, input repeated every 100 ms) over a pair of lossy links in virtual time.
#include <cstdint>
#include <string>
#include <vector>

#include "client/frames/KelvoFrames.h"
#include "tests/client/frames/LossyLink.h"

namespace kelvo::sim {

struct TFrameRun {
  std::vector<TBytes> Delivered;
  std::uint64_t ElapsedMs = 0;  // until the last frame was delivered
  std::uint64_t ChunksSent = 0;
  bool Finished = false;
};

// Sends `frames` from a sender to a receiver of the chosen mode over `down` (chunks) and
// `up` (acks, nacks); stops when all are delivered and acknowledged or at `limitMs`. Like the
// session, a frame started on an ack is pumped at once unless `pumpOnStart` is false (then
// chunks leave only on the 10 ms send steps, the pure pacing ceiling).
inline TFrameRun RunFrames(bool windowed, const std::vector<TBytes>& frames, TLossyLink& down,
                           TLossyLink& up, std::uint64_t limitMs, bool pumpOnStart = true) {
  TFrameRun run;
  TFrameWindowSender tx;
  tx.SetMaxInFlight(4);
  tx.SetLegacy(!windowed);
  TFrameReceiver rx1;
  TFrameWindowReceiver rx2;
  std::size_t next = 0;
  auto pump = [&](std::uint64_t now) {
    auto packets = tx.NextPackets(40, now);
    run.ChunksSent += packets.size();
    down.Send(packets, now);
  };
  auto tryStart = [&](std::uint64_t now) {
    if (next < frames.size() && tx.CanStart()) {
      tx.Start(frames[next++], now);
      if (pumpOnStart) pump(now);
    }
  };
  auto deliver = [&](TBytes blob, std::uint64_t now) {
    run.Delivered.push_back(std::move(blob));
    run.ElapsedMs = now;
  };
  for (std::uint64_t now = 1; now <= limitMs; ++now) {
    for (const TBytes& p : down.Receive(now)) {
      TBytes reply;
      if (windowed) {
        for (TBytes& blob : rx2.HandleChunk(p, now, reply)) deliver(std::move(blob), now);
      } else {
        TBytes blob;
        if (rx1.HandleChunk(p, now, blob, reply)) deliver(std::move(blob), now);
      }
      if (!reply.empty()) up.Send(reply, now);
    }
    for (const TBytes& p : up.Receive(now)) {
      std::uint64_t ms = 0;
      if (p[0] == pkFrameAck) {
        if (tx.HandleAck(p, now, ms)) tryStart(now);
      } else {
        tx.HandleNack(p);
      }
    }
    if (now % 10 == 0) {
      tryStart(now);
      pump(now);
      if (windowed) {
        up.Send(rx2.PendingNacks(now, 20), now);
      } else {
        TBytes nack;
        if (rx1.PendingNack(now, 20, nack)) up.Send(nack, now);
      }
    }
    if (next == frames.size() && !tx.InFlight()) {
      run.Finished = true;
      break;
    }
  }
  return run;
}

struct TChannelRun {
  std::vector<TBytes> AtB;  // payloads B received from A, pieces joined
  std::vector<TBytes> AtA;  // payloads A received from B
  std::uint64_t ElapsedMs = 0;
  bool Finished = false;
};

// Moves `aToB` from channel A to channel B and `bToA` the other way, each payload posted
// with PostBytes under kind `kind` while the sender's backlog stays below `holdBack`.
inline TChannelRun RunChannel(const std::vector<TBytes>& aToB, const std::vector<TBytes>& bToA,
                              TLossyLink& ab, TLossyLink& ba, std::uint64_t limitMs,
                              std::size_t holdBack = 200) {
  TChannelRun run;
  TMsgChannel a, b;
  std::size_t nextA = 0, nextB = 0;
  TBytes partA, partB;
  auto post = [&](TMsgChannel& ch, const std::vector<TBytes>& list, std::size_t& next) {
    while (next < list.size() && ch.Backlog() < holdBack && ch.Room() >= TMsgChannel::PiecesFor(list[next].size()))
      ch.PostBytes(7, list[next++]);
  };
  auto take = [&](TMsgChannel& ch, const TBytes& p, TBytes& part, std::vector<TBytes>& into) {
    if (p[0] == pkChannelAck) {
      ch.HandleAck(p);
      return;
    }
    for (TChannelMsg& m : ch.HandleMsg(p)) {
      part.insert(part.end(), m.Data.begin(), m.Data.end());
      if (!m.More) into.push_back(std::move(part)), part.clear();
    }
  };
  for (std::uint64_t now = 1; now <= limitMs; ++now) {
    for (const TBytes& p : ab.Receive(now)) take(b, p, partB, run.AtB);
    for (const TBytes& p : ba.Receive(now)) take(a, p, partA, run.AtA);
    if (now % 10 == 0) {
      post(a, aToB, nextA);
      post(b, bToA, nextB);
      ab.Send(a.Poll(now), now);
      ba.Send(b.Poll(now), now);
    }
    if (run.AtB.size() == aToB.size() && run.AtA.size() == bToA.size() && a.Backlog() == 0 &&
        b.Backlog() == 0) {
      run.ElapsedMs = now;
      run.Finished = true;
      break;
    }
  }
  return run;
}

struct TInputRun {
  std::vector<TInputEvent> Added;
  std::vector<TInputEvent> Applied;
  bool Finished = false;
};

// Adds `count` events in random bursts, sending the packet at once after each and again
// every 100 ms while events are pending.
inline TInputRun RunInput(std::size_t count, std::uint32_t seed, TLossyLink& down, TLossyLink& up,
                          std::uint64_t limitMs) {
  TInputRun run;
  TInputSender tx;
  TInputReceiver rx;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> burst(0, 6), coord(-32768, 32767), kind(1, 6);
  std::uint32_t seq = 0;
  for (std::uint64_t now = 1; now <= limitMs; ++now) {
    for (const TBytes& p : down.Receive(now)) {
      TBytes ack = rx.HandleInput(p, [&](const TInputEvent& e) { run.Applied.push_back(e); });
      if (!ack.empty()) up.Send(ack, now);
    }
    for (const TBytes& p : up.Receive(now)) tx.HandleAck(p);
    if (run.Added.size() < count) {
      for (int n = burst(random) == 0 ? 3 : 0; n > 0 && run.Added.size() < count; --n) {
        TInputEvent e{++seq, static_cast<std::uint8_t>(kind(random)), static_cast<std::int16_t>(coord(random)),
                      static_cast<std::int16_t>(coord(random)), static_cast<std::int32_t>(random())};
        tx.Add(e.Kind, e.X, e.Y, e.Data);
        run.Added.push_back(e);
        down.Send(tx.Packet(), now);
      }
    }
    if (now % 100 == 0 && tx.Pending() > 0) down.Send(tx.Packet(), now);
    if (run.Added.size() == count && tx.Pending() == 0) {
      run.Finished = true;
      break;
    }
  }
  return run;
}

}  // namespace kelvo::sim
