#pragma once
// libavcodec encoders behind the back-end interface.
#include <memory>

#include "client/media/video/EncoderBackend.h"

struct AVCodec;

namespace kelvo {

// A software encoder of libavcodec fed with NV12 pictures (libx264 with low-delay settings,
// or another H.264 encoder that takes NV12).
std::unique_ptr<IH264EncoderBackend> CreateSoftwareEncoder(const AVCodec* codec, const TEncoderSettings& settings);

// The VA-API hardware encoder; raises when no device or encoder can be set up.
std::unique_ptr<IH264EncoderBackend> CreateVaapiEncoder(const TEncoderSettings& settings);
// True when a VA-API device opens on this machine (asked once).
bool VaapiDeviceAvailable();

}  // namespace kelvo
