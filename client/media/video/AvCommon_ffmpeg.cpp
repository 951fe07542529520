#include "client/media/video/AvCommon_ffmpeg.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "client/media/video/MFError.h"

namespace kelvo::av {

void InitLibraries() {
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
  frame->data[1] = const_cast<std::uint8_t*>(nv12) + static_cast<std::ptrdiff_t>(width) * height;
  frame->linesize[0] = width;
  frame->linesize[1] = width;
  return frame;
}

}  // namespace kelvo::av
