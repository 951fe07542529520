// The registry as the control socket's status report needs it, copied out under the lock.
#include <algorithm>
#include <map>

#include "relay/RelayCore.h"

namespace kelvo {

// Holding FLock across SettleRoutes and the whole copy keeps the counts and the client rows
// consistent with each other, and the returned status holds its own copied values after the lock
// is released.
TRelayStatus TRelay::StatusSnapshot() {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  SettleRoutes();
  TRelayStatus Status;
  Status.Stats = FStats;
  Status.Online = FByID.size();
  Status.Records = FClients.size();
  Status.UniqueIPs = FSeenIPs.size();
  std::map<std::string, int> Vias;
  Status.Clients.reserve(FClients.size());
  for (const auto& [Key, Rec] : FClients) {
    // Only the record in role 'H' with a nonzero SessionStart counts, so the other side of a
    // session adds nothing to InSession or FwdPairs.
    const bool Helped = Rec->SessionStart != 0 && Rec->SessionRole == 'H';
    if (Helped) ++Status.InSession;
    if (Helped && Rec->FwdBytes > 0 && Rec->Partner) ++Status.FwdPairs;
    if (!Rec->Via.empty()) ++Vias[Rec->Via];
    TStatusClient C;
    C.ID = Rec->ID;
    C.Endpoint = Rec->Endpoint;
    C.LocalIP = Rec->LocalIP;
    C.LocalPort = Rec->LocalPort;
    C.SessionPartner = Rec->SessionPartner;
    C.Registered = Rec->Registered;
    C.Pinned = Rec->Pinned;
    C.Relayed = Rec->FwdBytes > 0;
    C.SessionRole = Rec->SessionRole;
    C.Handshakes = Rec->Handshakes;
    C.DataPackets = Rec->DataPackets;
    C.FirstSeen = Rec->FirstSeen;
    C.LastSeen = Rec->LastSeen;
    C.OnlineSince = Rec->OnlineSince;
    C.SessionStart = Rec->SessionStart;
    C.IDIssued = Rec->IDIssued;
    Status.Clients.push_back(std::move(C));
  }
  // The rows are listed oldest FirstSeen first; stable_sort keeps rows with equal FirstSeen in the
  // order FClients yielded them.
  std::stable_sort(Status.Clients.begin(), Status.Clients.end(),
                   [](const TStatusClient& A, const TStatusClient& B) { return A.FirstSeen < B.FirstSeen; });
  // Vias is built from a std::map, so the via counts come out sorted by via name.
  Status.Vias.assign(Vias.begin(), Vias.end());
  return Status;
}

}  // namespace kelvo
