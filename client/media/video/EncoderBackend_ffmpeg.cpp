/*
 * Implements the encoder back end and provider over libavcodec. TSoftwareEncoder opens a given
 * codec with low-delay rate-control settings and encodes synchronously through the shared send and
 * receive helpers. TLibraryEncoders lists candidates: VA-API when both its encoder and a device
 * are available, and then libx264 ahead of the other software H.264 encoders that accept NV12.
 * Each candidate's Create builds a new encoder from the settings it is given.
 */
#include "client/media/video/EncoderBackend_ffmpeg.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

#include "client/media/video/AvCommon_ffmpeg.h"
#include "client/media/video/MFError.h"

namespace kelvo {

namespace {

bool IsX264(const AVCodec* codec) { return std::strcmp(codec->name, "libx264") == 0; }

// Settings an encoder may refuse are set without checking the answer.
void TryOption(AVCodecContext* ctx, const char* name, const char* value) {
  // Without private data there is nowhere to set the option, so it is skipped; a refusal from
  // av_opt_set is ignored.
  if (ctx->priv_data) av_opt_set(ctx->priv_data, name, value, 0);
}

class TSoftwareEncoder final : public IH264EncoderBackend {
 public:
  TSoftwareEncoder(const AVCodec* codec, const TEncoderSettings& settings) : FPacket(av_packet_alloc()) {
    if (!FPacket) throw EKelvoMF("av_packet_alloc failed");
    // Main profile first, Baseline when the encoder refuses it.
    int result = Open(codec, settings, "main");
    if (result < 0) result = Open(codec, settings, "baseline");
    if (result < 0) RaiseFailedCall("avcodec_open2", result);
  }

  // Synchronous: a unit can be received right after its picture has been sent.
  bool Asynchronous() const override { return false; }

  bool Submit(const std::uint8_t* nv12, std::int64_t pts, bool key) override {
    // The frame only points at nv12, and releasing it on return frees the frame structure, not the
    // pixels.
    av::TFrame frame = av::WrapNV12(nv12, FContext->width, FContext->height);
    return av::SendPicture(FContext.get(), frame.get(), pts, key);
  }

  bool Receive(TBytes& unit, std::int64_t& pts) override {
    return av::ReceiveUnit(FContext.get(), FPacket.get(), unit, pts);
  }

  TBytes SequenceHeader() const override { return av::ExtraData(FContext.get()); }

 private:
  int Open(const AVCodec* codec, const TEncoderSettings& s, const char* profile) {
    FContext.reset(avcodec_alloc_context3(codec));
    if (!FContext) throw EKelvoMF("avcodec_alloc_context3 failed");
    AVCodecContext* ctx = FContext.get();
    ctx->width = s.Width;
    ctx->height = s.Height;
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    // With a time base of 1 / Fps, pts counts pictures.
    ctx->time_base = AVRational{1, s.Fps};
    ctx->framerate = AVRational{s.Fps, 1};
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->field_order = AV_FIELD_PROGRESSIVE;
    ctx->gop_size = s.Gop;
    // Without B-frames, units come out in input order, with no reordering delay.
    ctx->max_b_frames = 0;
    // Low-delay variable rate: the mean rate is also the ceiling, over a one-second buffer.
    ctx->bit_rate = static_cast<std::int64_t>(s.Kbps) * 1000;
    ctx->rc_max_rate = ctx->bit_rate;
    // A buffer of bit_rate bits covers one second at the target rate.
    ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 0;  // as many as the encoder finds useful on this machine
    if (IsX264(codec)) {
      TryOption(ctx, "preset", "ultrafast");
      TryOption(ctx, "tune", "zerolatency");
      TryOption(ctx, "forced-idr", "1");
    }
    // The profile is tried on every codec, not only libx264.
    TryOption(ctx, "profile", profile);
    return avcodec_open2(ctx, codec, nullptr);
  }

  av::TCodecContext FContext;
  av::TPacket FPacket;
};

}  // namespace

std::unique_ptr<IH264EncoderBackend> CreateSoftwareEncoder(const AVCodec* codec, const TEncoderSettings& settings) {
  av::InitLibraries();
  return std::make_unique<TSoftwareEncoder>(codec, settings);
}

namespace {

class TLibraryEncoders final : public IH264EncoderProvider {
 public:
  std::vector<TEncoderCandidate> Hardware(std::string& whyNone) override {
    std::vector<TEncoderCandidate> out;
    // VA-API is offered only when the encoder exists and a device opens; otherwise whyNone
    // explains the absence.
    if (avcodec_find_encoder_by_name("h264_vaapi") && VaapiDeviceAvailable()) {
      out.push_back({"VA-API H.264 encoder (hardware)",
                     [](const TEncoderSettings& s) { return CreateVaapiEncoder(s); }});
    } else {
      whyNone = "no hardware H.264 encoder on this PC (graphics driver or virtual machine)";
    }
    return out;
  }

  std::vector<TEncoderCandidate> Software() override {
    av::InitLibraries();
    std::vector<TEncoderCandidate> out;
    if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264")) {
      out.push_back({"libx264 H.264 encoder (software)",
                     [x264](const TEncoderSettings& s) { return CreateSoftwareEncoder(x264, s); }});
    }
    void* it = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&it)) {
      if (!av_codec_is_encoder(codec) || codec->id != AV_CODEC_ID_H264) continue;
      // Comparing only the first 7 characters skips libx264 and any encoder whose name starts with
      // it, since libx264 is listed above.
      if (std::strncmp(codec->name, "libx264", 7) == 0) continue;
      // Hardware and hybrid encoders are left out of the software list.
      if (codec->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID)) continue;
      bool takes_nv12 = false;
      // The list of pixel formats ends with AV_PIX_FMT_NONE. A codec with no list counts as not
      // taking NV12.
      for (const AVPixelFormat* f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
        takes_nv12 = takes_nv12 || *f == AV_PIX_FMT_NV12;
      if (!takes_nv12) continue;
      out.push_back({std::string(codec->name) + " (software)",
                     [codec](const TEncoderSettings& s) { return CreateSoftwareEncoder(codec, s); }});
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<IH264EncoderProvider> DefaultEncoderProvider() { return std::make_shared<TLibraryEncoders>(); }

}  // namespace kelvo
