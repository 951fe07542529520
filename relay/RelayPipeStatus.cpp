/*
 * Formats the STATUS reply for the control socket. BuildStatusReport writes the fixed key=value
 * lines, then one tab-separated row per client, then the [sessions] and [warnings] sections.
 * TControlReply buffers keep the whole under ALimit bytes. The later sections are built first and
 * their size is reserved, so the client rows are the part that gives way, and the rows left out
 * are counted in an extra warning. StatusWarnings draws its warnings from the statistics and the
 * process facts. ClientRow describes one client relative to the report's NowTick.
 */
#include "relay/RelayPipeStatus.h"

#include "relay/RelayPipe.h"
#include "protocol/RelayCommands.h"
#include "relay/RelayText.h"

namespace kelvo {

namespace {

std::string Bool(bool AValue) { return AValue ? "True" : "False"; }

std::string PortList(const std::vector<std::uint16_t>& APorts) {
  std::string Out;
  for (std::uint16_t P : APorts) Out += (Out.empty() ? "" : ",") + std::to_string(P);
  // An empty list shows as "0", so the value is never blank; {8080, 443} gives "8080,443".
  return Out.empty() ? "0" : Out;
}

std::string ViaText(const TRelayStatus& AStatus) {
  std::string Out;
  for (const auto& [Via, Count] : AStatus.Vias)
    Out += (Out.empty() ? "" : ", ") + Via + " (" + std::to_string(Count) + ")";
  return Out.empty() ? "no clients yet" : Out;
}

std::string Since(std::uint64_t ANow, std::uint64_t AThen) {
  // Clamps to zero when AThen lies after ANow, so the unsigned subtraction never wraps.
  return FormatDuration(ANow > AThen ? static_cast<std::int64_t>(ANow - AThen) : 0);
}

std::string ClientRow(const TStatusClient& C, std::uint64_t ANow) {
  // An ID is shown only after the client has registered; before that, both the ID and the
  // online-time columns show "-".
  const bool HasID = C.Registered && !C.ID.empty();
  std::string State;
  if (!C.Registered)
    State = "handshake only";
  else if (C.SessionStart != 0)
    State = "session " + Since(ANow, C.SessionStart) + " with " + FormatID(C.SessionPartner) +
            (C.Relayed ? ", through the relay" : "");
  else
    State = "waiting";
  std::string Lifetime;
  if (C.Pinned)
    Lifetime = "pinned";
  else if (HasID)
    Lifetime = Since(C.IDIssued + TRelay::KIdLifetimeMs, ANow);
  // Whole seconds since LastSeen, so 2500 ms gives "2 s"; a LastSeen later than NowTick gives 0.
  const std::uint64_t Idle = ANow > C.LastSeen ? (ANow - C.LastSeen) / 1000 : 0;
  return ControlText(HasID ? FormatID(C.ID) : "-") + "\t" + ControlText(C.Endpoint) + "\t" +
         ControlText(C.LocalIP.empty() ? "-" : C.LocalIP + ":" + std::to_string(C.LocalPort)) + "\t" +
         (HasID ? Since(ANow, C.OnlineSince) : "-") + "\t" + std::to_string(Idle) + " s\t" + ControlText(State) +
         "\t" + Lifetime;
}

}  // namespace

std::vector<std::string> StatusWarnings(const TRelayStatus& AStatus, const TStatusInfo& AInfo) {
  std::vector<std::string> W;
  const std::string Port = std::to_string(AInfo.UdpPort);
  if (!AInfo.UdpListening) W.push_back("Not listening on UDP " + Port + ".");
  // "No packets received yet" applies only once uptime passes 120000 ms (two minutes). After a
  // first packet, the check becomes 600000 ms (ten minutes) of silence instead.
  if (AStatus.Stats.LastPacket == 0 && AInfo.UptimeMs > 120000)
    W.push_back("No packets received yet. Check the VPS provider firewall (UDP " + Port +
                "), the server's firewall and the Host in Kelvo.ini.");
  else if (AStatus.Stats.LastPacket != 0 && AInfo.NowTick > AStatus.Stats.LastPacket + 600000)
    W.push_back("No packets for 10 minutes.");
  for (const TStatusClient& C : AStatus.Clients)
    if (C.Handshakes >= 3 && C.DataPackets == 0)
      W.push_back(ControlText(C.Endpoint) +
                  " keeps restarting the handshake: the relay's answers do not arrive there (its outbound UDP is "
                  "blocked, or it runs an old Kelvo version).");
  if (AStatus.Stats.RateLimited > 0)
    W.push_back(std::to_string(AStatus.Stats.RateLimited) +
                " requests were rate limited (wrong IDs, failed sign-ins, address book floods or handshake floods).");
  return W;
}

std::string BuildStatusReport(const TRelayStatus& AStatus, const TStatusInfo& AInfo, std::size_t ALimit) {
  const TStats& S = AStatus.Stats;
  const std::uint64_t Now = AInfo.NowTick;
  std::vector<std::pair<const char*, std::string>> Keys = {
      {"version", std::string(KRelayVersion)},
      {"port", std::to_string(AInfo.UdpPort)},
      {"listening", Bool(AInfo.UdpListening)},
      {"tcpport", PortList(AInfo.TcpConfigured)},
      {"tcp.listening", Bool(!AInfo.TcpListening.empty())},
      {"tcp.ports", PortList(AInfo.TcpListening)},
      {"tcp.error", ControlText(AInfo.TcpError)},
      {"tcp.clients", std::to_string(AInfo.TcpClients)},
      {"fwd.packets", std::to_string(S.FwdPackets)},
      {"fwd.bytes", FormatByteCount(static_cast<std::uint64_t>(S.FwdBytes))},
      {"fwd.dropped", std::to_string(S.FwdDropped)},
      {"fwd.pairs", std::to_string(AStatus.FwdPairs)},
      {"fwtcp.known", Bool(false)},
      {"fwtcp.allowed", Bool(false)},
      {"fwtcp.rule", ""},
      {"fwtcp.block", ""},
      {"mirror.on", Bool(false)},
      {"mirror.serving", Bool(false)},
      {"mirror.build", "0"},
      {"started", AInfo.Started},
      {"uptime", FormatDuration(static_cast<std::int64_t>(AInfo.UptimeMs))},
      {"uptime.24h", ""},
      {"uptime.7d", ""},
      {"uptime.30d", ""},
      {"uptime.since", ""},
      {"console", Bool(AInfo.Console)},
      {"serverkey", AInfo.ServerKey},
      {"datadir", ControlText(AInfo.DataDir)},
      {"logfile", ControlText(AInfo.LogFile)},
      {"localaddresses", ControlText(AInfo.LocalAddresses)},
      {"via", ControlText(ViaText(AStatus))},
      {"online", std::to_string(AStatus.Online)},
      {"insession", std::to_string(AStatus.InSession)},
      {"peak", std::to_string(S.PeakOnline)},
      {"secure", std::to_string(AStatus.Records)},
      {"uniqueips", std::to_string(AStatus.UniqueIPs)},
      {"handshakes", std::to_string(S.Handshakes)},
      {"registrations", std::to_string(S.Registrations)},
      {"connects", std::to_string(S.ConnectAttempts)},
      {"introduced", std::to_string(S.Matched)},
      {"wrongid", std::to_string(S.UnknownIDs)},
      {"ratelimited", std::to_string(S.RateLimited)},
      {"idsused", std::to_string(S.IDsUsed)},
      {"idsexpired", std::to_string(S.IDsExpired)},
      {"sessions", std::to_string(S.SessionsFinished)},
      {"sessiontime", FormatDuration(static_cast<std::int64_t>(S.SessionTimeMs))},
      {"longest", FormatDuration(static_cast<std::int64_t>(S.LongestSessionMs))},
      {"onlinetime", FormatDuration(static_cast<std::int64_t>(S.OnlineTimeMs))},
      {"bytesin", FormatByteCount(static_cast<std::uint64_t>(S.BytesIn))},
      {"bytesout", FormatByteCount(static_cast<std::uint64_t>(S.BytesOut))},
      {"packetsin", std::to_string(S.PacketsIn)},
      {"packetsout", std::to_string(S.PacketsOut)},
      {"bad", std::to_string(S.BadPackets)},
      {"departures", std::to_string(S.Departures)},
      {"timeouts", std::to_string(S.Timeouts)},
      {"tests", std::to_string(S.Tests)},
      {"memory", AInfo.Memory},
      {"brand.name", ControlText(AInfo.BrandName)},
      {"brand.logo", ControlText(AInfo.BrandLogoHash)},
      {"fw.known", Bool(false)},
      {"fw.enabled", Bool(false)},
      {"fw.profiles", ""},
      {"fw.allowed", Bool(false)},
      {"fw.rule", ""},
      {"fw.block", ""},
      {"fw.error", "the firewall state is not read on this system"},
      {"fw.checked", AInfo.FirewallChecked},
  };

  // The sections after the client rows are built first, so that the rows can give way to them.
  TControlReply Tail(ALimit);
  Tail.AddLine("[sessions]");
  // Only clients whose SessionRole is 'H' add a line, giving the partner's ID, then the client's
  // own ID, then the session's running time.
  for (const TStatusClient& C : AStatus.Clients)
    if (C.SessionStart != 0 && C.SessionRole == 'H')
      Tail.AddLine(FormatID(C.SessionPartner) + "\t" + FormatID(C.ID) + "\t" + Since(Now, C.SessionStart));
  Tail.AddLine("[warnings]");
  std::vector<std::string> Warnings = StatusWarnings(AStatus, AInfo);
  // Room for the warning about rows left out, should one be needed.
  const std::size_t Reserve = 120;

  TControlReply Reply(ALimit);
  for (const auto& [Key, Value] : Keys) Reply.AddLine(std::string(Key) + "=" + Value);
  Reply.AddLine("[clients]");
  std::string TailText = Tail.Take();
  std::size_t WarningBytes = 0;
  for (const std::string& W : Warnings) WarningBytes += W.size() + 2;
  std::size_t LeftOut = 0;
  for (const TStatusClient& C : AStatus.Clients) {
    const std::string Row = ClientRow(C, Now);
    // A row is added only while it fits together with the tail sections, the warnings, Reserve and
    // 4 more bytes. For example, with Room 1000, a tail of 300 and warnings of 200, rows of up to
    // 376 bytes fit. Once one row is left out, every later row is too, so the rows shown are an
    // unbroken prefix of the snapshot.
    if (LeftOut == 0 && Reply.Room() >= Row.size() + TailText.size() + WarningBytes + Reserve + 4 &&
        Reply.AddLine(Row))
      continue;
    ++LeftOut;
  }
  if (LeftOut > 0)
    Warnings.push_back(std::to_string(LeftOut) + " more clients are online than this report has room for.");
  std::string Out = Reply.Take();
  Out += "\r\n" + TailText;
  // The warnings get only what the limit leaves after the text so far and its CRLF; std::min keeps
  // the subtraction from wrapping when Out already fills ALimit.
  TControlReply WarningLines(ALimit - std::min(ALimit, Out.size() + 2));
  for (const std::string& W : Warnings) WarningLines.AddLine(W);
  if (!WarningLines.Empty()) Out += "\r\n" + WarningLines.Take();
  return Out;
}

}  // namespace kelvo
