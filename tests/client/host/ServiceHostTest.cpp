// The service switches against a stand-in systemctl that records its arguments, the unit text
// as the real service manager checks it, and the service log.
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/ChildProcess.h"
#include "client/host/KelvoServiceHost.h"
#include "platform/ProgramOwnership.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// A machine-wide layout under a temporary folder, with a systemctl that appends its arguments
// to "calls" and fails (with a message) for the verbs listed in "<root>/fail-<verb>".
class ServiceSwitches : public ::testing::Test {
 protected:
  test::TTempFolder Dir;
  // Built from the temporary folder, so every path the tests touch (systemctl, log, units,
  // configuration, autostart) lies under Dir; it is declared after Dir because members are made in
  // the order they are declared.
  TServiceRoots Roots = ServiceRootsUnder(Dir.Path());
  std::string Program;

  void SetUp() override {
    fs::create_directories(Dir / "bin");
    test::WriteText(Roots.Systemctl,
                    "#!/bin/sh\n"
                    "echo \"$*\" >> \"" + Dir.Path() + "/calls\"\n"
                    "if [ -e \"" + Dir.Path() + "/fail-$1\" ]; then echo \"Failed to $1 unit\" >&2; exit 5; fi\n");
    chmod(Roots.Systemctl.c_str(), 0755);
    // A folder of mode 0755 that only its owner can write; the SwitchTable and SystemctlMissing
    // tests run only as root, where this owner is root.
    Program = MakeProgram("root-owned", 0755);
  }
  // A copy of a real program in its own folder of mode AMode (owned by whoever runs the test).
  std::string MakeProgram(const std::string& AFolder, mode_t AMode) {
    fs::create_directories(Dir / AFolder);
    chmod((Dir / AFolder).c_str(), AMode);
    const std::string path = Dir / (AFolder + "/Kelvo");
    // Overwriting lets the same folder be made twice without an error; a copy of /bin/true runs
    // and exits 0.
    fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::istringstream in(test::ReadText(Dir / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    // Removing the record after reading means each call returns only the systemctl runs since the
    // last one; a case with no runs expects an empty list.
    fs::remove(Dir / "calls");
    return out;
  }
  std::string Log() { return test::ReadText(Roots.Log + "/KelvoService.log"); }
};

// The cases share one host and one layout and run in order: the second install finds the unit and
// reports an update, uninstall removes it, and the last case is a first install whose
// daemon-reload fails.
TEST_F(ServiceSwitches, SwitchTable) {
  if (geteuid() != 0) GTEST_SKIP() << "install checks for root-owned program files";
  struct TCase {
    const char* Name;
    std::function<int(TServiceHost&)> Switch;
    // The marker file for this verb is made before the case and removed after it.
    const char* FailVerb;  // systemctl fails for this verb; null: never
    int ExitCode;
    std::vector<std::string> Calls;
    const char* LogLine;
  };
  const std::vector<TCase> cases = {
      {"uninstall, not installed", [](TServiceHost& h) { return h.Uninstall(); }, nullptr, 0, {}, nullptr},
      {"install", [](TServiceHost& h) { return h.Install(); }, nullptr, 0,
       {"daemon-reload", "enable kelvo.service", "start kelvo.service"},
       "Service installed; account root, automatic start"},
      {"install again", [](TServiceHost& h) { return h.Install(); }, nullptr, 0,
       {"daemon-reload", "enable kelvo.service", "start kelvo.service"},
       "Service updated; account root, automatic start"},
      {"install, start fails", [](TServiceHost& h) { return h.Install(); }, "start", 1,
       {"daemon-reload", "enable kelvo.service", "start kelvo.service"}, "StartService failed: Failed to start unit"},
      {"install, enable fails", [](TServiceHost& h) { return h.Install(); }, "enable", 1,
       {"daemon-reload", "enable kelvo.service"}, "ChangeServiceConfig failed: Failed to enable unit"},
      {"uninstall", [](TServiceHost& h) { return h.Uninstall(); }, nullptr, 0,
       {"stop kelvo.service", "disable kelvo.service", "daemon-reload"}, "Service removed"},
      {"install, new, reload fails", [](TServiceHost& h) { return h.Install(); }, "daemon-reload", 1,
       {"daemon-reload"}, "CreateService failed: Failed to daemon-reload unit"},
  };
  TServiceLog log(Roots.Log);
  auto manager = CreateSystemctl(Roots.Systemctl);
  TServiceHost host(Roots, Program, *manager, log);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.FailVerb) test::WriteText(Dir / (std::string("fail-") + c.FailVerb), "");
    // Only the log text added by this case is checked, taken as everything past the earlier
    // length.
    const std::string before = Log();
    EXPECT_EQ(c.Switch(host), c.ExitCode);
    EXPECT_EQ(Calls(), c.Calls);
    const std::string written = Log().substr(before.size());
    if (c.LogLine) EXPECT_NE(written.find(c.LogLine), std::string::npos) << written;
    else EXPECT_EQ(written, "");
    if (c.FailVerb) fs::remove(Dir / (std::string("fail-") + c.FailVerb));
    // Only the first successful install checks the unit text: the program path in quotes, then
    // "/service".
    if (std::string(c.Name) == "install") {
      // The unit written names the program quoted.
      EXPECT_NE(test::ReadText(Roots.Units + "/kelvo.service").find("ExecStart=\"" + Program + "\" /service"),
                std::string::npos);
    }
  }
  // A failed first install leaves no unit behind.
  EXPECT_FALSE(fs::exists(Roots.Units + "/kelvo.service"));
}

TEST_F(ServiceSwitches, SystemctlMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "install checks for root-owned program files";
  // With no systemctl to run, install fails and the reason is logged.
  fs::remove(Roots.Systemctl);
  TServiceLog log(Roots.Log);
  auto manager = CreateSystemctl(Roots.Systemctl);
  TServiceHost host(Roots, Program, *manager, log);
  EXPECT_EQ(host.Install(), 1);
  EXPECT_NE(Log().find("OpenSCManager failed: "), std::string::npos) << Log();
}

TEST_F(ServiceSwitches, InstallRefusedFromWritableFolder) {
  TServiceLog log(Roots.Log);
  auto manager = CreateSystemctl(Roots.Systemctl);
  // 0777 and 0775 both let someone besides the owner write the folder (0775 through the group);
  // the folders are named by the decimal mode, "open511" and "open509".
  for (mode_t mode : {0777, 0775}) {
    TServiceHost host(Roots, MakeProgram("open" + std::to_string(mode), mode), *manager, log);
    EXPECT_EQ(host.Install(), 1);
  }
  EXPECT_FALSE(fs::exists(Roots.Units + "/kelvo.service"));
  // The refusal comes before any systemctl run, so none is recorded.
  EXPECT_TRUE(Calls().empty());
  EXPECT_NE(Log().find("Install refused: "), std::string::npos) << Log();
  EXPECT_NE(Log().find("is writable by group or others"), std::string::npos) << Log();
}

TEST_F(ServiceSwitches, ServiceModeFlagAndAutostart) {
  TServiceLog log(Roots.Log);
  auto manager = CreateSystemctl(Roots.Systemctl);
  // A folder name with two quotes and a dollar sign; in the expected Exec line each of these has
  // two backslashes in front, "$name" appearing as \\$name.
  const std::string program = MakeProgram("with \"odd\" $name", 0755);
  TServiceHost host(Roots, program, *manager, log);
  const std::string entry = Roots.Autostart + "/kelvo-tray.desktop";
  EXPECT_FALSE(ReadServiceMode(Roots));
  EXPECT_EQ(host.SetServiceMode(true), 0);
  EXPECT_TRUE(ReadServiceMode(Roots));
  EXPECT_NE(test::ReadText(Roots.Config + "/KelvoService.ini").find("KeepKelvoRunning=1"), std::string::npos);
  // Quotes, "$" and backslashes are escaped for the desktop's Exec key.
  EXPECT_NE(test::ReadText(entry).find("Exec=\"" + Dir.Path() + "/with \\\\\"odd\\\\\" \\\\$name/Kelvo\" /tray\n"),
            std::string::npos)
      << test::ReadText(entry);
  EXPECT_EQ(host.SetServiceMode(false), 0);
  EXPECT_FALSE(ReadServiceMode(Roots));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NE(Log().find("Service mode turned on"), std::string::npos);
  EXPECT_NE(Log().find("Service mode turned off"), std::string::npos);
  // Switching service mode on and off never calls systemctl.
  EXPECT_TRUE(Calls().empty());

  // A configuration folder that cannot be made fails the switch with its reason.
  fs::remove_all(Roots.Config);
  // A plain file where the configuration folder should be, so making the folder fails.
  test::WriteText(Roots.Config, "not a folder");
  EXPECT_EQ(host.SetServiceMode(true), 1);
  EXPECT_NE(Log().find("Could not change service mode: "), std::string::npos) << Log();
}

TEST(ServiceUnit, PassesSystemdVerify) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  test::TTempFolder dir;
  // A blank and a percent sign in the program's folder exercise how the unit quotes and escapes
  // the path.
  for (const std::string folder : {"plain", "with blank", "per%cent"}) {
    SCOPED_TRACE(folder);
    fs::create_directories(dir / folder);
    const std::string program = dir / (folder + "/Kelvo");
    fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
    const std::string unit = BuildServiceUnit(program);
    ASSERT_FALSE(unit.empty());
    for (const char* line : {"Type=notify\n", "Restart=on-failure\n", "KillMode=process\n"})
      EXPECT_NE(unit.find(line), std::string::npos) << line;
    fs::create_directories(dir / "units");
    const std::string file = dir / "units/kelvo.service";
    test::WriteText(file, unit);
    TProcessOptions options;
    options.TimeoutMs = 60000;
    // The verify run may take long, so it gets up to 60 s.
    TProcessResult r = RunProcess({"/usr/bin/systemd-analyze", "verify", "--man=no", file}, options);
    EXPECT_TRUE(r.Succeeded()) << r.Error << r.Stdout << r.Stderr;
    // Even when verify succeeds, any message naming the unit counts as a failure.
    EXPECT_EQ(r.Stderr.find("kelvo.service"), std::string::npos) << r.Stderr;
  }
  // A path with a line break, or a relative one, yields no unit at all.
  EXPECT_EQ(BuildServiceUnit("/a\nb"), "");
  EXPECT_EQ(BuildServiceUnit("relative/Kelvo"), "");
}

TEST(ServiceLog, RepeatedLineAtMostOncePerMinute) {
  test::TTempFolder dir;
  TManualTickClock clock;
  TServiceLog log(dir / "log", clock);
  // Writes fall at 0, 2000, ... 58000 ms; "Service started" comes at 0, 20000 and 40000 ms, so
  // each line should appear once.
  for (int i = 0; i < 30; ++i) {  // a minute of a broker that fails on every turn
    log.Write("Launching agent in session 2 failed: gone");
    if (i % 10 == 0) log.Write("Service started");
    clock.Advance(2000);
  }
  const std::string text = test::ReadText(dir / "log/KelvoService.log");
  auto count = [&text](const std::string& AWhat) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(AWhat); pos != std::string::npos; pos = text.find(AWhat, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("failed: gone"), 1u);
  EXPECT_EQ(count("Service started"), 1u);
  // After the loop the clock stands at 60000 ms; one more puts it past a full minute since the
  // first write at 0.
  clock.Advance(1);  // 60 s after the first write
  log.Write("Launching agent in session 2 failed: gone");
  // This count still searches the text read before the write, so it stays 1; the next check reads
  // the file again and looks past the old length.
  EXPECT_EQ(count("failed: gone"), 1u);
  EXPECT_EQ(test::ReadText(dir / "log/KelvoService.log").find("failed: gone", text.size()) != std::string::npos,
            true);
}

TEST(ServiceLog, RollsOverAtTwoMegabytes) {
  test::TTempFolder dir;
  TManualTickClock clock;
  TServiceLog log(dir.Path(), clock);
  const std::string filler(4000, 'x');
  // 600 lines of more than 4000 bytes, about 2.4 million in all; the current file must end within
  // KProgramLogLimit and the older generation must exist.
  for (int i = 0; i < 600; ++i) log.Write(std::to_string(i) + filler);
  EXPECT_LE(fs::file_size(dir / "KelvoService.log"), KProgramLogLimit);
  EXPECT_TRUE(fs::exists(dir / "KelvoService.log.1"));
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// The real program with its machine-wide folders moved under a temporary root.
class ServiceProgram : public ServiceSwitches {
 protected:
  std::string Kelvo = test::BinFolder() + "/Kelvo";
  // Only the root is moved, so the real program resolves its folders to the same layout as Roots.
  std::vector<std::string> Env() { return {"KELVO_SERVICE_ROOT=" + Dir.Path()}; }
  int Outputs = 0;
  // Each run gets its own output file: out0.txt, out1.txt, and so on.
  std::string NextOutput() { return Dir / ("out" + std::to_string(Outputs++) + ".txt"); }
  // Polls every 10 ms, up to 10 s.
  bool WaitForLog(const std::string& AText) {
    for (int i = 0; i < 1000; ++i) {
      if (Log().find(AText) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
};

TEST_F(ServiceProgram, SwitchesReachTheServiceHost) {
  // The switch is given with a dash and in mixed case, and must still succeed.
  EXPECT_EQ(test::RunProgram(Kelvo, {"-ServiceModeOn"}, Env(), NextOutput()).ExitCode, 0);
  EXPECT_TRUE(ReadServiceMode(Roots));
  // Install succeeds only if the built program passes the ownership check, and only then is a unit
  // written.
  const int expected = IsOwnedByRootOnly(Kelvo) ? 0 : 1;
  EXPECT_EQ(test::RunProgram(Kelvo, {"/install", "/agent"}, Env(), NextOutput()).ExitCode, expected) << Log();
  EXPECT_EQ(fs::exists(Roots.Units + "/kelvo.service"), expected == 0);
  // Uninstall succeeds whether or not the install before it did.
  EXPECT_EQ(test::RunProgram(Kelvo, {"/uninstall"}, Env(), NextOutput()).ExitCode, 0) << Log();
  EXPECT_FALSE(fs::exists(Roots.Units + "/kelvo.service"));
}

TEST_F(ServiceProgram, ForegroundServiceHoldsItsLockAndStopsOnSigterm) {
  EXPECT_FALSE(TServiceHost::IsServiceRunning(Roots));
  test::TChild service(Kelvo, {"/service"}, Env(), NextOutput());
  ASSERT_TRUE(WaitForLog("Service started")) << service.Result().Output;
  // Waits up to another 5 s, in 10 ms steps, for the lock to show as held.
  for (int i = 0; i < 500 && !TServiceHost::IsServiceRunning(Roots); ++i) usleep(10000);
  EXPECT_TRUE(TServiceHost::IsServiceRunning(Roots));
  // A second service process finds the first and ends with a failure.
  test::TRun second = test::RunProgram(Kelvo, {"/service"}, Env(), NextOutput());
  EXPECT_EQ(second.ExitCode, 1);
  EXPECT_NE(Log().find("Service is already running"), std::string::npos) << Log();
  kill(service.Pid(), SIGTERM);
  // SIGTERM ends the service with exit code 0, and afterwards no running service is reported.
  EXPECT_EQ(service.Wait().ExitCode, 0);
  EXPECT_NE(Log().find("Service stopping"), std::string::npos) << Log();
  EXPECT_FALSE(TServiceHost::IsServiceRunning(Roots));
}

}  // namespace
}  // namespace kelvo
