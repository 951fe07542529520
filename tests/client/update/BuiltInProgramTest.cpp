// Program files with built-in settings written after them still run, and read them back.
#include <gtest/gtest.h>

#include "client/update/KelvoBuiltInSettings.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

TEST(BuiltInProgram, BrandedKelvoStillRuns) {
  test::TTempFolder dir;
  const std::string settings = "[Relay]\nHost=relay.brand.example\nPort=40000\n[Brand]\nName=Brand Help\n";
  WriteWithSettings(test::BinFolder() + "/Kelvo", dir / "Kelvo", settings);
  EXPECT_EQ(ReadBuiltInSettings(dir / "Kelvo"), settings);
  // The broker role without a login session: it says so in the service log under the test root.
  test::TRun run = test::RunProgram(dir / "Kelvo", {"-agent"},
                                    {"XDG_RUNTIME_DIR=" + dir.Path(), "XDG_CONFIG_HOME=" + dir / "config",
                                     "KELVO_SERVICE_ROOT=" + dir.Path()},
                                    dir / "out.txt");
  EXPECT_EQ(run.ExitCode, 1);
  const std::string serviceLog = test::ReadText(dir / "var/log/kelvo/KelvoService.log");
  EXPECT_NE(serviceLog.find("Agent could not read its session id"), std::string::npos) << run.Output << serviceLog;
}

TEST(BuiltInProgram, RunningProgramReadsItsOwnSettings) {
  test::TTempFolder dir;
  test::TRun plain = test::RunProgram(KELVO_PROBE, {}, {}, dir / "plain.txt");
  EXPECT_EQ(plain.Output, "host=(none)\nname=(none)\n");

  WriteWithSettings(KELVO_PROBE, dir / "probe", "[Relay]\nHost=one.example\n");
  // Rebranding a branded copy replaces its settings.
  WriteWithSettings(dir / "probe", dir / "probe2", "[Relay]\nHost=two.example\n[Brand]\nName=Two\n");
  test::TRun run = test::RunProgram(dir / "probe2", {}, {}, dir / "out.txt");
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Output, "host=two.example\nname=Two\n");
}

}  // namespace
}  // namespace kelvo
