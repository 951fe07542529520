/*
 * Wraps libavcodec's h264_vaapi encoder behind IH264EncoderBackend. The constructor opens a VA-API
 * device, builds a pool of VA surfaces with NV12 content at the settings' size on top of it, and
 * then opens the codec. If an attempt fails, it tries again with another profile and rate mode.
 * Each Submit copies the caller's NV12 picture into a fresh surface from that pool and sends it.
 * Receive pulls finished units through the one packet the object owns. Asynchronous() returns
 * true, so the core polls this back end instead of draining it right after each submit.
 * VaapiDeviceAvailable probes for a device once per process.
 */
#include <cerrno>
#include <mutex>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "client/media/video/AvCommon_ffmpeg.h"
#include "client/media/video/EncoderBackend_ffmpeg.h"
#include "client/media/video/MFError.h"

namespace kelvo {

namespace {

// Returns an empty buffer when no device opens, and leaves the library's negative code in result
// for the error message.
av::TBuffer OpenDevice(int& result) {
  AVBufferRef* device = nullptr;
  result = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
  return av::TBuffer(result < 0 ? nullptr : device);
}

// The graphics card's encoder: pictures are uploaded into VA surfaces and come back later,
// so the core treats it as asynchronous and polls for its output.
class TVaapiEncoder final : public IH264EncoderBackend {
 public:
  // The order is fixed: the device must exist before the frames context made from it, and the
  // frames context before the codec context that refers to it.
  explicit TVaapiEncoder(const TEncoderSettings& s) : FPacket(av_packet_alloc()) {
    av::InitLibraries();
    if (!FPacket) throw EKelvoMF("av_packet_alloc failed");
    const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
    if (!codec) throw EKelvoMF("The VA-API H.264 encoder is not built into this FFmpeg");
    int result = 0;
    FDevice = OpenDevice(result);
    if (!FDevice) RaiseFailedCall("av_hwdevice_ctx_create", result);
    FFrames.reset(av_hwframe_ctx_alloc(FDevice.get()));
    if (!FFrames) throw EKelvoMF("av_hwframe_ctx_alloc failed");
    auto* frames = reinterpret_cast<AVHWFramesContext*>(FFrames->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = s.Width;
    frames->height = s.Height;
    frames->initial_pool_size = 16;
    result = av_hwframe_ctx_init(FFrames.get());
    if (result < 0) RaiseFailedCall("av_hwframe_ctx_init", result);

    // Main profile first, then Constrained Baseline; variable rate first, then constant.
    result = Open(codec, s, FF_PROFILE_H264_MAIN, "VBR");
    // Each attempt builds a new codec context, so a refused combination leaves nothing behind in
    // FContext.
    if (result < 0) result = Open(codec, s, FF_PROFILE_H264_CONSTRAINED_BASELINE, "VBR");
    if (result < 0) result = Open(codec, s, FF_PROFILE_H264_CONSTRAINED_BASELINE, "CBR");
    // The code reported is the one from the last attempt, Constrained Baseline with CBR.
    if (result < 0) RaiseFailedCall("avcodec_open2", result);
  }

  bool Asynchronous() const override { return true; }

  // SendPicture's false return is what the core reads as "not accepted". The core then collects
  // output and submits once more.
  bool Submit(const std::uint8_t* nv12, std::int64_t pts, bool key) override {
    av::TFrame surface(av_frame_alloc());
    if (!surface) throw EKelvoMF("av_frame_alloc failed");
    int result = av_hwframe_get_buffer(FFrames.get(), surface.get(), 0);
    if (result < 0) RaiseFailedCall("av_hwframe_get_buffer", result);
    // The caller's buffer must hold a whole NV12 picture at the context's size (width x height x 3
    // / 2 bytes). The core fills it at its padded size, which is also the size the encoder is
    // opened with.
    av::TFrame picture = av::WrapNV12(nv12, FContext->width, FContext->height);
    result = av_hwframe_transfer_data(surface.get(), picture.get(), 0);
    if (result < 0) RaiseFailedCall("av_hwframe_transfer_data", result);
    return av::SendPicture(FContext.get(), surface.get(), pts, key);
  }

  bool Receive(TBytes& unit, std::int64_t& pts) override {
    return av::ReceiveUnit(FContext.get(), FPacket.get(), unit, pts);
  }

  TBytes SequenceHeader() const override { return av::ExtraData(FContext.get()); }

 private:
  // Returns avcodec_open2's code so the constructor can fall through to the next combination.
  // Allocation failure throws instead.
  int Open(const AVCodec* codec, const TEncoderSettings& s, int profile, const char* rateMode) {
    FContext.reset(avcodec_alloc_context3(codec));
    if (!FContext) throw EKelvoMF("avcodec_alloc_context3 failed");
    AVCodecContext* ctx = FContext.get();
    ctx->width = s.Width;
    ctx->height = s.Height;
    ctx->pix_fmt = AV_PIX_FMT_VAAPI;
    ctx->hw_frames_ctx = av_buffer_ref(FFrames.get());
    // With a time base of one picture, the pts the core passes, its picture counter, is a valid
    // time stamp.
    ctx->time_base = AVRational{1, s.Fps};
    ctx->framerate = AVRational{s.Fps, 1};
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->gop_size = s.Gop;
    ctx->max_b_frames = 0;
    ctx->profile = profile;
    ctx->bit_rate = static_cast<std::int64_t>(s.Kbps) * 1000;
    ctx->rc_max_rate = ctx->bit_rate;
    // The peak rate equals the target, and the buffer holds one second of bits. For example, 4000
    // kbps gives 4,000,000 for all three values.
    ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate);
    av_opt_set(ctx->priv_data, "rc_mode", rateMode, 0);
    av_opt_set_int(ctx->priv_data, "async_depth", 1, 0);
    return avcodec_open2(ctx, codec, nullptr);
  }

  // Members are destroyed in reverse order, so the packet and the codec context go before the
  // frames pool and the device they depend on.
  av::TBuffer FDevice;
  av::TBuffer FFrames;
  av::TCodecContext FContext;
  av::TPacket FPacket;
};

}  // namespace

bool VaapiDeviceAvailable() {
  static std::once_flag once;
  static bool available = false;
  // Only whether a device opened is remembered; the device itself is not kept.
  std::call_once(once, [] {
    av::InitLibraries();
    int result = 0;
    available = OpenDevice(result) != nullptr;
  });
  return available;
}

std::unique_ptr<IH264EncoderBackend> CreateVaapiEncoder(const TEncoderSettings& settings) {
  return std::make_unique<TVaapiEncoder>(settings);
}

}  // namespace kelvo
