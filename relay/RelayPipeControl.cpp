// The control socket's requests served by the relay process itself: NOOP, STATUS, EVENTS and
// QUIT. Every other request goes to the host's ControlExtension first.
#include <array>
#include <cstdlib>
#include <string_view>

#include "crypto/KelvoCrypto.h"
#include "relay/RelayHost.h"
#include "relay/RelayPipeServer.h"
#include "relay/RelayPipeStatus.h"
#include "relay/RelayStoreControl.h"
#include "relay/RelayTcpServer.h"
#include "relay/RelayUdp.h"

namespace kelvo {

namespace {

// Requests of the protocol whose handlers live in other units of the relay.
constexpr std::array<std::string_view, 23> KOtherRequests = {
    "BRANDGET",  "BRANDSET",  "SESSIONS",  "SESSIONSFILE", "SUPPORTARCHIVE", "REPORTS",  "REPORTSFILE", "MAILGET",
    "MAILSET",   "MAILTEST",  "FEEDBACKGET", "FEEDBACKSET", "REPORTGET",    "REPORTSET", "REPORTSEND", "BACKUPGET",
    "BACKUPSET", "BACKUPNOW", "MIRRORGET", "MIRRORSET",    "MIRRORNOW",      "FIREWALL", "UPDATESIGN"};

std::uint64_t ParseSequence(const std::string& AText) {
  if (AText.empty() || AText.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(AText.c_str(), nullptr, 10);
}

}  // namespace

void TRelayHost::StartControl(bool AConsole) {
  FConsoleMode = AConsole;
  // The stores answer their own requests unless a caller set another extension first.
  if (!ControlExtension)
    ControlExtension = [this](const std::vector<std::string>& AFields) { return HandleStoreControl(*FRelay, AFields); };
  try {
    FPipe = std::make_unique<TRelayPipeServer>(RelayControlPath(FDataDir),
                                               [this](const std::string& ARequest) { return HandleControl(ARequest); });
    FPipe->OnProblem = [this](const std::string& AText) { FEvents->Event(AText); };
    FConsolePipe = AConsole;
  } catch (const ERelayPipeBusy&) {
    FEvents->Event("Another Kelvo Out Relay server already answers the Manager; this console does not serve the "
                   "Manager's pipe");
  } catch (const std::exception& E) {
    FEvents->Event(std::string("Control socket: ") + E.what() + "; the Manager cannot reach this relay");
  }
}

std::string TRelayHost::HandleControl(const std::string& ARequest) {
  const std::vector<std::string> Fields = SplitControlRequest(ARequest);
  if (Fields.empty()) return ControlError("Empty request");
  const std::string& Name = Fields[0];

  if (Name == "NOOP") return "OK";

  if (Name == "EVENTS") {
    const std::uint64_t After = ParseSequence(ControlArg(Fields, 1));
    // The lines and their sequence number must belong together: read again when an event
    // arrived in between.
    std::vector<std::string> Lines;
    std::uint64_t Seq = 0;
    for (;;) {
      Seq = FEvents->Sequence();
      Lines = FEvents->Lines();
      if (FEvents->Sequence() == Seq) break;
    }
    const std::uint64_t First = Seq - Lines.size() + 1;  // sequence number of Lines[0]
    TControlReply Body(KControlMaxReply - 64);
    std::uint64_t Next = Seq;
    for (std::size_t i = 0; i < Lines.size(); ++i) {
      const std::uint64_t LineSeq = First + i;
      if (LineSeq <= After) continue;
      if (!Body.AddLine(Lines[i])) {
        Next = LineSeq - 1;  // the rest follows with the next request
        break;
      }
    }
    std::string Reply = "NEXT\t" + std::to_string(Next);
    if (!Body.Empty()) Reply += "\r\n" + Body.Take();
    return Reply;
  }

  if (Name == "STATUS") {
    const std::uint64_t Now = RelayTickNow();
    TStatusInfo Info;
    Info.NowTick = Now;
    Info.UptimeMs = Now - FStartTick;
    Info.UdpPort = FPort;
    Info.UdpListening = FUdp && FUdp->HasUdp();
    Info.TcpConfigured = FTcpConfigured;
    Info.TcpListening = FTcpListening;
    Info.TcpError = FTcpError;
    Info.TcpClients = FTcp ? FTcp->Count() : 0;
    Info.Started = FStartText;
    Info.Console = FConsoleMode;
    Info.ServerKey = KeyFingerprint(FKey->PublicKey());
    Info.DataDir = FDataDir;
    Info.LogFile = FEvents->LogFile();
    Info.LocalAddresses = FLocalAddresses;
    Info.Memory = RelayMemoryText();
    Info.FirewallChecked = FFirewallChecked;
    if (ControlExtension) {
      // The brand lives in its own store; its request gives the name and the logo's hash.
      std::optional<std::string> Brand = ControlExtension({"BRANDGET"});
      if (Brand && !IsControlError(*Brand)) {
        const std::vector<std::string> Parts = SplitControlRequest("-\t" + *Brand);
        Info.BrandName = ControlArg(Parts, 1);
        Info.BrandLogoHash = ControlArg(Parts, 2);
      }
    }
    return BuildStatusReport(FRelay->StatusSnapshot(), Info, KControlMaxReply);
  }

  if (Name == "QUIT") {
    if (!FConsoleMode) return ControlError("Only the console can be closed this way");
    FEvents->Event("Closed from Kelvo Out Relay server Manager");
    FQuitRequested = true;
    return "OK";
  }

  if (ControlExtension) {
    if (std::optional<std::string> Reply = ControlExtension(Fields)) return std::move(*Reply);
  }
  for (std::string_view Other : KOtherRequests)
    if (Name == Other) return ControlNotAvailable(Name);
  return ControlError("Unknown request " + Name);
}

}  // namespace kelvo
