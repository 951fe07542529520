/*
 * Sets up each main-window test so the window runs with no network and no real user settings.
 * SetUp points the config home and event log at a temporary folder and writes a starting user INI
 * there. Only then are the config and program log built on that folder. Open builds the window
 * with two factories. The link factory hands out TFakeLink objects: their public fields record
 * each call the window makes, and their Register, Connected, Lost and Fail methods play server
 * events back into the window. The session factory hands out TFakeSession objects and docks a
 * plain widget for viewer sessions.
 */
#pragma once
// The main window's test fixture: a stand-in relay client and session, a user INI in a temporary
// folder and a manual clock that UiTick runs on.
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/TickClock.h"
#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoTheme.h"
#include "client/shell/Unit2.h"
#include "tests/base/TempDir.h"
#include "tests/support/QtTestApp.h"

namespace kelvo::mainwindow_test {

class TFakeLink final : public IKelvoLink {
 public:
  void Start() override { Started = true; }
  // Records the target and moves to rsPunching; the tests rely on this state to check that a
  // second Connect press while punching sends nothing.
  void ConnectTo(const std::string& AID) override {
    Connects.push_back(AID);
    State_ = rsPunching;
  }
  void Disconnect() override { ++Disconnects; }
  void PinID(const std::string& AID, const std::string& ASecret) override { Pins.push_back(AID + "/" + ASecret); }
  void UnpinID() override { ++Unpins; }
  void SendText(const std::string& AText) override { Texts.push_back(AText); }
  bool SendRelayCommand(const std::string& AText) override {
    Commands.push_back(AText);
    return true;
  }
  void SetUnattended(bool AOn) override { Unattended = AOn; }
  void Close() override {}
  std::string MyID() const override { return ID; }
  TKelvoState State() const override { return State_; }
  std::string PartnerID() const override { return Partner; }
  std::string PartnerName() const override { return PartnerName_; }
  std::string CheckNumber() const override { return Check; }
  bool ViaRelay() const override { return Relayed; }
  bool IDPinned() const override { return Pinned; }
  int IDSecondsLeft() override { return 540; }
  bool RelaySecure() const override { return true; }
  bool RelayBlocked() const override { return false; }
  bool TakeNewTcpPorts(std::string&) override { return false; }

  // Plays the server assigning an ID. ID and state are set before OnID fires, so a handler that
  // reads MyID() or State() sees the new values.
  void Register(const std::string& AID) {
    ID = AID;
    State_ = rsRegistered;
    OnID();
  }
  // Plays a finished connect. Every partner field is written before OnConnected, because the
  // window's handler and the session factory read them through this link.
  void Connected(const std::string& APartner, const std::string& ACheck, bool ARelayed, const std::string& AName = {}) {
    Partner = APartner;
    Check = ACheck;
    Relayed = ARelayed;
    PartnerName_ = AName;
    State_ = rsConnected;
    OnConnected();
  }
  // Lost and Fail return to rsRegistered, not rsOffline: the client stays known to the server
  // after a session ends or fails.
  void Lost() {
    State_ = rsRegistered;
    OnDisconnected();
  }
  void Fail(const std::string& AReason) {
    State_ = rsRegistered;
    OnFailed(AReason);
  }

  // Public so tests can read what the window sent and set what it reads back.
  bool Started = false, Unattended = false, Relayed = false, Pinned = false;
  int Disconnects = 0, Unpins = 0;
  // Until Register runs, ID is "0" and the state is rsOffline, and the window shows dashes for its
  // own ID.
  std::string ID = "0", Partner, PartnerName_, Check;
  TKelvoState State_ = rsOffline;
  std::vector<std::string> Connects, Pins, Texts, Commands;
};

class TFakeSession final : public IKelvoSession {
 public:
  // AToolsShown points at the fixture's counter, which outlives every session because TearDown
  // frees the window first.
  TFakeSession(bool ARestart, int* AToolsShown) : FRestart(ARestart), FToolsShown(AToolsShown) {}
  bool AskedRestart() const override { return FRestart; }
  void ShowTools() override { ++*FToolsShown; }
  // The helper's viewer (a plain widget here), freed with the session.
  std::unique_ptr<QWidget> Viewer;

 private:
  bool FRestart;
  int* FToolsShown;
};

// Reads a whole file as raw bytes. A file that cannot be opened yields an empty string, because
// nothing is copied from the stream.
inline std::string ReadAll(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo::testing::EnsureQtApp();
    // Both variables must be set before the config and log are built, so every path the window
    // derives lands in the temporary folder.
    setenv("XDG_CONFIG_HOME", Dir.Path().c_str(), 1);
    setenv("KELVO_EVENT_LOG", (Dir / "events.txt").c_str(), 1);
    std::filesystem::create_directories(Dir / "kelvo");
    // The starting user settings: a relay host and Theme=1. Tests that reload the INI compare
    // their stored values against these.
    std::ofstream(Dir / "kelvo" / "Kelvo.ini") << "[Relay]\r\nHost=127.0.0.1\r\n[UI]\r\nTheme=1\r\n";
    Config = std::make_unique<TKelvoConfig>(TConfigPaths{(Dir / "exe.ini").string(), (Dir / "kelvo" / "Kelvo.ini").string()},
                                            TIniDocument());
    // The program log runs on the manual clock, so its times follow Clock just as the window does.
    Log = std::make_unique<TProgramLog>(ProgramLogPath(Config->Paths().UserIni), Clock);
  }
  void TearDown() override {
    // The window is freed first, while the config, the log and the environment it was built on
    // still exist.
    Form.reset();
    unsetenv("KELVO_EVENT_LOG");
    unsetenv("XDG_CONFIG_HOME");
    // The night look is global, so it is reset here to keep one test's choice out of the next
    // test.
    ui::SetNightLook(false);
  }
  void Open(TForm2Options AOptions = {}) {
    AOptions.Build = "20261214.1900";
    // Cleared so that a second Open in the same test records only the new window's links. The new
    // window is built before the old one is freed, so Link picks up the new window's first link.
    Link = nullptr;
    Links.clear();
    Form = std::make_unique<TForm2>(
        *Config, *Log,
        [this](const std::string&, std::uint16_t, const std::string&) {
          // The first link is the window's own client; later ones belong to additional sessions.
          auto link = std::make_unique<TFakeLink>();
          if (!Link) Link = link.get();
          Links.push_back(link.get());
          return link;
        },
        [this](IKelvoLink& ALink, const TSessionParams& AParams, IKelvoLog&) {
          LastParams = AParams;
          auto session = std::make_unique<TFakeSession>(Restart, &ToolsShown);
          // Only viewer sessions are docked, and only when Form is set, since HostViewer is called
          // on the window.
          if (AParams.Viewer && Form) {
            session->Viewer = std::make_unique<QWidget>();
            const std::string caption = "Kelvo Out - " + FormatID(ALink.PartnerID());
            session->Viewer->setWindowTitle(QString::fromStdString(caption));
            // The close hook only records the caption and closes nothing, so tests can check which
            // tabs asked to close. No focus hook is given.
            Form->HostViewer(session->Viewer.get(), caption,
                             {[this, caption] { CloseRequests.push_back(caption); }, {}});
          }
          return session;
        },
        Clock, AOptions);
  }
  // Reads the event log file whose path SetUp put in the environment.
  std::string Events() const { return ReadAll(Dir / "events.txt"); }

  test::TTempDir Dir;
  TManualTickClock Clock;
  std::unique_ptr<TKelvoConfig> Config;
  std::unique_ptr<TProgramLog> Log;
  std::unique_ptr<TForm2> Form;
  // Points at the current window's first link, its own client; Links holds every link in creation
  // order.
  TFakeLink* Link = nullptr;
  std::vector<TFakeLink*> Links;
  std::vector<std::string> CloseRequests;
  TSessionParams LastParams;
  // Each new session reports this value as its AskedRestart answer.
  bool Restart = false;
  int ToolsShown = 0;
};

}  // namespace kelvo::mainwindow_test
