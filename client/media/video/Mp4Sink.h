#pragma once
// Where a recording goes: an H.264 encoder and an MP4 file.
#include <cstdint>
#include <memory>
#include <string>

namespace kelvo {

class IMp4Sink {
 public:
  virtual ~IMp4Sink() = default;
  // One NV12 picture of the file's size shown from stampMs on (milliseconds since the first
  // picture, increasing).
  virtual void Write(const std::uint8_t* nv12, std::int64_t stampMs) = 0;
  // The last picture stays until endMs; the file is completed.
  virtual void Finish(std::int64_t endMs) = 0;
};

// An MP4 file of width x height (even) at about fps pictures a second and kbps kbit/s.
std::unique_ptr<IMp4Sink> CreateMp4File(const std::string& fileName, int width, int height, int fps, int kbps);

}  // namespace kelvo
