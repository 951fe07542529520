// Playback on PulseAudio: a 16 kHz mono stream on the default sink that pulls from the jitter
// buffer. The stream never stops: while the buffer waits for blocks it is fed silence, so the
// server keeps a steady short buffer (no start-up or wake-up delays of a corked stream).
#include <algorithm>
#include <array>
#include <cstring>

#include "client/media/audio/KelvoAudio.h"
#include "client/media/audio/PulseConnection_pulse.h"

namespace kelvo {

struct TAudioPlayer::TState {
  TPulseConnection* Pulse = nullptr;
  pa_stream* Stream = nullptr;
  TPlayQueue Queue;
  std::array<std::int16_t, 2048> Chunk{};  // one write, reused (no allocation per block)
};

namespace {

using TState = TAudioPlayer::TState;

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, kSoundRate, 1};

// Gives the server what it asked for: queued sound, silence for the rest. Lock held.
void Feed(TState& st, std::size_t AWanted) {
  while (AWanted >= 2) {
    const std::size_t want = std::min(AWanted / 2, st.Chunk.size());
    const std::size_t n = st.Queue.Read(st.Chunk.data(), want);
    std::fill(st.Chunk.begin() + std::ptrdiff_t(n), st.Chunk.begin() + std::ptrdiff_t(want), std::int16_t{0});
    if (pa_stream_write(st.Stream, st.Chunk.data(), want * 2, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    AWanted -= want * 2;
  }
}

void OnWrite(pa_stream*, std::size_t ABytes, void* AUser) { Feed(*static_cast<TState*>(AUser), ABytes); }

void OnStreamState(pa_stream*, void* AUser) { static_cast<TState*>(AUser)->Pulse->Signal(); }

}  // namespace

TAudioPlayer::TAudioPlayer()
    : FPulse(std::make_unique<TPulseConnection>("Kelvo sound", "Cannot play sound")),
      FState(std::make_unique<TState>()) {
  TState& st = *FState;
  st.Pulse = FPulse.get();
  TPulseConnection::TLock lock(*FPulse);
  st.Stream = pa_stream_new(FPulse->Context(), "Kelvo sound", &kSpec, nullptr);
  if (!st.Stream) throw EKelvoAudio("Cannot play sound");
  pa_stream_set_state_callback(st.Stream, OnStreamState, &st);
  pa_stream_set_write_callback(st.Stream, OnWrite, &st);
  // A short server buffer (40 ms), so that what waits is in the jitter buffer, where the queue
  // limits see it.
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof attr);
  attr.tlength = 1280;
  attr.minreq = 320;
  attr.prebuf = 0;
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
  bool ok = pa_stream_connect_playback(st.Stream, nullptr, &attr, flags, nullptr, nullptr) >= 0;
  if (ok) {
    FPulse->WaitFor(
        [&st] {
          const pa_stream_state_t s = pa_stream_get_state(st.Stream);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        TPulseConnection::kWaitMs);
    ok = pa_stream_get_state(st.Stream) == PA_STREAM_READY;
    if (!ok) pa_stream_disconnect(st.Stream);
  }
  if (!ok) {
    pa_stream_unref(st.Stream);
    st.Stream = nullptr;
    throw EKelvoAudio("Cannot play sound");
  }
}

TAudioPlayer::~TAudioPlayer() {
  TPulseConnection::TLock lock(*FPulse);
  if (FState->Stream) {
    pa_stream_set_write_callback(FState->Stream, nullptr, nullptr);
    pa_stream_set_state_callback(FState->Stream, nullptr, nullptr);
    pa_stream_disconnect(FState->Stream);
    pa_stream_unref(FState->Stream);
    FState->Stream = nullptr;
  }
}

void TAudioPlayer::Play(std::span<const std::uint8_t> APacket) {
  TPulseConnection::TLock lock(*FPulse);
  FState->Queue.Play(APacket);
}

void TAudioPlayer::Clear() {
  TPulseConnection::TLock lock(*FPulse);
  FState->Queue.Clear();
  // What the server holds goes too (at most the 40 ms buffer).
  if (pa_stream_get_state(FState->Stream) != PA_STREAM_READY) return;
  if (pa_operation* op = pa_stream_flush(FState->Stream, nullptr, nullptr)) pa_operation_unref(op);
}

int TAudioPlayer::Queued() const {
  TPulseConnection::TLock lock(*FPulse);
  return FState->Queue.InUse();
}

bool TAudioPlayer::Waiting() const {
  TPulseConnection::TLock lock(*FPulse);
  return FState->Queue.Waiting();
}

std::uint64_t TAudioPlayer::Dropped() const {
  TPulseConnection::TLock lock(*FPulse);
  return FState->Queue.Dropped();
}

}  // namespace kelvo
