/*
 * Wires the link's callbacks into a small state machine: an ID triggers one ConnectTo, a
 * connection creates the session, and a disconnect or failure ends it. FDone makes the end final,
 * so OnEnded or OnFailed fires once and later callbacks are ignored.
 */
#include "client/shell/KelvoHelperLink.h"

namespace kelvo {

THelperLink::THelperLink(std::string ATarget, std::unique_ptr<IKelvoLink> ALink, TMakeSession AMakeSession,
                         IKelvoLog& ALog, const ITickClock& AClock)
    : FTarget(std::move(ATarget)),
      FLink(std::move(ALink)),
      FMakeSession(std::move(AMakeSession)),
      FLog(ALog, "Help " + FTarget + ": "),
      FClock(AClock) {
  FLink->OnLog = [this](const std::string& AText) { FLog.Log(AText); };
  FLink->OnID = [this] {
    if (FAsked || FDone) return;
    FAsked = true;
    FLog.Log("Connecting");
    FLink->ConnectTo(FTarget);
  };
  FLink->OnConnected = [this] {
    if (FDone) return;
    // Any earlier session is freed before a new one is made on the same link.
    FSession.reset();
    FSession = FMakeSession(*FLink, FLog);
  };
  FLink->OnDisconnected = [this] {
    if (FDone) return;
    FSession.reset();
    FDone = true;
    if (OnEnded) OnEnded();
  };
  FLink->OnFailed = [this](const std::string& AReason) { Fail(AReason); };
}

THelperLink::~THelperLink() {
  // The session goes first (it frees its viewer), then the client.
  FSession.reset();
  // The callbacks capture this, so clearing them before Close keeps a late callback from reaching
  // a destroyed object.
  FLink->OnLog = nullptr;
  FLink->OnID = nullptr;
  FLink->OnConnected = nullptr;
  FLink->OnDisconnected = nullptr;
  FLink->OnFailed = nullptr;
  FLink->Close();
}

void THelperLink::Start() {
  FStarted = FClock.TickMs();
  try {
    FLink->Start();
  } catch (const std::exception& e) {
    Fail(std::string("Could not start: ") + e.what());
  }
}

void THelperLink::Tick() {
  // Measured from Start. Once a session exists, the timeout no longer applies.
  if (!FDone && !FSession && FClock.TickMs() - FStarted >= KGiveUpMs)
    Fail("That PC did not answer. Check the ID and that it is online.");
}

void THelperLink::Fail(const std::string& AReason) {
  if (FDone) return;
  FDone = true;
  FSession.reset();
  FLog.Log("Failed: " + AReason);
  if (OnFailed) OnFailed(AReason);
}

}  // namespace kelvo
