// Input on an X display: XTest fake input on its own xcb connection, the core keyboard mapping
// (re-read when the server announces a change) and the top-level window under a point.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>

#include "client/media/capture/ScreenSystem.h"
#include "client/media/capture/X11Connection_x11.h"
#include "client/media/input/KelvoInput.h"

namespace kelvo {
namespace {

std::uint64_t NowMs() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class TX11InputDevice : public IInputDevice {
 public:
  explicit TX11InputDevice(std::string ADisplay)
      : FDisplay(std::move(ADisplay)), FScreens(CreateX11ScreenSystem(FDisplay)) {}
  ~TX11InputDevice() override { Disconnect(); }

  bool PrimaryScreen(TRect& ARect) override { return FScreens->PrimaryScreen(ARect); }

  const TKeymap& Keymap() override {
    if (Connect()) {
      Pump();
      if (FKeymapStale) ReadKeymap();
    }
    return FKeymap;
  }

  void MoveTo(int AX, int AY) override { Fake(XCB_MOTION_NOTIFY, 0, AX, AY); }
  void Button(int AButton, bool ADown) override {
    Fake(ADown ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, std::uint8_t(AButton), 0, 0);
  }
  void Key(std::uint8_t AKeycode, bool ADown) override {
    Fake(ADown ? XCB_KEY_PRESS : XCB_KEY_RELEASE, AKeycode, 0, 0);
  }

  bool IsWindowAt(int AX, int AY, const std::vector<std::uint32_t>& AWindows) override {
    if (!Connect()) return false;
    TSigPipeGuard guard;
    auto* tr = xcb_translate_coordinates_reply(
        FConn, xcb_translate_coordinates(FConn, FRoot, FRoot, std::int16_t(AX), std::int16_t(AY)), nullptr);
    if (!tr) return false;
    const xcb_window_t top = tr->child;
    std::free(tr);
    if (top == XCB_NONE) return false;
    for (std::uint32_t w : AWindows)
      if (RootChildOf(w) == top) return true;
    return false;
  }

 private:
  bool Connect() {
    if (FConn && !xcb_connection_has_error(FConn)) return true;
    const std::uint64_t now = NowMs();
    if (FTried && now < FNextConnect) return false;
    FTried = true;
    FNextConnect = now + 1000;
    Disconnect();
    TSigPipeGuard guard;
    int screenNo = 0;
    xcb_connection_t* c = xcb_connect(FDisplay.empty() ? nullptr : FDisplay.c_str(), &screenNo);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!it.rem || !ext || !ext->present) {
      xcb_disconnect(c);
      return false;
    }
    FConn = c;
    FRoot = it.data->root;
    FKeymapStale = true;
    return true;
  }

  void Disconnect() {
    if (!FConn) return;
    TSigPipeGuard guard;
    xcb_disconnect(FConn);
    FConn = nullptr;
  }

  void Pump() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(FConn)) {
      if ((ev->response_type & 0x7F) == XCB_MAPPING_NOTIFY) {
        const auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
        if (m->request == XCB_MAPPING_KEYBOARD) FKeymapStale = true;
      }
      std::free(ev);
    }
  }

  void ReadKeymap() {
    TSigPipeGuard guard;
    const xcb_setup_t* setup = xcb_get_setup(FConn);
    const std::uint8_t first = setup->min_keycode;
    const std::uint8_t count = std::uint8_t(setup->max_keycode - setup->min_keycode + 1);
    auto* reply =
        xcb_get_keyboard_mapping_reply(FConn, xcb_get_keyboard_mapping(FConn, first, count), nullptr);
    if (!reply) return;
    TKeymap map;
    map.MinKeycode = first;
    map.MaxKeycode = setup->max_keycode;
    map.KeysymsPerKeycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    map.Keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    FKeymap = std::move(map);
    FKeymapStale = false;
  }

  void Fake(std::uint8_t AType, std::uint8_t ADetail, int AX, int AY) {
    if (!Connect()) return;
    TSigPipeGuard guard;
    xcb_test_fake_input(FConn, AType, ADetail, XCB_CURRENT_TIME, FRoot, std::int16_t(AX), std::int16_t(AY), 0);
    xcb_flush(FConn);
  }

  // The window's ancestor that is a child of the root (the frame a window manager put around it).
  xcb_window_t RootChildOf(xcb_window_t AWindow) {
    xcb_window_t w = AWindow;
    for (int depth = 0; depth < 64 && w != XCB_NONE; ++depth) {
      auto* tree = xcb_query_tree_reply(FConn, xcb_query_tree(FConn, w), nullptr);
      if (!tree) return XCB_NONE;
      const xcb_window_t parent = tree->parent;
      std::free(tree);
      if (parent == FRoot) return w;
      w = parent;
    }
    return XCB_NONE;
  }

  std::string FDisplay;
  std::shared_ptr<IScreenSystem> FScreens;
  xcb_connection_t* FConn = nullptr;
  xcb_window_t FRoot = 0;
  bool FTried = false;
  std::uint64_t FNextConnect = 0;
  TKeymap FKeymap;
  bool FKeymapStale = true;
};

}  // namespace

std::shared_ptr<IInputDevice> CreateX11InputDevice(const std::string& ADisplay) {
  return std::make_shared<TX11InputDevice>(ADisplay);
}

}  // namespace kelvo
