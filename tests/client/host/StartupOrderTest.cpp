/*
 * Drives command-line parsing and RunKelvo start-up dispatch against a TStartupHost whose
 * callbacks only append a name to TRecorder::Calls and return a fixed code. Each test then
 * compares the exact call sequence and the exit code, which show which role ran, in what order
 * waiting, elevation and the single-instance check happen, and which roles stop the others.
 */
#include <gtest/gtest.h>

#include "client/host/KelvoStartup.h"

namespace kelvo {
namespace {

TEST(CommandLine, SwitchSyntax) {
  // A switch matches when the parameter starts with '-' or '/' and the rest equals the name in any
  // case, so "x/min" gives no "min" and the bare "-" and "/" give no empty switch.
  TCommandLine cl({"-AGENT", "/Tray", "/trayx", "x/min", "-", "/"});
  EXPECT_TRUE(cl.HasSwitch("agent"));
  EXPECT_TRUE(cl.HasSwitch("tray"));
  EXPECT_FALSE(cl.HasSwitch("min"));     // not at the start of the parameter
  EXPECT_FALSE(cl.HasSwitch("trayx2"));
  EXPECT_FALSE(cl.HasSwitch(""));
  EXPECT_FALSE(TCommandLine({"tray"}).HasSwitch("tray"));  // a switch character is needed
}

TEST(CommandLine, PositionalParameters) {
  EXPECT_EQ(TCommandLine({"/APPLYUPDATE", "/opt/k/Kelvo"}).ApplyUpdatePath(), "/opt/k/Kelvo");
  // The path is the parameter after "/applyupdate"; with nothing after it there is no path.
  EXPECT_FALSE(TCommandLine({"/tray", "/applyupdate"}).ApplyUpdatePath());   // last: ignored
  EXPECT_FALSE(TCommandLine({"-applyupdate", "/opt/k/Kelvo"}).ApplyUpdatePath());  // "/" only
  struct TCase {
    std::vector<std::string> Params;
    pid_t Pid;
  };
  // Only the first "/waitpid:" parameter is read, and anything but a positive number that fits a
  // pid, with no trailing characters, gives 0.
  const TCase cases[] = {
      {{"/waitpid:1234"}, 1234},
      {{"/WAITPID:77", "/waitpid:88"}, 77},   // the first one counts
      {{"/waitpid:abc", "/waitpid:88"}, 0},   // ...even when it is not a number
      {{"/waitpid:0"}, 0},
      {{"/waitpid:"}, 0},
      {{"/waitpid:-5"}, 0},
      {{"/waitpid:99999999999"}, 0},
      {{"-waitpid:5"}, 0},
      {{"/waitpid:12x"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TCommandLine(c.Params).WaitPid(), c.Pid) << c.Params[0];
}

TEST(CommandLine, RoleOrder) {
  struct TCase {
    std::vector<std::string> Params;
    TKelvoRole Role;
  };
  // Precedence as the table fixes it: install beats agent in either order, "/applyupdate" counts
  // only with a parameter after it, restartservice beats service, servicemodeon beats
  // servicemodeoff, which beats service, which beats agent; an unknown switch or "/servicemode"
  // alone gives the GUI.
  const TCase cases[] = {
      {{}, TKelvoRole::krGui},
      {{"/unknown"}, TKelvoRole::krGui},
      {{"-AGENT"}, TKelvoRole::krAgent},
      {{"/install", "/agent"}, TKelvoRole::krInstall},
      {{"/agent", "/install"}, TKelvoRole::krInstall},
      {{"/agent", "/applyupdate"}, TKelvoRole::krAgent},
      {{"/agent", "/applyupdate", "/p"}, TKelvoRole::krApplyUpdate},
      {{"/service", "/restartservice"}, TKelvoRole::krRestartService},
      {{"/service", "/uninstall", "/install"}, TKelvoRole::krInstall},
      {{"/servicemodeoff", "/servicemodeon"}, TKelvoRole::krServiceModeOn},
      {{"/servicemodeoff", "/service"}, TKelvoRole::krServiceModeOff},
      {{"/agent", "/service"}, TKelvoRole::krService},
      {{"/servicemode", "/tray"}, TKelvoRole::krGui},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& p : c.Params) joined += p + " ";
    EXPECT_EQ(ChooseRole(TCommandLine(c.Params)), c.Role) << joined;
  }
}

// A start-up host that records what was asked of it.
class FakeInstance : public ISingleInstance {
 public:
  explicit FakeInstance(bool AExisted) : FExisted(AExisted) {}
  bool AlreadyExisted() const override { return FExisted; }
  bool FExisted;
};

struct TRecorder {
  std::vector<std::string> Calls;
  bool Elevated = false, ServiceRunning = false, AutoElevate = false, RelaunchStarts = true;
  bool OtherGui = false;
  TGuiOptions Gui;
  TStartupHost Host() {
    TStartupHost h;
    // Builds a role callback that records its name and returns ACode, so a role's exit code passes
    // through RunKelvo; install returns 1 so that r3 can see it.
    auto role = [this](const char* AName, int ACode) {
      return [this, AName, ACode] {
        Calls.push_back(AName);
        return ACode;
      };
    };
    h.ApplyUpdate = [this](const std::string& APath) {
      Calls.push_back("applyupdate " + APath);
      return 1;
    };
    h.WaitForProcess = [this](pid_t APid, int ATimeout) {
      Calls.push_back("wait " + std::to_string(APid) + " " + std::to_string(ATimeout));
    };
    h.RestartService = role("restartservice", 0);
    h.Install = role("install", 1);
    h.Uninstall = role("uninstall", 0);
    h.SetServiceMode = [this](bool AOn) {
      Calls.push_back(AOn ? "servicemodeon" : "servicemodeoff");
      return 0;
    };
    h.RunService = role("service", 0);
    h.RunAgent = role("agent", 0);
    h.IsElevated = [this] { return Elevated; };
    h.IsServiceRunning = [this] { return ServiceRunning; };
    h.AutoElevate = [this] { return AutoElevate; };
    // RelaunchStarts false stands for a declined elevation prompt; "/noadmin" is always passed,
    // plus "/tray" when asked.
    h.RelaunchElevated = [this](bool ATray) {
      Calls.push_back(ATray ? "relaunch /noadmin /tray" : "relaunch /noadmin");
      return RelaunchStarts;
    };
    // OtherGui decides whether the instance reports that another GUI already holds it.
    h.TakeGuiInstance = [this]() -> std::unique_ptr<ISingleInstance> {
      Calls.push_back("instance");
      return std::make_unique<FakeInstance>(OtherGui);
    };
    h.RunGui = [this](const TGuiOptions& AOptions) {
      Calls.push_back("gui");
      Gui = AOptions;
      return 0;
    };
    return h;
  }
  int Run(std::vector<std::string> AParams) {
    TStartupHost h = Host();
    return RunKelvo(TCommandLine(std::move(AParams)), h);
  }
};

using Calls = std::vector<std::string>;

TEST(StartupOrder, ApplyUpdateComesFirstAndWaitingBeforeEveryOtherRole) {
  TRecorder r;
  // The update is applied before "/waitpid" is honoured: no wait is recorded and the update's 1 is
  // returned.
  EXPECT_EQ(r.Run({"/waitpid:42", "/agent", "/applyupdate", "/opt/Kelvo"}), 1);
  EXPECT_EQ(r.Calls, (Calls{"applyupdate /opt/Kelvo"}));

  TRecorder r2;
  EXPECT_EQ(r2.Run({"/restartservice", "/waitpid:42"}), 0);
  // Every other role first waits for the given pid with a 20000 ms timeout.
  EXPECT_EQ(r2.Calls, (Calls{"wait 42 20000", "restartservice"}));

  TRecorder r3;
  EXPECT_EQ(r3.Run({"/install", "/agent"}), 1);  // the role's own exit code
  EXPECT_EQ(r3.Calls, (Calls{"install"}));

  TRecorder r4;
  // An unreadable pid gives 0, and no wait happens at all.
  r4.Run({"/waitpid:nope", "-AGENT"});
  EXPECT_EQ(r4.Calls, (Calls{"agent"}));
}

TEST(StartupOrder, AutomaticElevation) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Params;
    bool Elevated, ServiceRunning, AutoElevate, RelaunchStarts;
    Calls Expected;
  };
  // A relaunch is tried only when not elevated, no service runs, AutoElevate is on and "/NoAdmin"
  // is absent; a started relaunch ends start-up, a failed one falls through to the GUI.
  const TCase cases[] = {
      {"setting off", {}, false, false, false, true, {"instance", "gui"}},
      {"relaunch started", {}, false, false, true, true, {"relaunch /noadmin"}},
      {"tray relaunch", {"/tray"}, false, false, true, true, {"relaunch /noadmin /tray"}},
      {"declined prompt goes on", {}, false, false, true, false, {"relaunch /noadmin", "instance", "gui"}},
      {"service running", {}, false, true, true, true, {"instance", "gui"}},
      {"already elevated", {}, true, false, true, true, {"instance", "gui"}},
      {"noadmin", {"/NoAdmin"}, false, false, true, true, {"instance", "gui"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder r;
    r.Elevated = c.Elevated;
    r.ServiceRunning = c.ServiceRunning;
    r.AutoElevate = c.AutoElevate;
    r.RelaunchStarts = c.RelaunchStarts;
    EXPECT_EQ(r.Run(c.Params), 0);
    EXPECT_EQ(r.Calls, c.Expected);
  }
}

TEST(StartupOrder, SingleInstanceRule) {
  struct TCase {
    std::vector<std::string> Params;
    bool OtherGui;
    bool GuiRuns;
  };
  // Another running GUI stops only "/tray" and "/servicemode" starts; a plain start or "/show
  // /min" still runs the GUI.
  const TCase cases[] = {
      {{"/tray"}, true, false},          {{"/servicemode"}, true, false}, {{}, true, true},
      {{"/show", "/min"}, true, true},   {{"/tray"}, false, true},        {{"/servicemode"}, false, true},
  };
  for (const auto& c : cases) {
    TRecorder r;
    r.OtherGui = c.OtherGui;
    EXPECT_EQ(r.Run(c.Params), 0);
    EXPECT_EQ(r.Calls.back() == "gui", c.GuiRuns) << c.Params.size() << " " << c.OtherGui;
  }
  TRecorder r;
  // Each GUI flag is set from its switch whatever its case or switch character.
  r.Run({"/TRAY", "-show", "/min", "/servicemode"});
  EXPECT_TRUE(r.Gui.Tray && r.Gui.Show && r.Gui.Minimized && r.Gui.ServiceMode);
}

}  // namespace
}  // namespace kelvo
