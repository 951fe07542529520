/*
 * Checks once per process that an H.264 decoder, the libx264 encoder and an mp4 muxer are present.
 * Later calls return the cached answer.
 */
#include <mutex>

#include "client/media/video/AvCommon_ffmpeg.h"
#include "client/media/video/KelvoMF.h"

namespace kelvo {

bool MediaFoundationReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    av::InitLibraries();
    ready = avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr &&
            avcodec_find_encoder_by_name("libx264") != nullptr &&
            av_guess_format("mp4", nullptr, nullptr) != nullptr;
  });
  return ready;
}

}  // namespace kelvo
