/*
 * Runs an Xvfb server, optionally with the openbox window manager on it, and gives tests short xcb
 * connections and xdotool or xclip runs against that display. Start brings up the server first. It
 * then makes a temporary directory, which serves as openbox's configuration home and holds tool
 * output, and starts openbox, waiting until openbox frames a probe window. Each query (screenshot,
 * pixel, visibility, top-level count) opens its own connection to Display() and closes it before
 * returning, so no connection is kept between calls. Every child tool gets Environment(). The
 * destructor stops openbox before releasing Xvfb, then removes the temporary directory.
 */
#include "tests/support/X11Session.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/ChildProcess.h"
#include "tests/support/QtTestApp.h"

namespace kelvo::testing {
namespace {

// Bound in milliseconds for each xdotool run and for the xclip wait in Clipboard.
constexpr std::uint64_t KToolTimeoutMs = 10000;

// The window manager is ready once it takes over a window that is mapped: a probe window is
// mapped and the wait ends when it has been reparented into a frame.
bool WindowManagerReady(const std::string& ADisplay, int AMs) {
  // xcb_connect hands back a connection object even when connecting fails, so the error check and
  // the disconnect on that path are both needed.
  xcb_connection_t* c = xcb_connect(ADisplay.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto parentIsRoot = [&](xcb_window_t AWindow) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, AWindow), nullptr);
    // A failed query counts as still under the root, so an error never ends the wait as ready.
    const bool root = !tree || tree->parent == screen->root;
    std::free(tree);
    return root;
  };
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    // Each round maps a fresh probe and polls its parent 20 times, 25 ms apart (about 500 ms),
    // then destroys it. A manager that starts late therefore still sees a new map request in the
    // next round.
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, probe);
    xcb_flush(c);
    for (int i = 0; i < 20 && !ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ready = !parentIsRoot(probe);
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
  }
  xcb_disconnect(c);
  return ready;
}

}  // namespace

std::unique_ptr<TX11Session> TX11Session::Start(const TOptions& AOptions, std::string& AError) {
  auto xvfb = TXvfbServer::Start(AOptions.Width, AOptions.Height, {}, AError);
  if (!xvfb) return nullptr;
  std::unique_ptr<TX11Session> session(new TX11Session(std::move(xvfb)));
  // mkdtemp replaces the trailing XXXXXX in place. When it fails, FTempDir stays empty and the
  // destructor removes nothing.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-x11-XXXXXX").string();
  if (::mkdtemp(tmpl.data())) session->FTempDir = tmpl;
  if (AOptions.WindowManager) {
    session->FWindowManager = std::make_unique<TTestProcess>();
    // The window manager gets the same DISPLAY and session-bus setting as every other child, plus
    // its own configuration home.
    auto env = session->Environment();
    env.emplace_back("XDG_CONFIG_HOME", session->FTempDir);  // no user openbox configuration
    if (!session->FWindowManager->Start({"openbox", "--sm-disable"}, env,
                                        std::filesystem::path(session->FTempDir) / "openbox.log", AError))
      return nullptr;
    // A started openbox process does not yet manage windows. Waiting up to 10 s for it to frame a
    // probe keeps tests from mapping windows before placement and decoration apply.
    if (!WindowManagerReady(session->Display(), 10000)) {
      AError = "openbox did not start (is the openbox package installed?)";
      return nullptr;
    }
  }
  return session;
}

TX11Session::~TX11Session() {
  // Openbox is stopped while its server still runs, then Xvfb is released; the directory holding
  // openbox.log is removed last.
  if (FWindowManager) FWindowManager->Stop();
  FWindowManager.reset();
  FXvfb.reset();
  if (!FTempDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FTempDir, ec);
  }
}

std::vector<std::pair<std::string, std::string>> TX11Session::Environment() const {
  return {{"DISPLAY", Display()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-test-bus"}};
}

QImage TX11Session::Screenshot() const {
  xcb_connection_t* c = xcb_connect(Display().c_str(), nullptr);
  QImage image;
  if (!xcb_connection_has_error(c)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;
    image = QImage(w, h, QImage::Format_RGB32);
    // In strips, so no request exceeds the server's maximum length.
    const int rows = std::max(1, int((std::size_t(xcb_get_maximum_request_length(c)) * 4 - 64) / (std::size_t(w) * 4)));
    for (int y = 0; y < h; y += rows) {
      const int n = std::min(rows, h - y);
      auto* reply = xcb_get_image_reply(
          c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, std::int16_t(y), std::uint16_t(w),
                           std::uint16_t(n), ~0u),
          nullptr);
      // A failed strip stops the loop, leaving the rows below it unfilled.
      if (!reply) break;
      const std::uint8_t* data = xcb_get_image_data(reply);
      const int len = xcb_get_image_data_length(reply);
      // Rows are copied only when the reply holds 4 bytes per pixel of the strip. Each row goes
      // through scanLine, since the image's rows can be padded apart.
      if (len >= w * n * 4)
        for (int r = 0; r < n; ++r)
          std::memcpy(image.scanLine(y + r), data + std::size_t(r) * w * 4, std::size_t(w) * 4);
      std::free(reply);
    }
  }
  xcb_disconnect(c);
  return image;
}

QRgb TX11Session::Pixel(int AX, int AY) const {
  // A 1x1 image is enough, and much cheaper than the whole screen.
  xcb_connection_t* c = xcb_connect(Display().c_str(), nullptr);
  QRgb pixel = 0;
  if (!xcb_connection_has_error(c)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, std::int16_t(AX), std::int16_t(AY), 1, 1, ~0u),
        nullptr);
    if (reply && xcb_get_image_data_length(reply) >= 4) {
      const std::uint8_t* p = xcb_get_image_data(reply);
      // The first three bytes are taken as blue, green and red of a 32-bit pixel and reordered for
      // qRgb. A failed connection or request returns 0.
      pixel = qRgb(p[2], p[1], p[0]);
    }
    std::free(reply);
  }
  xcb_disconnect(c);
  return pixel;
}

std::string TX11Session::SaveScreenshot(const std::string& AName) const {
  return testing::SaveScreenshot(Screenshot(), AName);
}

bool TX11Session::Xdotool(const std::vector<std::string>& AArgs, std::string* AOutput) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), AArgs.begin(), AArgs.end());
  TProcessOptions options;
  options.TimeoutMs = KToolTimeoutMs;
  options.Environment = Environment();
  // RunProcess ends at completion or after 10 s. Stdout is handed back even when the run failed.
  const TProcessResult r = RunProcess(argv, options);
  if (AOutput) *AOutput = r.Stdout;
  return r.Succeeded();
}

bool TX11Session::MoveTo(int AX, int AY) const {
  // No --sync: it waits for a motion that never comes when the pointer is already there.
  return Xdotool({"mousemove", std::to_string(AX), std::to_string(AY)});
}

bool TX11Session::Click(int AX, int AY, int AButton) const {
  return Xdotool({"mousemove", std::to_string(AX), std::to_string(AY), "click", std::to_string(AButton)});
}

// --delay 20 spaces keystrokes 20 ms apart.
bool TX11Session::Key(const std::string& AKeys) const { return Xdotool({"key", "--delay", "20", AKeys}); }
bool TX11Session::Type(const std::string& AText) const { return Xdotool({"type", "--delay", "20", AText}); }

std::vector<unsigned long> TX11Session::FindWindows(const std::string& ANamePattern) const {
  std::string out;
  // The exit status is not checked: whatever stdout holds is parsed, and reading stops at the
  // first token that is not a number, so no output gives an empty list.
  Xdotool({"search", "--name", ANamePattern}, &out);
  std::vector<unsigned long> ids;
  std::istringstream in(out);
  for (unsigned long id; in >> id;) ids.push_back(id);
  return ids;
}

bool TX11Session::WindowGeometry(unsigned long AWindow, int& AX, int& AY, int& AW, int& AH) const {
  std::string out;
  // --shell prints KEY=value lines. Only X, Y, WIDTH and HEIGHT are taken; other keys are skipped.
  if (!Xdotool({"getwindowgeometry", "--shell", std::to_string(AWindow)}, &out)) return false;
  std::istringstream in(out);
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") AX = value, ++found;
    if (key == "Y") AY = value, ++found;
    if (key == "WIDTH") AW = value, ++found;
    if (key == "HEIGHT") AH = value, ++found;
  }
  // True only when four matching lines were read; outputs that were never matched keep their old
  // values.
  return found == 4;
}

bool TX11Session::WindowVisible(unsigned long AWindow) const {
  xcb_connection_t* c = xcb_connect(Display().c_str(), nullptr);
  bool viewable = false;
  if (!xcb_connection_has_error(c)) {
    auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xcb_window_t(AWindow)), nullptr);
    // A bad window id gives no reply and counts as not viewable.
    viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
  }
  xcb_disconnect(c);
  return viewable;
}

int TX11Session::ViewableTopLevels() const {
  xcb_connection_t* c = xcb_connect(Display().c_str(), nullptr);
  int count = 0;
  if (!xcb_connection_has_error(c)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // With openbox running, client windows are reparented into frames, so the counted children are
    // then the frames.
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        count += a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
      }
      std::free(tree);
    }
  }
  xcb_disconnect(c);
  return count;
}

std::string TX11Session::Clipboard(const std::function<void()>& AWhileWaiting) const {
  TTestProcess xclip;
  const std::filesystem::path out = std::filesystem::path(FTempDir) / "clipboard.txt";
  std::error_code ec;
  // Any earlier output file is removed before xclip writes its own.
  std::filesystem::remove(out, ec);
  std::string error;
  if (!xclip.Start({"xclip", "-selection", "clipboard", "-o"}, Environment(), out, error)) return {};
  // AWhileWaiting runs before each check. This lets this process answer xclip when it owns the
  // selection; otherwise xclip would wait on it until the 10 s bound.
  const bool ended = WaitFor([&] { return !xclip.Running(); }, int(KToolTimeoutMs), AWhileWaiting);
  // An ended xclip has its exit code read without waiting; a still-running one is ended by Stop,
  // and Stop's result decides. Output is returned only for code 0.
  const int code = ended ? xclip.WaitExit(0) : xclip.Stop();
  return code == 0 ? xclip.Output() : std::string();
}

bool TX11Session::WaitFor(const std::function<bool()>& APredicate, int AMs, const std::function<void()>& AStep) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  for (;;) {
    // The step comes before the predicate and the deadline is checked after it, so even AMs of 0
    // gives one step and one evaluation.
    if (AStep) AStep();
    if (APredicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kelvo::testing
