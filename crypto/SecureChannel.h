/*
 * Each channel seals outgoing packets with its send key under an ever-increasing counter and opens
 * incoming ones with its receive key. The counter is checked against the replay window before
 * decryption and marked only after the tag is accepted. Per-direction labels keep the two
 * directions' nonces apart.
 */
#pragma once
// Sealed packets with counters and a 64-packet replay window.
#include <cstdint>

#include "crypto/KelvoCrypto.h"

namespace kelvo {

inline constexpr std::uint8_t KRelayPacketType = 18;
inline constexpr std::uint8_t KPeerPacketType = 192;
// 1 type byte + 8 counter bytes + 16 tag bytes.
inline constexpr std::size_t KSealOverhead = 25;  // type + counter + tag
// Labels 1 and 2 are for the relay link; PeerSessionKeys hands out 3 and 4 for the peer link.
inline constexpr std::uint32_t KLabelClientToRelay = 1;
inline constexpr std::uint32_t KLabelRelayToClient = 2;

struct TReplayWindow {
  std::uint64_t FHighest = 0;
  std::uint64_t FBits = 0;
  bool IsFresh(std::uint64_t ACounter) const;
  void Mark(std::uint64_t ACounter);
};

class TSecureChannel {
 public:
  TSecureChannel(std::uint8_t APacketType, TByteView ASendKey, TByteView ARecvKey,
                 std::uint32_t ASendLabel, std::uint32_t ARecvLabel);

  TBytes Seal(TByteView APlain);
  bool Open(TByteView APacket, TBytes& APlain);

  std::uint8_t PacketType() const { return FType; }
  std::uint64_t SendCounter() const { return FSendCounter; }
  const TReplayWindow& Window() const { return FWindow; }

 private:
  std::uint8_t FType;
  TGcmKey FSendKey;
  TGcmKey FRecvKey;
  std::uint32_t FSendLabel;
  std::uint32_t FRecvLabel;
  // The last counter used; 0 means nothing has been sealed yet.
  std::uint64_t FSendCounter = 0;
  TReplayWindow FWindow;
};

}  // namespace kelvo
