/*
 * Lays out the console dashboard as a list of coloured text lines from one relay snapshot and a
 * bundle of host facts, and leaves drawing to the caller. A fixed header block covers network,
 * firewall, client counts, attempts, IDs, sessions, traffic, process and uptime, followed by up to
 * four warnings. The client table and the event list share the remaining height. The table gets
 * the height left after the lines above it, less seven, and the events fill the rest from the
 * newest end. Widths are counted in bytes, and text longer than its column is never cut.
 */
#include "relay/RelayScreen.h"

#include <algorithm>

#include "protocol/RelayCommands.h"
#include "relay/RelayText.h"

namespace kelvo {

namespace {

std::string PadRight(std::string AText, std::size_t AWidth) {
  // Longer text is returned whole, so a long endpoint pushes the later columns to the right.
  if (AText.size() < AWidth) AText.append(AWidth - AText.size(), ' ');
  return AText;
}

std::string PadLeft(const std::string& AText, std::size_t AWidth) {
  return AText.size() >= AWidth ? AText : std::string(AWidth - AText.size(), ' ') + AText;
}

std::string Separator(int AWidth) {
  std::string Line = " ";
  // Fills the width less three columns but never fewer than ten rule characters; a width of 80
  // gives 77.
  for (int i = 0; i < std::max(10, AWidth - 3); ++i) Line += "\u2500";
  return Line;
}

std::string N(std::int64_t AValue) { return std::to_string(AValue); }

}  // namespace

std::vector<TScreenLine> BuildScreen(const TRelaySnapshot& ASnap, const TScreenInfo& AInfo, int AWidth,
                                     int AHeight) {
  std::vector<TScreenLine> L;
  const TStats& S = ASnap.Stats;
  auto Add = [&](int AColor, std::string AText) { L.push_back({AColor, std::move(AText)}); };
  Add(11, " KELVO RELAY " + std::string(KRelayVersion) + " (console)    UDP " + N(AInfo.UdpPort) + "    up " +
              FormatDuration(AInfo.UptimeMs) + "    started " + AInfo.StartedText);
  Add(8, " Server key " + AInfo.KeyFingerprint + "    data in " + AInfo.DataDir +
             "    Q quit  F add firewall rule  R recheck firewall");
  Add(8, Separator(AWidth));
  if (AInfo.UdpListening)
    Add(7, " NETWORK    listening on UDP 0.0.0.0:" + N(AInfo.UdpPort) + "    this server: " + AInfo.LocalAddresses +
               "    " + AInfo.ComputerName);
  else
    Add(12, " NETWORK    NOT LISTENING on UDP " + N(AInfo.UdpPort));
  std::string Vias;
  // Joins each address with its client count, as "a (2), b (1)".
  for (const auto& [Via, Count] : ASnap.Vias) Vias += (Vias.empty() ? "" : ", ") + Via + " (" + N(Count) + ")";
  Add(7, "            public address used by clients: " + (Vias.empty() ? std::string("no clients yet") : Vias));
  Add(14, " FIREWALL   state not known on this system");
  Add(8, "            checked " + AInfo.FirewallChecked + ". Your VPS provider's firewall must also allow UDP " +
             N(AInfo.UdpPort) + " inbound.");
  Add(8, Separator(AWidth));
  Add(15, " CLIENTS    online " + N(ASnap.Online) + "    in session " + N(ASnap.InSession) + "    peak " +
              N(S.PeakOnline) + "    secure sessions " + N(ASnap.Records) + "    unique IPs " + N(ASnap.UniqueIPs));
  Add(7, " ATTEMPTS   handshakes " + N(S.Handshakes) + "    connect requests " + N(S.ConnectAttempts) +
             "    introduced " + N(S.Matched) + "    wrong ID " + N(S.UnknownIDs) + "    rate limited " +
             N(S.RateLimited));
  // Issued is the sum of the registration, used and expired counters.
  Add(7, " IDS        issued " + N(S.Registrations + S.IDsUsed + S.IDsExpired) + "    used " + N(S.IDsUsed) +
             "    expired " + N(S.IDsExpired));
  Add(7, " SESSIONS   finished " + N(S.SessionsFinished) + "    total " + FormatDuration(S.SessionTimeMs) +
             "    longest " + FormatDuration(S.LongestSessionMs) + "    online time of departed clients " +
             FormatDuration(S.OnlineTimeMs));
  Add(7, " TRAFFIC    in " + FormatByteCount(static_cast<std::uint64_t>(S.BytesIn)) + " (" + N(S.PacketsIn) +
             " pkts)    out " + FormatByteCount(static_cast<std::uint64_t>(S.BytesOut)) + " (" + N(S.PacketsOut) +
             " pkts)    bad/forged " + N(S.BadPackets) + "    left " + N(S.Departures) + "    timed out " +
             N(S.Timeouts) + "    tests " + N(S.Tests));
  Add(8, " PROCESS    memory " + AInfo.MemoryText + "    " + AInfo.OsText);
  auto Share = [](const std::string& AText) { return AText.empty() ? std::string("-") : AText + "%"; };
  Add(8, " UPTIME     24 h " + Share(AInfo.Uptime24h) + "    7 days " + Share(AInfo.Uptime7d) + "    30 days " +
             Share(AInfo.Uptime30d) + "    (since " + (AInfo.UptimeSince.empty() ? "-" : AInfo.UptimeSince) +
             ")    Manager pipe: " + AInfo.PipeText);
  if (!AInfo.Warnings.empty()) {
    Add(14, Separator(AWidth));
    // At most four warnings are shown; the rest are left out.
    for (std::size_t i = 0; i < AInfo.Warnings.size() && i < 4; ++i) Add(14, " WARNING    " + AInfo.Warnings[i]);
  }
  Add(8, Separator(AWidth));
  Add(15, " " + PadRight("ID", 12) + " " + PadRight("EXTERNAL ADDRESS", 22) + " " + PadRight("ONLINE", 11) + " " +
              PadLeft("IDLE", 5) + "  STATE");
  if (ASnap.Rows.empty()) {
    Add(8, "  (no clients online)");
  } else {
    // Rows get the height left after the lines so far, less seven, but at least three; with height
    // 40 and 17 lines above, 16 rows fit.
    const int Room = std::max(3, AHeight - static_cast<int>(L.size()) - 7);
    const std::size_t Shown = std::min(ASnap.Rows.size(), static_cast<std::size_t>(Room));
    for (std::size_t i = 0; i < Shown; ++i) {
      const TClientRow& R = ASnap.Rows[i];
      // Without registration a row is only a handshake; otherwise a nonzero SessionStart marks a
      // running session, whose length is measured from that tick.
      std::string State = !R.Registered ? "handshake only"
                          : R.SessionStart != 0
                              ? "session " + FormatDuration(AInfo.NowTick - R.SessionStart) + " with " +
                                    FormatID(R.SessionPartner)
                              : "waiting";
      std::string Id = R.Registered && !R.ID.empty() ? FormatID(R.ID) : "-";
      std::string Online = R.Registered ? FormatDuration(AInfo.NowTick - R.OnlineSince) : "-";
      // Dark grey for handshake-only rows, light green in a session and grey while waiting,
      // matching the state text.
      int Color = !R.Registered ? 8 : R.SessionStart != 0 ? 10 : 7;
      Add(Color, " " + PadRight(Id, 12) + " " + PadRight(R.Endpoint, 22) + " " + PadRight(Online, 11) + " " +
                     PadLeft(N(static_cast<std::int64_t>((AInfo.NowTick - R.LastSeen) / 1000)), 4) + "s  " + State);
    }
    // Counts the rows cut off by the height limit.
    if (Shown < ASnap.Rows.size()) Add(8, "  ... and " + N(static_cast<std::int64_t>(ASnap.Rows.size() - Shown)) + " more");
  }
  Add(8, Separator(AWidth));
  Add(15, " RECENT EVENTS (full log in " + AInfo.LogFile + ")");
  // Starts the events late enough that the screen ends at AHeight lines: with 30 events, 35 lines
  // already built and height 40, First is 25 and the newest five are shown. When the lines above
  // already fill the height, no event is shown.
  const long First = std::max<long>(0, static_cast<long>(AInfo.Events.size()) + static_cast<long>(L.size()) - AHeight);
  for (std::size_t i = static_cast<std::size_t>(First); i < AInfo.Events.size(); ++i) Add(7, " " + AInfo.Events[i]);
  return L;
}

}  // namespace kelvo
