// Pairs of NATs against the path two clients end up with: direct to the public address, the
// LAN address, through the relay over UDP or TCP, or a failure with its text.
#include <gtest/gtest.h>

#include "SimWorld.h"

namespace kelvo::sim {
namespace {

enum class TPath { Direct, Lan, RelayUdp, RelayTcp, Fail };

struct TSide {
  // By default a side has an endpoint-independent mapping, port-restricted filtering and no UDP
  // blocking.
  TMapping Mapping = TMapping::Independent;
  TFiltering Filtering = TFiltering::PortRestricted;
  bool BlockUdp = false;
  bool BlockRelayUdp = false;
};

struct TCase {
  const char* Name;
  TSide A;  // asks for the connection
  TSide B;
  TPath Expected;
  // SameRouter puts B behind A's NAT; OlderRelay clears Relay.AnnounceTransport and NoForwarding
  // clears Relay.Forward.
  bool SameRouter = false;
  bool OlderRelay = false;
  bool NoForwarding = false;
  TImpairment Link{5};
  // FailText is compared only when Expected is TPath::Fail.
  const char* FailText = "";
};

constexpr TSide EimOpen{TMapping::Independent, TFiltering::Open};
constexpr TSide EimAddr{TMapping::Independent, TFiltering::AddressRestricted};
constexpr TSide EimPort{TMapping::Independent, TFiltering::PortRestricted};
constexpr TSide Sym{TMapping::Symmetric, TFiltering::PortRestricted};
constexpr TSide UdpBlocked{TMapping::Independent, TFiltering::PortRestricted, true};
// Positional initialisation: the third field is BlockUdp and the fourth is BlockRelayUdp.
constexpr TSide RelayUdpBlocked{TMapping::Independent, TFiltering::PortRestricted, false, true};

const char* KBlocked = "Could not reach the other PC directly. One of the networks blocks it.";
const char* KUnreachable =
    "Could not reach the other PC, directly or through the server. Help > Test the connection "
    "shows where it stops.";

// A symmetric mapping still links directly when the other side's filtering is open, goes through
// the relay over UDP against port-restricted filtering, and falls back to TCP when one side cannot
// send UDP to the relay.
const TCase KCases[] = {
    {"EimOpen_EimOpen", EimOpen, EimOpen, TPath::Direct},
    {"EimPort_EimPort", EimPort, EimPort, TPath::Direct},
    {"EimAddr_EimPort", EimAddr, EimPort, TPath::Direct},
    {"Symmetric_EimOpen", Sym, EimOpen, TPath::Direct},
    {"Symmetric_EimPort", Sym, EimPort, TPath::RelayUdp},
    {"EimPort_Symmetric", EimPort, Sym, TPath::RelayUdp},
    {"Symmetric_Symmetric", Sym, Sym, TPath::RelayUdp},
    {"RelayUdpBlocked_EimPort", RelayUdpBlocked, EimPort, TPath::RelayTcp},
    {"EimPort_UdpBlocked", EimPort, UdpBlocked, TPath::RelayTcp},
    {"SameRouter", EimPort, EimPort, TPath::Lan, true},
    {"Symmetric_Symmetric_OlderRelay", Sym, Sym, TPath::Fail, false, true, false, {5}, KBlocked},
    {"Symmetric_Symmetric_NoForwarding", Sym, Sym, TPath::Fail, false, false, true, {5},
     KUnreachable},
    {"EimPort_EimPort_Lossy", EimPort, EimPort, TPath::Direct, false, false, false,
     TImpairment{50, 20, 0.05, 0.05}},
    {"Symmetric_Symmetric_Lossy", Sym, Sym, TPath::RelayUdp, false, false, false,
     TImpairment{50, 20, 0.05, 0.05}},
};

TNatConfig Config(const TSide& s, const TImpairment& ALink) {
  TNatConfig c;
  c.Mapping = s.Mapping;
  c.Filtering = s.Filtering;
  c.BlockUdp = s.BlockUdp;
  // Only UDP to the relay's port is blocked, so direct UDP between the peers stays possible.
  if (s.BlockRelayUdp) c.BlockUdpTo = {KRelayPort};
  c.Link = ALink;
  return c;
}

class PeerLinkTable : public ::testing::TestWithParam<TCase> {};

TEST_P(PeerLinkTable, PathMatchesTheNats) {
  const TCase& t = GetParam();
  TSimWorld w(11);
  w.Relay.AnnounceTransport = !t.OlderRelay;
  w.Relay.Forward = !t.NoForwarding;
  int natA = w.AddNat(Config(t.A, t.Link));
  // With SameRouter, both clients sit behind the same NAT, so the LAN path is expected.
  int natB = t.SameRouter ? natA : w.AddNat(Config(t.B, t.Link));
  TSimClient& a = w.AddClient(natA);
  TSimClient& b = w.AddClient(natB);
  ASSERT_TRUE(w.Register(a));
  ASSERT_TRUE(w.Register(b));

  a->ConnectTo(b->MyID());
  auto settled = [&] {
    bool aDone = a.Connected || !a.Failures.empty();
    bool bDone = b.Connected || !b.Failures.empty();
    return aDone && bDone;
  };
  // Each side is settled once it has connected or recorded a failure; 20000 is simulated
  // milliseconds.
  ASSERT_TRUE(w.Net.RunUntil(settled, 20000));

  if (t.Expected == TPath::Fail) {
    ASSERT_EQ(a.Failures.size(), 1u);
    EXPECT_EQ(a.Failures[0], t.FailText);
    ASSERT_EQ(b.Failures.size(), 1u);
    EXPECT_EQ(b.Failures[0], t.FailText);
    EXPECT_EQ(a->State(), rsRegistered);
    std::string last = LastLinkText();
    // The last link summary must name the 10 s timeout and the paths it tried.
    EXPECT_NE(last.find(" FAILED after 10 s (tried "), std::string::npos) << last;
    if (t.OlderRelay) {
      EXPECT_TRUE(last.ends_with("no (older server))")) << last;
    }
    return;
  }

  ASSERT_EQ(a.Connected, 1) << (a.Failures.empty() ? "" : a.Failures[0]);
  ASSERT_EQ(b.Connected, 1) << (b.Failures.empty() ? "" : b.Failures[0]);
  // Both ends must have derived the same seven-character check number.
  EXPECT_EQ(a->CheckNumber(), b->CheckNumber());
  EXPECT_EQ(a->CheckNumber().size(), 7u);

  auto ipOf = [](const std::string& addr) { return addr.substr(0, addr.find(':')); };
  switch (t.Expected) {
    case TPath::Direct:
      EXPECT_FALSE(a->ViaRelay());
      EXPECT_FALSE(b->ViaRelay());
      EXPECT_EQ(ipOf(a->PeerAddress()), "203.0.113.2");
      EXPECT_EQ(ipOf(b->PeerAddress()), "203.0.113.1");
      EXPECT_TRUE(a.HasLog("Direct encrypted link to 203.0.113.2:"));
      break;
    case TPath::Lan:
      EXPECT_FALSE(a->ViaRelay());
      // On the LAN path each peer address is the partner's own local address and port, not a NAT
      // mapping.
      EXPECT_EQ(a->PeerAddress(), b.LocalIPv4() + ":" + std::to_string(b.LocalPort()));
      EXPECT_EQ(b->PeerAddress(), a.LocalIPv4() + ":" + std::to_string(a.LocalPort()));
      break;
    case TPath::RelayUdp:
    case TPath::RelayTcp:
      EXPECT_TRUE(a->ViaRelay());
      EXPECT_TRUE(b->ViaRelay());
      EXPECT_TRUE(a.HasLog("Encrypted link to the other PC through the server"));
      break;
    case TPath::Fail:
      break;
  }
  if (t.Expected == TPath::RelayTcp) {
    // Only the side whose UDP is blocked, to the relay or entirely, is checked for TCP 8443; the
    // non-TCP cases check A's transport only.
    TSimClient& tcpSide = t.A.BlockRelayUdp || t.A.BlockUdp ? a : b;
    EXPECT_EQ(tcpSide->Transport(), "TCP 8443");
  } else {
    EXPECT_EQ(a->Transport(), "UDP 47800");
  }

  // Session data and chat flow both ways over the fixed paths.
  const int packets = t.Link.Loss > 0 ? 40 : 5;
  for (int i = 0; i < packets; ++i) {
    TBytes pa{0x81, static_cast<std::uint8_t>(i), 1, 2, 3};
    TBytes pb{0x84, static_cast<std::uint8_t>(i)};
    EXPECT_TRUE(a->SendData(pa));
    EXPECT_TRUE(b->SendData(pb));
    // Packets are spaced 10 ms apart in simulated time.
    w.Net.RunFor(10);
  }
  a->SendText("hello there");
  w.Net.RunFor(500);
  if (t.Link.Loss > 0) {
    EXPECT_GT(b.Data.size(), 25u);
    EXPECT_GT(a.Data.size(), 25u);
  } else {
    ASSERT_EQ(b.Data.size(), 5u);
    // The fifth packet carries index 4 in its second byte.
    EXPECT_EQ(b.Data[4], (TBytes{0x81, 4, 1, 2, 3}));
    ASSERT_EQ(a.Data.size(), 5u);
    ASSERT_EQ(b.Messages.size(), 1u);
    EXPECT_EQ(b.Messages[0], "hello there");
  }

  // The relay must log exactly one SESSION START for each ID, each with its own trailing letter.
  EXPECT_EQ(w.Relay.Count("SESSION START " + a->PartnerID() + " V"), 1);
  EXPECT_EQ(w.Relay.Count("SESSION START " + b->PartnerID() + " H"), 1);
  EXPECT_EQ(b->PartnerID(), a->MyID());

  // The link holds well past the silence limit on keep-alives alone, then ends cleanly.
  w.Net.RunFor(60000);
  EXPECT_EQ(a->State(), rsConnected);
  EXPECT_EQ(b->State(), rsConnected);
  a->Disconnect();
  w.Net.RunUntil([&] { return b.Disconnected == 1; }, 3000);
  // Under loss the disconnect notice can be dropped, so B's side is checked only on clean links.
  if (t.Link.Loss == 0) {
    EXPECT_EQ(b.Disconnected, 1);
    EXPECT_TRUE(b.HasLog("Partner disconnected"));
  }
  EXPECT_EQ(a->State(), rsRegistered);
}

// Test names come from each case's Name field, so every Name must be a unique identifier.
INSTANTIATE_TEST_SUITE_P(NatPairs, PeerLinkTable, ::testing::ValuesIn(KCases),
                         [](const ::testing::TestParamInfo<TCase>& i) { return i.param.Name; });

}  // namespace
}  // namespace kelvo::sim
