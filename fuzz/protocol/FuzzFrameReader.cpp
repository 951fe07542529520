// The TCP frame reader on an arbitrary stream fed in arbitrary pieces. The first byte picks the
// end (relay or client limit); each later chunk starts with one byte giving the piece size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/RelayWire.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize == 0) return 0;
  const std::size_t max = (AData[0] & 1) ? KMaxClientTcpFrame : KMaxRelayTcpFrame;
  TFrameReader reader(max);
  TBytes all;  // everything fed, to check the frames against
  std::size_t taken = 0;
  std::size_t pos = 1;
  while (pos < ASize) {
    const std::size_t piece = std::min<std::size_t>(AData[pos] + 1u, ASize - pos - 1);
    const TByteView chunk(AData + pos + 1, piece);
    pos += 1 + piece;
    reader.Feed(chunk);
    all.insert(all.end(), chunk.begin(), chunk.end());
    TBytes frame;
    TFrameStatus status;
    while ((status = reader.Next(frame)) == TFrameStatus::fsFrame) {
      if (frame.empty() || frame.size() > max) std::abort();
      // The frame is exactly the bytes after its length field.
      if (GetU16BE(all.data() + taken) != frame.size() ||
          !SameBytes(frame, TByteView(all).subspan(taken + 2, frame.size())))
        std::abort();
      taken += 2 + frame.size();
    }
    if (reader.Buffered() != all.size() - taken) std::abort();
    if (status == TFrameStatus::fsBadLength) return 0;  // the connection would close here
    if (reader.Buffered() > max + 2 + 256) std::abort();  // at most one partial frame is held
  }
  return 0;
}
