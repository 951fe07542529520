// Fuzz target for the relay core: the input is cut into datagrams from a few senders. Datagrams
// of one sender are sealed with a real channel first, so the command parser, the registry and
// the forwarding all see arbitrary text and bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/RelayWire.h"
#include "relay/RelayCore.h"
#include "tools/relay-load/RelayTestClient.h"

namespace {

class TNullTransport : public kelvo::IRelayTransport {
 public:
  bool HasUdp() const override { return true; }
  void SendUdp(std::uint32_t, std::uint16_t, kelvo::TByteView AData) override { Last.assign(AData.begin(), AData.end()); }
  kelvo::TBytes Last;
};

struct TWorld {
  std::unique_ptr<kelvo::TEcdsaKey> Key = kelvo::TEcdsaKey::CreateNew();
  TNullTransport Net;
  kelvo::TRelayEventLog Events{""};
  kelvo::TRelay Relay{*Key, Net, Events, {}, 1000};
  kelvo::TRelayClientCore Client;
  std::uint64_t Now = 1000;
  TWorld() {
    Relay.HandleUdp(0x0A000001, 1, Client.StartHandshake(), Now);
    Client.AcceptReply(Net.Last);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  static TWorld World;
  std::size_t Pos = 0;
  while (Pos + 2 <= ASize) {
    const std::uint8_t Control = AData[Pos];
    const std::size_t Len = std::min<std::size_t>(AData[Pos + 1] * 8u + 1, ASize - Pos - 2);
    kelvo::TByteView Part(AData + Pos + 2, Len);
    Pos += 2 + Len;
    World.Now += Control & 0x0F ? 10 : 20000;
    if (Control & 0x80) {
      std::string Text(reinterpret_cast<const char*>(Part.data()), Part.size());
      World.Relay.HandleUdp(0x0A000001, 1, World.Client.Seal(Text), World.Now);
    } else {
      World.Relay.HandleUdp(0x0A000002 + (Control & 0x30), 2 + (Control & 0x40), Part, World.Now);
    }
    if (Control & 0x08) World.Relay.Tick(World.Now);
  }
  return 0;
}
