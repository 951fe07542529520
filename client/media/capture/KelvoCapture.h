#pragma once
// Screen capture for a session: the picture cut into 64 x 64 tiles, changed tiles sent as
// zlib-compressed screen updates, whole pictures handed to the video encoder, and the
// receiver's side that paints an update into its picture.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "client/media/capture/CaptureTypes.h"
#include "client/media/capture/DesktopDup.h"
#include "client/media/capture/DesktopState.h"
#include "client/media/capture/ScreenSystem.h"
#include "client/media/capture/UpdateDeflate.h"

namespace kelvo {

inline constexpr int kTileSize = 64;
inline constexpr int kMaxTilesPerUpdate = 64;
inline constexpr std::size_t kUpdateHeaderSize = 6;
inline constexpr std::size_t kTileHeaderSize = 8;
// The largest body a valid update can have: a full load of whole tiles.
inline constexpr std::size_t kMaxUpdateBody =
    kUpdateHeaderSize + kMaxTilesPerUpdate * (kTileHeaderSize + kTileSize * kTileSize * 3);

// The largest side of a picture a partner may announce in a screen update.
inline constexpr int kMaxPeerPictureSide = 8192;

// Paints a screen update into a bitmap; raises EKelvoCapture when it is malformed. Tiles painted
// before the error stay painted. The bitmap is the only picture buffer: a new size replaces its
// pixels, and a refused update leaves its size as it was.
void ApplyScreenUpdate(TBitmap32& ABitmap, TByteView AUpdate);

// Where pictures come from while the secure desktop is showing and this capturer may not read it
// (the desktop broker). Returns false when no picture could be had.
class ISecureDesktopSource {
 public:
  virtual ~ISecureDesktopSource() = default;
  virtual bool RequestUpdate(bool AFull, const TRect& AArea, TBytes& AUpdate) = 0;
};

class TScreenCapturer {
 public:
  using TClock = std::function<std::uint64_t()>;  // milliseconds, monotonic

  // ASystem: the display to capture (X11 from $DISPLAY when null); AClock: the tick count
  // (the steady clock when empty).
  explicit TScreenCapturer(std::shared_ptr<IScreenSystem> ASystem = nullptr, TClock AClock = {});
  ~TScreenCapturer();
  TScreenCapturer(const TScreenCapturer&) = delete;
  TScreenCapturer& operator=(const TScreenCapturer&) = delete;

  // Captures another rectangle (empty: the primary screen); always starts a full picture.
  void SetArea(const TRect& ARect);
  const TRect& Area() const { return FArea; }

  // The next screen update, or no bytes when nothing changed or nothing could be captured.
  TBytes CaptureUpdate(bool AFull);
  // True with the picture when a video frame is due. The pixels stay valid until the next call.
  bool CaptureVideo(bool AFull, const std::uint8_t*& ABits, std::ptrdiff_t& AStride, int& AW, int& AH);

  const std::string& Diag() const { return FDiag; }
  const std::string& Source() const { return FSource; }
  bool AllowSecureDesktop() const { return FAllowSecureDesktop; }
  void SetAllowSecureDesktop(bool AValue) { FAllowSecureDesktop = AValue; }
  void SetSecureDesktopSource(std::shared_ptr<ISecureDesktopSource> ASource) { FSecure = std::move(ASource); }

  // For diagnostics and tests: the duplication in use (null while the fall-back is used), the
  // reason the last attempt to create one failed, and the latest grab.
  const TDesktopDup* Dup() const { return FDup.get(); }
  const std::string& DupError() const { return FDupError; }
  const TBitmap32& Current() const { return FCur; }

 private:
  bool Grab();
  bool TileChanged(int ALeft, int ATop, int AW, int AH) const;
  void MarkDirty(const TRect& APart);
  // Writes a tile record at FBody[APos] and moves APos past it.
  void WriteTile(std::size_t& APos, int ALeft, int ATop, int AW, int AH);

  TBitmap32 FCur;
  TBitmap32 FPrev;
  bool FForceAll = true;
  int FSweep = 0;
  std::string FDiag;
  std::unique_ptr<TDesktopDup> FDup;
  std::uint64_t FDupNextTry = 0;
  std::string FSource;
  TRect FArea;
  bool FAllowSecureDesktop = false;

  std::shared_ptr<IScreenSystem> FSystem;
  TClock FClock;
  std::shared_ptr<ISecureDesktopSource> FSecure;
  std::string FDupError;
  TPointerImage FPointer;
  TRect FPointerRect;  // where the pointer was drawn into FCur, in FCur's pixels
  // Per tile: FCur may differ from FPrev there. Clean tiles are known to be equal and are not
  // compared, so a grab that changed little costs little.
  std::vector<std::uint8_t> FDirtyTiles;
  int FTilesAcross = 0;
  TUpdateDeflater FDeflater;
  TBytes FBody;  // the update being written; kept at the largest size so it is never cleared again
};

}  // namespace kelvo
