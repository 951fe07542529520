/*
 * Helpers over libavcodec that the encoder and decoder back ends share: a one-time logging set-up,
 * a frame that points into caller-owned NV12 memory, and the send and receive steps of encoding.
 * SendPicture and ReceiveUnit work as a pair on one context: a false from SendPicture means the
 * encoder's output must be taken through ReceiveUnit before the picture is offered again.
 */
#include "client/media/video/AvCommon_ffmpeg.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "client/media/video/MFError.h"

namespace kelvo::av {

void InitLibraries() {
  // The static once_flag sets the level once, even when several threads start back ends at the
  // same time.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

TFrame WrapNV12(const std::uint8_t* nv12, int width, int height) {
  TFrame frame(av_frame_alloc());
  if (!frame) throw EKelvoMF("av_frame_alloc failed");
  frame->format = AV_PIX_FMT_NV12;
  frame->width = width;
  frame->height = height;
  frame->data[0] = const_cast<std::uint8_t*>(nv12);
  // The interleaved chroma plane starts right after width * height luma bytes. For 1920 x 1088
  // that is offset 2088960. The multiplication is done in ptrdiff_t so it cannot overflow int.
  frame->data[1] = const_cast<std::uint8_t*>(nv12) + static_cast<std::ptrdiff_t>(width) * height;
  // An NV12 chroma row holds width / 2 U/V pairs of two bytes, so both planes have rows of width
  // bytes with no padding.
  frame->linesize[0] = width;
  frame->linesize[1] = width;
  return frame;
}

bool SendPicture(AVCodecContext* context, AVFrame* picture, std::int64_t pts, bool key) {
  picture->pts = pts;
  picture->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const int result = avcodec_send_frame(context, picture);
  if (result == AVERROR(EAGAIN)) return false;
  if (result < 0) RaiseFailedCall("avcodec_send_frame", result);
  return true;
}

bool ReceiveUnit(AVCodecContext* context, AVPacket* packet, TBytes& unit, std::int64_t& pts) {
  const int result = avcodec_receive_packet(context, packet);
  // End of stream counts as no unit ready, the same as EAGAIN.
  if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return false;
  if (result < 0) RaiseFailedCall("avcodec_receive_packet", result);
  unit.assign(packet->data, packet->data + packet->size);
  pts = packet->pts;
  // The bytes are copied into unit before the unref releases the packet's buffer.
  av_packet_unref(packet);
  return true;
}

TBytes ExtraData(const AVCodecContext* context) {
  if (!context->extradata || context->extradata_size <= 0) return {};
  return TBytes(context->extradata, context->extradata + context->extradata_size);
}

}  // namespace kelvo::av
