// The real Kelvo program: which role a command line starts, the single-instance rule between
// two processes, and waiting for another process.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/SingleInstance.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

class KelvoProgram : public ::testing::Test {
 protected:
  test::TTempFolder Dir;
  std::string Program = test::BinFolder() + "/Kelvo";
  // The GUI runs offscreen against a relay that is not there; it stays up until SIGTERM.
  std::vector<std::string> Env{"XDG_RUNTIME_DIR=" + Dir.Path(), "XDG_CONFIG_HOME=" + Dir / "config",
                               "HOME=" + Dir.Path(), "QT_QPA_PLATFORM=offscreen",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kelvo-test-bus",
                               "KELVO_SERVICE_ROOT=" + Dir.Path()};
  int Outputs = 0;

  void SetUp() override {
    std::filesystem::create_directories(Dir / "config/kelvo");
    std::ofstream(Dir / "config/kelvo/Kelvo.ini") << "[Relay]\r\nHost=127.0.0.1\r\nPort=9\r\n";
  }
  // A GUI start: it takes the single-instance marker and ends cleanly on SIGTERM.
  void ExpectGui(std::unique_ptr<test::TChild> AChild) {
    ASSERT_TRUE(WaitForGui()) << AChild->Result().Output;
    EXPECT_FALSE(AChild->WaitFor(100)) << AChild->Result().Output;
    ASSERT_TRUE(WaitForStopHandling(AChild->Pid())) << AChild->Result().Output;
    kill(AChild->Pid(), SIGTERM);
    EXPECT_EQ(AChild->Wait().ExitCode, 0);
  }

  std::string NextOutput() { return Dir / ("out" + std::to_string(Outputs++) + ".txt"); }
  test::TRun Run(const std::vector<std::string>& AArgs) {
    return test::RunProgram(Program, AArgs, Env, NextOutput());
  }
  std::unique_ptr<test::TChild> Start(const std::vector<std::string>& AArgs) {
    return std::make_unique<test::TChild>(Program, AArgs, Env, NextOutput());
  }
  // Waits until some process holds the GUI's single-instance marker.
  bool WaitForGui() {
    for (int i = 0; i < 1000; ++i) {
      if (IsSingleInstanceHeld(Dir / "kelvo", "KelvoOutGui")) return true;
      usleep(10000);
    }
    return false;
  }
  // Waits until the GUI process has taken over its stop signals (it blocks SIGTERM to read it
  // in its event loop); a SIGTERM before that would end it the hard way.
  static bool WaitForStopHandling(pid_t APid) {
    for (int i = 0; i < 1000; ++i) {
      std::istringstream status(test::ReadText("/proc/" + std::to_string(APid) + "/status"));
      for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0)
          return true;
      usleep(10000);
    }
    return false;
  }
};

TEST_F(KelvoProgram, CommandLinePicksOneRoleInTheFixedOrder) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Says;  // in the output or the service log
    int ExitCode = 1;
  };
  // The service cannot take its lock here, so "-service" ends at once.
  std::filesystem::create_directories(Dir / "run");
  std::ofstream(Dir / "run/kelvo") << "not a folder";
  const std::string gui;  // the GUI role
  const TCase cases[] = {
      {{"-AGENT"}, "Agent could not read its session id"},
      {{"/install", "/agent"}, "  "},  // a service log line; no systemctl in the test root
      {{"/agent", "/applyupdate"}, "Agent could not read its session id"},
      {{"/applyupdate"}, gui},
      {{"/Agent", "/applyupdate", "/opt/kelvo/Kelvo"}, "applying an update (/applyupdate)"},
      {{"/restartservice", "/service"}, "the service restart helper (restartservice)"},
      {{"/servicemodeoff", "/uninstall"}, "", 0},  // not installed: nothing to remove
      {{"/SERVICEMODEOFF"}, "Service mode turned off", 0},
      {{"-service"}, "Service lock failed"},
      {{"/trayx", "/unknown"}, gui},
      {{"/waitpid:1x", "/show"}, gui},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    if (c.Says.empty() && c.ExitCode != 0) {
      ExpectGui(Start(c.Args));
      continue;
    }
    const std::string serviceLog = Dir / "var/log/kelvo/KelvoService.log";
    std::filesystem::remove(serviceLog);
    test::TRun run = Run(c.Args);
    EXPECT_EQ(run.ExitCode, c.ExitCode);
    const std::string said = run.Output + test::ReadText(serviceLog);
    EXPECT_NE(said.find(c.Says), std::string::npos) << said;
    if (c.Says.empty()) {
      EXPECT_FALSE(std::filesystem::exists(Dir / "etc/kelvo/KelvoService.ini"));
    }
    EXPECT_EQ(run.Output.find("Kelvo:"), run.Output.rfind("Kelvo:")) << "more than one role: " << run.Output;
  }
}

TEST_F(KelvoProgram, OneTrayCopyPerSessionButPlainStartsGoOn) {
  auto first = Start({"/tray"});
  ASSERT_TRUE(WaitForGui());
  test::TRun second = Run({"-TRAY"});
  EXPECT_EQ(second.ExitCode, 0);
  EXPECT_EQ(second.Output, "");  // ends silently
  test::TRun launched = Run({"/servicemode"});
  EXPECT_EQ(launched.ExitCode, 0);
  EXPECT_EQ(launched.Output, "");
  auto plain = Start({});
  EXPECT_FALSE(plain->WaitFor(300)) << "a plain start goes on: " << plain->Result().Output;
  ASSERT_TRUE(WaitForStopHandling(plain->Pid())) << plain->Result().Output;
  kill(plain->Pid(), SIGTERM);
  EXPECT_EQ(plain->Wait().ExitCode, 0);

  ASSERT_TRUE(WaitForStopHandling(first->Pid()));
  kill(first->Pid(), SIGTERM);
  EXPECT_EQ(first->Wait().ExitCode, 0);
  EXPECT_FALSE(IsSingleInstanceHeld(Dir / "kelvo", "KelvoOutGui"));
  auto again = Start({"/tray"});
  ASSERT_TRUE(WaitForGui());  // the marker was released with the first copy
  EXPECT_FALSE(again->WaitFor(200));
}

TEST_F(KelvoProgram, WaitPidWaitsForTheOldCopyBeforeTakingItsRole) {
  auto old = Start({"/tray"});
  ASSERT_TRUE(WaitForGui());
  auto restarted = Start({"/waitpid:" + std::to_string(old->Pid()), "-agent"});
  EXPECT_FALSE(restarted->WaitFor(300));  // still waiting
  kill(old->Pid(), SIGTERM);
  old->Wait();
  // The broker role, without a login session to serve here, says so in the service log.
  const std::string serviceLog = Dir / "var/log/kelvo/KelvoService.log";
  EXPECT_EQ(restarted->Wait().ExitCode, 1);
  EXPECT_NE(test::ReadText(serviceLog).find("Agent could not read its session id"), std::string::npos);

  // A process that does not exist is not waited for.
  std::filesystem::remove(serviceLog);
  test::TRun gone = Run({"/waitpid:" + std::to_string(old->Pid()), "-agent"});
  EXPECT_EQ(gone.ExitCode, 1);
  EXPECT_NE(test::ReadText(serviceLog).find("Agent could not read its session id"), std::string::npos);
}

// [Admin] AutoElevate at start, for a user who is not root: the relaunch goes through the
// permission prompt (a stand-in pkexec first on PATH that records its arguments and refuses), and
// a refused prompt lets start-up go on unelevated (here to the GUI, which finds no display).
TEST_F(KelvoProgram, AutoElevateAsksThePromptAndGoesOnWhenRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  std::filesystem::create_directories(Dir / "bin");
  std::filesystem::create_directories(Dir / "calls");
  test::WriteText(Dir / "bin/pkexec",
                  "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"" + Dir / "calls/list" + "\"\nexit 126\n");
  std::ofstream(Dir / "config/kelvo/Kelvo.ini", std::ios::app) << "[Admin]\r\nAutoElevate=1\r\n";
  for (const std::string& folder : {Dir.Path(), Dir / "config", Dir / "config/kelvo", Dir / "bin"})
    chmod(folder.c_str(), 0755);
  chmod((Dir / "bin/pkexec").c_str(), 0755);
  chmod((Dir / "calls").c_str(), 0777);
  // No display: the GUI role that follows ends at once.
  const std::vector<std::string> env{"XDG_CONFIG_HOME=" + Dir / "config", "HOME=" + Dir.Path(),
                                     "KELVO_SERVICE_ROOT=" + Dir.Path(), "XAUTHORITY=/tmp/kelvo-test-auth",
                                     "LANG=C.UTF-8", "PATH=" + Dir / "bin" + ":/usr/bin:/bin"};
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray);
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", "--", Program};
    if (tray) args.push_back("/tray");
    const test::TRun run = test::RunProgram("/usr/bin/setpriv", args, env, NextOutput());
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_NE(run.Output.find("not restarted as administrator (the permission prompt ended with code 126)"),
              std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("no display to show the window on"), std::string::npos) << run.Output;
    EXPECT_EQ(test::ReadText(Dir / "calls/list"), "[/usr/bin/env]\n[XAUTHORITY=/tmp/kelvo-test-auth]\n[LANG=C.UTF-8]\n[" +
                                                      Program + "]\n[/noadmin]\n" + (tray ? "[/tray]\n" : ""));
  }
  // Started with /noadmin it never asks.
  std::filesystem::remove(Dir / "calls/list");
  const test::TRun run = test::RunProgram(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", Program, "/noadmin"}, env,
      NextOutput());
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(Dir / "calls/list"));
}

}  // namespace
}  // namespace kelvo
