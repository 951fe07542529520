// Screen capture on X11: MIT-SHM reads guarded by DAMAGE, xcb_get_image as the plain copy,
// XFixes for the pointer and RandR for the primary monitor and screen changes.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "client/media/capture/CaptureExclusion.h"
#include "client/media/capture/CaptureExclusion_x11.h"
#include "client/media/capture/ScreenSystem.h"
#include "client/media/capture/X11Connection_x11.h"

namespace kelvo {
namespace {

// Formats a call name and an error code in hex for EKelvoCapture messages.
std::string Failed(const char* call, unsigned code) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s failed (0x%.8x)", call, code);
  return buf;
}

// The duplication of one rectangle: a shared-memory segment the server writes the image into,
// and a damage object that says when there is something new to read.
class TX11DupSource : public IDupSource {
 public:
  // Setup order: a private segment of w x h x 4 bytes mapped read-only here, attached to the
  // server, and a damage object on the root window. Each failure undoes what was already done
  // before it throws.
  TX11DupSource(std::shared_ptr<TX11Connection> AConn, const TRect& ARect) : FConn(std::move(AConn)), FRect(ARect) {
    xcb_connection_t* c = FConn->Conn();
    const std::size_t bytes = std::size_t(ARect.Width()) * std::size_t(ARect.Height()) * 4;
    FShmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (FShmId < 0) throw EKelvoCapture(Failed("shmget", unsigned(errno)));
    void* addr = shmat(FShmId, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
      const int err = errno;
      // The segment is removed at once on this failure because nothing is attached yet.
      shmctl(FShmId, IPC_RMID, nullptr);
      throw EKelvoCapture(Failed("shmat", unsigned(err)));
    }
    FShm = static_cast<const std::uint8_t*>(addr);
    FSeg = xcb_generate_id(c);
    xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, FSeg, std::uint32_t(FShmId), 0));
    // Marked for removal now: the segment goes away with the last user, even after a crash.
    shmctl(FShmId, IPC_RMID, nullptr);
    // err is checked together with a broken connection because a lost connection can leave no
    // error to report.
    if (err || FConn->Broken()) {
      const unsigned code = err ? err->error_code : 0;
      std::free(err);
      shmdt(FShm);
      throw EKelvoCapture(Failed("xcb_shm_attach", code));
    }
    FAttached = true;
    // Screen changes made before this object existed are no news for it (the round trip makes
    // sure their events are in).
    FConn->Sync();
    // The screen-change count is taken after the round trip; Poll reports loss as soon as it moves
    // on.
    FChangesAtStart = FConn->ScreenChanges();
    FDamage = xcb_generate_id(c);
    // Non-empty report level: the server reports when the damage turns from empty to non-empty,
    // and Poll's subtract resets it.
    err = xcb_request_check(c, xcb_damage_create_checked(c, FDamage, FConn->Root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    if (err) {
      const unsigned code = err->error_code;
      std::free(err);
      Release();
      throw EKelvoCapture(Failed("xcb_damage_create", code));
    }
    FConn->WatchDamage(FDamage);
    // Without XFixes FRegion stays 0, the damage is discarded on subtract, and every change reads
    // the whole rectangle.
    if (FConn->HasXFixes()) {
      FRegion = xcb_generate_id(c);
      xcb_xfixes_create_region(c, FRegion, 0, nullptr);
    }
  }

  ~TX11DupSource() override { Release(); }

  // Sync is a round trip, so events sent before it, including screen changes and damage, have
  // arrived before they are checked.
  TDupPoll Poll(TRect& ADirty) override {
    TSigPipeGuard guard;
    if (FConn->Broken()) return TDupPoll::dpLost;
    FConn->Sync();
    if (FConn->Broken() || FConn->ScreenChanges() != FChangesAtStart) return TDupPoll::dpLost;
    if (!FConn->TakeDamage(FDamage)) return TDupPoll::dpNoChange;
    // Take the damage over before reading, so drawing that lands after the read is reported
    // again; its extent says what to read.
    xcb_connection_t* c = FConn->Conn();
    // The whole rectangle is the default dirty part; it is narrowed only when the region extents
    // can be fetched.
    ADirty = TRect{0, 0, std::int32_t(FRect.Width()), std::int32_t(FRect.Height())};
    xcb_damage_subtract(c, FDamage, XCB_NONE, FRegion);
    if (FRegion) {
      auto* reply = xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, FRegion), nullptr);
      if (reply) {
        const xcb_rectangle_t& e = reply->extents;
        // Extents are in root coordinates and are moved into the rectangle's own: with FRect.Left
        // 1920 and extents x 2000, width 100, the part runs from 80 to 180, then is clipped.
        ADirty = IntersectRect(ADirty, TRect{e.x - FRect.Left, e.y - FRect.Top, e.x + e.width - FRect.Left,
                                             e.y + e.height - FRect.Top});
        std::free(reply);
      }
    }
    return TDupPoll::dpChanged;
  }

  bool Read(std::uint8_t* dst, std::ptrdiff_t stride, const TRect& APart) override {
    TSigPipeGuard guard;
    xcb_connection_t* c = FConn->Conn();
    const int w = int(APart.Width());
    const int h = int(APart.Height());
    xcb_generic_error_t* err = nullptr;
    // The server writes the part into the segment from offset 0 as packed rows, w x 4 bytes apart,
    // with all planes selected.
    auto* reply = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, FConn->Root(), std::int16_t(FRect.Left + APart.Left), std::int16_t(FRect.Top + APart.Top),
                          std::uint16_t(w), std::uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, FSeg, 0),
        &err);
    // A short reply is treated like a failure so that the copy below never reads past the written
    // rows.
    const bool ok = reply && !err && reply->size >= std::uint64_t(w) * std::uint64_t(h) * 4;
    std::free(reply);
    std::free(err);
    if (!ok) return false;
    // Places the part at its own position in dst, using the caller's stride for the target rows.
    CopyMaskedRows(dst + stride * APart.Top + std::ptrdiff_t(APart.Left) * 4, stride, FShm, std::ptrdiff_t(w) * 4, w, h);
    return true;
  }

 private:
  // Frees in reverse order of creation and skips server requests on a broken connection. Each
  // handle is zeroed, so calling it again does nothing.
  void Release() {
    TSigPipeGuard guard;
    xcb_connection_t* c = FConn->Conn();
    if (FRegion) {
      if (!FConn->Broken()) xcb_xfixes_destroy_region(c, FRegion);
      FRegion = 0;
    }
    if (FDamage) {
      // The damage is forgotten by the connection even when it is broken, so no events are kept
      // for it.
      FConn->ForgetDamage(FDamage);
      if (!FConn->Broken()) xcb_damage_destroy(c, FDamage);
      FDamage = 0;
    }
    if (FAttached) {
      if (!FConn->Broken()) {
        xcb_shm_detach(c, FSeg);
        xcb_flush(c);
      }
      FAttached = false;
    }
    if (FShm) {
      shmdt(FShm);
      FShm = nullptr;
    }
  }

  std::shared_ptr<TX11Connection> FConn;
  TRect FRect;
  int FShmId = -1;
  const std::uint8_t* FShm = nullptr;
  xcb_shm_seg_t FSeg = 0;
  bool FAttached = false;
  xcb_damage_damage_t FDamage = 0;
  xcb_xfixes_region_t FRegion = 0;
  // The connection's screen-change count when this source was made.
  std::uint64_t FChangesAtStart = 0;
};

// Implements the display system over one lazily opened, reconnectable X connection.
class TX11ScreenSystem : public IScreenSystem {
 public:
  explicit TX11ScreenSystem(std::string ADisplay) : FDisplay(std::move(ADisplay)) {}

  bool PrimaryScreen(TRect& ARect) override {
    auto conn = Connection();
    if (!conn) return false;
    TSigPipeGuard guard;
    ARect = conn->PrimaryRect();
    // A connection that broke during the query makes the answer false even though ARect was
    // written.
    return !conn->Broken();
  }

  std::unique_ptr<TDesktopDup> CreateDup(const TRect& ARect) override {
    auto conn = Connection();
    if (!conn) throw EKelvoCapture(FConnectError.empty() ? "No display" : FConnectError);
    TSigPipeGuard guard;
    if (!conn->HasShm()) throw EKelvoCapture("No MIT-SHM on this display");
    if (!conn->HasDamage()) throw EKelvoCapture("No DAMAGE on this display");
    if (!conn->FormatOk()) throw EKelvoCapture("Pixel format not supported");
    const TRect root = conn->RootRect();
    // The top-left corner must lie on the root window and the rectangle must fit inside it: on a
    // 3840 x 1080 root, a rectangle starting at x 3840 is refused.
    if (ARect.Left < root.Left || ARect.Top < root.Top || ARect.Left >= root.Right || ARect.Top >= root.Bottom)
      throw EKelvoCapture("That screen is not on this graphics card");
    if (ARect.Right > root.Right || ARect.Bottom > root.Bottom || !IsSanePictureSize(ARect.Width(), ARect.Height()))
      throw EKelvoCapture("Screen size or rotation not supported");
    return std::make_unique<TDesktopDup>(std::make_unique<TX11DupSource>(conn, ARect), int(ARect.Width()),
                                         int(ARect.Height()));
  }

  bool GrabFallback(const TRect& ARect, TBitmap32& ABitmap) override {
    auto conn = Connection();
    if (!conn || !conn->FormatOk()) return false;
    // The bitmap must already have the rectangle's size; this call never resizes it.
    if (ABitmap.Width() != ARect.Width() || ABitmap.Height() != ARect.Height()) return false;
    TSigPipeGuard guard;
    xcb_connection_t* c = conn->Conn();
    const int w = ABitmap.Width();
    const int h = ABitmap.Height();
    xcb_generic_error_t* err = nullptr;
    auto* reply = xcb_get_image_reply(c,
                                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn->Root(), std::int16_t(ARect.Left),
                                                    std::int16_t(ARect.Top), std::uint16_t(w), std::uint16_t(h), ~0u),
                                      &err);
    bool ok = reply && !err;
    if (ok) {
      const int len = xcb_get_image_data_length(reply);
      // The image data must hold at least w x h x 4 bytes before any row is copied.
      ok = len >= 0 && std::uint64_t(len) >= std::uint64_t(w) * std::uint64_t(h) * 4;
      if (ok) CopyMaskedRows(ABitmap.Bits(), ABitmap.Stride(), xcb_get_image_data(reply), std::ptrdiff_t(w) * 4, w, h);
    }
    std::free(reply);
    std::free(err);
    return ok;
  }

  bool QueryPointer(TPointerImage& APointer) override {
    auto conn = Connection();
    if (!conn || !conn->HasXFixes()) return false;
    TSigPipeGuard guard;
    xcb_connection_t* c = conn->Conn();
    auto* reply = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (!reply) return false;
    // The pixel count is checked before the copy, so Argb always holds Width x Height entries.
    bool ok = reply->width > 0 && reply->height > 0 &&
              xcb_xfixes_get_cursor_image_cursor_image_length(reply) >= int(reply->width) * int(reply->height);
    if (ok) {
      APointer.X = reply->x;
      APointer.Y = reply->y;
      APointer.HotX = reply->xhot;
      APointer.HotY = reply->yhot;
      APointer.Width = reply->width;
      APointer.Height = reply->height;
      const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(reply);
      APointer.Argb.assign(px, px + std::size_t(reply->width) * reply->height);
    }
    std::free(reply);
    return ok;
  }

  std::vector<TRect> ExcludedRects() override {
    const std::vector<std::uint32_t> windows = ExcludedWindows(FDisplay);
    // With no excluded windows no connection is opened.
    if (windows.empty()) return {};
    auto conn = Connection();
    if (!conn) return {};
    TSigPipeGuard guard;
    return ViewableWindowRects(conn->Conn(), conn->Root(), windows);
  }

 private:
  static std::uint64_t NowMs() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
  }

  // The live connection; a broken or missing one is (re)opened at most once a second.
  std::shared_ptr<TX11Connection> Connection() {
    // A live connection is reused. Otherwise a new one is tried at most once a second; the first
    // try is immediate. A failure stores its message for CreateDup and returns null.
    if (FConn && !FConn->Broken()) return FConn;
    const std::uint64_t now = NowMs();
    if (FTried && now < FNextConnect) return nullptr;
    FTried = true;
    FNextConnect = now + 1000;
    FConn.reset();
    try {
      FConn = std::make_shared<TX11Connection>(FDisplay);
      FConnectError.clear();
    } catch (const std::exception& e) {
      FConnectError = e.what();
    }
    return FConn;
  }

  std::string FDisplay;
  std::shared_ptr<TX11Connection> FConn;
  std::string FConnectError;
  bool FTried = false;
  std::uint64_t FNextConnect = 0;
};

}  // namespace

// No connection is made here; the first call that needs the display opens it.
std::shared_ptr<IScreenSystem> CreateX11ScreenSystem(const std::string& ADisplay) {
  return std::make_shared<TX11ScreenSystem>(ADisplay);
}

}  // namespace kelvo
