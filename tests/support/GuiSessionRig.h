#pragma once
// Kelvo GUIs for end-to-end tests: each runs on its own Xvfb display with its own home folder,
// settings and event log, and registers at one real relay on loopback. The rig owns the relay,
// the folders and every program it started (all ended by their ids when it goes).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestProcess.h"
#include "tests/support/X11Session.h"

namespace kelvo::test {
class TRelayProcess;
class TTempDir;
}  // namespace kelvo::test

namespace kelvo::testing {

class TKelvoGui {
 public:
  struct TOptions {
    TX11Session::TOptions Display;
    // More settings, appended to the user's Kelvo.ini as it is ("[Section]\r\nName=Value\r\n").
    std::string Ini;
    // More environment for the program ("-NAME" with an empty value removes NAME).
    std::vector<std::pair<std::string, std::string>> Env;
  };
  // Which program file runs and as whom.
  struct TRunAs {
    // Empty: Kelvo in $KELVO_BIN_DIR.
    std::string Program;
    // This user and group when Uid is not 0 (root only): the home is given to the user.
    uid_t Uid = 0;
    gid_t Gid = 0;
  };

  TX11Session& Display() const { return *FDisplay; }
  const std::filesystem::path& Home() const { return FHome; }
  TTestProcess& Process() { return FProcess; }
  const std::string& Name() const { return FName; }

  // The event log (KELVO_EVENT_LOG) and the program log, as written so far.
  std::string Events() const;
  std::string Log() const;
  // The nine digits of the ID registered last; empty before registration.
  std::string ID() const;
  // The check number of the last connection ("123 456"); empty before any.
  std::string Check() const;

  // A point of the main window's client area in screen coordinates; false while the window is
  // not shown.
  bool Point(int AX, int AY, int& ASx, int& ASy) const;
  // Types APartnerID (nine digits) into the partner box as a person would and presses Enter.
  bool ConnectTo(const std::string& APartnerID) const;

  // The first visible top-level window whose name matches the pattern, with its geometry.
  bool FindWindow(const std::string& ANamePattern, int& AX, int& AY, int& AW, int& AH) const;

 private:
  friend class TGuiSessionRig;
  std::string FName;
  std::unique_ptr<TX11Session> FDisplay;
  std::filesystem::path FHome;
  TTestProcess FProcess;
};

class TGuiSessionRig {
 public:
  TGuiSessionRig();
  ~TGuiSessionRig();
  TGuiSessionRig(const TGuiSessionRig&) = delete;
  TGuiSessionRig& operator=(const TGuiSessionRig&) = delete;

  std::uint16_t RelayPort() const;
  const std::filesystem::path& Folder() const;

  // Starts a GUI named AName (its home is the rig's folder AName) on a display of its own; null
  // with AError set when the display or the program cannot be started.
  TKelvoGui* Start(const std::string& AName, const TKelvoGui::TOptions& AOptions, std::string& AError) {
    return Start(AName, AOptions, TKelvoGui::TRunAs{}, AError);
  }
  TKelvoGui* Start(const std::string& AName, const TKelvoGui::TOptions& AOptions, const TKelvoGui::TRunAs& ARunAs,
                   std::string& AError);
  // Waits until every GUI started so far shows its ID in its event log.
  bool WaitRegistered(int AMs) const;
  // Stops the program of AGui (SIGTERM, as the desktop ending does); its exit code.
  static int Stop(TKelvoGui& AGui) { return AGui.FProcess.Stop(); }

 private:
  std::unique_ptr<test::TTempDir> FDir;
  std::unique_ptr<test::TRelayProcess> FRelay;
  std::vector<std::unique_ptr<TKelvoGui>> FGuis;
};

// A file's whole text; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& APath);

}  // namespace kelvo::testing
