#pragma once
// Owning handles for the FFmpeg objects the back ends use, and the libraries' set-up.
#include <cstdint>
#include <memory>

#include "base/Bytes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace kelvo::av {

struct TCodecContextFree {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct TFrameFree {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct TPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct TBufferUnref {
  void operator()(AVBufferRef* p) const { av_buffer_unref(&p); }
};

using TCodecContext = std::unique_ptr<AVCodecContext, TCodecContextFree>;
using TFrame = std::unique_ptr<AVFrame, TFrameFree>;
using TPacket = std::unique_ptr<AVPacket, TPacketFree>;
using TBuffer = std::unique_ptr<AVBufferRef, TBufferUnref>;

// Quietens the libraries' own logging once (their failures reach us as error codes).
void InitLibraries();

// A frame describing an NV12 picture in memory the caller owns (no copy is made).
TFrame WrapNV12(const std::uint8_t* nv12, int width, int height);

// Hands one picture to an encoder: false when it wants its output read first (EAGAIN).
bool SendPicture(AVCodecContext* context, AVFrame* picture, std::int64_t pts, bool key);
// Takes one coded unit out of an encoder: false when none is ready.
bool ReceiveUnit(AVCodecContext* context, AVPacket* packet, TBytes& unit, std::int64_t& pts);
// The encoder's out-of-band parameter sets (empty when it puts them in-band).
TBytes ExtraData(const AVCodecContext* context);

}  // namespace kelvo::av
