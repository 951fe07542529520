#pragma once
// An X session for window tests: Xvfb on a free display number, optionally the openbox window
// manager, screenshots and pixel samples of the whole screen, pointer and keyboard through
// XTest (xdotool) and the clipboard through xclip. Every process is ended by its id when the
// session goes; every wait is bounded.
#include <QImage>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/support/TestProcess.h"

namespace kelvo::testing {

class TX11Session {
 public:
  struct TOptions {
    int Width = 1024;
    int Height = 768;
    bool WindowManager = false;  // start openbox
  };
  // Null with AError set when Xvfb (or the window manager) cannot be started.
  static std::unique_ptr<TX11Session> Start(const TOptions& AOptions, std::string& AError);
  ~TX11Session();

  const std::string& Display() const { return FXvfb->Display(); }
  // DISPLAY for children, plus no session bus (so nothing autolaunches one).
  std::vector<std::pair<std::string, std::string>> Environment() const;

  // The whole screen (xcb GetImage of the root window).
  QImage Screenshot() const;
  QRgb Pixel(int AX, int AY) const;
  // Writes a screenshot to the screenshot folder; returns the path.
  std::string SaveScreenshot(const std::string& AName) const;

  // xdotool: bounded runs; false when xdotool failed.
  bool Xdotool(const std::vector<std::string>& AArgs, std::string* AOutput = nullptr) const;
  bool MoveTo(int AX, int AY) const;
  bool Click(int AX, int AY, int AButton = 1) const;
  bool Key(const std::string& AKeys) const;    // e.g. "ctrl+c", "Tab"
  bool Type(const std::string& AText) const;
  // Windows whose name matches the pattern (xdotool search --name), as ids.
  std::vector<unsigned long> FindWindows(const std::string& ANamePattern) const;
  // The window's geometry (root coordinates); false when it is not known.
  bool WindowGeometry(unsigned long AWindow, int& AX, int& AY, int& AW, int& AH) const;
  bool WindowVisible(unsigned long AWindow) const;
  // How many children of the root window are mapped (a popup menu adds one).
  int ViewableTopLevels() const;

  // The CLIPBOARD selection as text (xclip); empty when there is none. When the owner is this
  // very process, pass AWhileWaiting (one turn of its event loop) so it can answer xclip.
  std::string Clipboard(const std::function<void()>& AWhileWaiting = {}) const;

  // Calls APredicate every 50 ms (after AStep, when given) until it holds or AMs passed.
  static bool WaitFor(const std::function<bool()>& APredicate, int AMs, const std::function<void()>& AStep = {});

 private:
  explicit TX11Session(std::unique_ptr<TXvfbServer> AXvfb) : FXvfb(std::move(AXvfb)) {}
  std::unique_ptr<TXvfbServer> FXvfb;
  std::unique_ptr<TTestProcess> FWindowManager;
  std::string FTempDir;
};

}  // namespace kelvo::testing
