#pragma once
// Sound for a session: the helped side records what its default output plays and sends it as
// 16 kHz µ-law blocks; the helper's side plays the blocks with a small jitter buffer.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "client/media/audio/AudioConvert.h"
#include "client/media/audio/PlayQueue.h"

namespace kelvo {

class TPulseConnection;

// Records the monitor of the default output (PulseAudio; PipeWire serves the same API).
class TLoopbackCapture {
 public:
  // Opens and starts the recording; raises EKelvoAudio with "No audio devices", "No playback
  // device", "Cannot open the playback device", "No audio format", "Unsupported audio format",
  // "No capture service", "Cannot record the playback device" or "Cannot start recording".
  TLoopbackCapture();
  ~TLoopbackCapture();
  TLoopbackCapture(const TLoopbackCapture&) = delete;
  TLoopbackCapture& operator=(const TLoopbackCapture&) = delete;

  // The complete 320-byte blocks available now (possibly none). Raises EKelvoAudio("Sound capture
  // stopped") once the sound server or the recording has gone.
  std::vector<TBytes> Poll();
  // The format the recording delivers (the output's own where the converter reads it).
  TAudioFormat Format() const;

  struct TState;

 private:
  std::unique_ptr<TPulseConnection> FPulse;
  std::unique_ptr<TState> FState;
};

// Plays 16 kHz µ-law blocks on the default output.
class TAudioPlayer {
 public:
  // Raises EKelvoAudio("Cannot play sound") when there is no output.
  TAudioPlayer();
  ~TAudioPlayer();
  TAudioPlayer(const TAudioPlayer&) = delete;
  TAudioPlayer& operator=(const TAudioPlayer&) = delete;

  // Queues one packet (1 to 1280 µ-law bytes); see TPlayQueue for what is dropped.
  void Play(std::span<const std::uint8_t> APacket);
  // Drops everything queued and pauses (the helper muted).
  void Clear();

  // For diagnostics and tests.
  int Queued() const;
  bool Waiting() const;
  std::uint64_t Dropped() const;

  struct TState;

 private:
  std::unique_ptr<TPulseConnection> FPulse;
  std::unique_ptr<TState> FState;
};

// The session's guard against a capture that opens but keeps failing: after 3 failures within
// 10 s it gives up for the session and says so once.
class TCaptureFailures {
 public:
  static constexpr int kMaxFailures = 3;
  static constexpr std::uint64_t kWindowMs = 10000;

  // Counts a failure at ANowMs; true when the capture may be created again.
  bool Failed(std::uint64_t ANowMs);
  bool GaveUp() const { return FGaveUp; }

 private:
  std::vector<std::uint64_t> FTimes;
  bool FGaveUp = false;
};

}  // namespace kelvo
