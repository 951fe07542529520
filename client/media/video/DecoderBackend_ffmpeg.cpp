/*
 * Puts libavcodec's H.264 decoder behind IH264DecoderBackend. Submit copies one access unit into a
 * padded buffer and sends it, Receive takes one frame and describes its planes without copying,
 * and Flush resets the decoder's state. The plane pointers refer to FFrame, which the next Receive
 * unreferences, so a picture lasts only until then.
 */
#include <cerrno>

#include "client/media/video/AvCommon_ffmpeg.h"
#include "client/media/video/DecoderBackend.h"
#include "client/media/video/MFError.h"

namespace kelvo {

namespace {

class TLibraryDecoder final : public IH264DecoderBackend {
 public:
  TLibraryDecoder(std::int64_t maxPixels, int threads) : FPacket(av_packet_alloc()), FFrame(av_frame_alloc()) {
    av::InitLibraries();
    // The packet and frame allocations are checked together, before any codec work.
    if (!FPacket || !FFrame) throw EKelvoMF("av_frame_alloc failed");
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) throw EKelvoMF("No H.264 decoder on this PC");
    FContext.reset(avcodec_alloc_context3(codec));
    if (!FContext) throw EKelvoMF("avcodec_alloc_context3 failed");
    // Slice threads only: frame threads would hold pictures back.
    FContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
    FContext->thread_type = FF_THREAD_SLICE;
    FContext->thread_count = threads;
    // The decoder itself refuses pictures larger than maxPixels.
    FContext->max_pixels = maxPixels;
    const int result = avcodec_open2(FContext.get(), codec, nullptr);
    if (result < 0) RaiseFailedCall("avcodec_open2", result);
  }

  TSubmitResult Submit(TByteView data, std::int64_t pts) override {
    // The library reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes beyond the end.
    FInput.assign(data.begin(), data.end());
    // The padding bytes are zeroed.
    FInput.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // The reused packet is cleared of whatever an earlier send left in it.
    av_packet_unref(FPacket.get());
    FPacket->data = FInput.data();
    FPacket->size = static_cast<int>(data.size());
    FPacket->pts = pts;
    const int result = avcodec_send_packet(FContext.get(), FPacket.get());
    // The borrowed pointer is cleared so the next unref does not touch FInput, which the packet
    // does not own.
    FPacket->data = nullptr;
    FPacket->size = 0;
    // Busy means the decoder's output has to be read before this unit is accepted.
    if (result == AVERROR(EAGAIN)) return TSubmitResult::srBusy;
    return result < 0 ? TSubmitResult::srFailed : TSubmitResult::srAccepted;
  }

  bool Receive(TDecodedPicture& picture, bool& failed) override {
    failed = false;
    av_frame_unref(FFrame.get());
    const int result = avcodec_receive_frame(FContext.get(), FFrame.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return false;
    if (result < 0) {
      failed = true;
      return false;
    }
    const AVFrame* f = FFrame.get();
    picture = TDecodedPicture{};
    picture.Width = f->width;
    picture.Height = f->height;
    // YUVJ420P, the full-range form, also counts as 4:2:0. Any other format leaves Yuv420 false.
    picture.Yuv420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P ||
                     f->format == AV_PIX_FMT_NV12;
    picture.Y = f->data[0];
    picture.YStride = f->linesize[0];
    picture.UVStride = f->linesize[1];
    // NV12 keeps U and V interleaved in plane 1, so V starts one byte after U with step 2. The
    // planar formats use planes 1 and 2 with step 1.
    if (f->format == AV_PIX_FMT_NV12) {
      picture.U = f->data[1];
      picture.V = f->data[1] + 1;
      picture.UVStep = 2;
    } else {
      picture.U = f->data[1];
      picture.V = f->data[2];
      picture.UVStep = 1;
    }
    return true;
  }

  void Flush() override { avcodec_flush_buffers(FContext.get()); }

 private:
  av::TCodecContext FContext;
  av::TPacket FPacket;
  av::TFrame FFrame;
  TBytes FInput;
};

}  // namespace

std::unique_ptr<IH264DecoderBackend> CreateLibraryDecoder(std::int64_t maxPixels, int threads) {
  return std::make_unique<TLibraryDecoder>(maxPixels, threads);
}

}  // namespace kelvo
