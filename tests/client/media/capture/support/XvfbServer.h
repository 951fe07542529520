#pragma once
// A virtual X display for tests and benchmarks: started on a free display number, ended when
// the object goes (or when the test process dies).
#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::testing {

class TXvfbServer {
 public:
  // Starts "Xvfb -screen 0 WxHx24" plus AExtraArgs; null with AError set when that fails.
  static std::unique_ptr<TXvfbServer> Start(int AW, int AH, const std::vector<std::string>& AExtraArgs,
                                            std::string& AError);
  ~TXvfbServer();
  TXvfbServer(const TXvfbServer&) = delete;
  TXvfbServer& operator=(const TXvfbServer&) = delete;

  const std::string& Display() const { return FDisplay; }
  pid_t Pid() const { return FPid; }
  // Ends the server now (a display that vanishes under its users).
  void Kill();

 private:
  TXvfbServer(pid_t APid, std::string ADisplay) : FPid(APid), FDisplay(std::move(ADisplay)) {}
  pid_t FPid;
  std::string FDisplay;
};

// Draws known content on the root window of a display through its own connection.
class TX11Painter {
 public:
  explicit TX11Painter(const std::string& ADisplay);
  ~TX11Painter();
  TX11Painter(const TX11Painter&) = delete;
  TX11Painter& operator=(const TX11Painter&) = delete;

  bool Ok() const { return FConn && !xcb_connection_has_error(FConn); }
  int Width() const { return FW; }
  int Height() const { return FH; }
  xcb_connection_t* Conn() const { return FConn; }
  xcb_window_t Root() const { return FRoot; }

  // Solid rectangle, colour as 0xRRGGBB.
  void Fill(int AX, int AY, int AW, int AH, std::uint32_t ARgb);
  // Pixels blue, green, red, x (the fourth byte is sent as it is), rows packed.
  void PutImage(int AX, int AY, int AW, int AH, const std::uint8_t* ABgrx);
  // Moves a part of the screen (a scroll).
  void CopyArea(int AFromX, int AFromY, int AToX, int AToY, int AW, int AH);
  void Warp(int AX, int AY);
  // A square pointer of ASize pixels in one colour with its hot spot at the top-left corner;
  // ASize 0 makes the pointer invisible.
  void SetSquarePointer(int ASize, std::uint32_t ARgb);
  // Waits until the server has carried out everything sent so far.
  void Sync();

 private:
  xcb_connection_t* FConn = nullptr;
  xcb_window_t FRoot = 0;
  xcb_gcontext_t FGc = 0;
  int FW = 0;
  int FH = 0;
};

// Deterministic content: "noise" (every pixel different, the fourth byte garbage) or "text"
// (dark strokes on a light background), W x H x 4 bytes.
std::vector<std::uint8_t> NoisePicture(int AW, int AH, std::uint32_t ASeed);
std::vector<std::uint8_t> TextPicture(int AW, int AH, std::uint32_t ASeed);

}  // namespace kelvo::testing
