// The relay program's stores with real clients on loopback: the brand after HELLO and the logo
// in parts, an address book stored by one PC and fetched by another through a pairing code,
// and a finished session in the session log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/Hex.h"
#include "base/TextForms.h"
#include "crypto/KelvoCrypto.h"
#include "protocol/RelayCommands.h"
#include "tests/relay/RelayProcess.h"

namespace kelvo {
namespace {

using test::TRelayProcess;
using test::UniqueLoopback;

std::vector<std::string> Words(const std::optional<std::string>& AText) {
  return AText ? SplitCommandWords(*AText) : std::vector<std::string>{};
}

TEST(RelayStoresProcess, BrandBookThroughPairingAndSessionLog) {
  TRelayProcess Relay;
  TBytes Logo(2000);
  for (std::size_t i = 0; i < Logo.size(); ++i) Logo[i] = static_cast<std::uint8_t>(i * 7);
  Logo[0] = 0x89;
  Logo[1] = 'P';
  std::ofstream(Relay.DataDir() + "/BrandLogo.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(Logo.data()), static_cast<std::streamsize>(Logo.size()));
  std::ofstream(Relay.DataDir() + "/Brand.ini") << "[Brand]\r\nName=Help Desk \xc3\xa9\r\n";
  Relay.Restart();

  // BRAND right after PORTS, and the logo's parts joined give the stored file.
  auto A = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  std::string Brand;
  const std::string IdA = A->Register(nullptr, &Brand);
  ASSERT_EQ(IdA.size(), 9u);
  const std::string Hash = BytesToHex(Sha256(Logo)).substr(0, 16);
  EXPECT_EQ(Brand, "BRAND " + Hash + " 3 " + Base64Encode(Utf8Bytes("Help Desk \xc3\xa9")));
  A->SendText(BuildLogoGet());
  std::string Joined;
  for (int i = 0; i < 3; ++i) {
    auto W = Words(A->NextText());
    ASSERT_EQ(W.size(), 5u);
    EXPECT_EQ(W[0], "LOGO");
    EXPECT_EQ(W[2], std::to_string(i));
    Joined += W[4];
  }
  EXPECT_EQ(Joined, Base64Encode(Logo));

  // A stores a book and leaves its secret under a pairing code; B, on another address, fetches
  // the secret and then the book.
  const std::string Secret = BytesToHex(RandomBytes(32));
  const std::string Code = BytesToHex(RandomBytes(16));
  const std::string Part0(900, 'Q'), Part1 = "QUJDRA==";
  A->SendText(BuildBookPut(Secret, 42, 0, 2, Part0));
  A->SendText(BuildBookPut(Secret, 42, 1, 2, Part1));
  std::vector<std::string> Answers;
  for (int i = 0; i < 3; ++i)
    if (auto T = A->NextText(3000)) Answers.push_back(*T);
  EXPECT_EQ(Answers, (std::vector<std::string>{"BOOKPART OK 42 0", "BOOKPART OK 42 1", "BOOKPUT OK 42"}));
  const std::string Blob = Base64Encode(HexToBytes(Secret));
  A->SendText(BuildBookPairPut(Code, Blob));
  EXPECT_EQ(A->NextText(), "BOOKPAIR OK " + Code);

  auto B = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  const std::string IdB = B->Register();
  ASSERT_EQ(IdB.size(), 9u);
  B->SendText(BuildBookPairGet(Code));
  auto Pair = Words(B->NextText());
  ASSERT_EQ(Pair.size(), 4u);
  EXPECT_EQ(Pair[1], "DATA");
  TBytes Fetched;
  ASSERT_TRUE(Base64Decode(Pair[3], Fetched));
  B->SendText(BuildBookGet(BytesToHex(Fetched)));
  EXPECT_EQ(B->NextText(), "BOOK 42 0 2 " + Part0);
  EXPECT_EQ(B->NextText(), "BOOK 42 1 2 " + Part1);

  // A helps B; B closes Kelvo: the session is in the session log.
  A->SendText(BuildConnect(IdB, "192.168.7.9", A->LocalPort(), A->Core().PeerKeyHex()));
  ASSERT_EQ(Words(A->NextText())[0], "PEER");
  ASSERT_EQ(Words(B->NextText())[0], "PEER");
  const std::string NewIdB = Words(B->NextText())[1];
  B->SendText(BuildSessionStart(IdA, 'H'));
  A->SendText(BuildSessionStart(NewIdB, 'V'));
  B->SendText(BuildBye());
  EXPECT_EQ(A->NextText(), "PARTNER GONE " + NewIdB);
  std::string Log;
  for (int i = 0; i < 100 && Log.empty(); ++i) {
    Log = Relay.ReadFile("SupportSessions.txt");
    if (Log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto Fields = [&] {
    std::vector<std::string> F;
    std::size_t P = 0;
    for (std::size_t T; (T = Log.find('\t', P)) != std::string::npos; P = T + 1) F.push_back(Log.substr(P, T - P));
    F.push_back(Log.substr(P));
    return F;
  }();
  ASSERT_EQ(Fields.size(), 6u) << Log;
  EXPECT_EQ(Fields[3], FormatID(IdA));
  EXPECT_EQ(Fields[4], FormatID(NewIdB));
  EXPECT_EQ(Fields[5].substr(0, 4), "127.");
  EXPECT_EQ(Log.substr(Log.size() - 2), "\r\n");
}

}  // namespace
}  // namespace kelvo
