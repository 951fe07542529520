/*
 * Feeds input records as frame acks into senders of both modes.
 */
#include "fuzz/frames/SenderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvo::fuzz::FeedSender(data, size, kelvo::pkFrameAck);
  return 0;
}
