// The peer side of the client on the simulated network: connection errors, invalid keys,
// partner loss, paths fixed differently at the two ends, takeovers, and what SendData refuses.
#include <gtest/gtest.h>

#include "SimWorld.h"
#include "crypto/KelvoCrypto.h"
#include "crypto/SecureChannel.h"
#include "protocol/RelayCommands.h"

namespace kelvo::sim {
namespace {

struct TPair {
  TSimWorld W{21};
  TSimClient* A = nullptr;
  TSimClient* B = nullptr;
  int NatA = 0, NatB = 0;

  explicit TPair(TNatConfig ANatA = {}, TNatConfig ANatB = {}) {
    NatA = W.AddNat(ANatA);
    NatB = W.AddNat(ANatB);
    A = &W.AddClient(NatA);
    B = &W.AddClient(NatB);
  }
  bool Register() { return W.Register(*A) && W.Register(*B); }
  bool Connect() {
    (*A)->ConnectTo((*B)->MyID());
    return W.Net.RunUntil([&] { return A->Connected && B->Connected; }, 15000);
  }
  // The last PEER the relay sent to the client that held AId.
  std::string PeerSentTo(const std::string& AId) {
    for (auto it = W.Relay.Sent.rbegin(); it != W.Relay.Sent.rend(); ++it)
      if (it->first == AId && it->second.rfind("PEER ", 0) == 0) return it->second;
    return "";
  }
};

TEST(PeerLink, ConnectErrorsFailTheAttempt) {
  TPair p;
  (*p.A)->ConnectTo("123456789");
  EXPECT_EQ(p.A->Failures, (std::vector<std::string>{"Not connected to the server yet."}));
  ASSERT_TRUE(p.Register());
  (*p.A)->ConnectTo("999999999");
  p.W.Net.RunFor(100);
  (*p.A)->ConnectTo((*p.A)->MyID());
  p.W.Net.RunFor(100);
  p.W.Relay.SendToAll("ERR RATE_LIMIT");
  p.W.Net.RunFor(100);
  p.W.Relay.SendToAll("ERR BUSY");
  p.W.Net.RunFor(100);
  EXPECT_EQ(p.A->Failures, (std::vector<std::string>{
                               "Not connected to the server yet.", "That ID is not online.",
                               "That is your own ID.",
                               "Too many wrong IDs. Wait a minute and try again.",
                               "That PC is in a session with someone else."}));
  EXPECT_TRUE(p.A->HasLog("Asking server for " + FormatID("999999999")));
  EXPECT_EQ((*p.A)->State(), rsRegistered);
}

// The number is slow to compute: the link comes up without it and shows it once it is ready;
// one that arrives after its link ended is only announced, and one of a replaced link not at all.
TEST(PeerLink, CheckNumberFollowsTheLinkAndDiesWithIt) {
  TPair p;
  p.A->DeriveDelayMs = p.B->DeriveDelayMs = 2000;
  ASSERT_TRUE(p.Register());
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ((*p.A)->CheckNumber(), "");
  EXPECT_TRUE(p.A->HasLog("(AES-256-GCM). Check number being computed"));
  ASSERT_TRUE(p.W.Net.RunUntil([&] { return !p.A->CheckNumbers.empty() && !p.B->CheckNumbers.empty(); }, 3000));
  EXPECT_EQ((*p.A)->CheckNumber(), (*p.B)->CheckNumber());
  EXPECT_EQ((*p.A)->CheckNumber().size(), 7u);
  EXPECT_EQ(p.A->CheckNumbers, std::vector<std::string>{(*p.A)->CheckNumber()});
  EXPECT_TRUE(p.A->HasLog("Check number " + (*p.A)->CheckNumber()));

  // Ended before its number came: announced, but the property stays empty.
  (*p.A)->Disconnect();
  p.W.Net.RunFor(500);
  (*p.A)->ConnectTo((*p.B)->MyID());
  ASSERT_TRUE(p.W.Net.RunUntil([&] { return p.A->Connected == 2 && p.B->Connected == 2; }, 15000));
  (*p.A)->Disconnect();
  p.W.Net.RunFor(3000);
  ASSERT_EQ(p.A->CheckNumbers.size(), 2u);
  EXPECT_EQ(p.A->CheckNumbers[1], p.B->CheckNumbers[1]);
  EXPECT_EQ((*p.A)->CheckNumber(), "");

  // Replaced by a newer link before its number came: never announced.
  p.W.Net.RunFor(500);
  (*p.A)->ConnectTo((*p.B)->MyID());
  ASSERT_TRUE(p.W.Net.RunUntil([&] { return p.A->Connected == 3; }, 15000));
  (*p.A)->Disconnect();
  p.W.Net.RunFor(500);
  (*p.A)->ConnectTo((*p.B)->MyID());
  ASSERT_TRUE(p.W.Net.RunUntil([&] { return p.A->Connected == 4; }, 15000));
  p.W.Net.RunFor(3000);
  ASSERT_EQ(p.A->CheckNumbers.size(), 3u);
  EXPECT_EQ(p.A->CheckNumbers[2], (*p.A)->CheckNumber());
}

TEST(PeerLink, InvalidPartnerKeyFailsAndKeepsTheRegistration) {
  TPair p;
  ASSERT_TRUE(p.Register());
  p.W.Relay.SendToAll("PEER 203.0.113.9 4000 10.9.9.9 4000 NOTHEX 123456789 - U");
  p.W.Net.RunFor(100);
  ASSERT_EQ(p.A->Failures.size(), 1u);
  EXPECT_TRUE(p.A->Failures[0].starts_with("The partner sent an invalid key: ")) << p.A->Failures[0];
  EXPECT_EQ((*p.A)->State(), rsRegistered);
  // A PEER with too few words is ignored.
  p.W.Relay.SendToAll("PEER 203.0.113.9 4000 10.9.9.9 4000 ABCD");
  p.W.Net.RunFor(100);
  EXPECT_EQ((*p.A)->State(), rsRegistered);
}

TEST(PeerLink, MessageWhilePunchingIsIgnored) {
  TSimWorld w{5};
  TSimClient& a = w.AddClient(0);
  ASSERT_TRUE(w.Register(a));
  // The partner is played by the test: its channel is built from the key the client announced.
  std::string keyHex;
  for (const std::string& c : w.Relay.Commands) {
    auto words = SplitCommandWords(c);
    if (words.size() >= 5 && words[0] == "HELLO") keyHex = words[4];
  }
  TBytes mine = HexToBytes(keyHex);
  TEcdhKey partner;
  TPeerKeys keys = PeerSessionKeys(partner.SharedSecret(mine), partner.PublicKey(), mine);
  TSecureChannel channel(KPeerPacketType, keys.SendKey, keys.RecvKey, keys.SendLabel,
                         keys.RecvLabel);
  const TEndpoint from{"198.51.100.77", 4000};
  auto say = [&](const std::string& AText) {
    w.Net.SendUdp(0, from, TEndpoint{a.LocalIPv4(), a.LocalPort()}, channel.Seal(Utf8Bytes(AText)));
    w.Net.RunFor(50);
  };
  w.Relay.SendTo(a->MyID(), BuildPeer(from.IP, from.Port, from.IP, from.Port,
                                      BytesToHex(partner.PublicKey()), "123456789", false));
  w.Net.RunFor(50);
  ASSERT_EQ(a->State(), rsPunching);
  say("MSG too early");
  EXPECT_TRUE(a.Messages.empty());
  EXPECT_EQ(a->State(), rsPunching);
  // The same channel carries the session once the path is found.
  say("PUNCHACK");
  ASSERT_EQ(a->State(), rsConnected);
  say("MSG on time");
  EXPECT_EQ(a.Messages, (std::vector<std::string>{"on time"}));
}

TEST(PeerLink, PartnerOnTcpIsReachedOnlyThroughTheRelay) {
  TNatConfig blocked;
  blocked.BlockUdp = true;
  TPair p({}, blocked);
  ASSERT_TRUE(p.Register());
  std::size_t before = p.A->Sent.size();
  ASSERT_TRUE(p.Connect());
  for (std::size_t i = before; i < p.A->Sent.size(); ++i)
    EXPECT_EQ(p.A->Sent[i].To, (TEndpoint{KRelayIP, KRelayPort}));
  EXPECT_TRUE(p.A->HasLog("; one of us is on the TCP fallback, so the session goes through the server"));
}

TEST(PeerLink, PartnerGoneEndsAttemptsAndSilentSessionsOnly) {
  TPair p;
  ASSERT_TRUE(p.Register());
  // While punching (the partner's NAT drops everything so the attempt stays open).
  p.W.Net.Nat(p.NatB).BlockUdp = true;
  (*p.A)->ConnectTo((*p.B)->MyID());
  p.W.Net.RunFor(1000);
  ASSERT_EQ((*p.A)->State(), rsPunching);
  p.W.Relay.SendTo((*p.A)->MyID(), BuildPartnerGone("1"));
  p.W.Net.RunFor(100);
  EXPECT_EQ(p.A->Failures, (std::vector<std::string>{"The other PC went offline."}));

  // Connected and the partner alive: the session stays.
  TPair q;
  ASSERT_TRUE(q.Register());
  ASSERT_TRUE(q.Connect());
  q.W.Relay.SendTo((*q.A)->MyID(), BuildPartnerGone("1"));
  q.W.Net.RunFor(100);
  EXPECT_EQ((*q.A)->State(), rsConnected);
  // Silent for more than 5 s: the session ends.
  q.W.Net.Nat(q.NatB).BlockUdp = true;
  q.W.Net.RunFor(11000);
  q.W.Relay.SendTo((*q.A)->MyID(), BuildPartnerGone("1"));
  q.W.Net.RunFor(100);
  EXPECT_EQ((*q.A)->State(), rsRegistered);
  EXPECT_EQ(q.A->Disconnected, 1);
  EXPECT_TRUE(q.A->HasLog("The other PC went offline; the session has ended."));
}

TEST(PeerLink, SilenceEndsTheSessionAfter35Seconds) {
  TPair p;
  ASSERT_TRUE(p.Register());
  ASSERT_TRUE(p.Connect());
  std::uint64_t cut = p.W.Net.Now();
  p.W.Net.Nat(p.NatB).BlockUdp = true;
  ASSERT_TRUE(p.W.Net.RunUntil([&] { return p.A->Disconnected == 1; }, 40000));
  EXPECT_GE(p.W.Net.Now() - cut, 35000u);
  EXPECT_TRUE(p.A->HasLog("The other PC stopped answering; the session has ended."));
  p.W.Net.RunFor(100);
  EXPECT_EQ(p.W.Relay.Count("SESSION END"), 1);
}

TEST(PeerLink, EverySessionEndBringsAFreshSessionKey) {
  TPair p;
  ASSERT_TRUE(p.Register());
  auto lastHelloKey = [&](const std::string& ALanIP) {
    std::string key;
    for (const std::string& c : p.W.Relay.Commands) {
      auto w = SplitCommandWords(c);
      if (w.size() >= 5 && w[0] == "HELLO" && w[2] == ALanIP) key = w[4];
    }
    return key;
  };
  std::string before = lastHelloKey(p.A->LocalIPv4());
  ASSERT_TRUE(p.Connect());
  (*p.A)->Disconnect();
  p.W.Net.RunFor(50);
  std::string after = lastHelloKey(p.A->LocalIPv4());
  EXPECT_FALSE(before.empty());
  EXPECT_NE(before, after);
  EXPECT_TRUE(p.A->HasLog("Disconnected"));
  // The next link works with the new keys.
  p.A->Connected = p.B->Connected = 0;
  ASSERT_TRUE(p.Connect());
}

TEST(PeerLink, PathsFixedDifferentlyAtTheTwoEndsStillCarryTheSession) {
  // A's direct datagrams get through from the start, B's only after 5 s: B fixes the direct
  // path on A's first punch, A fixes the relay path on B's relayed punch.
  TNatConfig natA;
  natA.Filtering = TFiltering::Open;
  TNatConfig natB;
  natB.Filtering = TFiltering::Open;
  natB.OnlyUdpTo = KRelayIP;
  TPair p(natA, natB);
  ASSERT_TRUE(p.Register());
  p.W.Net.Nat(p.NatB).OnlyUdpToUntil = p.W.Net.Now() + 5000;
  ASSERT_TRUE(p.Connect());
  EXPECT_TRUE((*p.A)->ViaRelay());
  EXPECT_FALSE((*p.B)->ViaRelay());
  p.W.Net.RunFor(90000);
  EXPECT_EQ((*p.A)->State(), rsConnected);
  EXPECT_EQ((*p.B)->State(), rsConnected);
  ASSERT_TRUE((*p.A)->SendData(TBytes{0x81, 1}));
  ASSERT_TRUE((*p.B)->SendData(TBytes{0x82, 2}));
  p.W.Net.RunFor(200);
  EXPECT_EQ(p.B->Data.size(), 1u);
  EXPECT_EQ(p.A->Data.size(), 1u);
}

TEST(PeerLink, TakeoverAcceptsANewcomerButNotTheOldKeyAgain) {
  TSimWorld w(5);
  int natA = w.AddNat({});
  int natB = w.AddNat({});
  int natC = w.AddNat({});
  TSimClient& a = w.AddClient(natA);
  TSimClient& b = w.AddClient(natB);
  TSimClient& c = w.AddClient(natC);
  ASSERT_TRUE(w.Register(a) && w.Register(b) && w.Register(c));
  b->ConnectTo(a->MyID());
  ASSERT_TRUE(w.Net.RunUntil([&] { return a.Connected && b.Connected; }, 15000));
  std::string aId = a->MyID();
  std::string peerAboutB;
  for (const auto& [id, text] : w.Relay.Sent)
    if (text.starts_with("PEER ")) peerAboutB = text;  // the second PEER went to A
  ASSERT_FALSE(peerAboutB.empty());

  // B falls silent; a PEER inside 12 s is ignored.
  w.Net.Nat(natB).BlockUdp = true;
  w.Net.RunFor(3000);
  w.Relay.SendTo(aId, peerAboutB);
  w.Net.RunFor(100);
  EXPECT_EQ(a->State(), rsConnected);

  // After 12 s of silence, the same PEER again (the old partner's key): the session makes way,
  // but no link is built on a key already used with this session key.
  w.Net.RunFor(10000);
  w.Relay.SendTo(aId, peerAboutB);
  w.Net.RunFor(100);
  EXPECT_EQ(a.Disconnected, 1);
  EXPECT_TRUE(a.HasLog("The previous partner stopped answering; it makes way for the new one"));
  ASSERT_EQ(a.Failures.size(), 1u);
  EXPECT_TRUE(a.Failures[0].starts_with("The partner sent a key that was already used"));
  EXPECT_EQ(a->State(), rsRegistered);

  // A newcomer with its own key is welcome.
  c->ConnectTo(aId);
  ASSERT_TRUE(w.Net.RunUntil([&] { return a.Connected == 2 && c.Connected == 1; }, 15000));
  EXPECT_EQ(a->CheckNumber(), c->CheckNumber());
}

TEST(PeerLink, TakeoverKeepsTheSessionKeyForTheNewcomer) {
  TSimWorld w(6);
  int natA = w.AddNat({});
  int natB = w.AddNat({});
  int natC = w.AddNat({});
  TSimClient& a = w.AddClient(natA);
  TSimClient& b = w.AddClient(natB);
  TSimClient& c = w.AddClient(natC);
  w.Relay.PinnedIds = true;
  ASSERT_TRUE(w.Register(a) && w.Register(b) && w.Register(c));
  b->ConnectTo(a->MyID());
  ASSERT_TRUE(w.Net.RunUntil([&] { return a.Connected && b.Connected; }, 15000));
  w.Net.Nat(natB).BlockUdp = true;
  w.Net.RunFor(13000);
  c->ConnectTo(a->MyID());
  ASSERT_TRUE(w.Net.RunUntil([&] { return a.Connected == 2 && c.Connected == 1; }, 15000));
  EXPECT_EQ(a.Disconnected, 1);
  EXPECT_EQ(w.Relay.Count("SESSION END"), 1);
}

TEST(PeerLink, SendDataRefusesWhatThePartnerOrRelayCouldNotTake) {
  TNatConfig sym;
  sym.Mapping = TMapping::Symmetric;
  TPair p(sym, sym);  // through the relay
  ASSERT_TRUE(p.Register());
  EXPECT_FALSE((*p.A)->SendData(TBytes{0x81}));  // not connected
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE((*p.A)->ViaRelay());
  struct {
    TBytes Data;
    bool Sent;
  } cases[] = {
      {TBytes{}, false},
      {TBytes{0x7F, 1, 2}, false},  // would read as a control text
      {TBytes{0x00}, false},
      {TBytes{0x80}, true},
      {TBytes(4096 - 25 - 1, 0x81), true},  // exactly the relay's limit once sealed and wrapped
      {TBytes(4096 - 25, 0x81), false},
  };
  for (const auto& c : cases) EXPECT_EQ((*p.A)->SendData(c.Data), c.Sent) << c.Data.size();
  p.W.Net.RunFor(100);
  ASSERT_EQ(p.B->Data.size(), 2u);
  EXPECT_EQ(p.B->Data[1].size(), 4070u);
}

TEST(PeerLink, RelayedSessionOverTcpNeverSendsAFrameTheRelayWouldClose) {
  TNatConfig blocked;
  blocked.BlockUdp = true;
  TPair p(blocked, {});
  ASSERT_TRUE(p.Register());
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ((*p.A)->Transport(), "TCP 8443");
  EXPECT_TRUE((*p.A)->SendData(TBytes(4070, 0x81)));
  EXPECT_FALSE((*p.A)->SendData(TBytes(5000, 0x81)));
  (*p.A)->SendText(std::string(5000, 'x'));  // a chat text too large for the relay
  p.W.Net.RunFor(2000);
  EXPECT_EQ(p.W.Relay.Count("TCP CLOSED BAD FRAME"), 0);
  EXPECT_TRUE((*p.A)->RelaySecure());
  EXPECT_EQ(p.B->Data.size(), 1u);
}

}  // namespace
}  // namespace kelvo::sim
