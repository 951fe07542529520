// The systemd unit of the relay: the program path quoted and escaped for systemd, installation
// refused for a program someone other than root could replace, and the unit checked by
// systemd-analyze where it is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "relay/RelayService.h"
#include "relay/RelayUnit.h"

namespace kelvo {
namespace {

// Each case gives SystemdQuote a path, whether it is meant for an Exec line, and the expected
// text. The cases show the rules: the result is always wrapped in double quotes, "%" is doubled in
// every case, "$" is doubled only when Exec is true, and a quote or a backslash gets a backslash
// in front. A path with a line break gives an empty string.
TEST(RelayUnitTest, PathsAreQuotedAndEscapedForSystemd) {
  struct TCase {
    std::string In;
    bool Exec;
    std::string Out;
  };
  const std::vector<TCase> Cases = {
      {"/usr/local/bin/KelvoRelay", true, "\"/usr/local/bin/KelvoRelay\""},
      {"/opt/kelvo relay/KelvoRelay", true, "\"/opt/kelvo relay/KelvoRelay\""},
      {"/opt/100%/KelvoRelay", true, "\"/opt/100%%/KelvoRelay\""},
      {"/opt/$HOME/KelvoRelay", true, "\"/opt/$$HOME/KelvoRelay\""},
      {"/var/lib/$data", false, "\"/var/lib/$data\""},
      {"/opt/a\"b\\c", true, "\"/opt/a\\\"b\\\\c\""},
      {"/opt/a\nb", true, ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(SystemdQuote(C.In, C.Exec), C.Out) << C.In;
  // BuildRelayUnit passes on the refusal: a path SystemdQuote cannot quote gives an empty unit,
  // not a unit with a broken ExecStart line.
  EXPECT_EQ(BuildRelayUnit("/opt/a\nb", "/var/lib/kelvo-relay", false), "");
  const std::string Unit = BuildRelayUnit("/opt/kelvo relay/KelvoRelay", "/var/lib/kelvo-relay", false);
  // The ExecStart line holds the quoted program followed by the word "service". With false as the
  // third argument, no Environment= line is written.
  EXPECT_NE(Unit.find("ExecStart=\"/opt/kelvo relay/KelvoRelay\" service\n"), std::string::npos);
  EXPECT_EQ(Unit.find("Environment="), std::string::npos);
}

// CheckRootOwnedPath returns an empty string for an acceptable path and a message otherwise.
// /usr/bin/env is expected to pass on any normal system.
TEST(RelayUnitTest, OnlyARootOwnedProgramInRootOwnedFoldersIsInstalled) {
  EXPECT_EQ(CheckRootOwnedPath("/usr/bin/env"), "");
  char Tmpl[] = "/tmp/kelvo-unit-XXXXXX";
  // mkdtemp fills in the XXXXXX in place. The folder lies under /tmp, which others can write, so
  // even a 0755 program is refused because of a parent folder.
  const std::string Dir = ::mkdtemp(Tmpl);
  const std::string Exe = Dir + "/KelvoRelay";
  std::ofstream(Exe) << "#!/bin/sh\n";
  ::chmod(Exe.c_str(), 0755);
  EXPECT_NE(CheckRootOwnedPath(Exe).find("/tmp can be written by group or others"), std::string::npos)
      << CheckRootOwnedPath(Exe);
  ::chmod(Exe.c_str(), 0777);
  EXPECT_NE(CheckRootOwnedPath(Exe).find(Exe + " can be written"), std::string::npos);
  ::chmod(Exe.c_str(), 0755);
  // chown to another user only succeeds with privileges. Without them this check is skipped, not
  // failed.
  if (::chown(Exe.c_str(), 65534, 65534) == 0) {
    EXPECT_NE(CheckRootOwnedPath(Exe).find("does not belong to root"), std::string::npos);
  }
  std::filesystem::remove_all(Dir);
}

// Runs the command through the shell with stderr merged into stdout and reads until fread returns
// 0. AStatus gets pclose's wait status, so 0 means the command exited with 0. If popen fails, the
// output is empty and AStatus is left as the caller set it.
std::string RunCommand(const std::string& ACommand, int& AStatus) {
  std::string Out;
  FILE* P = ::popen((ACommand + " 2>&1").c_str(), "r");
  if (!P) return Out;
  char Buf[4096];
  while (std::size_t N = std::fread(Buf, 1, sizeof Buf, P)) Out.append(Buf, N);
  AStatus = ::pclose(P);
  return Out;
}

// The unit for a program in a folder with a blank and a "%" in its name passes systemd's own
// checks, and its sandbox rates as well protected.
TEST(RelayUnitTest, SystemdAnalyzeAcceptsTheUnit) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  char Tmpl[] = "/tmp/kelvo-unit-XXXXXX";
  const std::string Dir = ::mkdtemp(Tmpl);
  // The blank and the "%" in the folder name make the unit depend on the quoting and escaping
  // shown in the first test.
  const std::string Folder = Dir + "/kelvo relay 100%";
  std::filesystem::create_directories(Folder);
  const std::string Exe = Folder + "/KelvoRelay";
  std::ofstream(Exe) << "#!/bin/sh\nexit 0\n";
  ::chmod(Exe.c_str(), 0755);
  const std::string UnitPath = Dir + "/kelvo-relay.service";
  std::ofstream(UnitPath) << BuildRelayUnit(Exe, "/var/lib/kelvo-relay", false);
  int Status = -1;
  // verify must exit with 0 and print no diagnostic that names the unit file.
  const std::string Verify = RunCommand("/usr/bin/systemd-analyze verify '" + UnitPath + "'", Status);
  EXPECT_EQ(Status, 0) << Verify;
  EXPECT_EQ(Verify.find("kelvo-relay.service:"), std::string::npos) << Verify;
  // security prints an overall exposure score for the unit. A score below 4.0 is accepted.
  const std::string Security = RunCommand("/usr/bin/systemd-analyze security --offline=true '" + UnitPath + "'", Status);
  std::smatch M;
  ASSERT_TRUE(std::regex_search(Security, M, std::regex("Overall exposure level for kelvo-relay.service: ([0-9.]+)")))
      << Security;
  EXPECT_LT(std::stod(M[1]), 4.0) << Security;
  std::filesystem::remove_all(Dir);
}

}  // namespace
}  // namespace kelvo
