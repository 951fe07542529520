// Loopback recording on PulseAudio: the monitor source of the default sink.
#include <cstring>

#include "client/media/audio/KelvoAudio.h"
#include "client/media/audio/PulseConnection_pulse.h"

namespace kelvo {

// Shared by the constructor and the callbacks, which reach it through the user pointer; the
// callbacks run on the loop's thread, and the constructor holds the loop lock while it waits.
struct TLoopbackCapture::TState {
  TPulseConnection* Pulse = nullptr;
  pa_stream* Stream = nullptr;
  std::unique_ptr<TAudioConverter> Converter;
  // Filled by the query callbacks.
  bool Answered = false;
  std::string DefaultSink;
  bool SinkFound = false;
  pa_sample_spec SinkSpec{};
  std::string Monitor;
};

namespace {

using TState = TLoopbackCapture::TState;

void OnServerInfo(pa_context*, const pa_server_info* AInfo, void* AUser) {
  auto* st = static_cast<TState*>(AUser);
  // A missing reply or a missing name leaves DefaultSink empty, which the constructor reports as
  // "No playback device".
  if (AInfo && AInfo->default_sink_name) st->DefaultSink = AInfo->default_sink_name;
  st->Answered = true;
  st->Pulse->Signal();
}

void OnSinkInfo(pa_context*, const pa_sink_info* AInfo, int AEol, void* AUser) {
  auto* st = static_cast<TState*>(AUser);
  // Only the first entry is kept; the list ends with one more call where AEol is nonzero and there
  // is no info.
  if (AEol == 0 && AInfo && !st->SinkFound) {
    st->SinkFound = true;
    st->SinkSpec = AInfo->sample_spec;
    if (AInfo->monitor_source_name) st->Monitor = AInfo->monitor_source_name;
  }
  // Signals only at the end of the list, when AEol is positive at the end or negative on error, so
  // a waiter never wakes before the entry has been stored.
  if (AEol != 0) {
    st->Answered = true;
    st->Pulse->Signal();
  }
}

void OnStreamState(pa_stream*, void* AUser) { static_cast<TState*>(AUser)->Pulse->Signal(); }

// Drains every fragment the server has ready, so several fragments can arrive in one callback.
// Byte counts become frames by dividing by the frame size: 1920 bytes of stereo float (8-byte
// frames) give 240 frames.
void OnRead(pa_stream* AStream, std::size_t, void* AUser) {
  auto* st = static_cast<TState*>(AUser);
  const std::size_t frame = std::size_t(st->Converter->Format().BlockAlign);
  const void* data = nullptr;
  std::size_t n = 0;
  while (pa_stream_readable_size(AStream) > 0) {
    // With n == 0 the buffer is empty and there is nothing to drop; each successful peek must be
    // released with pa_stream_drop before the next one.
    if (pa_stream_peek(AStream, &data, &n) < 0 || n == 0) break;
    if (data)
      st->Converter->AddFrames(static_cast<const std::uint8_t*>(data), n / frame);
    else
      st->Converter->AddSilence(n / frame);  // a hole: nothing was played there
    pa_stream_drop(AStream);
  }
}

// The sink's own format when the converter reads it, else 32-bit float at the sink's rate.
pa_sample_spec RecordSpec(const pa_sample_spec& ASink) {
  pa_sample_spec sampleSpec = ASink;
  switch (ASink.format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_FLOAT32LE:
      break;
    default:
      // Any other sink format is recorded as float, and the server converts the samples.
      sampleSpec.format = PA_SAMPLE_FLOAT32LE;
  }
  if (sampleSpec.rate < 8000) sampleSpec.rate = kSoundRate;
  return sampleSpec;
}

// The frame size covers all channels: stereo float gives BlockAlign 8 and Bits 32.
TAudioFormat FormatOf(const pa_sample_spec& ASpec) {
  TAudioFormat f;
  f.Channels = ASpec.channels;
  f.Rate = int(ASpec.rate);
  f.BlockAlign = int(pa_frame_size(&ASpec));
  f.Bits = int(pa_sample_size(&ASpec) * 8);
  f.Float = ASpec.format == PA_SAMPLE_FLOAT32LE;
  return f;
}

}  // namespace

// Runs in order, all under the loop lock: ask for the default sink, look up that sink for its
// format and monitor source, build the converter for the record format, then connect a record
// stream to the monitor and wait until it is ready.
TLoopbackCapture::TLoopbackCapture()
    : FPulse(std::make_unique<TPulseConnection>("Kelvo loopback", "No audio devices")),
      FState(std::make_unique<TState>()) {
  TState& st = *FState;
  st.Pulse = FPulse.get();
  TPulseConnection::TLock lock(*FPulse);
  pa_context* ctx = FPulse->Context();
  st.Answered = false;
  // Success is judged by what OnServerInfo stored, not by Run's return value.
  FPulse->Run(pa_context_get_server_info(ctx, OnServerInfo, &st), TPulseConnection::kWaitMs);
  if (st.DefaultSink.empty()) throw EKelvoAudio("No playback device");
  st.Answered = false;
  FPulse->Run(pa_context_get_sink_info_by_name(ctx, st.DefaultSink.c_str(), OnSinkInfo, &st),
              TPulseConnection::kWaitMs);
  if (!st.SinkFound || st.Monitor.empty()) throw EKelvoAudio("Cannot open the playback device");
  if (!pa_sample_spec_valid(&st.SinkSpec)) throw EKelvoAudio("No audio format");
  const pa_sample_spec sampleSpec = RecordSpec(st.SinkSpec);
  st.Converter = std::make_unique<TAudioConverter>(FormatOf(sampleSpec));  // raises "Unsupported audio format"

  st.Stream = pa_stream_new(ctx, "Kelvo loopback", &sampleSpec, nullptr);
  if (!st.Stream) throw EKelvoAudio("No capture service");
  pa_stream_set_state_callback(st.Stream, OnStreamState, &st);
  pa_stream_set_read_callback(st.Stream, OnRead, &st);
  pa_buffer_attr attr;
  // Every byte 0xFF makes each field (uint32_t)-1, the library's "server default" for each field
  // not set below.
  std::memset(&attr, 0xFF, sizeof attr);
  // At 48 kHz stereo float, 10 ms is 480 frames, or 3840 bytes per fragment.
  attr.fragsize = std::uint32_t(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &sampleSpec));  // 10 ms pieces
  // With DONT_MOVE the stream is not moved to another source; if this monitor goes away, the
  // stream fails and Poll reports it.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(st.Stream, st.Monitor.c_str(), &attr, flags) < 0) {
    pa_stream_unref(st.Stream);
    st.Stream = nullptr;
    throw EKelvoAudio("Cannot record the playback device");
  }
  // OnStreamState signals on every change; the wait ends on READY, on a failed or terminated
  // state, or after kWaitMs.
  FPulse->WaitFor(
      [&st] {
        const pa_stream_state_t s = pa_stream_get_state(st.Stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
      },
      TPulseConnection::kWaitMs);
  // A timeout while still connecting also ends here, so the stream is disconnected before it is
  // released.
  if (pa_stream_get_state(st.Stream) != PA_STREAM_READY) {
    pa_stream_disconnect(st.Stream);
    pa_stream_unref(st.Stream);
    st.Stream = nullptr;
    throw EKelvoAudio("Cannot start recording");
  }
}

// FState is destroyed before FPulse (reverse member order), so the stream is torn down here while
// the connection still exists. The callbacks are cleared first, under the lock, so none reaches
// FState afterwards.
TLoopbackCapture::~TLoopbackCapture() {
  TPulseConnection::TLock lock(*FPulse);
  if (FState->Stream) {
    pa_stream_set_read_callback(FState->Stream, nullptr, nullptr);
    pa_stream_set_state_callback(FState->Stream, nullptr, nullptr);
    pa_stream_disconnect(FState->Stream);
    pa_stream_unref(FState->Stream);
    FState->Stream = nullptr;
  }
}

// Takes the lock because OnRead fills the converter on the loop thread. It throws once the context
// is no longer good or the stream has left READY; otherwise it returns the blocks completed since
// the last call.
std::vector<TBytes> TLoopbackCapture::Poll() {
  TPulseConnection::TLock lock(*FPulse);
  if (!FPulse->Alive() || pa_stream_get_state(FState->Stream) != PA_STREAM_READY)
    throw EKelvoAudio("Sound capture stopped");
  return FState->Converter->TakeBlocks();
}

TAudioFormat TLoopbackCapture::Format() const { return FState->Converter->Format(); }

}  // namespace kelvo
