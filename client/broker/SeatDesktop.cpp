/*
 * Serves capture and input for whichever X display the seat shows, on behalf of the broker's own
 * session. Each Capture or Inject first calls Follow. Follow takes the active session when it is
 * the broker's own or a greeter, and otherwise the broker's own session. It rejects Wayland and
 * rechecks the X server at most every KServerCheckMs. Open copies the display's cookie into the
 * broker's authority file and connects a capturer and an injector. Refuse drops both, so the next
 * call reconnects from scratch.
 */
#include "client/broker/SeatDesktop.h"

#include "base/AtomicFile.h"
#include "client/broker/DesktopBrokerAgent.h"
#include "client/media/input/KelvoInput.h"

namespace kelvo {
namespace {

// The server is checked again this often, so a display whose server was replaced is not
// reconnected to blindly.
constexpr std::uint64_t KServerCheckMs = 1000;

}  // namespace

TSeatDesktop::TSeatDesktop(TSeatDesktopSetup ASetup) : FSetup(std::move(ASetup)) {}

void TSeatDesktop::Refuse(const std::string& AWhy) {
  FCapturer.reset();
  FInjector.reset();
  FDisplay.clear();
  FServerPid = 0;
  // Open clears FLastRefusal, so the same reason is logged again after a successful open.
  if (AWhy == FLastRefusal) return;  // once per reason, not once per picture
  FLastRefusal = AWhy;
  if (FSetup.Log) FSetup.Log("Desktop broker cannot serve the screen: " + AWhy);
}

bool TSeatDesktop::Follow() {
  std::optional<TLoginSession> shown = FSetup.Sessions->ActiveSession();
  // An active session of another user that is not a greeter is never followed; the broker's own
  // session is used instead.
  if (!shown || !(shown->Id == FSetup.SessionId || IsGreeterSession(*shown)))
    shown = FSetup.Sessions->Session(FSetup.SessionId);
  if (!shown) {
    Refuse("session " + FSetup.SessionId + " is gone");
    return false;
  }
  if (shown->Type == "wayland") {
    Refuse("session " + shown->Id + " is a Wayland session, which cannot be captured through X11");
    return false;
  }
  const std::uint64_t now = FSetup.Clock->TickMs();
  // Fast path: same display, connection open and checked less than 1000 ms ago, e.g. checked at
  // 5000, a call at 5600 reuses it and one at 6000 checks again.
  if (FCapturer && shown->Display == FDisplay && now - FCheckedAt < KServerCheckMs) return true;
  TTrustedServer server;
  std::string why;
  if (!CheckSessionServer(*shown, FSetup.XSocketFolder, server, &why)) {
    Refuse(why);
    return false;
  }
  // The check time is stamped only when the server passed.
  FCheckedAt = now;
  // A new server process on the same display forces a reopen with its fresh cookie.
  if (FCapturer && shown->Display == FDisplay && server.Pid == FServerPid) return true;
  return Open(*shown, server);
}

bool TSeatDesktop::Open(const TLoginSession& ASession, const TTrustedServer& AServer) {
  int number = 0;
  TBytes cookie;
  std::string why;
  if (!LocalDisplayNumber(ASession.Display, number) ||
      !ReadDisplayCookie(AServer.AuthFile, AServer.Uid, number, cookie, &why)) {
    Refuse("display " + ASession.Display + ": " + why);
    return false;
  }
  TAtomicFile authority(FSetup.AuthorityFile, 0600);
  // The cookie goes into the file that XAUTHORITY names for this process before the X connections
  // below are made, so they can authenticate.
  if (!authority.Write(AuthorityEntry(number, cookie)) || !authority.Commit()) {
    Refuse("cannot write " + FSetup.AuthorityFile + ": " + authority.Error());
    return false;
  }
  FCapturer = std::make_unique<TScreenCapturer>(CreateX11ScreenSystem(ASession.Display));
  FCapturer->SetAllowSecureDesktop(true);
  FInjector = std::make_shared<TInputInjector>(CreateX11InputDevice(ASession.Display));
  FDisplay = ASession.Display;
  FServerPid = AServer.Pid;
  FLastRefusal.clear();
  if (FSetup.Log) FSetup.Log("Desktop broker serves display " + FDisplay + " of session " + ASession.Id);
  return true;
}

bool TSeatDesktop::Capture(bool AFull, const TRect& AArea, TBytes& AUpdate) {
  if (!Follow()) return false;
  // Follow returning true means FCapturer and FInjector exist: both fast paths need FCapturer, and
  // Open sets both. The area is reset only when it changes.
  if (!(FCapturer->Area() == AArea)) FCapturer->SetArea(AArea);
  AUpdate = FCapturer->CaptureUpdate(AFull);
  return true;
}

bool TSeatDesktop::Inject(const TInputEvent& AEvent, const TRect& AArea) {
  if (!Follow()) return false;
  SetCaptureArea(AArea);
  FInjector->Inject(AEvent);
  return true;
}

}  // namespace kelvo
