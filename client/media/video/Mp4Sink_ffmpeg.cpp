/*
 * TMp4File encodes NV12 pictures with libx264 and muxes them into an MP4 file, with every time in
 * milliseconds. Write sends a picture stamped with its time and drains the encoder. Each drained
 * packet is held until the next packet's pts gives its duration. Finish flushes the encoder, gives
 * the last held packet a duration up to endMs, writes the trailer and closes the file. The
 * constructor must succeed before Write, and Finish ends the file.
 */
#include <cerrno>
#include <algorithm>

extern "C" {
#include <libavutil/opt.h>
}

#include "client/media/video/AvCommon_ffmpeg.h"
#include "client/media/video/MFError.h"
#include "client/media/video/Mp4Sink.h"

namespace kelvo {

namespace {

// Closes the file handle if it was opened, so a failure after avio_open still closes the file.
struct TOutputFree {
  void operator()(AVFormatContext* p) const {
    if (p->pb) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};

constexpr AVRational kMillis{1, 1000};

// libx264 into libavformat's mp4 muxer. Each packet is held back until the next one (or the
// end) tells how long its picture is shown.
class TMp4File final : public IMp4Sink {
 public:
  TMp4File(const std::string& fileName, int width, int height, int fps, int kbps)
      : FPacket(av_packet_alloc()), FHeld(av_packet_alloc()) {
    av::InitLibraries();
    if (!FPacket || !FHeld) throw EKelvoMF("av_packet_alloc failed");
    AVFormatContext* raw = nullptr;
    int result = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
    if (result < 0 || !raw) RaiseFailedCall("avformat_alloc_output_context2", result);
    FOutput.reset(raw);

    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw EKelvoMF("No H.264 encoder could be set up: libx264 is missing");
    FContext.reset(avcodec_alloc_context3(codec));
    if (!FContext) throw EKelvoMF("avcodec_alloc_context3 failed");
    AVCodecContext* ctx = FContext.get();
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    // With a millisecond time base, a frame's pts is stampMs unchanged.
    ctx->time_base = kMillis;
    ctx->framerate = AVRational{fps, 1};
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->field_order = AV_FIELD_PROGRESSIVE;
    ctx->bit_rate = static_cast<std::int64_t>(kbps) * 1000;
    ctx->max_b_frames = 0;
    // A key frame comes at least every ten seconds' worth of pictures at the nominal rate. For
    // example, 10 fps gives a GOP of 100.
    ctx->gop_size = fps * 10;
    // Zero lets libavcodec choose the number of threads.
    ctx->thread_count = 0;
    // The mp4 muxer wants SPS/PPS in the codec's extradata rather than in the stream.
    if (FOutput->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    result = avcodec_open2(ctx, codec, nullptr);
    if (result < 0) RaiseFailedCall("avcodec_open2", result);

    FStream = avformat_new_stream(FOutput.get(), nullptr);
    if (!FStream) throw EKelvoMF("avformat_new_stream failed");
    // avformat_write_header may replace this time base, which is why WriteHeld rescales each
    // packet.
    FStream->time_base = kMillis;
    FStream->avg_frame_rate = AVRational{fps, 1};
    // This runs after avcodec_open2, so the extradata made by opening is copied into the stream.
    result = avcodec_parameters_from_context(FStream->codecpar, ctx);
    if (result < 0) RaiseFailedCall("avcodec_parameters_from_context", result);

    // "file:" keeps the name a plain path whatever it looks like (no other protocols).
    result = avio_open(&FOutput->pb, ("file:" + fileName).c_str(), AVIO_FLAG_WRITE);
    if (result < 0) RaiseFailedCall("avio_open", result);
    result = avformat_write_header(FOutput.get(), nullptr);
    if (result < 0) RaiseFailedCall("avformat_write_header", result);
  }

  void Write(const std::uint8_t* nv12, std::int64_t stampMs) override {
    av::TFrame frame = av::WrapNV12(nv12, FContext->width, FContext->height);
    frame->pts = stampMs;
    const int result = avcodec_send_frame(FContext.get(), frame.get());
    if (result < 0) RaiseFailedCall("avcodec_send_frame", result);
    Drain();
  }

  void Finish(std::int64_t endMs) override {
    const int result = avcodec_send_frame(FContext.get(), nullptr);
    // End of stream is accepted here, since the encoder may already be flushed.
    if (result < 0 && result != AVERROR_EOF) RaiseFailedCall("avcodec_send_frame", result);
    Drain();
    if (FHaveHeld) {
      // The last picture lasts until endMs, with at least 1. For example, endMs 5000 and a held
      // pts of 4960 give 40.
      FHeld->duration = std::max<std::int64_t>(1, endMs - FHeld->pts);
      WriteHeld();
    }
    const int trailer = av_write_trailer(FOutput.get());
    if (trailer < 0) RaiseFailedCall("av_write_trailer", trailer);
    const int closed = avio_closep(&FOutput->pb);
    if (closed < 0) RaiseFailedCall("avio_closep", closed);
  }

 private:
  void Drain() {
    for (;;) {
      const int result = avcodec_receive_packet(FContext.get(), FPacket.get());
      // EAGAIN means the encoder wants more input; EOF comes after the flush. Both end this drain
      // normally.
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      if (result < 0) RaiseFailedCall("avcodec_receive_packet", result);
      if (FHaveHeld) {
        // The held packet lasts until the new one starts, with at least 1. For example, pts 1000
        // and 1033 give 33 ms.
        FHeld->duration = std::max<std::int64_t>(1, FPacket->pts - FHeld->pts);
        WriteHeld();
      }
      // Moving the reference leaves FPacket empty for the next receive.
      av_packet_move_ref(FHeld.get(), FPacket.get());
      FHaveHeld = true;
    }
  }

  void WriteHeld() {
    FHeld->stream_index = FStream->index;
    // Converts from milliseconds to the time base the muxer settled on.
    av_packet_rescale_ts(FHeld.get(), kMillis, FStream->time_base);
    const int result = av_interleaved_write_frame(FOutput.get(), FHeld.get());
    // The held state is cleared before any error is raised, so a failed packet is never written
    // twice.
    FHaveHeld = false;
    av_packet_unref(FHeld.get());
    if (result < 0) RaiseFailedCall("av_interleaved_write_frame", result);
  }

  std::unique_ptr<AVFormatContext, TOutputFree> FOutput;
  av::TCodecContext FContext;
  AVStream* FStream = nullptr;
  av::TPacket FPacket;
  av::TPacket FHeld;
  bool FHaveHeld = false;
};

}  // namespace

std::unique_ptr<IMp4Sink> CreateMp4File(const std::string& fileName, int width, int height, int fps, int kbps) {
  return std::make_unique<TMp4File>(fileName, width, height, fps, kbps);
}

}  // namespace kelvo
