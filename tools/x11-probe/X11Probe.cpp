// x11-probe: covers an X display (or a rectangle of it) with a known pattern and prints one line
// per input event it receives, for tests that drive a display and check what arrived.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Printed to stdout for --help and to stderr after any parse error; the event lines it lists are
// the whole stdout protocol that Handle prints.
const char kUsage[] =
    "usage: x11-probe [options]\n"
    "Covers an X display with a pattern and prints one line per input event, flushed at once:\n"
    "  READY <window> <x> <y> <w> <h>     once the window is mapped and has the focus\n"
    "  MOTION <x> <y>                     pointer moved (root coordinates)\n"
    "  BUTTON press|release <n> <x> <y>   X button n (1 left, 2 middle, 3 right, 4/5 wheel)\n"
    "  KEY press|release <keysym>         the keysym name with the modifiers of the event\n"
    "options:\n"
    "  --display NAME        the display (default $DISPLAY)\n"
    "  --rect X,Y,W,H        cover this rectangle of the root window (default: all of it)\n"
    "  --pattern NAME        quadrants (default), square, both or plain\n"
    "                        quadrants: top-left #FF0000, top-right #00FF00, bottom-left #0000FF,\n"
    "                        bottom-right #FFFFFF; square: a 64x64 #FFFF00 square on #000000 that\n"
    "                        moves 8 pixels right per frame along the middle, wrapping; both:\n"
    "                        the square over the quadrants; plain: #808080\n"
    "  --fps N               frames per second of the moving square and counter (default 30)\n"
    "  --counter             draw the frame number in the top-left corner: 32 cells of 8x8\n"
    "                        pixels, most significant bit first, #FFFFFF for 1, #000000 for 0\n"
    "  --clock               the counter shows when it was drawn instead: the monotonic clock\n"
    "                        (CLOCK_MONOTONIC) in milliseconds, its low 32 bits, so a reader on\n"
    "                        this machine can tell how old a picture of the display is\n"
    "  --help                this text\n"
    "Ends on SIGTERM or SIGINT (exit 0) or when the display goes away (exit 1).\n";

// Only the handler writes this flag, and Run checks it once per loop pass, so a stop is noticed
// within one poll timeout.
volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// W and H stay 0 until --rect sets them or TProbe fills them from the screen size; Clock is only
// set together with Counter.
struct TOptions {
  std::string Display;
  bool HasRect = false;
  int X = 0, Y = 0, W = 0, H = 0;
  std::string Pattern = "quadrants";
  int Fps = 30;
  bool Counter = false;
  bool Clock = false;
};

// Returns false with AError set on the first bad option; --help prints and exits 0 at once. A
// repeated option overrides the earlier one.
bool ParseArgs(int argc, char** argv, TOptions& AOpt, std::string& AError) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument by advancing i, so the outer loop skips it; returns nullptr when
    // the option is the last argument.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        AError = a + " needs a value";
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--display") {
      const char* v = value();
      if (!v) return false;
      AOpt.Display = v;
    } else if (a == "--rect") {
      const char* v = value();
      if (!v) return false;
      char tail = 0;
      // The trailing %c makes extra text count as a fifth field, so "1,2,3,4x" gives 5 and is
      // rejected, like fewer than 4 fields. The ranges keep the values inside the int16/uint16
      // casts used for the window geometry.
      if (std::sscanf(v, "%d,%d,%d,%d%c", &AOpt.X, &AOpt.Y, &AOpt.W, &AOpt.H, &tail) != 4 || AOpt.W < 1 ||
          AOpt.H < 1 || AOpt.W > 32767 || AOpt.H > 32767 || AOpt.X < -32768 || AOpt.X > 32767 || AOpt.Y < -32768 ||
          AOpt.Y > 32767) {
        AError = "--rect wants X,Y,W,H with W and H of at least 1";
        return false;
      }
      AOpt.HasRect = true;
    } else if (a == "--pattern") {
      const char* v = value();
      if (!v) return false;
      AOpt.Pattern = v;
      if (AOpt.Pattern != "quadrants" && AOpt.Pattern != "square" && AOpt.Pattern != "both" &&
          AOpt.Pattern != "plain") {
        AError = "unknown pattern " + AOpt.Pattern;
        return false;
      }
    } else if (a == "--fps") {
      const char* v = value();
      if (!v) return false;
      // atoi yields 0 for non-numeric text, which the range check then rejects.
      AOpt.Fps = std::atoi(v);
      if (AOpt.Fps < 1 || AOpt.Fps > 240) {
        AError = "--fps wants 1 to 240";
        return false;
      }
    } else if (a == "--counter") {
      AOpt.Counter = true;
    } else if (a == "--clock") {
      AOpt.Counter = AOpt.Clock = true;
    } else {
      AError = "unknown option " + a;
      return false;
    }
  }
  return true;
}

class TProbe {
 public:
  // Without --rect the window covers the whole root from 0,0. Override-redirect keeps a window
  // manager from moving or decorating it. Mapping is only requested here; READY is printed later,
  // when Run hands the MapNotify to Handle.
  TProbe(xcb_connection_t* AConn, xcb_screen_t* AScreen, const TOptions& AOpt) : FConn(AConn), FOpt(AOpt) {
    FRoot = AScreen->root;
    if (!FOpt.HasRect) {
      FOpt.X = FOpt.Y = 0;
      FOpt.W = AScreen->width_in_pixels;
      FOpt.H = AScreen->height_in_pixels;
    }
    FWin = xcb_generate_id(FConn);
    const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    // XCB takes the values in ascending bit order of the mask: background pixel 0,
    // override-redirect on, then the event mask.
    const std::uint32_t values[] = {0, 1,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                        XCB_EVENT_MASK_ENTER_WINDOW};
    xcb_create_window(FConn, XCB_COPY_FROM_PARENT, FWin, FRoot, std::int16_t(FOpt.X), std::int16_t(FOpt.Y),
                      std::uint16_t(FOpt.W), std::uint16_t(FOpt.H), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      AScreen->root_visual, mask, values);
    const char title[] = "x11-probe";
    // sizeof title - 1 leaves out the terminating NUL, so 9 bytes are stored.
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, FWin, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof title - 1, title);
    FGc = xcb_generate_id(FConn);
    // Created with no values; Fill sets the foreground before each rectangle.
    xcb_create_gc(FConn, FGc, FWin, 0, nullptr);
    xcb_map_window(FConn, FWin);
    xcb_flush(FConn);
    // A blocking round trip; the keysym table is ready before any key event can be handled.
    LoadKeymap();
  }

  ~TProbe() = default;
  TProbe(const TProbe&) = delete;
  TProbe& operator=(const TProbe&) = delete;

  // Each pass drains queued events, stops with false on a broken connection, redraws if the frame
  // number has changed, then sleeps in poll on the connection's socket. Returns true only when
  // gStop is set.
  bool Run() {
    const auto start = std::chrono::steady_clock::now();
    const bool animated = FOpt.Pattern == "square" || FOpt.Pattern == "both" || FOpt.Counter;
    const int fd = xcb_get_file_descriptor(FConn);
    while (!gStop) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(FConn)) {
        Handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(FConn)) return false;
      if (animated && FMapped) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Frames count from Run's start, not from mapping: at 30 fps, 0.5 s is 500000 µs, times 30
        // over 1000000 gives frame 15. A late pass skips frames and draws only once.
        const std::uint64_t frame =
            std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) * FOpt.Fps / 1000000;
        if (frame != FFrame) {
          FFrame = frame;
          Draw();
        }
      }
      pollfd p{fd, POLLIN, 0};
      // Half a frame period, at least 1 ms: 30 fps gives 33 / 2 = 16 ms, 240 fps gives 4 / 2 = 2
      // ms. Static patterns wake every 200 ms only to check gStop.
      const int wait = animated ? std::max(1, 1000 / FOpt.Fps / 2) : 200;
      if (poll(&p, 1, wait) < 0 && errno != EINTR) return false;
    }
    return true;
  }

 private:
  // ARgb goes to the GC as the pixel value itself, with no colormap lookup, so the hex colours
  // appear as written only where pixels are laid out as 0xRRGGBB.
  void Fill(int AX, int AY, int AW, int AH, std::uint32_t ARgb) {
    xcb_change_gc(FConn, FGc, XCB_GC_FOREGROUND, &ARgb);
    const xcb_rectangle_t r{std::int16_t(AX), std::int16_t(AY), std::uint16_t(AW), std::uint16_t(AH)};
    xcb_poly_fill_rectangle(FConn, FWin, FGc, 1, &r);
  }

  // Repaints the whole window in window coordinates on every call. With an odd size the right and
  // bottom halves get the extra pixel: w = 1921 gives 960 and 961.
  void Draw() {
    const int w = FOpt.W, h = FOpt.H;
    if (FOpt.Pattern == "quadrants" || FOpt.Pattern == "both") {
      Fill(0, 0, w / 2, h / 2, 0xFF0000);
      Fill(w / 2, 0, w - w / 2, h / 2, 0x00FF00);
      Fill(0, h / 2, w / 2, h - h / 2, 0x0000FF);
      Fill(w / 2, h / 2, w - w / 2, h - h / 2, 0xFFFFFF);
    } else if (FOpt.Pattern == "square") {
      Fill(0, 0, w, h, 0x000000);
    } else {
      Fill(0, 0, w, h, 0x808080);
    }
    if (FOpt.Pattern == "square" || FOpt.Pattern == "both") {
      const int side = 64;
      const int span = std::max(1, w - side);
      // The square wraps over w - 64 positions: with w = 1920 the span is 1856, so frame 232 (x =
      // 1856) is back at 0. It is centred vertically and held at y = 0 when h < 64.
      const int x = int((FFrame * 8) % std::uint64_t(span));
      Fill(x, std::max(0, h / 2 - side / 2), side, side, 0xFFFF00);
    }
    if (FOpt.Counter) {
      // Drawn last, so it lies over the square; it covers 256x8 pixels, bit 31 leftmost, and only
      // the low 32 bits show. Frame 5 (binary 101) lights cells 29 and 31.
      const std::uint64_t shown = FOpt.Clock ? MonotonicMs() : FFrame;
      for (int bit = 0; bit < 32; ++bit)
        Fill(bit * 8, 0, 8, 8, ((shown >> (31 - bit)) & 1) ? 0xFFFFFF : 0x000000);
    }
    xcb_flush(FConn);
  }

  static std::uint64_t MonotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::uint64_t(t.tv_sec) * 1000 + std::uint64_t(t.tv_nsec) / 1000000;
  }

  // The core keyboard mapping (re-read on every MappingNotify).
  void LoadKeymap() {
    // One request fetches every keycode from min to max; 255 - 8 + 1 = 248 still fits the uint8
    // count. If the reply fails the table stays empty and every key prints NoSymbol.
    const xcb_setup_t* setup = xcb_get_setup(FConn);
    FMinKeycode = setup->min_keycode;
    auto* reply = xcb_get_keyboard_mapping_reply(
        FConn, xcb_get_keyboard_mapping(FConn, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    FKeysyms.clear();
    FPerKeycode = 0;
    if (!reply) return;
    FPerKeycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    FKeysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
  }

  // The table is row-major with FPerKeycode columns: with min 8 and 7 per keycode, keycode 38
  // column 1 is index 30 * 7 + 1 = 211. Any index out of range gives 0.
  std::uint32_t Sym(xcb_keycode_t AKeycode, int ACol) const {
    if (AKeycode < FMinKeycode || ACol >= FPerKeycode) return 0;
    const std::size_t i = std::size_t(AKeycode - FMinKeycode) * std::size_t(FPerKeycode) + std::size_t(ACol);
    return i < FKeysyms.size() ? FKeysyms[i] : 0;
  }

  // The keysym the key gives with the event's modifiers, read from the core mapping: Shift picks
  // the second column, Mod5 (the third-level shift) the fifth and sixth, Num Lock (Mod2) turns
  // keypad keys to their digits; an empty column falls back to the first.
  std::string KeysymName(xcb_keycode_t AKeycode, std::uint16_t AState) {
    const bool shift = (AState & XCB_MOD_MASK_SHIFT) != 0;
    int col = shift ? 1 : 0;
    if (AState & XCB_MOD_MASK_5) col = shift ? 5 : 4;
    const std::uint32_t second = Sym(AKeycode, 1);
    // With Num Lock on such a keypad key, Shift reverses the choice and picks the first column.
    if ((AState & XCB_MOD_MASK_2) && second >= 0xff80 && second <= 0xffbd) col = shift ? 0 : 1;
    std::uint32_t sym = Sym(AKeycode, col);
    // Fallbacks: an empty column 5 tries column 4, and any still-empty column ends at column 0.
    if (sym == 0 && col == 1) sym = Sym(AKeycode, 0);
    if (sym == 0 && col == 5) sym = Sym(AKeycode, 4);
    if (sym == 0) sym = Sym(AKeycode, 0);
    // A letter with only its lower case in the map is upper case with Shift.
    if (shift && col == 1 && sym >= 'a' && sym <= 'z' && Sym(AKeycode, 1) == 0) sym -= 32;
    char name[64];
    // An unnamed keysym, like an empty one, prints as NoSymbol.
    if (sym == 0 || xkb_keysym_get_name(sym, name, sizeof name) <= 0) return "NoSymbol";
    return name;
  }

  // Masking off 0x80 drops the flag that marks events sent by SendEvent, so synthetic input is
  // reported like real input.
  void Handle(xcb_generic_event_t* AEvent) {
    switch (AEvent->response_type & 0x7F) {
      case XCB_EXPOSE:
        Draw();
        break;
      // The GetInputFocus round trip returns only after the server has processed the earlier focus
      // and drawing requests, so READY is printed after both have taken effect; the reply itself
      // is discarded.
      case XCB_MAP_NOTIFY: {
        FMapped = true;
        xcb_set_input_focus(FConn, XCB_INPUT_FOCUS_POINTER_ROOT, FWin, XCB_CURRENT_TIME);
        Draw();
        xcb_get_input_focus_reply_t* f = xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr);
        std::free(f);
        Print("READY %u %d %d %d %d\n", unsigned(FWin), FOpt.X, FOpt.Y, FOpt.W, FOpt.H);
        break;
      }
      case XCB_ENTER_NOTIFY:
        // Takes the focus back whenever the pointer enters, in case something else took it after
        // READY.
        xcb_set_input_focus(FConn, XCB_INPUT_FOCUS_POINTER_ROOT, FWin, XCB_CURRENT_TIME);
        xcb_flush(FConn);
        break;
      case XCB_MOTION_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(AEvent);
        // Root coordinates, so they match the READY rectangle rather than window-relative
        // positions.
        Print("MOTION %d %d\n", e->root_x, e->root_y);
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        const auto* e = reinterpret_cast<xcb_button_press_event_t*>(AEvent);
        Print("BUTTON %s %d %d %d\n", (AEvent->response_type & 0x7F) == XCB_BUTTON_PRESS ? "press" : "release",
              int(e->detail), e->root_x, e->root_y);
        break;
      }
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        const auto* e = reinterpret_cast<xcb_key_press_event_t*>(AEvent);
        Print("KEY %s %s\n", (AEvent->response_type & 0x7F) == XCB_KEY_PRESS ? "press" : "release",
              KeysymName(e->detail, e->state).c_str());
        break;
      }
      case XCB_MAPPING_NOTIFY:
        // The whole table is re-read on every MappingNotify, including pointer mapping changes.
        LoadKeymap();
        break;
      default:
        break;
    }
  }

  template <typename... A>
  static void Print(const char* AFormat, A... AArgs) {
    // Flushing after each line lets a reader on a pipe see every event as soon as it arrives.
    std::printf(AFormat, AArgs...);
    std::fflush(stdout);
  }

  // Not owned: main disconnects only after the probe has been destroyed.
  xcb_connection_t* FConn;
  TOptions FOpt;
  xcb_window_t FRoot = 0;
  xcb_window_t FWin = 0;
  xcb_gcontext_t FGc = 0;
  bool FMapped = false;
  // The last frame drawn; because it starts at 0, frame 0 is not drawn by Run, and the first
  // picture comes from MapNotify or Expose.
  std::uint64_t FFrame = 0;
  std::uint8_t FMinKeycode = 8;
  int FPerKeycode = 0;
  std::vector<std::uint32_t> FKeysyms;
};

}  // namespace

// Exit 2 for bad arguments, 1 for display or screen failure or a lost connection, 0 after SIGTERM
// or SIGINT.
int main(int argc, char** argv) {
  TOptions opt;
  std::string error;
  if (!ParseArgs(argc, argv, opt, error)) {
    std::fprintf(stderr, "x11-probe: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  // With SIGPIPE ignored, writes to a closed pipe or socket fail with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  int screenNo = 0;
  // nullptr makes xcb use $DISPLAY; screenNo receives the screen named in the display string.
  xcb_connection_t* conn = xcb_connect(opt.Display.empty() ? nullptr : opt.Display.c_str(), &screenNo);
  if (xcb_connection_has_error(conn)) {
    std::fprintf(stderr, "x11-probe: cannot open display %s\n", opt.Display.empty() ? "$DISPLAY" : opt.Display.c_str());
    xcb_disconnect(conn);
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // Walks to the screen selected by the display name; too few screens leaves rem at 0.
  for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    std::fprintf(stderr, "x11-probe: no such screen\n");
    xcb_disconnect(conn);
    return 1;
  }
  int rc = 0;
  {
    // The inner scope destroys the probe before the connection is closed.
    TProbe probe(conn, it.data, opt);
    rc = probe.Run() ? 0 : 1;
  }
  xcb_disconnect(conn);
  return rc;
}
