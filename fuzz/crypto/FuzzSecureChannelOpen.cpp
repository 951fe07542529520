// Open on arbitrary packets. The first input byte picks a way to build the packet: as given, or
// with a genuine packet's header and tag kept and parts replaced, so that the fuzzer also reaches
// the decryption with fresh counters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/SecureChannel.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  static const TBytes KKey(32, 0x5A);
  TSecureChannel sender(KPeerPacketType, KKey, KKey, 3, 4);
  TSecureChannel receiver(KPeerPacketType, KKey, KKey, 4, 3);
  if (ASize == 0) return 0;
  const TByteView input(AData + 1, ASize - 1);

  TBytes packet;
  if (AData[0] & 1) {
    // A genuine packet with its counter and body overwritten from the input.
    packet = sender.Seal(input.empty() ? TBytes{0} : TBytes(input.begin(), input.end()));
    if (input.size() >= 8) std::copy(input.begin(), input.begin() + 8, packet.begin() + 1);
  } else {
    packet.assign(input.begin(), input.end());
  }
  const TReplayWindow before = receiver.Window();
  TBytes plain;
  const bool opened = receiver.Open(packet, plain);
  if (!opened) {
    // A rejected packet never moves the window and never hands out bytes.
    if (receiver.Window().FHighest != before.FHighest || receiver.Window().FBits != before.FBits ||
        !plain.empty())
      std::abort();
  } else if (plain.size() + KSealOverhead != packet.size()) {
    std::abort();
  }
  // The same packet never opens twice.
  if (opened && receiver.Open(packet, plain)) std::abort();
  return 0;
}
