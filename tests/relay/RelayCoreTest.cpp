// The relay core in-process with a manual clock: ID expiry and renewal, the sweep, rate windows,
// pins taken over from an online client, sessions and the TCP queue limits.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/Hex.h"
#include "base/IniFile.h"
#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"
#include "relay/RelayConfig.h"
#include "relay/RelayCore.h"
#include "relay/RelayFiles.h"
#include "relay/RelayPinWriter.h"
#include "relay/RelayScreen.h"
#include "relay/RelayText.h"
#include "tools/relay-load/RelayTestClient.h"

namespace kelvo {
namespace {

// Keeps each UDP datagram the relay sends, by endpoint, instead of putting it on a network, so
// tests read the relay's answers from Sent.
class TFakeTransport : public IRelayTransport {
 public:
  bool HasUdp() const override { return true; }
  void SendUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData) override {
    Sent[UdpEndpointKey(AIp, APort)].emplace_back(AData.begin(), AData.end());
  }
  // Keyed by UdpEndpointKey of address and port; each deque is one client's inbox in send order,
  // cleared by the fixture as it reads.
  std::map<std::uint64_t, std::deque<TBytes>> Sent;
};

// One simulated client endpoint.
struct TSimClient {
  std::uint32_t Ip;
  std::uint16_t Port;
  // Client end of the protocol: makes handshake requests, accepts the reply, and seals and opens
  // commands on the resulting channel.
  TRelayClientCore Core;
  // Set from the last ID line at registration, and replaced in Connect when the relay gives the
  // target a new one.
  std::string Id;
};

class RelayCoreTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so Now, Key, Net and Events already exist when Relay
  // receives them; declaring Relay above them would hand it unbuilt objects.
  RelayCoreTest() : Key(TEcdsaKey::CreateNew()), Events(""), Relay(*Key, Net, Events, {}, Now) {}

  // Each datagram is stamped with the fixture's Now, which tests move forward by hand; no real
  // time passes.
  void Send(TSimClient& C, TByteView AData) { Relay.HandleUdp(C.Ip, C.Port, AData, Now); }
  void SendText(TSimClient& C, const std::string& AText) { Send(C, C.Core.Seal(AText)); }
  std::deque<TBytes>& Inbox(TSimClient& C) { return Net.Sent[UdpEndpointKey(C.Ip, C.Port)]; }
  // The sealed texts received since the last call.
  std::vector<std::string> Texts(TSimClient& C) {
    std::vector<std::string> Out;
    for (auto& D : Inbox(C))
      if (!D.empty() && D[0] == KDgSealedCommand)
        if (auto T = C.Core.Open(D)) Out.push_back(*T);
    Inbox(C).clear();
    return Out;
  }
  TSimClient& NewClient(std::uint32_t AIp = 0) {
    // Clients live behind unique_ptr, so references handed to tests stay valid when the vector
    // grows.
    Clients.push_back(std::make_unique<TSimClient>());
    TSimClient& C = *Clients.back();
    // Without an address, client n gets 10.0.0.n and port 40000 + n, so each client has its own
    // endpoint and inbox.
    C.Ip = AIp ? AIp : 0x0A000000u + static_cast<std::uint32_t>(Clients.size());
    C.Port = static_cast<std::uint16_t>(40000 + Clients.size());
    // The relay answers the request with a reply datagram; accepting it gives the client its
    // sealed channel.
    Send(C, C.Core.StartHandshake());
    EXPECT_TRUE(C.Core.AcceptReply(Inbox(C).back()));
    Inbox(C).clear();
    return C;
  }
  TSimClient& Registered(std::uint32_t AIp = 0) {
    TSimClient& C = NewClient(AIp);
    // A HELLO with ID 0 asks for a new ID; the relay answers with three lines, the last being the
    // ID line whose second word is the ID.
    SendText(C, BuildHello("0", "10.9.9.9", 5000, C.Core.PeerKeyHex(), "1.2.3.4", false));
    auto T = Texts(C);
    EXPECT_EQ(T.size(), 3u);
    C.Id = SplitCommandWords(T.back())[1];
    return C;
  }
  void Connect(TSimClient& AFrom, TSimClient& ATo) {
    // The helper's own answers are discarded; the target gets two lines when introduced, the
    // second an ID line with the ID it moves on to, as AHelperWhosePeerWasLostHearsItAgain checks.
    SendText(AFrom, BuildConnect(ATo.Id, "10.0.0.1", 1, AFrom.Core.PeerKeyHex()));
    Texts(AFrom);
    auto T = Texts(ATo);
    if (T.size() == 2) ATo.Id = SplitCommandWords(T[1])[1];
  }

  // Milliseconds of the manual clock, started well above zero.
  std::uint64_t Now = 1000000;
  std::unique_ptr<TEcdsaKey> Key;
  TFakeTransport Net;
  TRelayEventLog Events;
  TRelay Relay;
  std::vector<std::unique_ptr<TSimClient>> Clients;
};

TEST_F(RelayCoreTest, IdExpiresAfterTenMinutesAndTheClientIsTold) {
  TSimClient& C = Registered();
  const std::string First = C.Id;
  const std::uint64_t Issued = Now;
  // The client keeps its HELLO cadence; the relay counts the validity down.
  std::vector<std::string> IdLines;
  // HELLOs every 20 s from 20 s to 580 s after issue: 29 rounds, each answered with the seconds
  // left, 580 down to 20.
  while (Now + 20000 < Issued + 600000) {
    Now += 20000;
    SendText(C, BuildHello(First, "10.9.9.9", 5000, C.Core.PeerKeyHex(), "1.2.3.4", false));
    Relay.Tick(Now);
    for (auto& T : Texts(C)) IdLines.push_back(T);
  }
  ASSERT_EQ(IdLines.size(), 29u);
  EXPECT_EQ(IdLines.front(), "ID " + First + " 580");
  EXPECT_EQ(IdLines.back(), "ID " + First + " 20");
  // 599999 ms after issue the ID still stands; at exactly 600000 ms a new ID arrives with the full
  // 600 s.
  Now = Issued + 599999;
  Relay.Tick(Now);
  EXPECT_TRUE(Texts(C).empty());
  Now += 1;
  Relay.Tick(Now);
  auto T = Texts(C);
  ASSERT_EQ(T.size(), 1u);
  auto W = SplitCommandWords(T[0]);
  EXPECT_NE(W[1], First);
  EXPECT_EQ(W[2], "600");
  EXPECT_EQ(Relay.Stats().IDsExpired, 1);
  // The old ID is unknown now.
  TSimClient& Other = Registered();
  // The expired ID is kept as no alias, so a CONNECT naming it fails.
  SendText(Other, BuildConnect(First, "10.0.0.1", 1, Other.Core.PeerKeyHex()));
  EXPECT_EQ(Texts(Other), std::vector<std::string>{"ERR UNKNOWN_ID"});
}

TEST_F(RelayCoreTest, UnpinnedIdRunsTenMinutesFromUnpin) {
  TSimClient& C = Registered();
  const std::string Secret(64, 'c');
  // Pinning answers twice: the confirmation, then the ID line with pinned in place of the seconds.
  SendText(C, BuildPin(C.Id, Secret));
  EXPECT_EQ(Texts(C), (std::vector<std::string>{"PIN OK " + C.Id, "ID " + C.Id + " pinned"}));
  // An hour goes by pinned; the PING keeps the client from being swept as silent while the pin
  // holds the ID.
  Now += 3600000;
  SendText(C, "PING 00000000");  // keeps the client alive through the sweep
  Relay.Tick(Now);
  Texts(C);
  SendText(C, BuildUnpin());
  // Unpinning restarts the 600 s validity from now and leaves no pin at all.
  EXPECT_EQ(Texts(C), (std::vector<std::string>{"UNPIN OK", "ID " + C.Id + " 600"}));
  EXPECT_TRUE(Relay.Pins().empty());
  // Ten PINGs 59 s apart keep the client alive through 590 s and their answers are discarded; the
  // last 10 s bring the total to exactly 600 s, when one line with a new ID arrives.
  for (int i = 0; i < 10; ++i) {
    Now += 59000;
    SendText(C, "PING 00000000");
    Relay.Tick(Now);
  }
  Texts(C);
  Now += 10000;
  Relay.Tick(Now);
  auto T = Texts(C);
  ASSERT_EQ(T.size(), 1u);
  EXPECT_NE(SplitCommandWords(T[0])[1], C.Id);
}

TEST_F(RelayCoreTest, PinWithTheRightSecretTakesTheIdFromAnOnlineClient) {
  TSimClient& Owner = Registered();
  const std::string Secret = BytesToHex(RandomBytes(32));
  SendText(Owner, BuildPin(Owner.Id, Secret));
  Texts(Owner);
  // The owner goes away; the pin stays. A new client holding the ID by chance is impossible
  // (NewID skips pinned IDs), so another client pins it back with the secret.
  SendText(Owner, BuildBye());
  TSimClient& Back = Registered();
  // The secret decides who may pin an ID, not the endpoint it was pinned from.
  SendText(Back, BuildPin(Owner.Id, Secret));
  EXPECT_EQ(Texts(Back), (std::vector<std::string>{"PIN OK " + Owner.Id, "ID " + Owner.Id + " pinned"}));
  // A third client cannot take it with a wrong secret, nor a current unpinned ID of another.
  TSimClient& Thief = Registered();
  SendText(Thief, BuildPin(Owner.Id, std::string(64, '0')));
  EXPECT_EQ(Texts(Thief), std::vector<std::string>{"ERR PIN TAKEN"});
  TSimClient& Plain = Registered();
  // Pinning is also refused for an ID another online client holds unpinned, whatever secret is
  // given.
  SendText(Thief, BuildPin(Plain.Id, std::string(64, '0')));
  EXPECT_EQ(Texts(Thief), std::vector<std::string>{"ERR PIN TAKEN"});
  // The rightful owner reconnects from another endpoint: Back loses the ID and gets a new one.
  TSimClient& Again = Registered();
  // The pin moves to the new endpoint; Back's next HELLO with 0 gets a fresh ID that is not
  // pinned.
  SendText(Again, BuildPin(Owner.Id, Secret));
  EXPECT_EQ(Texts(Again).front(), "PIN OK " + Owner.Id);
  SendText(Back, BuildHello("0", "10.9.9.9", 5000, Back.Core.PeerKeyHex(), "1.2.3.4", false));
  auto W = SplitCommandWords(Texts(Back).back());
  EXPECT_NE(W[1], Owner.Id);
  EXPECT_NE(W[2], "pinned");
}

TEST_F(RelayCoreTest, SweepDropsSilentClientsAndTellsThePartner) {
  TSimClient& A = Registered();
  TSimClient& B = Registered();
  Connect(A, B);
  SendText(B, BuildSessionStart(A.Id, 'H'));
  Now += 30000;
  // Relayed data counts as hearing from B, 30 s after registration.
  Send(B, RelayedPayload(200));  // relayed data keeps B alive
  Inbox(A).clear();
  Now += 30000;
  // A was last heard at registration, 60000 ms ago; the sweep drops only clients silent for more
  // than 60 s.
  Relay.Tick(Now);
  EXPECT_TRUE(Texts(B).empty()) << "A is silent for exactly 60 s: not yet";
  Now += 1;
  Relay.Tick(Now);
  EXPECT_EQ(Texts(B), std::vector<std::string>{"PARTNER GONE " + A.Id});
  // B, last heard at +30000, is now silent 60001 ms and goes too; its session, started at
  // registration time, is logged as 90001 ms long.
  Now += 30000;
  Relay.Tick(Now);
  TStats S = Relay.Stats();
  EXPECT_EQ(S.Timeouts, 2);
  EXPECT_EQ(S.SessionsFinished, 1) << "B's running session is logged as ended";
  EXPECT_EQ(S.SessionTimeMs, 90001u);
  EXPECT_EQ(Relay.OnlineCount(), 0u);
}

TEST_F(RelayCoreTest, AStaleTimeStampFromAnotherThreadDropsNobody) {
  // The ticker took its time before waiting for the lock; a datagram handled meanwhile carried
  // a newer one.
  const std::uint64_t TickerStamp = Now;
  Now += 5000;
  TSimClient& C = Registered();
  // The tick's stamp is 5 s older than the registration's; the relay must not count that as
  // silence and drop the client.
  Relay.Tick(TickerStamp);
  EXPECT_EQ(Relay.OnlineCount(), 1u);
  EXPECT_EQ(Relay.Stats().Timeouts, 0);
  SendText(C, "PING 00000000");
  EXPECT_EQ(SplitCommandWords(Texts(C).back())[0], "PONG");
  // The same for datagrams forwarded without the lock: their stamps reach the records when the
  // ticker settles the routes.
  TSimClient& A = Registered();
  TSimClient& B = Registered();
  Connect(A, B);
  const std::uint64_t Later = Now;
  Now += 3000;
  // Relayed data between introduced partners goes through the route; its stamps reach the records
  // only when a tick settles the routes, here a tick whose stamp is 3 s older.
  Send(A, RelayedPayload(200));
  Send(B, RelayedPayload(200));
  ASSERT_EQ(Inbox(B).size(), 1u) << "forwarded through the route";
  Relay.Tick(Later);
  EXPECT_EQ(Relay.OnlineCount(), 3u);
  EXPECT_EQ(Relay.Stats().Timeouts, 0);
  Inbox(A).clear();
  Inbox(B).clear();
  Send(A, RelayedPayload(200));
  // The route outlives the stale tick and still forwards.
  EXPECT_EQ(Inbox(B).size(), 1u) << "the pair still stands";
}

TEST_F(RelayCoreTest, RateWindowsRunOut) {
  const std::uint32_t Ip = 0x0B000001;
  TSimClient& C = Registered(Ip);
  // The registered endpoint has 30 handshakes a window of its own, beside the one that made it.
  for (int i = 0; i < 30; ++i) Send(C, C.Core.StartHandshake());
  Inbox(C).clear();
  Send(C, C.Core.StartHandshake());
  EXPECT_TRUE(Inbox(C).empty()) << "31st handshake of the record's window";
  EXPECT_EQ(Relay.Stats().RateLimited, 1);
  // 60001 ms later a new window starts and the next handshake is answered.
  Now += 60001;
  Send(C, C.Core.StartHandshake());
  ASSERT_EQ(Inbox(C).size(), 1u);
  ASSERT_TRUE(C.Core.AcceptReply(Inbox(C).back()));
  Inbox(C).clear();
  // The reply only prepares a new channel; the first command sealed with it switches the relay
  // over.
  SendText(C, "PING 1");  // the new channel takes over with its first command
  Texts(C);

  TSimClient& Target = Registered();
  // Five CONNECTs to unregistered IDs come first; the sixth, to a registered target, is refused
  // with ERR RATE_LIMIT.
  for (int i = 0; i < 5; ++i) SendText(C, BuildConnect("11111111" + std::to_string(i), "1.1.1.1", 1, C.Core.PeerKeyHex()));
  SendText(C, BuildConnect(Target.Id, "1.1.1.1", 1, C.Core.PeerKeyHex()));
  EXPECT_EQ(Texts(C).back(), "ERR RATE_LIMIT");
  Now += 60001;
  // After the window the same CONNECT gets PEER.
  SendText(C, BuildConnect(Target.Id, "1.1.1.1", 1, C.Core.PeerKeyHex()));
  EXPECT_EQ(SplitCommandWords(Texts(C).back())[0], "PEER");
}

TEST_F(RelayCoreTest, SessionStartEndBookkeeping) {
  TSimClient& Helper = Registered();
  TSimClient& Helped = Registered();
  std::vector<std::uint64_t> Asked;
  // Records each seconds value the relay passes when it asks for a session report.
  Relay.OnAskReport = [&](TClientRec&, std::uint64_t ASecs, std::int64_t, std::int64_t) { Asked.push_back(ASecs); };
  Connect(Helper, Helped);
  SendText(Helped, BuildSessionStart(Helper.Id, 'H'));
  SendText(Helper, BuildSessionStart(Helped.Id, 'V'));
  Now += 10000;
  // A repeated START for the same partner does not restart the clock.
  SendText(Helped, BuildSessionStart(Helper.Id, 'H'));  // repeated: keeps the first start
  Now += 20000;
  // A START naming another partner ends the running session: 10000 + 20000 = 30000 ms since the
  // first START.
  SendText(Helped, BuildSessionStart("123456789", 'H'));  // another partner: ends the first
  EXPECT_EQ(Relay.Stats().SessionsFinished, 1);
  EXPECT_EQ(Relay.Stats().SessionTimeMs, 30000u);
  // Malformed commands change nothing, and the escape sequence must not reach the event log, as
  // the last loop checks.
  SendText(Helped, "SESSION START \x1b[2J H");  // not an ID: ignored
  SendText(Helped, "SESSION END extra");          // wrong form: ignored
  EXPECT_EQ(Relay.Stats().SessionsFinished, 1);
  SendText(Helped, BuildSessionEnd());
  SendText(Helper, BuildSessionEnd());
  EXPECT_EQ(Relay.Stats().SessionsFinished, 2);
  // The report hook fired once, with the 30 s of that session.
  EXPECT_EQ(Asked, std::vector<std::uint64_t>{30});
  for (const auto& Line : Events.Lines()) EXPECT_EQ(Line.find('\x1b'), std::string::npos) << Line;
}

// A flood of handshakes from forged addresses, forged requests in a registered client's name
// and forged sealed packets from its endpoint: the client keeps its channel and its ID.
TEST_F(RelayCoreTest, ForgedHandshakesAndPacketsLeaveARegisteredClientAlone) {
  TSimClient& Victim = Registered(0x0C000001);
  // Counted from here, so the limit below applies only to events caused by the flood.
  const std::uint64_t EventsBefore = Events.Sequence();
  TRelayClientCore Forger;
  // 3000 requests from 3000 addresses in 127.64.x.x, the clock moving 1 ms per 20 requests, 150 ms
  // in all.
  for (std::uint32_t i = 0; i < 3000; ++i) {
    TBytes Request = Forger.StartHandshake();
    Relay.HandleUdp(0x7F400000u + i, static_cast<std::uint16_t>(1024 + i % 5000), Request, Now + i / 20);
  }
  // Unfinished handshakes stay capped however many arrive.
  EXPECT_LE(Relay.PendingShakes(), TRelay::KPendingShakes);
  // Only the victim has a record.
  EXPECT_EQ(Relay.Snapshot(Now).Records, 2u - 1u) << "forged handshakes make no record";
  // 3000 requests within 150 ms: a full bucket and what refills in that time, no more.
  EXPECT_LE(Relay.Stats().Handshakes, 1 + static_cast<std::int64_t>(TRelay::KSignaturesPerSecond) * 6 / 5)
      << "signatures stay within the budget";
  // 30 forged requests from the victim's address (other ports), 5 from its very endpoint, and
  // forged sealed packets from that endpoint.
  Now += 5000;
  for (int i = 0; i < 30; ++i)
    Relay.HandleUdp(Victim.Ip, static_cast<std::uint16_t>(Victim.Port + 1 + i), Forger.StartHandshake(), Now);
  // Replies to these go to the victim's inbox and are cleared unread; the victim's existing
  // channel must still work after them.
  for (int i = 0; i < 5; ++i) Send(Victim, Forger.StartHandshake());
  TBytes Forged = Forger.StartHandshake();
  // A handshake request relabelled as a sealed command and cut to 60 bytes; it cannot be opened
  // with the victim's keys and must not end its channel.
  Forged[0] = KDgSealedCommand;
  Forged.resize(60);
  for (int i = 0; i < 3; ++i) Send(Victim, Forged);
  Inbox(Victim).clear();
  SendText(Victim, "PING 7");
  auto T = Texts(Victim);
  ASSERT_FALSE(T.empty()) << "the victim's channel survived";
  EXPECT_EQ(SplitCommandWords(T.back())[0], "PONG");
  // The victim's ID is unchanged after the flood.
  SendText(Victim, BuildHello(Victim.Id, "10.9.9.9", 5000, Victim.Core.PeerKeyHex(), "1.2.3.4", false));
  EXPECT_EQ(SplitCommandWords(Texts(Victim).back())[1], Victim.Id);
  // Its own new handshake is still taken, and the new channel replaces the old one on use.
  Victim.Core.DropChannel();
  Send(Victim, Victim.Core.StartHandshake());
  ASSERT_FALSE(Inbox(Victim).empty());
  ASSERT_TRUE(Victim.Core.AcceptReply(Inbox(Victim).back()));
  Inbox(Victim).clear();
  SendText(Victim, "PING 8");
  EXPECT_EQ(SplitCommandWords(Texts(Victim).back())[0], "PONG");
  // No event for any of the forged addresses.
  for (const auto& Line : Events.Lines()) EXPECT_EQ(Line.find("127.64."), std::string::npos) << Line;
  // At most five events in all for the flood, and none names a forged address.
  EXPECT_LE(Events.Sequence() - EventsBefore, 5u);
  // A new client gets through once the budget has filled up again.
  Now += 2000;
  TSimClient& Late = Registered();
  EXPECT_FALSE(Late.Id.empty());
}

TEST_F(RelayCoreTest, OneAddressHoldsALimitedNumberOfRecords) {
  const std::uint32_t Ip = 0x0D000001;
  std::size_t Answered = 0;
  // Opens KRecordsPerAddress + 3 channels from one address; a PING is answered only where the
  // relay kept a record, so exactly the limit answer.
  for (std::size_t i = 0; i < TRelay::KRecordsPerAddress + 3; ++i) {
    Now += 2100;  // stays within the handshakes an address may make in a minute
    TSimClient& C = NewClient(Ip);
    SendText(C, "PING 1");
    if (!Texts(C).empty()) ++Answered;
  }
  EXPECT_EQ(Answered, TRelay::KRecordsPerAddress);
  EXPECT_EQ(Relay.Snapshot(Now).Records, TRelay::KRecordsPerAddress);
}

// Collects each pin change the relay reports; an empty hash means the pin was removed, as
// ChangesGoToTheSinkNotToAFile shows.
class TPinLog : public IRelayPinSink {
 public:
  void PinChanged(const std::string& AId, const std::string& AHash) override { Changes.emplace_back(AId, AHash); }
  std::vector<std::pair<std::string, std::string>> Changes;
};

TEST_F(RelayCoreTest, PinsAreLimitedPerRecordAndAddress) {
  TSimClient& C = Registered();
  std::vector<std::string> Answers;
  // IDs from 555000010 upward, one more than a record may pin: the first is accepted, the last
  // refused, and only KPinsPerRecord pins exist.
  for (int i = 0; i < TRelay::KPinsPerRecord + 1; ++i) {
    SendText(C, BuildPin("5550000" + std::to_string(10 + i), BytesToHex(RandomBytes(32))));
    Answers.push_back(Texts(C).front());
  }
  EXPECT_EQ(Answers.back(), "ERR PIN RATE_LIMIT");
  EXPECT_EQ(Answers.front().rfind("PIN OK", 0), 0u);
  EXPECT_EQ(Relay.Pins().size(), static_cast<std::size_t>(TRelay::KPinsPerRecord));
  // Many records of one address share its window.
  const std::uint32_t Ip = 0x0E000001;
  int Refused = 0;
  // Each new record from one address pins its own ID; the shared address window lets
  // KPinsPerAddress through and refuses the two beyond.
  for (int i = 0; i < TRelay::KPinsPerAddress + 2; ++i) {
    TSimClient& R = Registered(Ip);
    SendText(R, BuildPin(R.Id, BytesToHex(RandomBytes(32))));
    if (Texts(R).front() == "ERR PIN RATE_LIMIT") ++Refused;
  }
  EXPECT_EQ(Refused, 2);
}

TEST(RelayCorePins, ChangesGoToTheSinkNotToAFile) {
  auto Key = TEcdsaKey::CreateNew();
  TFakeTransport Net;
  TRelayEventLog Events("");
  TPinLog Sink;
  TRelay::TOptions Options;
  Options.PinSink = &Sink;
  TRelay Relay(*Key, Net, Events, Options, 1000);
  // A pin loaded at start-up is not reported to the sink; only the two changes made over the
  // channel are.
  Relay.LoadPins({{"123456789", std::string(64, 'a')}});
  TRelayClientCore C;
  Relay.HandleUdp(0x0A000001, 4000, C.StartHandshake(), 1000);
  ASSERT_TRUE(C.AcceptReply(Net.Sent[UdpEndpointKey(0x0A000001, 4000)].back()));
  Relay.HandleUdp(0x0A000001, 4000, C.Seal(BuildHello("0", "10.0.0.2", 1, C.PeerKeyHex(), "1.2.3.4", false)), 1000);
  const std::string Secret = BytesToHex(RandomBytes(32));
  // The client pins an ID it does not hold but that is free, so the pin is taken; the sink sees
  // the ID with a 64-character value, then the same ID with an empty one on UNPIN.
  Relay.HandleUdp(0x0A000001, 4000, C.Seal(BuildPin("987654321", Secret)), 1000);
  Relay.HandleUdp(0x0A000001, 4000, C.Seal("UNPIN"), 1000);
  ASSERT_EQ(Sink.Changes.size(), 2u);
  EXPECT_EQ(Sink.Changes[0].first, "987654321");
  EXPECT_EQ(Sink.Changes[0].second.size(), 64u);
  EXPECT_EQ(Sink.Changes[1], (std::pair<std::string, std::string>{"987654321", ""}));
}

TEST_F(RelayCoreTest, ABusyTargetIsNotTakenFromItsPartner) {
  TSimClient& Helper = Registered();
  TSimClient& Target = Registered();
  // Pinned, the target's ID still names it after the introduction, so later CONNECTs meet the busy
  // check instead of ERR UNKNOWN_ID.
  SendText(Target, BuildPin(Target.Id, BytesToHex(RandomBytes(32))));
  Texts(Target);
  Connect(Helper, Target);
  TSimClient& Intruder = Registered();
  // Just introduced: busy for a few seconds even before the session starts.
  SendText(Intruder, BuildConnect(Target.Id, "10.0.0.3", 1, Intruder.Core.PeerKeyHex()));
  EXPECT_EQ(Texts(Intruder), std::vector<std::string>{"ERR BUSY"});
  SendText(Helper, BuildSessionStart(Target.Id, 'V'));
  SendText(Target, BuildSessionStart(Helper.Id, 'H'));
  // A minute into the session it is still busy, and the refusal is not passed on to the target.
  Now += 60000;
  SendText(Intruder, BuildConnect(Target.Id, "10.0.0.3", 1, Intruder.Core.PeerKeyHex()));
  EXPECT_EQ(Texts(Intruder), std::vector<std::string>{"ERR BUSY"});
  EXPECT_TRUE(Texts(Target).empty()) << "the target heard nothing of it";
  // The session goes on: relayed data still flows between the partners.
  Send(Helper, RelayedPayload(100));
  ASSERT_FALSE(Inbox(Target).empty());
  EXPECT_EQ(Inbox(Target).back(), RelayedPayload(100));
  // The helper itself may ask again (a reconnect within its own session).
  SendText(Helper, BuildConnect(Target.Id, "10.0.0.1", 1, Helper.Core.PeerKeyHex()));
  EXPECT_EQ(SplitCommandWords(Texts(Helper).back())[0], "PEER");
  // After the session, CONNECTs naming the ID are limited per minute.
  SendText(Target, BuildSessionEnd());
  // Each round waits past the busy time after an introduction and ends the target's session, so
  // only the per-target limit can refuse: KConnectsPerTarget CONNECTs get through and the next is
  // ERR RATE_LIMIT.
  Now += TRelay::KBusyAfterIntroMs + 1;
  std::string Last;
  for (int i = 0; i < TRelay::KConnectsPerTarget + 1; ++i) {
    Now += TRelay::KBusyAfterIntroMs + 1;
    TSimClient& Asker = Registered();
    SendText(Asker, BuildConnect(Target.Id, "10.0.0.4", 1, Asker.Core.PeerKeyHex()));
    Last = Texts(Asker).back();
    Texts(Target);
    SendText(Target, BuildSessionEnd());
  }
  EXPECT_EQ(Last, "ERR RATE_LIMIT");
}

// The helper's PEER is lost on the way: its repeated CONNECT names the ID that is now used up.
TEST_F(RelayCoreTest, AHelperWhosePeerWasLostHearsItAgain) {
  TSimClient& Helper = Registered();
  TSimClient& Target = Registered();
  const std::string OldId = Target.Id;
  // The first CONNECT uses up the target's ID: the target gets its introduction and an ID line
  // with a new ID.
  SendText(Helper, BuildConnect(OldId, "10.0.0.1", 1, Helper.Core.PeerKeyHex()));
  const auto First = Texts(Helper);  // "lost"
  ASSERT_EQ(First.size(), 1u);
  auto T = Texts(Target);
  ASSERT_EQ(T.size(), 2u);
  const std::string NewId = SplitCommandWords(T[1])[1];
  ASSERT_NE(NewId, OldId);
  Now += 5000;
  // Within KRepeatConnectMs the same helper naming the old ID gets the identical PEER again.
  SendText(Helper, BuildConnect(OldId, "10.0.0.1", 1, Helper.Core.PeerKeyHex()));
  EXPECT_EQ(Texts(Helper), First) << "the same PEER again";
  EXPECT_TRUE(Texts(Target).empty()) << "the PC asked for is not told twice and keeps its new ID";
  // Nobody else gets through with the used-up ID, and the helper only for a while.
  TSimClient& Other = Registered();
  SendText(Other, BuildConnect(OldId, "10.0.0.3", 1, Other.Core.PeerKeyHex()));
  EXPECT_EQ(Texts(Other), std::vector<std::string>{"ERR UNKNOWN_ID"});
  // Now 5000 ms plus KRepeatConnectMs after the first CONNECT, the old ID is unknown to the helper
  // as well.
  Now += TRelay::KRepeatConnectMs;
  SendText(Helper, BuildConnect(OldId, "10.0.0.1", 1, Helper.Core.PeerKeyHex()));
  EXPECT_EQ(Texts(Helper), std::vector<std::string>{"ERR UNKNOWN_ID"});
}

TEST_F(RelayCoreTest, ClientEventsAreLimitedWithASummary) {
  TSimClient& C = Registered();
  const std::uint64_t Before = Events.Sequence();
  // 600 commands in all, each normally an event; one record may cause at most KEventsPerRecord of
  // them.
  for (int i = 0; i < 500; ++i) SendText(C, "PING " + std::to_string(i));
  for (int i = 0; i < 100; ++i) SendText(C, BuildSessionStart(std::to_string(100000000 + i), 'H'));
  EXPECT_LE(Events.Sequence() - Before, static_cast<std::uint64_t>(TRelay::KEventsPerRecord));
  EXPECT_EQ(Texts(C).size(), 500u) << "every PING is still answered";
  // After a minute the HELLO keeps the client alive and the tick writes the summary of what was
  // held back, naming the client's formatted ID.
  Now += 61000;
  SendText(C, BuildHello(C.Id, "10.9.9.9", 5000, C.Core.PeerKeyHex(), "1.2.3.4", false));
  Relay.Tick(Now);
  const auto Lines = Events.Lines();
  bool Summary = false;
  for (const auto& L : Lines) Summary = Summary || L.find("more event(s) caused by " + FormatID(C.Id)) != std::string::npos;
  EXPECT_TRUE(Summary);
}

TEST(RelayEventLogTest, ASlowEchoHoldsUpNobodyAndTheStartLineStays) {
  std::mutex Gate;
  // Holding the gate blocks the echo callback, which waits on it for each line.
  std::unique_lock<std::mutex> Closed(Gate);
  TRelayEventLog Events("", RealTickClock(), [&](const std::string&) { std::lock_guard<std::mutex> Wait(Gate); });
  Events.StartEvent("Relay started, server key AAAA");
  // The echo is stuck; events still return at once, and what does not fit is counted.
  for (int i = 0; i < 10000; ++i) Events.Event("client line " + std::to_string(i));
  EXPECT_GT(Events.Dropped(), 0u);
  EXPECT_EQ(Events.Lines().front().find("Relay started"), 21u);
  EXPECT_EQ(Events.Lines().size(), TRelayEventLog::KMaxLines);
  // The gate opens before Flush so the waiting echo can go on.
  Closed.unlock();
  Events.Flush();
}

TEST(RelayPinWriterTest, ABurstIsSavedInFewWrites) {
  // One folder per process id, so parallel test runs do not share a pin file.
  const std::string Dir = std::filesystem::temp_directory_path() / ("kelvo-pins-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  const std::string Path = Dir + "/PinnedIDs.txt";
  {
    TRelayPinWriter Writer(Path, {{"111111111", std::string(64, 'b')}}, {});
    // 2000 new pins and the removal of the loaded one arrive in a burst; Flush saves what is
    // pending, and there are fewer saves than changes.
    for (int i = 0; i < 2000; ++i) Writer.PinChanged(std::to_string(200000000 + i), std::string(64, 'c'));
    Writer.PinChanged("111111111", "");
    Writer.Flush();
    EXPECT_LT(Writer.Saves(), 2000u);
  }
  std::string Error;
  auto Pins = ReadPinFile(Path, Error);
  // The file ends with the 2000 new pins and without the loaded one.
  EXPECT_EQ(Pins.size(), 2000u);
  EXPECT_EQ(Pins.count("111111111"), 0u);
  std::filesystem::remove_all(Dir);
}

TEST(RelayTcpConn, QueueLimits) {
  TRelayTcpConn Conn(1, 0x7F000001, 5000, 0);
  const TBytes Relayed = RelayedPayload(4096);
  // Relayed data is accepted until it would pass KDropAbove, then refused without closing.
  while (Conn.Enqueue(Relayed, true)) {
  }
  EXPECT_LE(Conn.Queued(), TRelayTcpConn::KDropAbove);
  EXPECT_FALSE(Conn.Closing()) << "dropping relayed data keeps the connection";
  const TBytes Command(1000, 0x12);
  // A command still fits above the relayed-data limit; commands go on queueing up to KCloseAbove,
  // when the connection is marked closing and refuses everything.
  EXPECT_TRUE(Conn.Enqueue(Command, false)) << "commands still queue";
  while (Conn.Enqueue(Command, false)) {
  }
  EXPECT_TRUE(Conn.Closing());
  EXPECT_LE(Conn.Queued(), TRelayTcpConn::KCloseAbove);
  EXPECT_FALSE(Conn.Enqueue(TBytes{1}, false));
  TRelayTcpConn Fresh(2, 0x7F000001, 5000, 0);
  // Empty datagrams and those too long for the two-byte length are refused.
  EXPECT_FALSE(Fresh.Enqueue(TBytes{}, false));
  EXPECT_FALSE(Fresh.Enqueue(TBytes(65536, 1), false));
  Fresh.Enqueue(TBytes{7, 8}, false);
  // TakeAll hands out the framed bytes, length 0002 then 7 8; they stay counted as queued until
  // Written reports them sent.
  EXPECT_EQ(Fresh.TakeAll(), (TBytes{0, 2, 7, 8}));
  EXPECT_EQ(Fresh.Queued(), 4u) << "taken but not yet written still counts";
  Fresh.Written(4);
  EXPECT_EQ(Fresh.Queued(), 0u);
}

TEST(RelayTcpConn, ConnectionsShareAnOutputBudget) {
  auto Shared = std::make_shared<std::atomic<std::size_t>>(0);
  // Both connections count against one shared counter with a 20000-byte budget.
  TRelayTcpConn A(1, 0x7F000001, 5000, 0, Shared, 20000);
  TRelayTcpConn B(2, 0x7F000002, 5000, 0, Shared, 20000);
  const TBytes Relayed = RelayedPayload(4000);
  int Accepted = 0;
  for (int i = 0; i < 10; ++i) Accepted += A.Enqueue(Relayed, true) ? 1 : 0;
  // Four payloads fit the shared budget; A's later ones are refused.
  EXPECT_EQ(Accepted, 4);
  // B's relayed data is refused though B queued nothing, while its command still goes in.
  EXPECT_FALSE(B.Enqueue(Relayed, true)) << "the other connection's data used up the budget";
  EXPECT_TRUE(B.Enqueue(TBytes(500, 0x12), false)) << "commands still queue";
  A.TakeAll();
  // Taking A's bytes frees nothing; only Written lowers the shared count.
  EXPECT_FALSE(B.Enqueue(Relayed, true)) << "taken is not yet written";
  A.Written(A.Queued());
  EXPECT_TRUE(B.Enqueue(Relayed, true));
}

TEST(RelayConfig, PortListAndMissingPortWrittenBack) {
  // Commas, semicolons and spaces all separate ports and the repeated 80 is kept once; the
  // expected list also ends at 1, leaving out the trailing 2.
  EXPECT_EQ(ParsePortList("443, 80;80 8443,1;2"), (std::vector<std::uint16_t>{443, 80, 8443, 1}));
  EXPECT_EQ(ParsePortList("0,65536,x,-5"), std::vector<std::uint16_t>{});
  EXPECT_EQ(ParsePortList(""), std::vector<std::uint16_t>{});
  const std::string Dir = std::filesystem::temp_directory_path() / ("kelvo-relay-cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  // Port is missing and TcpPort is present but empty; the Updates section must survive the
  // write-back.
  std::ofstream(Dir + "/KelvoRelay.ini") << "[Relay]\r\nTcpPort=\r\n[Updates]\r\nMirror=1\r\n";
  std::string Error;
  // Loading fills the missing Port with 47800 and writes it into the file, while the empty TcpPort
  // turns the TCP fallback off.
  TRelayConfig C = LoadRelayConfig(Dir + "/KelvoRelay.ini", Error);
  EXPECT_EQ(Error, "");
  EXPECT_EQ(C.Port, 47800);
  EXPECT_TRUE(C.TcpPorts.empty()) << "an empty list switches the fallback off";
  // The file is read again after loading to see what was written back.
  TIniFile Ini(Dir + "/KelvoRelay.ini");
  EXPECT_EQ(Ini.ReadString("Relay", "Port", ""), "47800");
  EXPECT_EQ(Ini.ReadString("Updates", "Mirror", ""), "1");
  std::filesystem::remove_all(Dir);
}

TEST(RelayFiles, PinFileSkipsMalformedLinesAndLowerCasesHashes) {
  const std::string Path = std::filesystem::temp_directory_path() / ("kelvo-pins-" + std::to_string(::getpid()));
  const std::string Upper(64, 'A'), Lower(64, 'b');
  // An 8-digit ID and a 63-character hash are skipped, spaces around ID and hash and a CRLF ending
  // are allowed, the upper-case hash is lowered, and of two lines for one ID the later wins.
  std::ofstream(Path) << "12345678=" << Lower << "\n 123456789 = " << Upper << "\r\n987654321=" << Lower.substr(1)
                      << "\n111111111=" << Lower << "\n111111111=" << std::string(64, 'c') << "\n";
  std::string Error;
  auto Pins = ReadPinFile(Path, Error);
  EXPECT_EQ(Error, "");
  EXPECT_EQ(Pins, (std::map<std::string, std::string>{{"123456789", std::string(64, 'a')},
                                                      {"111111111", std::string(64, 'c')}}));
  // Writing the map and reading it back gives the same map.
  ASSERT_TRUE(WritePinFile(Path, Pins, Error));
  EXPECT_EQ(ReadPinFile(Path, Error), Pins);
  std::filesystem::remove(Path);
}

TEST(RelayText, PongUptimeHasNoSpaces) {
  // Days come as Nd before HH:MM:SS with no space, so the uptime stays one word of PONG.
  EXPECT_EQ(RelayDurationCompact((2 * 86400 + 3 * 3600) * 1000ULL), "2d03:00:00");
  // 3723999 ms is 3723 s, 01:02:03; the leftover 999 ms is dropped and no day part is shown.
  EXPECT_EQ(RelayDurationCompact(3723999), "01:02:03");
}

TEST(RelayEventLogTest, RollsOverPast5MiBKeepingOneGeneration) {
  const std::string Dir = std::filesystem::temp_directory_path() / ("kelvo-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  const std::string Log = Dir + "/KelvoRelay.log";
  // Both an earlier .1 and a log just over KRollOverBytes exist before the log is opened.
  std::ofstream(Log + ".1") << "old generation";
  std::ofstream(Log) << std::string(TRelayEventLog::KRollOverBytes + 1, 'x');
  TRelayEventLog Events(Log);
  Events.Event("after roll-over");
  Events.Flush();
  // Opening moves the oversized log to .1, replacing the old generation, and starts the log
  // afresh.
  EXPECT_EQ(std::filesystem::file_size(Log + ".1"), TRelayEventLog::KRollOverBytes + 1);
  EXPECT_LT(std::filesystem::file_size(Log), 100u);
  for (int i = 0; i < 1005; ++i) Events.Event("line " + std::to_string(i));
  // Line breaks and the escape byte are removed from the stored line.
  Events.Event("two\r\nlines \x1b[2J");
  EXPECT_EQ(Events.Lines().back().find_first_of("\r\n\x1b"), std::string::npos);
  EXPECT_EQ(Events.Lines().size(), TRelayEventLog::KMaxLines);
  // One event before the loop, 1005 in it and this one make 1007, though only KMaxLines lines are
  // kept.
  EXPECT_EQ(Events.Sequence(), 1007u);
  std::filesystem::remove_all(Dir);
}

TEST(RelayScreenTest, TableShowsWhatFitsAndCountsTheRest) {
  TRelaySnapshot Snap;
  // 40 rows, every other one registered, more than a 30-line screen can list.
  for (int i = 0; i < 40; ++i) {
    TClientRow R;
    R.ID = std::to_string(100000000 + i);
    R.Endpoint = "10.0.0." + std::to_string(i) + ":5000";
    R.Registered = i % 2 == 0;
    R.FirstSeen = static_cast<std::uint64_t>(i);
    Snap.Rows.push_back(R);
  }
  TScreenInfo Info;
  Info.NowTick = 100000;
  auto Lines = BuildScreen(Snap, Info, 120, 30);
  int Rows = 0;
  std::string More;
  for (const auto& L : Lines) {
    // Counts the lines that start like table rows; the overflow line must report exactly the rows
    // of the 40 that did not fit.
    if (L.Text.rfind(" 100 000 ", 0) == 0 || L.Text.rfind(" -  ", 0) == 0) ++Rows;
    if (L.Text.find("... and") != std::string::npos) More = L.Text;
  }
  EXPECT_GE(Rows, 3);
  EXPECT_EQ(More, "  ... and " + std::to_string(40 - Rows) + " more");
  EXPECT_EQ(Lines[0].Color, 11);
}

}  // namespace
}  // namespace kelvo
