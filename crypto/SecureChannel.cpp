// Sealed packets: type byte, 64-bit counter, AES-256-GCM ciphertext and tag, with a 64-packet
// replay window on the receiving side.
#include "crypto/SecureChannel.h"

#include <limits>

namespace kelvo {

namespace {

constexpr std::size_t KHeaderSize = 9;  // type + counter
constexpr std::uint64_t KWindowSize = 64;

// 12-byte nonce: the 4-byte little-endian direction label, then the 8-byte little-endian counter.
// Each sent counter is new, so no nonce repeats under one key.
void MakeNonce(std::uint8_t* ANonce, std::uint32_t ALabel, std::uint64_t ACounter) {
  PutU32LE(ANonce, ALabel);
  PutU64LE(ANonce + 4, ACounter);
}

}  // namespace

// FHighest is the highest marked counter, and bit d of FBits marks counter FHighest - d. Seal
// starts at 1, so 0 is never valid. For example, with FHighest 100, counter 40 checks bit 60,
// while counter 30 (d = 70) counts as too old.
bool TReplayWindow::IsFresh(std::uint64_t ACounter) const {
  if (ACounter == 0) return false;
  if (ACounter > FHighest) return true;
  const std::uint64_t d = FHighest - ACounter;
  if (d >= KWindowSize) return false;
  return (FBits & (std::uint64_t{1} << d)) == 0;
}

void TReplayWindow::Mark(std::uint64_t ACounter) {
  if (ACounter > FHighest) {
    const std::uint64_t d = ACounter - FHighest;
    // Shifting by d ages the old marks. For d of 64 or more, all marks are dropped, since a 64-bit
    // shift that large is undefined. For example, FHighest 10 with bits 0b1, then counter 12,
    // gives 0b101 and FHighest 12.
    FBits = d >= KWindowSize ? 0 : FBits << d;
    FBits |= 1;
    FHighest = ACounter;
  } else {
    const std::uint64_t d = FHighest - ACounter;
    // Counters older than the window are not recorded; IsFresh already rejects them.
    if (d < KWindowSize) FBits |= std::uint64_t{1} << d;
  }
}

// Each key keeps only the context of its own direction.
TSecureChannel::TSecureChannel(std::uint8_t APacketType, TByteView ASendKey, TByteView ARecvKey,
                               std::uint32_t ASendLabel, std::uint32_t ARecvLabel)
    : FType(APacketType),
      FSendKey(ASendKey, TGcmUse::Encrypt),
      FRecvKey(ARecvKey, TGcmUse::Decrypt),
      FSendLabel(ASendLabel),
      FRecvLabel(ARecvLabel) {}

TBytes TSecureChannel::Seal(TByteView APlain) {
  // Checked before the increment, so the counter never wraps back to 0.
  if (FSendCounter == std::numeric_limits<std::uint64_t>::max())
    throw EKelvoCrypto("The channel has used up its counters");
  // The counter is taken before sealing, so it is never used twice even if sealing fails.
  const std::uint64_t counter = ++FSendCounter;
  // Layout: type byte, counter, ciphertext, tag.
  TBytes packet(KHeaderSize + APlain.size() + KGcmTagSize);
  packet[0] = FType;
  PutU64LE(packet.data() + 1, counter);
  std::uint8_t nonce[KGcmNonceSize];
  MakeNonce(nonce, FSendLabel, counter);
  // The header is the AAD, so the type and counter are authenticated. The tag lands right after
  // the ciphertext.
  FSendKey.EncryptTo(nonce, TByteView(packet).first(KHeaderSize), APlain,
                     packet.data() + KHeaderSize, packet.data() + KHeaderSize + APlain.size());
  return packet;
}

bool TSecureChannel::Open(TByteView APacket, TBytes& APlain) {
  APlain.clear();
  // A packet must carry at least one plaintext byte beyond the 25-byte overhead and have the
  // channel's type; both are checked before any decryption.
  if (APacket.size() <= KSealOverhead || APacket[0] != FType) return false;
  const std::uint64_t counter = GetU64LE(APacket.data() + 1);
  // The cheap freshness test runs before decrypting. Marking waits for a valid tag.
  if (!FWindow.IsFresh(counter)) return false;
  const std::size_t plainSize = APacket.size() - KSealOverhead;
  std::uint8_t nonce[KGcmNonceSize];
  MakeNonce(nonce, FRecvLabel, counter);
  APlain.resize(plainSize);
  if (!FRecvKey.DecryptTo(nonce, APacket.first(KHeaderSize),
                          APacket.subspan(KHeaderSize, plainSize),
                          APacket.last(KGcmTagSize), APlain.data())) {
    APlain.clear();
    return false;
  }
  FWindow.Mark(counter);  // only an authentic packet moves the window
  return true;
}

}  // namespace kelvo
