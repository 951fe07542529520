/*
 * Starts a private Xvfb server as a child process and learns its display number through the
 * -displayfd pipe; the object then ends the server when it goes. TX11Painter draws on that
 * display's root window through its own xcb connection, and Sync makes drawings visible to other
 * clients before they look. NoisePicture and TextPicture build repeatable test pictures from a
 * seeded xorshift generator.
 */
#include "XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kelvo::testing {

std::unique_ptr<TXvfbServer> TXvfbServer::Start(int AW, int AH, const std::vector<std::string>& AExtraArgs,
                                                std::string& AError) {
  // Xvfb writes its chosen display number and a newline to the write end; the read end is kept
  // here.
  int fds[2];
  if (pipe(fds) != 0) {
    AError = "pipe failed";
    return nullptr;
  }
  // -displayfd lets the server pick a free display number. -nolisten tcp keeps it local, and
  // -noreset keeps it from resetting when its last client disconnects.
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                    std::to_string(AW) + "x" + std::to_string(AH) + "x24", "-nolisten", "tcp",
                                    "-noreset"};
  args.insert(args.end(), AExtraArgs.begin(), AExtraArgs.end());
  // The argv pointers point into args, which stays alive in the child until execvp.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The parent's pid is taken before fork so the child can tell whether its parent died before the
  // death signal was armed.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    AError = "fork failed";
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The server is killed when the test process dies. The getppid check covers a parent that
    // already died before prctl ran.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Only the write end stays open across exec, so the server inherits the descriptor number
    // passed to -displayfd.
    close(fds[0]);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp("Xvfb", argv.data());
    // Reached only when execvp failed.
    _exit(127);
  }
  // Closing the parent's write end makes read return 0 if the child exits without writing, which
  // ends the loop below.
  close(fds[1]);
  std::string number;
  // One 20-second deadline covers all reads; the remaining time is recomputed on each pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    // A poll timeout, a poll error or an exhausted deadline ends the wait.
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, std::size_t(n));
  }
  close(fds[0]);
  // Without a full line the child is killed and reaped so that no stray server or zombie is left.
  if (number.find('\n') == std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    AError = "Xvfb did not start (is the xvfb package installed?)";
    return nullptr;
  }
  // Cuts the newline and anything after it, so ":" plus the number is the display name.
  number.erase(number.find('\n'));
  return std::unique_ptr<TXvfbServer>(new TXvfbServer(pid, ":" + number));
}

// FPid is set to -1 afterwards, so a second Kill or the destructor does nothing.
void TXvfbServer::Kill() {
  if (FPid <= 0) return;
  kill(FPid, SIGKILL);
  waitpid(FPid, nullptr, 0);
  FPid = -1;
}

// Asks the server to stop with SIGTERM and checks 200 times at 10 ms intervals, about 2 seconds,
// before falling back to SIGKILL.
TXvfbServer::~TXvfbServer() {
  if (FPid <= 0) return;
  kill(FPid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(FPid, nullptr, WNOHANG) == FPid) return;
    usleep(10000);
  }
  Kill();
}

// On a connection error it returns early, leaving root, size and GC at zero; Ok reports the
// failure. The connection object is still freed by the destructor.
TX11Painter::TX11Painter(const std::string& ADisplay) {
  int screenNo = 0;
  FConn = xcb_connect(ADisplay.c_str(), &screenNo);
  if (xcb_connection_has_error(FConn)) return;
  // Only the first screen is used; the screen number filled in by xcb_connect is not.
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
  FRoot = screen->root;
  FW = screen->width_in_pixels;
  FH = screen->height_in_pixels;
  FGc = xcb_generate_id(FConn);
  // Values in mask-bit order: foreground 0, and graphics exposures off so that CopyArea sends no
  // exposure events.
  const std::uint32_t values[] = {0, 0};
  xcb_create_gc(FConn, FGc, FRoot, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
}

TX11Painter::~TX11Painter() {
  if (FConn) xcb_disconnect(FConn);
}

// The 0xRRGGBB value is passed as the pixel value. Coordinates and sizes are cut to the 16-bit
// protocol fields.
void TX11Painter::Fill(int AX, int AY, int AW, int AH, std::uint32_t ARgb) {
  xcb_change_gc(FConn, FGc, XCB_GC_FOREGROUND, &ARgb);
  const xcb_rectangle_t r{std::int16_t(AX), std::int16_t(AY), std::uint16_t(AW), std::uint16_t(AH)};
  xcb_poly_fill_rectangle(FConn, FRoot, FGc, 1, &r);
}

void TX11Painter::PutImage(int AX, int AY, int AW, int AH, const std::uint8_t* ABgrx) {
  // The maximum request length is in 4-byte units; 64 bytes are kept free for the request header.
  const std::size_t maxBytes = std::size_t(xcb_get_maximum_request_length(FConn)) * 4 - 64;
  // Whole rows are sent per request, at least one. For example, 1,000,000 allowed bytes and a
  // width of 1920 (7680 bytes per row) give strips of 130 rows.
  const int rowsPerStrip = std::max(1, int(maxBytes / (std::size_t(AW) * 4)));
  for (int y = 0; y < AH; y += rowsPerStrip) {
    const int rows = std::min(rowsPerStrip, AH - y);
    // Z-pixmap data of depth 24 with 4 bytes per pixel; each strip starts y rows into the packed
    // source.
    xcb_put_image(FConn, XCB_IMAGE_FORMAT_Z_PIXMAP, FRoot, FGc, std::uint16_t(AW), std::uint16_t(rows),
                  std::int16_t(AX), std::int16_t(AY + y), 0, 24, std::uint32_t(std::size_t(AW) * rows * 4),
                  ABgrx + std::size_t(AW) * 4 * y);
  }
}

// Copies within the root itself, which is what a scroll looks like to the capturer.
void TX11Painter::CopyArea(int AFromX, int AFromY, int AToX, int AToY, int AW, int AH) {
  xcb_copy_area(FConn, FRoot, FRoot, FGc, std::int16_t(AFromX), std::int16_t(AFromY), std::int16_t(AToX),
                std::int16_t(AToY), std::uint16_t(AW), std::uint16_t(AH));
}

void TX11Painter::Warp(int AX, int AY) {
  // With no source window, the pointer goes to absolute root coordinates.
  xcb_warp_pointer(FConn, XCB_NONE, FRoot, 0, 0, 0, 0, std::int16_t(AX), std::int16_t(AY));
}

void TX11Painter::SetSquarePointer(int ASize, std::uint32_t ARgb) {
  // Pixmaps need a side of at least 1, so size 0 still makes a 1x1 cursor, whose mask is then
  // cleared.
  const int side = std::max(ASize, 1);
  xcb_pixmap_t source = xcb_generate_id(FConn);
  xcb_pixmap_t mask = xcb_generate_id(FConn);
  xcb_create_pixmap(FConn, 1, source, FRoot, std::uint16_t(side), std::uint16_t(side));
  xcb_create_pixmap(FConn, 1, mask, FRoot, std::uint16_t(side), std::uint16_t(side));
  xcb_gcontext_t gc = xcb_generate_id(FConn);
  std::uint32_t one = 1;
  // The source is filled with 1s; the mask gets 1s only for a visible pointer, so an ASize of 0
  // shows nothing.
  xcb_create_gc(FConn, gc, source, XCB_GC_FOREGROUND, &one);
  const xcb_rectangle_t r{0, 0, std::uint16_t(side), std::uint16_t(side)};
  xcb_poly_fill_rectangle(FConn, source, gc, 1, &r);
  std::uint32_t maskBit = ASize > 0 ? 1 : 0;
  xcb_change_gc(FConn, gc, XCB_GC_FOREGROUND, &maskBit);
  xcb_poly_fill_rectangle(FConn, mask, gc, 1, &r);
  xcb_cursor_t cursor = xcb_generate_id(FConn);
  // Widens an 8-bit channel to the 16-bit range the cursor call takes: 0xFF * 257 = 0xFFFF.
  auto c16 = [&](int shift) { return std::uint16_t(((ARgb >> shift) & 0xFF) * 257); };
  // The foreground is ARgb and the background black, with the hot spot at (0, 0).
  xcb_create_cursor(FConn, cursor, source, mask, c16(16), c16(8), c16(0), 0, 0, 0, 0, 0);
  xcb_change_window_attributes(FConn, FRoot, XCB_CW_CURSOR, &cursor);
  // The cursor, GC and pixmaps are freed at once; the root keeps using the cursor it was given.
  xcb_free_cursor(FConn, cursor);
  xcb_free_gc(FConn, gc);
  xcb_free_pixmap(FConn, source);
  xcb_free_pixmap(FConn, mask);
}

void TX11Painter::Sync() {
  // Waiting for a reply forces the server to process every earlier request on this connection.
  std::free(xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr));
}

std::vector<std::uint8_t> NoisePicture(int AW, int AH, std::uint32_t ASeed) {
  std::vector<std::uint8_t> out(std::size_t(AW) * AH * 4);
  // Each seed gives its own start state, so the same seed always rebuilds the same picture.
  std::uint32_t s = ASeed * 2654435761u + 1;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // Each pixel takes all 4 bytes of the state, so the fourth byte varies too.
    std::memcpy(&out[i], &s, 4);
  }
  return out;
}

std::vector<std::uint8_t> TextPicture(int AW, int AH, std::uint32_t ASeed) {
  // Light background: every byte is 0xF0, including the fourth.
  std::vector<std::uint8_t> out(std::size_t(AW) * AH * 4, 0xF0);
  std::uint32_t s = ASeed * 2654435761u + 7;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  // Lines of 8x12 "glyphs" made of a few dark strokes, with gaps between words and lines.
  for (int top = 4; top + 12 < AH; top += 18) {
    for (int left = 4; left + 8 < AW; left += 9) {
      // About one cell in seven is skipped to leave gaps between words.
      if (next() % 7 == 0) continue;
      const std::uint32_t shape = next();
      // The 32 shape bits cover four bands of 3 rows by 8 columns (bit (y / 3) * 8 + x). Set bits
      // are drawn only on every third column or every fourth row, so they look like strokes.
      for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 8; ++x)
          if ((shape >> ((y / 3) * 8 + x)) & 1 && (x % 3 == 0 || y % 4 == 0)) {
            std::uint8_t* p = &out[(std::size_t(top + y) * AW + left + x) * 4];
            // Only the three colour bytes darken; the fourth byte stays 0xF0.
            p[0] = p[1] = p[2] = 0x20;
          }
    }
  }
  return out;
}

}  // namespace kelvo::testing
