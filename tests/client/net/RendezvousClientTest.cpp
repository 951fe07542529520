// The relay side of the client on the simulated network: key pinning, registration, the TCP
// fallback order, keep-alive and loss of the relay, the relay test, pins and reply routing.
#include <gtest/gtest.h>

#include <stdexcept>

#include "SimWorld.h"
#include "crypto/KelvoCrypto.h"

namespace kelvo::sim {
namespace {

// Exact string equality with a linear scan; an empty list gives false. Used for Statuses where
// only presence matters, not the position that back() checks.
bool Contains(const std::vector<std::string>& AList, const std::string& AText) {
  for (const std::string& s : AList)
    if (s == AText) return true;
  return false;
}

// Each case gets a fresh world, so the HELLO count at the end is per client. Key texts that do not
// give the relay's full key (empty, non-hex, or too short) end in pinning: one pin event carrying
// the relay's hex, plus both log lines. The relay's own key, even with spaces around it, is
// checked instead and raises no pin event. Every case must still end registered with the relay's
// fingerprint.
TEST(RendezvousClient, KeyTextDecidesBetweenPinningAndChecking) {
  struct {
    const char* Name;
    // The "126 hex digits" case keeps kind 0 and gets its text from the name check below, because
    // the relay's key is only known once the world exists.
    int KeyKind;  // 0 text as given, 1 the relay's own key, 2 the relay's key with spaces
    const char* Text;
    bool ExpectPinEvent;
  } cases[] = {
      {"empty", 0, "", true},
      {"not hex", 0, "XYZ", true},
      {"126 hex digits", 0, "", true},
      {"own key", 1, "", false},
      {"own key padded", 2, "", false},
  };
  for (const auto& c : cases) {
    TSimWorld w;
    std::string key = c.Text;
    std::string relayHex = BytesToHex(w.Relay.PublicKey());
    // A 126-digit prefix of the real key must be handled like no key: pinned, not matched and not
    // refused.
    if (std::string(c.Name) == "126 hex digits") key = relayHex.substr(0, 126);
    if (c.KeyKind == 1) key = relayHex;
    if (c.KeyKind == 2) key = "  " + relayHex + " ";
    TSimClient& a = w.AddClient(0, key);
    ASSERT_TRUE(w.Register(a)) << c.Name;
    EXPECT_EQ(a.Pinned.size(), c.ExpectPinEvent ? 1u : 0u) << c.Name;
    if (c.ExpectPinEvent) {
      EXPECT_EQ(a.Pinned[0], relayHex);
      EXPECT_TRUE(a.HasLog("Server key pinned. Compare " + KeyFingerprint(w.Relay.PublicKey())));
      EXPECT_TRUE(a.HasLog("No server key in Kelvo.ini yet"));
    }
    EXPECT_EQ(a->RelayFingerprint(), KeyFingerprint(w.Relay.PublicKey()));
    EXPECT_EQ(a.Statuses.back(), "Secure connection to server") << c.Name;
    EXPECT_EQ(a->State(), rsRegistered);
    // The prefix includes the local address, the port and a trailing space, so it matches only
    // this client's registration HELLO.
    EXPECT_EQ(w.Relay.Count("HELLO 0 " + a.LocalIPv4() + " " + std::to_string(a.LocalPort()) + " "), 1);
  }
}

// A well-formed key that is not the relay's blocks the relay. After 30 s of simulated time there
// has still been no HELLO and no second handshake.
TEST(RendezvousClient, ForeignKeyBlocksTheRelayForGood) {
  TSimWorld w;
  auto other = TEcdsaKey::CreateNew();
  TSimClient& a = w.AddClient(0, BytesToHex(other->PublicKey()));
  a.Start();
  w.Net.RunFor(30000);
  EXPECT_TRUE(a->RelayBlocked());
  EXPECT_FALSE(a->RelaySecure());
  EXPECT_EQ(w.Relay.Count("HELLO"), 0);
  EXPECT_EQ(a.Statuses.back(), "Server key mismatch");
  EXPECT_TRUE(a.HasLog("SECURITY: the server identified itself with key " +
                       KeyFingerprint(w.Relay.PublicKey()) + ", but Kelvo.ini expects " +
                       KeyFingerprint(other->PublicKey()) + ". Not connecting."));
  // Exactly one handshake request, the one answered with the wrong key, so the block stops all
  // retries.
  EXPECT_EQ(a.HandshakeTimes().size(), 1u);  // nothing more after the mismatch
  std::vector<std::string> results;
  a->OnRelayTest = [&](TKelvoClient&, bool ok, int, const std::string& t) {
    results.push_back((ok ? "ok " : "fail ") + t);
  };
  // TestRelay reports at once, with no network time run, when the relay is blocked; the result
  // vector is checked immediately afterwards.
  a->TestRelay();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], "fail Server key does not match Kelvo.ini");
}

// A forged reply carries another key and a filler signature and is queued ahead of the genuine
// one. Because it cannot be verified, it must neither block the relay nor pin anything, and
// registration still completes.
TEST(RendezvousClient, UnsignedReplyWithForeignKeyDoesNotBlock) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0, BytesToHex(w.Relay.PublicKey()));
  a.Start();  // the handshake request is out; the genuine reply is on its way
  auto other = TEcdsaKey::CreateNew();
  TEcdhKey eph;
  THandshakeReply forged{eph.PublicKey(), other->PublicKey(), TBytes(64, 0x5A)};
  a->QueueDatagram(TRxPacket{BuildHandshakeReply(forged), KRelayIP, KRelayPort});
  // Also one of the wrong size and one outside a handshake: both ignored.
  TBytes shortReply = BuildHandshakeReply(forged);
  // Dropping the last byte gives a reply of the wrong size.
  shortReply.pop_back();
  a->QueueDatagram(TRxPacket{shortReply, KRelayIP, KRelayPort});
  // A non-"0" ID means the genuine reply got through after the forged ones.
  ASSERT_TRUE(w.Net.RunUntil([&] { return a->MyID() != "0"; }, 5000));
  EXPECT_FALSE(a->RelayBlocked());
  EXPECT_TRUE(a.Pinned.empty());
}

// With UDP to the relay port blocked, the client sends three handshake requests 2 s apart (0,
// 2000, 4000 ms) and then makes exactly one TCP connect to the first fallback port.
TEST(RendezvousClient, FallsBackToTcpAfterThreeUdpRequests) {
  TSimWorld w;
  TNatConfig nat;
  nat.BlockUdpTo = {KRelayPort};
  TSimClient& a = w.AddClient(w.AddNat(nat));
  std::uint64_t start = w.Net.Now();
  ASSERT_TRUE(w.Register(a, 15000));
  auto times = a.HandshakeTimes();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0] - start, 0u);
  EXPECT_NEAR(double(times[1] - start), 2000, 10);
  EXPECT_NEAR(double(times[2] - start), 4000, 10);
  EXPECT_EQ(a.TcpConnects, 1u);
  EXPECT_EQ(a->Transport(), "TCP 8443");
  EXPECT_TRUE(a.HasLog("No answer from the server on UDP 47800; trying TCP 8443 instead"));
  EXPECT_TRUE(Contains(a.Statuses, "Trying the server on TCP port 8443..."));
  // The channel lives on over TCP: keep-alives keep it up and nothing more goes over UDP.
  std::size_t udpBefore = a.Sent.size();
  w.Net.RunFor(90000);
  EXPECT_TRUE(a->RelaySecure());
  // Sent records UDP sends only, so an unchanged size over 90 s shows the keep-alives all went
  // over TCP.
  EXPECT_EQ(a.Sent.size(), udpBefore);
  // The first HELLO plus one every 20 s over 90 s gives at least 5.
  EXPECT_GE(w.Relay.Count("HELLO"), 5);

  // The relay drops the connection: the channel goes and the client starts over.
  w.Relay.CloseTcp();
  // The loss must be seen within 3 s. After it, RelaySecure drops and a fresh channel is built on
  // the same TCP port.
  ASSERT_TRUE(w.Net.RunUntil([&] { return a.HasLog("Lost the TCP connection to the server, reconnecting..."); }, 3000));
  EXPECT_TRUE(a.HasLog("TCP 8443 to the server ended: Connection closed by the server"));
  EXPECT_FALSE(a->RelaySecure());
  ASSERT_TRUE(w.Net.RunUntil([&] { return a->RelaySecure(); }, 15000));
  EXPECT_EQ(a->Transport(), "TCP 8443");
}

// Making the key and sending take time inside the step; the beat must still be two steps.
TEST(RendezvousClient, UnansweredRequestsKeepATwoSecondBeatWhenSendingTakesTime) {
  // With a silent relay nothing ever answers. The added send and read costs stretch each step, yet
  // the spacing must stay exactly 2000 ms and not drift by the costs.
  TSimWorld w;
  w.Relay.Silent = true;  // takes UDP and TCP alike and never answers
  TSimClient& a = w.AddClient(0);
  a.SendCostMs = 3;
  a.ReadCostMs = 1;
  a.Start();
  w.Net.RunFor(14500);
  auto udp = a.HandshakeTimes();
  ASSERT_GE(udp.size(), 3u);
  std::uint64_t t0 = udp[0];
  // The first step after Start runs on the network's 5 ms polling grid.
  EXPECT_NEAR(double(udp[1] - t0), 2000, 4);
  EXPECT_EQ(udp[2] - udp[1], 2000u);
  // Exactly three UDP requests before TCP, even with the relay silent.
  ASSERT_EQ(udp.size(), 3u);
  ASSERT_GE(a.TcpStartTimes.size(), 1u);
  EXPECT_EQ(a.TcpStartTimes[0] - udp[2], 2000u);
  // On the connected TCP port: one step to see it connected, then every two seconds.
  std::vector<std::uint64_t> tcp;
  for (const auto& [time, kind] : a.TcpSent)
    if (kind == KDgHandshakeRequest) tcp.push_back(time);
  ASSERT_EQ(tcp.size(), 3u);
  // The first TCP handshake request comes one 1000 ms step after the connect starts, when the link
  // is first seen as connected.
  EXPECT_EQ(tcp[0] - a.TcpStartTimes[0], 1000u);
  EXPECT_EQ(tcp[1] - tcp[0], 2000u);
  EXPECT_EQ(tcp[2] - tcp[1], 2000u);
  EXPECT_TRUE(a.HasLog("TCP 8443 answers, but not as a Kelvo Out server"));
  // After three unanswered TCP requests the port is given up and the next one starts at once,
  // hence two start times inside 14.5 s.
  EXPECT_EQ(a.TcpStartTimes.size(), 2u);  // the next port follows at once
}

// The keep-alive interval must hold at 20 s despite per-step costs.
TEST(RendezvousClient, KeepAliveHelloEveryTwentySecondsWhenSendingTakesTime) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  a.SendCostMs = 3;
  a.ReadCostMs = 1;
  ASSERT_TRUE(w.Register(a));
  w.Net.RunFor(85000);
  std::vector<std::uint64_t> hellos;
  for (const auto& s : a.Sent)
    if (s.Kind == KDgSealedCommand) hellos.push_back(s.Time);
  // Every sealed command sent here is a HELLO, so the relay's count matches the client's.
  ASSERT_EQ(w.Relay.Count("HELLO"), static_cast<int>(hellos.size()));
  // The registration HELLO plus keep-alives at about 20, 40, 60 and 80 s gives 5.
  ASSERT_EQ(hellos.size(), 5u);
  // The first keep-alive follows the HELLO sent on the handshake reply, off the step grid.
  EXPECT_GE(hellos[1] - hellos[0], 20000u);
  // The upper bound allows the first keep-alive to land on the next step after 20 s, up to about 1
  // s plus the grid later.
  EXPECT_LE(hellos[1] - hellos[0], 21005u);
  for (std::size_t i = 2; i < hellos.size(); ++i) EXPECT_EQ(hellos[i] - hellos[i - 1], 20000u) << i;
}

// The list is walked in order. 443 has no listener, 80 accepts but never replies, and 8443 reaches
// the relay. This gives one connect per port.
TEST(RendezvousClient, WalksThePortListPastDeadAndMutePorts) {
  TSimWorld w;
  TSimMuteTcp mute;
  w.Net.AddTcpListener(KRelayIP, 80, &mute);
  SetTcpPortList("443,80,8443");  // 443 refuses, 80 answers nothing, 8443 is the relay
  TNatConfig nat;
  nat.BlockUdp = true;
  TSimClient& a = w.AddClient(w.AddNat(nat));
  ASSERT_TRUE(w.Register(a, 30000));
  EXPECT_TRUE(a.HasLog("TCP 443 to the server ended: Connection refused"));
  EXPECT_TRUE(a.HasLog("TCP 80 answers, but not as a Kelvo Out server"));
  // The mute port receives three handshake frames before it is abandoned, the same count as on
  // UDP.
  EXPECT_EQ(mute.Frames, 3);
  EXPECT_EQ(a->Transport(), "TCP 8443");
  EXPECT_EQ(a.TcpConnects, 3u);
}

// The world is built with an empty TCP port set. The client takes the relay's advertised list,
// stored as "0". After the relay goes silent, two minutes pass with UDP retries only and no TCP
// connect at all.
TEST(RendezvousClient, PortsZeroEmptiesTheListAndTcpIsNeverTried) {
  TSimWorld w(7, {});
  TNatConfig nat;
  TSimClient& a = w.AddClient(w.AddNat(nat));
  // The flag is reset first, so the check below proves that registration changed the stored list.
  ClearTcpPortsChanged();
  ASSERT_TRUE(w.Register(a));
  w.Net.RunFor(100);
  EXPECT_TRUE(a->TcpPorts().empty());
  EXPECT_TRUE(TcpPortsChanged());
  EXPECT_EQ(TcpPortList(), "0");
  EXPECT_TRUE(a.HasLog("The server's TCP fallback ports: 0"));
  w.Relay.Silent = true;
  w.Net.RunFor(120000);
  EXPECT_EQ(a.TcpConnects, 0u);
  EXPECT_FALSE(a->RelaySecure());
  EXPECT_GT(a.HandshakeTimes().size(), 20u);
}

// Once the relay goes silent, the client declares it lost between 65 and 67 s later. It then
// starts a new handshake within the next 1.1 s.
TEST(RendezvousClient, SilentRelayIsDroppedAfter65Seconds) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  ASSERT_TRUE(w.Register(a));
  w.Net.RunFor(100);
  std::uint64_t silentFrom = w.Net.Now();
  w.Relay.Silent = true;
  std::size_t handshakes = a.HandshakeTimes().size();
  ASSERT_TRUE(w.Net.RunUntil([&] { return a.HasLog("Lost contact with the server, reconnecting..."); }, 70000));
  std::uint64_t lostAfter = w.Net.Now() - silentFrom;
  EXPECT_GE(lostAfter, 65000u);
  EXPECT_LE(lostAfter, 67000u);
  EXPECT_EQ(a.Statuses.back(), "Reconnecting to server...");
  w.Net.RunFor(1100);
  EXPECT_EQ(a.HandshakeTimes().size(), handshakes + 1);
  // HELLO went out every 20 s meanwhile.
  int hellos = 0;
  for (const auto& s : a.Sent)
    if (s.Time > silentFrom && s.Kind == KDgSealedCommand) ++hellos;
  // The keep-alives at about 20, 40 and 60 s into the silence give 3 HELLOs.
  EXPECT_EQ(hellos, 3);
}

TEST(RendezvousClient, RelayRestartAsksForANewSession) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  ASSERT_TRUE(w.Register(a));
  w.Relay.Restart();
  std::string oldId = a->MyID();
  // The restarted relay no longer knows the session; its request for a new one must arrive within
  // 25 s, and a new ID follows.
  ASSERT_TRUE(w.Net.RunUntil([&] { return a.HasLog("The server asked for a new secure session"); }, 25000));
  ASSERT_TRUE(w.Net.RunUntil([&] { return a->MyID() != oldId; }, 3000));
  EXPECT_TRUE(a->RelaySecure());
}

// 0x13 is one unauthenticated byte: a forged one must not take the channel away.
TEST(RendezvousClient, RequestForANewSessionKeepsTheChannelUntilTheNewOneIsUp) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  ASSERT_TRUE(w.Register(a));
  // Running 2.5 s puts the last request more than 2 s back, so a new one may go out at once.
  w.Net.RunFor(2500);  // requests keep their 2 s spacing, forged or not
  std::string id = a->MyID();
  std::size_t handshakes = a.HandshakeTimes().size();
  std::size_t statuses = a.Statuses.size();
  int hellos = w.Relay.Count("HELLO");
  // A burst of forged requests: one handshake goes out at once, the channel stays meanwhile.
  for (int i = 0; i < 10; ++i) a->QueueDatagram(TRxPacket{TBytes{KDgNewSession}, KRelayIP, KRelayPort});
  a->Poll();
  EXPECT_TRUE(a->RelaySecure());
  EXPECT_EQ(a.HandshakeTimes().size(), handshakes + 1);
  // The old channel still carries commands while the new handshake is pending.
  EXPECT_TRUE(a->SendBookCommand("BOOKGET " + std::string(64, 'A')));
  bool alwaysSecure = true;
  // Each step samples RelaySecure until the new channel's HELLO reaches the relay, proving the
  // channel was never dropped in between.
  ASSERT_TRUE(w.Net.RunUntil([&] {
    alwaysSecure = alwaysSecure && a->RelaySecure();
    return w.Relay.Count("HELLO") > hellos;
  }, 3000));
  EXPECT_TRUE(alwaysSecure);
  EXPECT_EQ(a.HandshakeTimes().size(), handshakes + 1);
  EXPECT_TRUE(a.HasLog("The server asked for a new secure session"));
  // No "Reconnecting" in between, and the new channel carries on under the same ID.
  EXPECT_EQ(std::vector<std::string>(a.Statuses.begin() + statuses, a.Statuses.end()),
            std::vector<std::string>{"Secure connection to server"});
  w.Net.RunFor(25000);
  // The same ID and no further handshake after 25 s show that the replaced channel settled.
  EXPECT_EQ(a->MyID(), id);
  EXPECT_EQ(a.HandshakeTimes().size(), handshakes + 1);
  EXPECT_GT(w.Relay.Count("HELLO"), hellos + 1);  // keep-alives open on the relay's side
}

// The stranger filter comes first, then the byte bound and the packet-count bound. Drops are
// counted and later logged.
TEST(RendezvousClient, ReceiveQueueIsBoundedAndTakesFromStrangersOnlyPeerDatagrams) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  ASSERT_TRUE(w.Register(a));
  w.Net.RunFor(100);
  TBytes junk(1000, 0x12), peer(1000, KDgPeer);
  // From a stranger only peer datagrams are taken; from the relay's address anything.
  EXPECT_FALSE(a->QueueDatagram(junk, "203.0.113.77", 5000));
  // The relay's address on another port counts as a stranger.
  EXPECT_FALSE(a->QueueDatagram(TRxPacket{junk, KRelayIP, 5000}));
  EXPECT_TRUE(a->QueueDatagram(junk, KRelayIP, KRelayPort));
  EXPECT_TRUE(a->QueueDatagram(peer, "203.0.113.77", 5000));
  // Refusals by the stranger filter are not counted as drops.
  EXPECT_EQ(a->RxDropped(), 0u);
  // A loop thread that does not come round: the queue stops at its bound and counts the rest.
  std::size_t taken = 2;
  for (int i = 0; i < 20000; ++i) taken += a->QueueDatagram(peer, "203.0.113.77", 5000);
  EXPECT_LE(a->RxQueuedBytes(), TKelvoClient::KMaxRxQueueBytes);
  // With 1000-byte payloads the byte bound limits the queue to bound divided by (payload plus
  // per-packet overhead), rounded down.
  EXPECT_EQ(taken, TKelvoClient::KMaxRxQueueBytes / (1000 + TKelvoClient::KRxPacketOverhead));
  // 20000 offered in the loop plus the 2 accepted earlier, less those taken, gives the drops.
  EXPECT_EQ(a->RxDropped(), 20002u - taken);
  // Small datagrams meet the count bound first.
  a->Poll();
  EXPECT_EQ(a->RxQueuedBytes(), 0u);
  std::size_t small = 0;
  for (int i = 0; i < 10000; ++i) small += a->QueueDatagram(TBytes{KDgPeer, 1}, "203.0.113.77", 5000);
  EXPECT_EQ(small, TKelvoClient::KMaxRxQueuePackets);
  // The relay link goes on once the queue drains, and the drops are reported.
  a->Poll();
  w.Net.RunFor(25000);
  EXPECT_TRUE(a->RelaySecure());
  EXPECT_TRUE(a.HasLog("Receive queue full: " + std::to_string(a->RxDropped()) + " datagrams dropped"));
}

// A success, a timeout and a name failure must each reach OnRelayTest exactly once.
TEST(RendezvousClient, RelayTestReportsEachOutcomeOnce) {
  struct TResult {
    int Calls = 0;
    bool OK = false;
    int Ms = 0;
    std::string Text;
  };
  auto wire = [](TSimClient& c, TResult& r) {
    c->OnRelayTest = [&r](TKelvoClient&, bool ok, int ms, const std::string& t) {
      ++r.Calls;
      r.OK = ok;
      r.Ms = ms;
      r.Text = t;
    };
  };
  {
    TSimWorld w;
    TSimClient& a = w.AddClient(0);
    TResult r;
    wire(a, r);
    ASSERT_TRUE(w.Register(a));
    a->TestRelay();
    w.Net.RunFor(7000);
    EXPECT_EQ(r.Calls, 1);
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Text, "server 1.4, 1 online, up 00:00:05");
  }
  {
    TSimWorld w;
    w.Relay.Silent = true;
    TSimClient& a = w.AddClient(0);
    TResult r;
    wire(a, r);
    a.Start();
    w.Net.RunFor(3000);
    std::uint64_t started = w.Net.Now();
    a->TestRelay();
    ASSERT_TRUE(w.Net.RunUntil([&] { return r.Calls > 0; }, 10000));
    std::uint64_t after = w.Net.Now() - started;
    // On a silent relay the test gives up between 5 and 6.1 s after it starts, and never reports a
    // second time.
    EXPECT_GE(after, 5000u);
    EXPECT_LE(after, 6100u);
    w.Net.RunFor(10000);
    EXPECT_EQ(r.Calls, 1);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Text, "No answer from the server. Check that it runs and that UDP port 47800 is open "
                      "in its firewall.");
  }
  {
    TSimWorld w;
    // The third argument is a relay host name the simulated resolver does not know.
    TSimClient& a = w.AddClient(0, "", "nowhere.test");
    TResult r;
    wire(a, r);
    a.Start();
    a->TestRelay();
    w.Net.RunFor(7000);
    EXPECT_EQ(r.Calls, 1);
    EXPECT_EQ(r.Text, "Cannot find server nowhere.test");
    // The log keeps the resolver's error text, while the callback text and status stay short.
    EXPECT_TRUE(a.HasLog("Cannot find server nowhere.test: Name or service not known"));
    EXPECT_EQ(a.Statuses.back(), "Server not found");
  }
}

TEST(RendezvousClient, ResolvesTheRelayNameWithoutBlocking) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0, "", "relay.test");
  // The simulated resolver maps the name, so the log shows both the name and the resolved address.
  a.Names["relay.test"] = KRelayIP;
  ASSERT_TRUE(w.Register(a));
  EXPECT_TRUE(a.HasLog("Socket open on " + a.LocalIPv4() + ":" + std::to_string(a.LocalPort()) +
                       ", server relay.test (" + KRelayIP + ":47800)"));
}

TEST(RendezvousClient, EveryNewIdIsTaken) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  std::vector<std::string> ids;
  a->OnID = [&](TKelvoClient& c) { ids.push_back(c.MyID()); };
  ASSERT_TRUE(w.Register(a));
  // Right after registration the 600 s lifetime is still whole.
  EXPECT_EQ(a->IDSecondsLeft(), 600);
  w.Relay.SendToAll("ID 111222333 600");
  w.Net.RunFor(5000);
  w.Relay.SendToAll("ID 444555666 60");
  // A repeated reply with the same ID does not fire OnID again.
  w.Relay.SendToAll("ID 444555666 60");
  w.Net.RunFor(100);
  EXPECT_EQ(ids, (std::vector<std::string>{"512000001", "111222333", "444555666"}));
  EXPECT_EQ(a->MyID(), "444555666");
  // 100 ms after a 60 s lifetime it reads 59, so whole seconds are counted down.
  EXPECT_EQ(a->IDSecondsLeft(), 59);
  // An unreadable lifetime keeps the ID but sets the seconds left to 0.
  w.Relay.SendToAll("ID 444555666 bogus");
  w.Net.RunFor(100);
  EXPECT_EQ(a->IDSecondsLeft(), 0);
}

TEST(RendezvousClient, MalformedIdRepliesAreIgnored) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  int ids = 0;
  a->OnID = [&](TKelvoClient&) { ++ids; };
  ASSERT_TRUE(w.Register(a));
  // These replies are rejected: an empty ID, zero, 8 and 10 digits, a leading zero, a non-digit,
  // and a missing lifetime. Each must leave the ID, the state and the timer as they were.
  for (const char* reply : {"ID  600", "ID 0 600", "ID 12345678 600", "ID 1234567890 600",
                            "ID 012345678 600", "ID 12345678x 600", "ID early"}) {
    w.Relay.SendToAll(reply);
    w.Net.RunFor(100);
    EXPECT_EQ(a->MyID(), "512000001") << reply;
    EXPECT_EQ(a->State(), rsRegistered) << reply;
    EXPECT_EQ(a->IDSecondsLeft(), 599) << reply;
  }
  EXPECT_EQ(ids, 1);
}

TEST(RendezvousClient, PinWaitsForTheFirstIdAndFollowsTheAnswers) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  std::vector<std::string> pins;
  a->OnPin = [&](TKelvoClient&, bool ok, const std::string& t) { pins.push_back((ok ? "ok " : "no ") + t); };
  std::string secret(64, 'A');
  // A pin requested before any ID is held and sent once the first ID arrives, under that ID.
  a->PinID("", secret);  // before the first ID: nothing can be sent yet
  a.Start();
  ASSERT_TRUE(w.Net.RunUntil([&] { return !pins.empty(); }, 5000));
  std::string id = a->MyID();
  EXPECT_EQ(w.Relay.Count("PIN " + id + " " + secret), 1);
  EXPECT_EQ(pins[0], "ok " + id);
  EXPECT_TRUE(a->IDPinned());
  // A pinned ID reports no seconds left.
  EXPECT_EQ(a->IDSecondsLeft(), 0);
  EXPECT_TRUE(a.HasLog("ID " + FormatID(id) + " is pinned; it stays valid until you unpin it"));

  w.Relay.AnswerPins = false;
  w.Relay.SendToAll("ERR PIN NOT_READY");
  // A NOT_READY error keeps the pin request, so the next ID reply sends it again.
  w.Relay.SendToAll("ID " + id + " 600");  // no longer pinned: the pin is asked for again
  w.Net.RunFor(100);
  EXPECT_EQ(w.Relay.Count("PIN " + id + " " + secret), 2);

  w.Relay.SendToAll("ERR PIN TAKEN");
  w.Net.RunFor(100);
  EXPECT_EQ(pins.back(), "no That ID is kept by another PC; this PC keeps its own ID instead.");
  EXPECT_FALSE(a->IDPinned());
  w.Relay.SendToAll("ID " + id + " 600");
  w.Net.RunFor(100);
  // After TAKEN the request is dropped, so a later ID reply sends no third PIN.
  EXPECT_EQ(w.Relay.Count("PIN "), 2);  // the pin request is gone

  a->PinID(id, secret);
  w.Relay.SendToAll("ERR PIN BAD_REQUEST");
  w.Net.RunFor(100);
  EXPECT_EQ(pins.back(), "no The server did not accept the request to keep this ID.");
}

// Book replies, including ERR BOOK_RATE, go to OnBook. BRAND and LOGO go to OnBrand. Feedback and
// report replies go to OnRegister. ERR BAD_REQUEST is only logged, and UNPIN OK and unknown verbs
// reach none of the three.
TEST(RendezvousClient, RepliesReachTheirOwners) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  std::vector<std::string> got;
  a->OnBook = [&](TKelvoClient&, const std::string& t) { got.push_back("book " + t); };
  a->OnBrand = [&](TKelvoClient&, const std::string& t) { got.push_back("brand " + t); };
  a->OnRegister = [&](TKelvoClient&, const std::string& t) { got.push_back("register " + t); };
  ASSERT_TRUE(w.Register(a));
  w.Net.RunFor(50);
  // The clear removes anything delivered during registration.
  got.clear();
  const char* texts[] = {"BOOK 0 0 0 -",       "BOOKPART OK 5 0",       "BOOKPUT OK 5",
                         "BOOKPAIR NONE AB",   "ERR BOOK_RATE",         "BRAND - 0 -",
                         "LOGO - 0 0 -",       "FEEDBACK OK 1234ABCD",  "REPORTASK 1 2 3 4 5",
                         "REPORT OK 1",        "ERR FEEDBACK_RATE",     "ERR REPORT_SIZE",
                         "ERR BAD_REQUEST",    "UNPIN OK",              "SOMETHING NEW"};
  for (const char* t : texts) w.Relay.SendTo(a->MyID(), t);
  w.Net.RunFor(100);
  std::vector<std::string> expected = {
      "book BOOK 0 0 0 -",         "book BOOKPART OK 5 0",      "book BOOKPUT OK 5",
      "book BOOKPAIR NONE AB",     "book ERR BOOK_RATE",        "brand BRAND - 0 -",
      "brand LOGO - 0 0 -",        "register FEEDBACK OK 1234ABCD", "register REPORTASK 1 2 3 4 5",
      "register REPORT OK 1",      "register ERR FEEDBACK_RATE", "register ERR REPORT_SIZE"};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(a.HasLog("Server error: ERR BAD_REQUEST"));
  EXPECT_TRUE(a->SendBookCommand("BOOKGET " + std::string(64, 'A')));
  w.Net.RunFor(50);
  EXPECT_EQ(w.Relay.Count("BOOKGET "), 1);
}

// Both replies arrive in one batch. The first handler call throws, the second must still run, and
// the exception text is logged.
TEST(RendezvousClient, AThrowingHandlerLosesNoOtherDatagramOfTheBatch) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  std::vector<std::string> got;
  a->OnBook = [&](TKelvoClient&, const std::string& t) {
    got.push_back(t);
    if (t == "BOOK 1 0 2 AAAA") throw std::runtime_error("handler broke");
  };
  ASSERT_TRUE(w.Register(a));
  w.Net.RunFor(50);
  // Sent in the same millisecond, so they are drained in one batch.
  w.Relay.SendTo(a->MyID(), "BOOK 1 0 2 AAAA");
  w.Relay.SendTo(a->MyID(), "BOOK 1 1 2 BBBB");
  w.Net.RunFor(50);
  EXPECT_EQ(got, (std::vector<std::string>{"BOOK 1 0 2 AAAA", "BOOK 1 1 2 BBBB"}));
  EXPECT_TRUE(a.HasLog("handler broke"));
}

TEST(RendezvousClient, CloseSaysByeToTheRelay) {
  TSimWorld w;
  TSimClient& a = w.AddClient(0);
  ASSERT_TRUE(w.Register(a));
  EXPECT_FALSE(a->Close());
  w.Net.RunFor(50);
  // Close sends exactly one BYE to the relay.
  EXPECT_EQ(w.Relay.Count("BYE"), 1);
}

}  // namespace
}  // namespace kelvo::sim
