#pragma once
// What the manager tests share: a Qt application, a temporary data folder with a scripted
// relay on its control socket, and a stand-in for systemctl.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "relay/RelayPipe.h"
#include "relay/RelayPipeServer.h"

namespace kelvo::test {

inline std::unique_ptr<QApplication>& AppInstance() {
  static std::unique_ptr<QApplication> Instance;
  return Instance;
}

// Ends the application before the program's static objects go, which Qt needs.
class TQtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { AppInstance().reset(); }
};
inline ::testing::Environment* const KQtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

inline QApplication& App(const char* APlatform) {
  static int Argc = 1;
  static char Name[] = "manager-test";
  static char* Argv[] = {Name, nullptr};
  if (!AppInstance()) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", APlatform, 1);
    AppInstance() = std::make_unique<QApplication>(Argc, Argv);
  }
  return *AppInstance();
}

// A data folder for one test, a systemctl script that reports the states written with
// SetService, and a relay peer whose replies the test scripts.
class TManagerWorld {
 public:
  TManagerWorld() {
    char Tmpl[] = "/tmp/kelvo-manager-test-XXXXXX";
    FDir = ::mkdtemp(Tmpl);
    ::setenv("KELVO_RELAY_DATA", FDir.c_str(), 1);
    const std::string Script = FDir + "/systemctl";
    std::ofstream(Script) << "#!/bin/sh\necho \"$@\" >> '" << FDir << "/systemctl.calls'\n"
                          << "[ -f '" << FDir << "/service.state' ] || exit 1\ncat '" << FDir << "/service.state'\n";
    std::filesystem::permissions(Script, std::filesystem::perms::owner_all);
    ::setenv("KELVO_SYSTEMCTL", Script.c_str(), 1);
    SetService("loaded", "active");
  }
  ~TManagerWorld() {
    FPeer.reset();
    ::unsetenv("KELVO_SYSTEMCTL");
    ::unsetenv("KELVO_RELAY_DATA");
    std::error_code Ec;
    std::filesystem::remove_all(FDir, Ec);
  }

  void SetService(const std::string& ALoad, const std::string& AActive) {
    std::ofstream(FDir + "/service.state") << "LoadState=" << ALoad << "\nActiveState=" << AActive << "\n";
  }
  void BreakSystemctl() { std::filesystem::remove(FDir + "/service.state"); }

  // Serves the control socket with AHandler (called on the server's thread).
  void Serve(std::function<std::string(const std::vector<std::string>&)> AHandler) {
    FPeer.reset();
    FPeer = std::make_unique<TRelayPipeServer>(RelayControlPath(FDir), [this, AHandler](const std::string& ARequest) {
      std::lock_guard<std::mutex> Guard(FLock);
      return AHandler(SplitControlRequest(ARequest));
    });
  }
  void StopServing() { FPeer.reset(); }
  std::mutex& Lock() { return FLock; }
  const std::string& Dir() const { return FDir; }

 private:
  std::string FDir;
  std::mutex FLock;
  std::unique_ptr<TRelayPipeServer> FPeer;
};

inline std::string Screenshots() {
  const char* D = std::getenv("KELVO_SCREENSHOTS");
  std::string Dir = D && *D ? D : "screenshots";
  std::filesystem::create_directories(Dir);
  return Dir;
}

}  // namespace kelvo::test
