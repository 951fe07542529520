#pragma once
// The viewer as the session sees it: where pictures go, where input comes from, and the texts
// the session shows (caption, info line, notice). The viewer window implements it; the
// headless viewer (HeadlessViewer.h) keeps the picture in memory for tests and kelvo-cli.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"

namespace kelvo {

class IViewerSurface {
 public:
  virtual ~IViewerSurface() = default;

  // ---- pictures (errors raise; the session asks for a full picture then)
  // Paints a screen update into the picture.
  virtual void ShowUpdate(TByteView AUpdate) = 0;
  // The pixels a decoded W x H picture goes into (32-bit BGRA, top row first). Raises for a
  // side outside 1..8192.
  virtual void VideoTarget(int AW, int AH, std::uint8_t*& ABits, std::ptrdiff_t& AStride) = 0;
  // A decoded picture was written into the target.
  virtual void VideoDone() = 0;
  // The size of the picture shown now (0 x 0 before the first).
  virtual void PictureSize(int& AW, int& AH) const = 0;

  // ---- texts
  virtual void SetCaption(const std::string& ACaption) = 0;
  virtual void SetSessionInfo(const std::string& ATitle, const std::string& ASub) = 0;
  // Empty removes the notice.
  virtual void SetNotice(const std::string& AText) = 0;

  // ---- questions
  // Asks for the unattended-access password; nothing when the person cancelled.
  virtual void AskPassword(std::function<void(std::optional<std::string>)> ADone) = 0;

  // ---- ending
  // The session hands the viewer back to itself: it is freed now (ASelf simply goes), or
  // kept until a modal dialog of its own has closed. Events are no longer raised either way.
  virtual void FreeSafely(std::unique_ptr<IViewerSurface> ASelf) = 0;

  // ---- events for the session (all optional)
  std::function<void(std::uint8_t AKind, std::int16_t AX, std::int16_t AY, std::int32_t AData)> OnInput;
  std::function<void()> OnUserClose;
  std::function<void(bool)> OnMute;
};

}  // namespace kelvo
