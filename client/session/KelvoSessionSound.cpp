// TKelvoSession: recording the helped PC's speakers and playing them on the helper's side.
#include "client/session/KelvoSession.h"

namespace kelvo {

// Called repeatedly while sound is on. The recorder is made on the first call only. If it cannot
// be made, FAudioFailed stops every later try. A failing Poll only drops the recorder, so the next
// call makes a new one.
void TKelvoSession::SoundStep() {
  if (!FAudioOn || FAudioFailed) return;
  if (!FAudioCap) {
    Log("sound: recording the speakers");
    try {
      if (!FSetup.Media.SoundCapture) throw std::runtime_error("no sound recording on this system");
      FAudioCap = FSetup.Media.SoundCapture();
      if (!FAudioCap) throw std::runtime_error("no sound recording on this system");
    } catch (const std::exception& e) {
      Log(std::string("no sound to send: ") + e.what());
      FAudioFailed = true;
      return;
    }
  }
  std::vector<TBytes> blocks;
  try {
    blocks = FAudioCap->Poll();
  } catch (const std::exception& e) {
    Log(std::string("sound stopped: ") + e.what());
    FAudioCap.reset();
    return;
  }
  for (const TBytes& block : blocks) {
    // Packet layout: byte 0 is the kind and bytes 1 to 4 are a little-endian sequence number
    // counting up from 1. The recorded block follows them.
    TBytes p(5);
    p[0] = pkSound;
    PutU32LE(p.data() + 1, ++FAudioSeq);
    p.insert(p.end(), block.begin(), block.end());
    Send(p);
  }
}

void TKelvoSession::PlaySound(TByteView AData) {
  // At least 6 bytes are needed: the 5-byte header and one byte of sound.
  if (FMuted || FPlayerFailed || AData.size() < 6) return;
  if (!FPlayer) {
    try {
      if (!FSetup.Media.SoundPlayer) throw std::runtime_error("no sound output on this system");
      FPlayer = FSetup.Media.SoundPlayer();
      if (!FPlayer) throw std::runtime_error("no sound output on this system");
    } catch (const std::exception& e) {
      Log(std::string("cannot play sound: ") + e.what());
      FPlayerFailed = true;
      // The partner gets the same 0 on ckSound that muting sends.
      PostByte(ckSound, 0);
      return;
    }
  }
  // Skips the kind byte and the 4-byte sequence number.
  FPlayer->Play(AData.subspan(5));
}

}  // namespace kelvo
