/*
 * Opens an xcb connection to an X display, checks that the root window's pixels are 32-bit, LSB
 * first, with 0xFF0000/0xFF00/0xFF masks, and finds which of SHM, DAMAGE, XFIXES and RANDR the
 * server offers. Pump hands queued events to Handle, which records damage on watched objects and
 * counts RANDR screen changes. RootRect and PrimaryRect ask the server again only when that count
 * has moved since their last query. TSigPipeGuard blocks SIGPIPE around connecting and
 * disconnecting, so a closed socket does not end the process.
 */
#include "client/media/capture/X11Connection_x11.h"

#include <signal.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kelvo {

// Notes whether SIGPIPE was already pending and already blocked, so the destructor removes only a
// SIGPIPE raised while the guard lived and restores the earlier mask.
TSigPipeGuard::TSigPipeGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  FWasPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  FWasBlocked = sigismember(&old, SIGPIPE) == 1;
}

TSigPipeGuard::~TSigPipeGuard() {
  if (!FWasPending) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec zero{0, 0};
    // With a zero timeout, sigtimedwait takes pending SIGPIPEs without waiting. The loop drains
    // them all before the signal can be unblocked.
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
  }
  if (!FWasBlocked) {
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  }
}

namespace {

// Owns one xcb reply and frees it with std::free. A null reply from a failed request is allowed,
// and copying is deleted so that no reply is freed twice.
template <typename T>
struct TReply {
  T* P;
  explicit TReply(T* p) : P(p) {}
  ~TReply() { std::free(P); }
  TReply(const TReply&) = delete;
  TReply& operator=(const TReply&) = delete;
  T* operator->() const { return P; }
  explicit operator bool() const { return P != nullptr; }
};

bool CheckFormat(xcb_connection_t* c, xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool bpp32 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    // Each entry with the root depth overwrites the flag, so the last matching pixmap format
    // decides.
    if (it.data->depth == screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
  }
  if (!bpp32) return false;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      // Only the root visual's masks count; if that visual is never found, the format is refused.
      return v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
    }
  }
  return false;
}

}  // namespace

TX11Connection::TX11Connection(const std::string& ADisplay) {
  TSigPipeGuard guard;
  int screenNo = 0;
  // An empty name passes null, so xcb takes the display from the DISPLAY environment variable.
  FConn = xcb_connect(ADisplay.empty() ? nullptr : ADisplay.c_str(), &screenNo);
  // A failed xcb_connect still returns a connection object, which must be disconnected.
  if (xcb_connection_has_error(FConn)) {
    const int err = xcb_connection_has_error(FConn);
    xcb_disconnect(FConn);
    FConn = nullptr;
    char buf[96];
    std::snprintf(buf, sizeof buf, "xcb_connect failed (0x%.8x)", unsigned(err));
    throw EKelvoCapture(buf);
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(FConn));
  // screenNo comes from the display string; a number past the last screen throws below.
  for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(FConn);
    FConn = nullptr;
    throw EKelvoCapture("No such X screen");
  }
  xcb_screen_t* screen = it.data;
  FRoot = screen->root;
  FRootRect = TRect{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  FFormatOk = CheckFormat(FConn, screen);

  // A request of an extension the server lacks closes an xcb connection: look first, ask the
  // versions only of what is there (all questions out before the first answer is read).
  xcb_prefetch_extension_data(FConn, &xcb_shm_id);
  xcb_prefetch_extension_data(FConn, &xcb_damage_id);
  xcb_prefetch_extension_data(FConn, &xcb_xfixes_id);
  xcb_prefetch_extension_data(FConn, &xcb_randr_id);
  const xcb_query_extension_reply_t* shmExt = xcb_get_extension_data(FConn, &xcb_shm_id);
  const xcb_query_extension_reply_t* damageExt = xcb_get_extension_data(FConn, &xcb_damage_id);
  const xcb_query_extension_reply_t* fixesExt = xcb_get_extension_data(FConn, &xcb_xfixes_id);
  const xcb_query_extension_reply_t* randrExt = xcb_get_extension_data(FConn, &xcb_randr_id);
  const bool shmThere = shmExt && shmExt->present;
  const bool damageThere = damageExt && damageExt->present;
  const bool fixesThere = fixesExt && fixesExt->present;
  const bool randrThere = randrExt && randrExt->present;
  xcb_shm_query_version_cookie_t shmCookie{};
  xcb_damage_query_version_cookie_t damageCookie{};
  xcb_xfixes_query_version_cookie_t fixesCookie{};
  xcb_randr_query_version_cookie_t randrCookie{};
  if (shmThere) shmCookie = xcb_shm_query_version(FConn);
  if (damageThere) damageCookie = xcb_damage_query_version(FConn, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION);
  if (fixesThere) fixesCookie = xcb_xfixes_query_version(FConn, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION);
  // RANDR 1.5 is asked for, but 1.3 is enough below, because PrimaryRect needs the primary output
  // request.
  if (randrThere) randrCookie = xcb_randr_query_version(FConn, 1, 5);
  // Replies are read with no error pointer. A failed query gives null and leaves that feature off.
  TReply shm(shmThere ? xcb_shm_query_version_reply(FConn, shmCookie, nullptr) : nullptr);
  TReply damage(damageThere ? xcb_damage_query_version_reply(FConn, damageCookie, nullptr) : nullptr);
  TReply fixes(fixesThere ? xcb_xfixes_query_version_reply(FConn, fixesCookie, nullptr) : nullptr);
  TReply randr(randrThere ? xcb_randr_query_version_reply(FConn, randrCookie, nullptr) : nullptr);
  FHasShm = bool(shm);
  FHasDamage = bool(damage);
  FHasXFixes = fixes && fixes->major_version >= 1;
  FHasRandr = randr && (randr->major_version > 1 || (randr->major_version == 1 && randr->minor_version >= 3));
  // Extension events are numbered from the extension's first_event, which Handle adds back.
  if (FHasDamage) FDamageEvent = damageExt->first_event;
  if (FHasRandr) {
    FRandrEvent = randrExt->first_event;
    xcb_randr_select_input(FConn, FRoot, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    // Flushing sends the selection now rather than with some later request.
    xcb_flush(FConn);
  }
}

TX11Connection::~TX11Connection() {
  if (FConn) {
    TSigPipeGuard guard;
    xcb_disconnect(FConn);
  }
}

void TX11Connection::Handle(xcb_generic_event_t* AEvent) {
  // Bit 0x80 marks events sent with SendEvent; masking it treats them like server events.
  const std::uint8_t type = AEvent->response_type & 0x7F;
  if (type == 0) return;  // an error of a request nobody waits for: the requester sees its own result
  if (FHasDamage && type == FDamageEvent + XCB_DAMAGE_NOTIFY) {
    const auto* ev = reinterpret_cast<xcb_damage_notify_event_t*>(AEvent);
    // FDamaged is a set, so repeated notifies for one object collapse until TakeDamage.
    if (FWatched.count(ev->damage)) FDamaged.insert(ev->damage);
  } else if (FHasRandr && type == FRandrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    ++FScreenChanges;
  }
}

void TX11Connection::Pump() {
  while (xcb_generic_event_t* ev = xcb_poll_for_event(FConn)) {
    Handle(ev);
    std::free(ev);
  }
}

void TX11Connection::Sync() {
  // The reply comes only after the server has handled every earlier request, so events caused
  // before it are queued for Pump.
  TReply focus(xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr));
  Pump();
}

void TX11Connection::QueryRoot() {
  TReply geo(xcb_get_geometry_reply(FConn, xcb_get_geometry(FConn, FRoot), nullptr));
  // A failed query keeps the previous rectangle.
  if (geo) FRootRect = TRect{0, 0, geo->width, geo->height};
}

TRect TX11Connection::RootRect() {
  Pump();
  if (FRootAt != FScreenChanges) {
    FRootAt = FScreenChanges;
    QueryRoot();
  }
  return FRootRect;
}

TRect TX11Connection::PrimaryRect() {
  Pump();
  if (FPrimaryAt == FScreenChanges) return FPrimary;
  FPrimaryAt = FScreenChanges;
  // Every failed step below returns the root rectangle, which stays cached until the next screen
  // change.
  FPrimary = RootRect();
  if (!FHasRandr) return FPrimary;
  TReply primary(xcb_randr_get_output_primary_reply(FConn, xcb_randr_get_output_primary(FConn, FRoot), nullptr));
  if (!primary || primary->output == XCB_NONE) return FPrimary;
  TReply output(xcb_randr_get_output_info_reply(
      FConn, xcb_randr_get_output_info(FConn, primary->output, XCB_CURRENT_TIME), nullptr));
  if (!output || output->crtc == XCB_NONE) return FPrimary;
  TReply crtc(
      xcb_randr_get_crtc_info_reply(FConn, xcb_randr_get_crtc_info(FConn, output->crtc, XCB_CURRENT_TIME), nullptr));
  if (!crtc || crtc->width == 0 || crtc->height == 0) return FPrimary;
  // For example, a CRTC at 1920,0 sized 1280×1024 gives {1920, 0, 3200, 1024}.
  FPrimary = TRect{crtc->x, crtc->y, crtc->x + crtc->width, crtc->y + crtc->height};
  return FPrimary;
}

void TX11Connection::WatchDamage(std::uint32_t ADamage) { FWatched.insert(ADamage); }

// Pending damage is dropped too, so a later watch of the same id starts clean.
void TX11Connection::ForgetDamage(std::uint32_t ADamage) {
  FWatched.erase(ADamage);
  FDamaged.erase(ADamage);
}

// Reports whether the object was damaged since the last call, and clears that.
bool TX11Connection::TakeDamage(std::uint32_t ADamage) { return FDamaged.erase(ADamage) > 0; }

// Copies AW × AH 4-byte pixels between rows of the given byte strides, with each pixel's most
// significant byte cleared. memcpy keeps unaligned rows readable.
void CopyMaskedRows(std::uint8_t* ADst, std::ptrdiff_t ADstStride, const std::uint8_t* ASrc,
                    std::ptrdiff_t ASrcStride, int AW, int AH) {
  for (int y = 0; y < AH; ++y) {
    const std::uint8_t* s = ASrc + ASrcStride * y;
    std::uint8_t* d = ADst + ADstStride * y;
    for (int x = 0; x < AW; ++x) {
      std::uint32_t v;
      std::memcpy(&v, s + std::size_t(x) * 4, 4);
      v &= 0x00FFFFFFu;
      std::memcpy(d + std::size_t(x) * 4, &v, 4);
    }
  }
}

}  // namespace kelvo
