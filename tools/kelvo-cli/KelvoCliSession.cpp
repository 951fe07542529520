// kelvo-cli --session: registers with the relay, connects (helper) or waits (helped), and runs
// the real TKelvoSession with a headless consent answer, a headless viewer that can write the
// picture to a PNG file, and one output line per event.
#include "tools/kelvo-cli/KelvoCliSession.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/EventLoop.h"
#include "base/TickClock.h"
#include "client/net/KelvoNet.h"
#include "client/net/KelvoNetDriver.h"
#include "client/session/HeadlessViewer.h"
#include "client/session/KelvoSession.h"
#include "client/session/KelvoTools.h"
#include "client/session/KelvoToolsPlatform.h"
#include "client/session/LoopScheduler.h"
#include "client/session/SessionAdapters.h"

namespace kelvo {

namespace {

std::atomic<bool> GQuit{false};
std::atomic<bool> GSnapshot{false};
void OnQuit(int) { GQuit = true; }
void OnSnapshot(int) { GSnapshot = true; }

void Line(const std::string& AText) {
  std::fputs((AText + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The counter x11-probe draws in a picture's top-left corner: 32 cells of 8 x 8 pixels, most
// significant bit first, white for 1 (read at each cell's centre, so H.264 blur does not matter).
std::optional<std::uint32_t> ProbeCounter(const TBitmap32& APicture) {
  if (APicture.Width() < 32 * 8 || APicture.Height() < 8) return std::nullopt;
  std::uint32_t value = 0;
  for (int bit = 0; bit < 32; ++bit) value = value << 1 | (APicture.Row(4)[(bit * 8 + 4) * 4 + 1] >= 128 ? 1u : 0u);
  return value;
}

std::uint64_t MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::uint64_t(t.tv_sec) * 1000 + std::uint64_t(t.tv_nsec) / 1000000;
}

struct TSessionOptions {
  std::string Role;  // helped | helper
  std::string RelayHost;
  std::uint16_t RelayPort = 47800;
  std::string Key;
  std::optional<std::string> TcpPorts;
  std::string Connect;
  std::optional<TConsentAnswer> Consent;  // nothing: no answer, denied after 30 s
  std::optional<std::string> Password;
  std::string Snapshot;
  int SnapshotAfter = 1;
  bool NoVideo = false;
  bool ReadCounter = false;
  bool Inject = false;
  std::vector<TInputEvent> SendInput;  // helper: sent once after the first picture
  bool NoWallpaper = true;
  bool Once = false;
  double ExitAfter = 0;
  // Session tools: sent once the session is allowed (helper: the first mode; helped: consent).
  std::vector<std::string> SendFiles;
  std::vector<std::string> Chats;
  std::string DownloadDir;  // empty: the XDG download folder
  std::string ProfileName;  // helper: the name sent in the profile
};

// "KIND:X:Y:DATA,..." with kinds 1 to 6 and coordinates that fit the wire's 16 bits.
bool ParseInputList(const std::string& AText, std::vector<TInputEvent>& AEvents) {
  std::istringstream items(AText);
  std::string item;
  while (std::getline(items, item, ',')) {
    long kind = 0, x = 0, y = 0, data = 0;
    char c1 = 0, c2 = 0, c3 = 0;
    std::istringstream in(item);
    if (!(in >> kind >> c1 >> x >> c2 >> y >> c3 >> data) || c1 != ':' || c2 != ':' || c3 != ':') return false;
    in >> std::ws;
    if (!in.eof() || kind < 1 || kind > 6 || x < -32768 || x > 32767 || y < -32768 || y > 32767 ||
        data < INT32_MIN || data > INT32_MAX)
      return false;
    TInputEvent e;
    e.Kind = static_cast<std::uint8_t>(kind);
    e.X = static_cast<std::int16_t>(x);
    e.Y = static_cast<std::int16_t>(y);
    e.Data = static_cast<std::int32_t>(data);
    AEvents.push_back(e);
  }
  return !AEvents.empty();
}

void Usage(std::FILE* AOut) {
  std::fprintf(AOut,
               "usage: kelvo-cli --session helped|helper --relay HOST[:PORT] [--key HEX] [--tcp-ports LIST]\n"
               "                 [--connect ID] [--consent deny|view|control] [--password TEXT]\n"
               "                 [--snapshot FILE] [--snapshot-after N] [--no-video] [--once]\n"
               "                 [--inject] [--send-input LIST] [--exit-after SECS]\n"
               "                 [--send-file PATH]... [--chat TEXT]... [--download-dir DIR] [--name NAME]\n"
               "\n"
               "  --session ROLE       helped: wait for a helper and share this display ($DISPLAY);\n"
               "                       helper: connect to --connect ID and show its pictures\n"
               "  --consent ANSWER     helped: the answer to the consent question (without it the\n"
               "                       question goes unanswered and counts as deny after 30 s)\n"
               "  --password TEXT      helped: unattended access with this password;\n"
               "                       helper: the password given when the other PC asks for it\n"
               "  --snapshot FILE      helper: write the picture as PNG after N pictures and on SIGUSR1\n"
               "  --snapshot-after N   pictures before the first snapshot (default 1)\n"
               "  --no-video           helper: announce that H.264 cannot be shown (tiles only)\n"
               "  --read-counter       helper: read the 32-cell counter x11-probe --clock draws at the\n"
               "                       picture's top-left and print COUNTER <value> AT <monotonic ms>\n"
               "                       whenever it changes\n"
               "  --inject             helped: also apply the helper's input on this display\n"
               "  --send-input LIST    helper: after the first picture send these input events,\n"
               "                       KIND:X:Y:DATA separated by commas (kinds as in INPUT lines)\n"
               "  --once               exit when the first session ends\n"
               "  --send-file PATH     send this file once the session is allowed (repeatable)\n"
               "  --chat TEXT          send this chat line once the session is allowed (repeatable)\n"
               "  --download-dir DIR   received files go to DIR/Kelvo Out (default: the XDG\n"
               "                       download folder)\n"
               "  --name NAME          helper: the name in the profile sent to the other PC\n"
               "  (this program never restarts the PC: a restart request is printed and refused)\n"
               "\n"
               "Output, one line per event: ID <id>, CONNECTED <direct|relay> CHECK <ddd ddd>,\n"
               "CONSENT <deny|view|control>, MODE <n>, PICTURE <w>x<h> <tiles|h264> FPS <n>,\n"
               "RATE <30|60> <reason>, SNAPSHOT <file> <w>x<h>, INPUT <kind> <x> <y> <data>, COUNTER,\n"
               "TOOLS <chat-and-files log line>, RECEIVED <path> <bytes> OF <announced> MS <ms>,\n"
               "SENDING <n> FILES <m> CHATS, RESTART ASKED, DISCONNECTED, FAILED <text>, LOG <text>.\n");
}

bool Parse(int argc, char** argv, TSessionOptions& AOpt, std::string& AError) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        AError = a + " needs a value";
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--session") {
      if (!(v = value())) return false;
      AOpt.Role = *v;
    } else if (a == "--relay") {
      if (!(v = value())) return false;
      auto colon = v->rfind(':');
      AOpt.RelayHost = v->substr(0, colon);
      if (colon != std::string::npos) {
        long port = std::strtol(v->c_str() + colon + 1, nullptr, 10);
        if (port < 1 || port > 65535) {
          AError = "bad relay port in " + *v;
          return false;
        }
        AOpt.RelayPort = static_cast<std::uint16_t>(port);
      }
    } else if (a == "--key") {
      if (!(v = value())) return false;
      AOpt.Key = *v;
    } else if (a == "--tcp-ports") {
      if (!(v = value())) return false;
      AOpt.TcpPorts = *v;
    } else if (a == "--connect") {
      if (!(v = value())) return false;
      AOpt.Connect = *v;
      AOpt.Connect.erase(std::remove(AOpt.Connect.begin(), AOpt.Connect.end(), ' '), AOpt.Connect.end());
    } else if (a == "--consent") {
      if (!(v = value())) return false;
      if (*v == "deny")
        AOpt.Consent = caDeny;
      else if (*v == "view")
        AOpt.Consent = caViewOnly;
      else if (*v == "control")
        AOpt.Consent = caControl;
      else {
        AError = "--consent takes deny, view or control";
        return false;
      }
    } else if (a == "--password") {
      if (!(v = value())) return false;
      AOpt.Password = *v;
    } else if (a == "--snapshot") {
      if (!(v = value())) return false;
      AOpt.Snapshot = *v;
    } else if (a == "--snapshot-after") {
      if (!(v = value())) return false;
      AOpt.SnapshotAfter = std::max(1, std::atoi(v->c_str()));
    } else if (a == "--exit-after") {
      if (!(v = value())) return false;
      AOpt.ExitAfter = std::atof(v->c_str());
    } else if (a == "--no-video") {
      AOpt.NoVideo = true;
    } else if (a == "--read-counter") {
      AOpt.ReadCounter = true;
    } else if (a == "--once") {
      AOpt.Once = true;
    } else if (a == "--inject") {
      AOpt.Inject = true;
    } else if (a == "--send-input") {
      if (!(v = value())) return false;
      if (!ParseInputList(*v, AOpt.SendInput)) {
        AError = "--send-input takes KIND:X:Y:DATA items separated by commas";
        return false;
      }
    } else if (a == "--send-file") {
      if (!(v = value())) return false;
      AOpt.SendFiles.push_back(*v);
    } else if (a == "--chat") {
      if (!(v = value())) return false;
      AOpt.Chats.push_back(*v);
    } else if (a == "--download-dir") {
      if (!(v = value())) return false;
      AOpt.DownloadDir = *v;
    } else if (a == "--name") {
      if (!(v = value())) return false;
      AOpt.ProfileName = *v;
    } else if (a == "-h" || a == "--help") {
      Usage(stdout);
      std::exit(0);
    } else {
      AError = "unknown option " + a;
      return false;
    }
  }
  if (AOpt.Role != "helped" && AOpt.Role != "helper") {
    AError = "--session takes helped or helper";
    return false;
  }
  if (AOpt.RelayHost.empty()) {
    AError = "--relay is required";
    return false;
  }
  if (AOpt.Role == "helper" && AOpt.Connect.empty()) {
    AError = "--session helper needs --connect ID";
    return false;
  }
  return true;
}

// The consent question answered from the command line (or never: denied after 30 s, as the
// dialog does).
class TCliConsent final : public IConsentPrompt {
 public:
  TCliConsent(TEventLoop& ALoop, std::optional<TConsentAnswer> AAnswer) : FLoop(ALoop), FAnswer(AAnswer) {}
  void Ask(const TConsentRequest& ARequest, std::function<void(TConsentAnswer)> ADone) override {
    Line("ASKED " + (ARequest.Helper.empty() ? std::string("A helper") : ARequest.Helper) + " FROM " +
         ARequest.Address + " CHECK " + ARequest.CheckNumber);
    if (FAnswer)
      FLoop.Post([ADone, a = *FAnswer] { ADone(a); });
    else
      FLoop.PostDelayed(30000, [ADone] { ADone(caDeny); });
  }

 private:
  TEventLoop& FLoop;
  std::optional<TConsentAnswer> FAnswer;
};

// Prints every input event and, with --inject, applies it on this display too.
class TCliInjector final : public IInputInjector {
 public:
  explicit TCliInjector(bool AApply) {
    if (AApply) FReal = std::make_unique<TRealInputInjector>();
  }
  void Inject(const TInputEvent& AEvent) override {
    Line("INPUT " + std::to_string(AEvent.Kind) + " " + std::to_string(AEvent.X) + " " + std::to_string(AEvent.Y) +
         " " + std::to_string(AEvent.Data));
    if (FReal) FReal->Inject(AEvent);
  }
  void ReleaseAll() override {
    Line("INPUT RELEASE-ALL");
    if (FReal) FReal->ReleaseAll();
  }

 private:
  std::unique_ptr<TRealInputInjector> FReal;
};

// The helped PC's facilities for the tools, except that a restart is only printed: a test tool
// never restarts the machine it runs on.
class TCliToolsPlatform final : public IToolsPlatform {
 public:
  TCliToolsPlatform() : FReal(CreateLinuxToolsPlatform()) {}
  std::string ComputerName() override { return FReal->ComputerName(); }
  std::string UserName() override { return FReal->UserName(); }
  std::string SystemDescription() override { return FReal->SystemDescription(); }
  std::vector<TRect> Monitors(int& APrimary) override { return FReal->Monitors(APrimary); }
  bool Thumbnail(const TRect& AArea, int AW, int AH, TBytes& ABgr) override {
    return FReal->Thumbnail(AArea, AW, AH, ABgr);
  }
  bool ArmRunOnce(std::string& AError) override {
    AError = "not arranged by kelvo-cli";
    return false;
  }
  bool Restart(std::string& AError) override {
    Line("RESTART ASKED");
    AError = "kelvo-cli does not restart this PC";
    return false;
  }
  bool CanDriveAdmin() override { return FReal->CanDriveAdmin(); }

 private:
  std::unique_ptr<IToolsPlatform> FReal;
};

class TCliLog final : public ISessionLog {
 public:
  void Log(const std::string& AText) override { Line("LOG [sess] " + AText); }
};

}  // namespace

bool IsSessionCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--session") == 0) return true;
  return false;
}

int RunCliSession(int argc, char** argv) {
  TSessionOptions opt;
  std::string error;
  if (!Parse(argc, argv, opt, error)) {
    std::fprintf(stderr, "kelvo-cli: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnQuit;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnSnapshot;
  sigaction(SIGUSR1, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (opt.TcpPorts) SetTcpPortList(*opt.TcpPorts);
  const bool helper = opt.Role == "helper";
  TKelvoNetDriver driver(opt.RelayHost, opt.RelayPort, opt.Key);
  TKelvoClient& client = driver.Client();
  client.SetUnattended(!helper && opt.Password.has_value());

  const ITickClock& clock = RealTickClock();
  TEventLoop loop(clock);
  TLoopScheduler sched(loop, clock);
  TClientSessionLink link(client);
  TCliLog log;
  TCliConsent consent(loop, opt.Consent);
  TCliInjector injector(opt.Inject);
  TUnattendedGate gate;
  std::optional<TUnattendedPassword> stored;
  if (!helper && opt.Password) stored = TUnattendedPassword::Make(*opt.Password);

  TCliToolsPlatform toolsPlatform;
  TSessionTools* tools = nullptr;  // the current session's tools
  bool toolsSent = false;
  std::uint64_t rxStart = 0;
  // What --send-file and --chat ask for, once per session.
  auto sendTools = [&] {
    if (!tools || toolsSent) return;
    toolsSent = true;
    int files = opt.SendFiles.empty() ? 0 : tools->SendFiles(opt.SendFiles);
    int chats = 0;
    for (const std::string& c : opt.Chats) chats += tools->SendChat(c) ? 1 : 0;
    Line("SENDING " + std::to_string(files) + " FILES " + std::to_string(chats) + " CHATS");
  };
  TToolsEnv toolsEnv;
  toolsEnv.Platform = &toolsPlatform;
  toolsEnv.DownloadFolder = opt.DownloadDir;

  std::unique_ptr<TKelvoSession> session;
  bool finished = false;
  bool asked = false;
  bool snapped = false;
  bool inputSent = false;
  std::optional<std::uint32_t> lastCounter;
  THeadlessViewer* viewer = nullptr;

  auto snapshot = [&](const THeadlessViewer& v) {
    std::string err;
    const TBitmap32& pic = v.Picture();
    if (WritePng(opt.Snapshot, pic, &err))
      Line("SNAPSHOT " + opt.Snapshot + " " + std::to_string(pic.Width()) + "x" + std::to_string(pic.Height()));
    else
      Line("SNAPSHOT FAILED " + err);
  };

  client.OnLog = [](TKelvoClient&, const std::string& t) { Line("LOG " + t); };
  client.OnID = [](TKelvoClient& c) { Line("ID " + c.MyID()); };
  client.OnFailed = [&](TKelvoClient&, const std::string& t) {
    Line("FAILED " + t);
    if (helper || opt.Once) finished = true;
  };
  // The session starts once the link's check number is known (it is derived on a worker after
  // the link is up), so the consent question and the captions show it.
  bool linkPending = false;
  auto linkUp = [&](TKelvoClient& c) {
    Line(std::string("CONNECTED ") + (c.ViaRelay() ? "relay" : "direct") + " CHECK " + c.CheckNumber());
    TSessionSetup s;
    s.Link = &link;
    s.Scheduler = &sched;
    s.Log = &log;
    s.IsViewer = helper;
    s.Unattended = !helper && stored.has_value();
    s.Media = RealSessionMedia();
    if (opt.NoVideo) s.Media.VideoReady = [] { return false; };
    s.HideWallpaper = false;  // the headless helper leaves the other desktop as it is
    s.CreateViewer = [&](const std::string& ACaption) {
      auto v = std::make_unique<THeadlessViewer>(ACaption);
      v->Password = opt.Password;
      v->OnPicture = [&](const THeadlessViewer& AView) {
        if (const auto counter = opt.ReadCounter ? ProbeCounter(AView.Picture()) : std::nullopt;
            counter && counter != lastCounter) {
          lastCounter = counter;
          Line("COUNTER " + std::to_string(*counter) + " AT " + std::to_string(MonotonicMs()));
        }
        if (!opt.Snapshot.empty() && !snapped && AView.Pictures() >= opt.SnapshotAfter) {
          snapped = true;
          snapshot(AView);
        }
        if (!opt.SendInput.empty() && !inputSent && AView.OnInput) {
          inputSent = true;
          for (const TInputEvent& e : opt.SendInput) AView.OnInput(e.Kind, e.X, e.Y, e.Data);
          Line("SENT " + std::to_string(opt.SendInput.size()) + " INPUT");
        }
      };
      viewer = v.get();
      return v;
    };
    s.Injector = &injector;
    s.Consent = &consent;
    s.Password = stored;
    s.Gate = &gate;
    if (helper && !opt.ProfileName.empty()) s.Profile.Name = opt.ProfileName;
    toolsSent = false;
    s.CreateTools = MakeToolsFactory(toolsEnv, [&](TSessionTools& ATools) {
      tools = &ATools;
      ATools.OnLog = [&](const std::string& AText, bool) {
        if (AText.rfind("Receiving ", 0) == 0) rxStart = clock.TickMs();
        Line("TOOLS " + AText);
      };
      ATools.OnFileReceived = [&](const std::string& APath, std::int64_t ADone, std::int64_t ASize) {
        Line("RECEIVED " + APath + " " + std::to_string(ADone) + " OF " + std::to_string(ASize) + " MS " +
             std::to_string(clock.TickMs() - rxStart));
      };
    });
    session = std::make_unique<TKelvoSession>(std::move(s));
    session->OnEvent = [&](const std::string& e) {
      Line(e);
      if (helper && e.rfind("MODE ", 0) == 0) sendTools();
    };
    session->OnAllowed = [&] { sendTools(); };
  };
  client.OnConnected = [&](TKelvoClient& c) {
    linkPending = c.CheckNumber().empty();
    if (!linkPending) linkUp(c);
  };
  client.OnCheckNumber = [&](TKelvoClient& c, const std::string&) {
    if (!linkPending) return;
    linkPending = false;
    linkUp(c);
  };
  client.OnDisconnected = [&](TKelvoClient&) {
    linkPending = false;
    Line("DISCONNECTED");
    viewer = nullptr;
    session.reset();
    tools = nullptr;
    if (opt.Once || helper) finished = true;
  };

  try {
    driver.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo-cli: Could not start: %s\n", e.what());
    return 1;
  }
  const std::uint64_t started = clock.TickMs();
  while (!GQuit && !finished) {
    driver.Step(1);
    loop.RunPending();
    if (helper && !asked && client.RelaySecure() && client.MyID() != "0") {
      asked = true;
      client.ConnectTo(opt.Connect);
    }
    if (GSnapshot.exchange(false) && viewer && !opt.Snapshot.empty()) snapshot(*viewer);
    if (opt.ExitAfter > 0 && static_cast<double>(clock.TickMs() - started) >= opt.ExitAfter * 1000) break;
  }
  viewer = nullptr;
  session.reset();
  tools = nullptr;
  driver.Stop();
  return 0;
}

}  // namespace kelvo
