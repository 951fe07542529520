#pragma once
// One xcb connection to an X display with the extensions screen capture uses, and the event
// bookkeeping shared by everything that captures through it.
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "client/media/capture/CaptureTypes.h"

namespace kelvo {

// Blocks SIGPIPE on this thread while a connection is written to and swallows one raised by a
// vanished display, so that a dead X server never ends the process.
class TSigPipeGuard {
 public:
  TSigPipeGuard();
  ~TSigPipeGuard();
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

 private:
  bool FWasPending = false;
  bool FWasBlocked = false;
};

class TX11Connection {
 public:
  // Opens the display; raises EKelvoCapture when it cannot be reached.
  explicit TX11Connection(const std::string& ADisplay);
  ~TX11Connection();
  TX11Connection(const TX11Connection&) = delete;
  TX11Connection& operator=(const TX11Connection&) = delete;

  xcb_connection_t* Conn() const { return FConn; }
  xcb_window_t Root() const { return FRoot; }
  bool Broken() const { return xcb_connection_has_error(FConn) != 0; }
  // 32-bit pixels with blue in the lowest byte: the only layout copied as it is.
  bool FormatOk() const { return FFormatOk; }
  bool HasShm() const { return FHasShm; }
  bool HasDamage() const { return FHasDamage; }
  bool HasXFixes() const { return FHasXFixes; }
  bool HasRandr() const { return FHasRandr; }

  // The root window's size (kept up to date through screen-change events).
  TRect RootRect();
  // The RandR primary monitor, else the root window.
  TRect PrimaryRect();

  // Reads every queued event without waiting.
  void Pump();
  // A round trip, so that every event caused before it is queued, then Pump.
  void Sync();
  // Counts screen changes (RandR) seen so far.
  std::uint64_t ScreenChanges() const { return FScreenChanges; }
  // Damage objects: register, and take the "something was drawn" flag.
  void WatchDamage(std::uint32_t ADamage);
  void ForgetDamage(std::uint32_t ADamage);
  bool TakeDamage(std::uint32_t ADamage);

 private:
  void Handle(xcb_generic_event_t* AEvent);
  void QueryRoot();

  xcb_connection_t* FConn = nullptr;
  xcb_window_t FRoot = 0;
  bool FFormatOk = false;
  bool FHasShm = false;
  bool FHasDamage = false;
  bool FHasXFixes = false;
  bool FHasRandr = false;
  std::uint8_t FDamageEvent = 0;
  std::uint8_t FRandrEvent = 0;
  std::uint64_t FScreenChanges = 0;
  std::set<std::uint32_t> FWatched;
  std::set<std::uint32_t> FDamaged;
  TRect FRootRect;
  std::uint64_t FRootAt = 0;  // FScreenChanges when FRootRect was read
  TRect FPrimary;
  std::uint64_t FPrimaryAt = ~std::uint64_t{0};  // FScreenChanges when FPrimary was read
};

// Copies rows of 32-bit pixels, clearing the undefined fourth byte.
void CopyMaskedRows(std::uint8_t* ADst, std::ptrdiff_t ADstStride, const std::uint8_t* ASrc,
                    std::ptrdiff_t ASrcStride, int AW, int AH);

}  // namespace kelvo
