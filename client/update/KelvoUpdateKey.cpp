/*
 * Supplies the update verification key from a hex string set at build time, empty when the build
 * defines none.
 */
#include "base/Hex.h"
#include "client/update/KelvoUpdateFile.h"

#ifndef KELVO_UPDATE_PUBLIC_KEY
#define KELVO_UPDATE_PUBLIC_KEY ""
#endif

namespace kelvo {

TBytes UpdatePublicKey() { return HexToBytes(KELVO_UPDATE_PUBLIC_KEY); }

}  // namespace kelvo
