// kelvo-cli --session with the session tools: two processes and the relay on loopback, the
// helped one sharing an Xvfb display. Files and chat lines go both ways once the session is
// allowed; an empty file and one of exactly one data message arrive whole, with the helper's
// profile name on the helped side.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/FileRead.h"
#include "tests/base/TempDir.h"
#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/client/net/LineProcess.h"

namespace kelvo::test {
namespace {

using kelvo::testing::TXvfbServer;

TEST(SessionToolsCli, FilesAndChatBothWays) {
  if (!TRelayRun::Available()) GTEST_SKIP() << "KelvoRelay is not built";
  std::string error;
  auto display = TXvfbServer::Start(320, 192, {}, error);
  if (!display) GTEST_SKIP() << "no Xvfb: " << error;
  const std::uint16_t port = FreePort(SOCK_DGRAM);
  TRelayRun relay(port, "0");
  const std::string at = "127.0.0.1:" + std::to_string(port);
  TTempDir dir;
  std::filesystem::create_directories(dir / "out");
  std::ofstream(dir / "out/empty.bin");
  std::ofstream(dir / "out/one.bin") << std::string(1146, 'x');
  std::ofstream(dir / "out/back.txt") << "from the helped PC\n";

  TLineProcess helped({BinDir() + "/kelvo-cli", "--session", "helped", "--relay", at, "--tcp-ports", "0", "--consent",
                       "control", "--download-dir", (dir / "helped").string(), "--send-file",
                       (dir / "out/back.txt").string(), "--chat", "hello helper"},
                      {"DISPLAY=" + display->Display(), "XDG_CONFIG_HOME=" + (dir / "helped").string()});
  auto id = helped.WaitLine("ID ", 20);
  ASSERT_TRUE(id) << helped.Output();
  TLineProcess helper({BinDir() + "/kelvo-cli", "--session", "helper", "--relay", at, "--tcp-ports", "0", "--connect",
                       id->substr(3), "--no-video", "--name", "Bea", "--download-dir", (dir / "helper").string(),
                       "--send-file", (dir / "out/empty.bin").string(), "--send-file", (dir / "out/one.bin").string(),
                       "--send-file", (dir / "out").string(), "--chat", "hello from Bea"},
                      {"XDG_CONFIG_HOME=" + (dir / "helper").string()});

  EXPECT_TRUE(helper.WaitLine("SENDING 2 FILES 1 CHATS", 20)) << helper.Output() << helped.Output();
  const std::string in = (dir / "helped/Kelvo Out").string();
  EXPECT_TRUE(helped.WaitLine("RECEIVED " + in + "/empty.bin 0 OF 0", 20)) << helped.Output();
  EXPECT_TRUE(helped.WaitLine("RECEIVED " + in + "/one.bin 1146 OF 1146", 20)) << helped.Output();
  EXPECT_TRUE(helped.WaitLine("TOOLS Bea: hello from Bea", 5)) << helped.Output();
  const std::string back = (dir / "helper/Kelvo Out/back.txt").string();
  EXPECT_TRUE(helper.WaitLine("RECEIVED " + back + " 19 OF 19", 20)) << helper.Output();
  EXPECT_TRUE(helper.WaitLine("TOOLS Other PC: hello helper", 5)) << helper.Output();
  std::string text;
  ASSERT_TRUE(ReadFileText(in + "/one.bin", text));
  EXPECT_EQ(text, std::string(1146, 'x'));
}

}  // namespace
}  // namespace kelvo::test
