// xembed-tray: a minimal system tray host for tests. It owns the tray selection of screen 0
// (_NET_SYSTEM_TRAY_S0), announces itself with a MANAGER message, and docks every icon that asks
// (SYSTEM_TRAY_REQUEST_DOCK) by reparenting it into its own strip at the top-right corner of the
// screen. One line per event on standard output:
//   READY <tray window>
//   DOCKED <icon window> <x> <y> <w> <h>      (root coordinates of the docked icon)
//   UNDOCKED <icon window>
// Ends on SIGTERM or when the display goes.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opcode values: the first is compared with data32[1] of _NET_SYSTEM_TRAY_OPCODE messages, the
// second is sent as data32[1] of the _XEMBED message.
constexpr std::uint32_t KRequestDock = 0;
constexpr std::uint32_t KXembedEmbeddedNotify = 0;

// only_if_exists is 0, so the atom is created when missing; a failed reply gives XCB_ATOM_NONE.
xcb_atom_t Atom(xcb_connection_t* AConn, const std::string& AName) {
  auto* reply = xcb_intern_atom_reply(AConn, xcb_intern_atom(AConn, 0, std::uint16_t(AName.size()), AName.c_str()),
                                      nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

// Copies all five 32-bit data words (20 bytes) with propagation off. With an empty mask the X
// server sends the event to the client that created ATo.
void SendClientMessage(xcb_connection_t* AConn, xcb_window_t ATo, xcb_window_t AWindow, xcb_atom_t AType,
                       std::uint32_t AMask, const std::uint32_t (&AData)[5]) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = AWindow;
  ev.type = AType;
  std::memcpy(ev.data.data32, AData, sizeof AData);
  xcb_send_event(AConn, 0, ATo, AMask, reinterpret_cast<const char*>(&ev));
}

}  // namespace

int main(int argc, char** argv) {
  int size = 24;
  // Only the value after the last --size counts; text that is not a number gives 0, which the
  // clamp raises to 8.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--size") == 0) size = std::clamp(std::atoi(argv[i + 1]), 8, 128);
  int screenNo = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNo);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "xembed-tray: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t selection = Atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNo));
  const xcb_atom_t opcode = Atom(c, "_NET_SYSTEM_TRAY_OPCODE");
  const xcb_atom_t manager = Atom(c, "MANAGER");
  const xcb_atom_t xembed = Atom(c, "_XEMBED");
  const xcb_atom_t orientation = Atom(c, "_NET_SYSTEM_TRAY_ORIENTATION");
  const xcb_atom_t visualAtom = Atom(c, "_NET_SYSTEM_TRAY_VISUAL");

  // The strip holds eight icon slots at the top-right: size 24 gives a strip 192 wide at x = 1920
  // - 192 = 1728 on a 1920-wide screen.
  const int stripW = size * 8;
  const int stripX = screen->width_in_pixels - stripW;
  const xcb_window_t tray = xcb_generate_id(c);
  // SubstructureNotify on the tray reports destroy and reparent events of docked icons.
  const std::uint32_t values[] = {0x404040, 1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, tray, screen->root, std::int16_t(stripX), 0, std::uint16_t(stripW),
                    std::uint16_t(size), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  const std::uint32_t horizontal = 0;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, tray, orientation, XCB_ATOM_CARDINAL, 32, 1, &horizontal);
  const std::uint32_t visual = screen->root_visual;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, tray, visualAtom, XCB_ATOM_VISUALID, 32, 1, &visual);
  xcb_map_window(c, tray);
  // Ownership is confirmed by reading the owner back; if it is not the tray, the program exits
  // with 1.
  xcb_set_selection_owner(c, tray, selection, XCB_CURRENT_TIME);
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const bool ours = owner && owner->owner == tray;
  std::free(owner);
  if (!ours) {
    std::fprintf(stderr, "xembed-tray: another tray owns the selection\n");
    return 1;
  }
  // The MANAGER message on the root carries the time, the selection and the tray window, so
  // waiting icons can find the tray.
  SendClientMessage(c, screen->root, screen->root, manager, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                    {XCB_CURRENT_TIME, selection, tray, 0, 0});
  xcb_flush(c);
  std::printf("READY %u\n", tray);
  std::fflush(stdout);

  // Vector order is slot order: index i sits at x = i * size inside the tray.
  std::vector<xcb_window_t> icons;
  auto place = [&] {
    for (std::size_t i = 0; i < icons.size(); ++i) {
      const std::uint32_t geo[] = {std::uint32_t(i) * std::uint32_t(size), 0, std::uint32_t(size),
                                   std::uint32_t(size)};
      xcb_configure_window(c, icons[i],
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT,
                           geo);
    }
  };
  // Windows that are not docked are ignored. After removal the remaining icons are packed again,
  // so later ones move one slot left, with no new DOCKED line for them.
  auto drop = [&](xcb_window_t AIcon) {
    const auto it = std::find(icons.begin(), icons.end(), AIcon);
    if (it == icons.end()) return;
    icons.erase(it);
    place();
    std::printf("UNDOCKED %u\n", AIcon);
    std::fflush(stdout);
  };

  // A null event means the connection is gone; the loop ends and the program exits 0.
  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    switch (ev->response_type & 0x7F) {
      case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (m->type == opcode && m->data.data32[1] == KRequestDock) {
          const xcb_window_t icon = m->data.data32[2];
          // A second dock request for an icon already docked is ignored.
          if (std::find(icons.begin(), icons.end(), icon) != icons.end()) break;
          const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
          // This client's StructureNotify on the icon also reports its destruction or reparenting
          // directly.
          xcb_change_window_attributes(c, icon, XCB_CW_EVENT_MASK, &mask);
          xcb_reparent_window(c, icon, tray, std::int16_t(icons.size() * std::size_t(size)), 0);
          icons.push_back(icon);
          place();
          xcb_map_window(c, icon);
          // data32[3] names the tray as the embedder.
          SendClientMessage(c, icon, icon, xembed, XCB_EVENT_MASK_NO_EVENT,
                            {XCB_CURRENT_TIME, KXembedEmbeddedNotify, 0, tray, 0});
          xcb_flush(c);
          // The new icon's root x: with stripX 1728 and size 24, the third icon is at 1728 + 2 *
          // 24 = 1776.
          const int x = stripX + int(icons.size() - 1) * size;
          std::printf("DOCKED %u %d %d %d %d\n", icon, x, 0, size, size);
          std::fflush(stdout);
        }
        break;
      }
      case XCB_DESTROY_NOTIFY: drop(reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window); break;
      case XCB_REPARENT_NOTIFY: {
        auto* r = reinterpret_cast<xcb_reparent_notify_event_t*>(ev);
        // Reparenting an icon into the tray also produces a ReparentNotify, with parent equal to
        // tray; only a move elsewhere undocks it.
        if (r->parent != tray) drop(r->window);
        break;
      }
      default: break;
    }
    std::free(ev);
    // Sends the geometry requests queued by drop.
    xcb_flush(c);
  }
  xcb_disconnect(c);
  return 0;
}
