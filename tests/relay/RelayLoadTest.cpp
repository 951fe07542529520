// A short load run against the relay program: registered clients keeping their HELLO cadence
// and relayed pairs, with the relay's memory required to stay flat after warm-up.
#include <gtest/gtest.h>

#include "tests/relay/RelayProcess.h"

namespace kelvo {
namespace {

TEST(RelayLoad, ShortRunKeepsEveryoneServedAndMemoryFlat) {
  test::TRelayProcess Relay(false);
  const std::string Cmd = test::BinDir() + "/kelvo-relay-load --port " + std::to_string(Relay.UdpPort()) +
                          " --clients 400 --pairs 20 --seconds 24 --report 4 --warmup 8 --rate 100" +
                          " --max-rss-growth-kb 2048 --relay-pid " + std::to_string(Relay.Pid()) + " 2>&1";
  FILE* P = ::popen(Cmd.c_str(), "r");
  ASSERT_NE(P, nullptr);
  std::string Out;
  char Buf[512];
  while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
  const int Rc = ::pclose(P);
  std::cout << Out;
  EXPECT_TRUE(WIFEXITED(Rc) && WEXITSTATUS(Rc) == 0) << Out;
  EXPECT_NE(Out.find("registered 400 clients"), std::string::npos);
  EXPECT_NE(Out.find("growth"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
