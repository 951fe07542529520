/*
 * Drives the relay's terminal screens on Linux: a dashboard that runs a TRelayHost in the
 * foreground, and a launcher menu for the systemd service. TTerminal switches stdin to
 * non-canonical, no-echo, non-blocking reads and restores the saved settings in its destructor, so
 * its lifetime brackets each screen. Both loops redraw the whole screen through DrawLines and then
 * wait up to one second in ReadKey, so the display refreshes about once a second, or sooner when a
 * key is pressed. A stop signal only sets GStopSignal, which each loop checks once per pass.
 */
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "protocol/RelayCommands.h"
#include "relay/RelayConsole.h"
#include "relay/RelayHost.h"
#include "relay/RelayService.h"

namespace kelvo {

namespace {

std::atomic<bool> GStopSignal{false};

// Only an atomic store happens inside the handler; all the real work stays in the loops.
void OnStopSignal(int) { GStopSignal = true; }

// ANSI colours for the console colour numbers of the screen.
const char* Ansi(int AColor) {
  switch (AColor) {
    case 8: return "\x1b[0;90m";
    case 10: return "\x1b[0;92m";
    case 11: return "\x1b[0;96m";
    case 12: return "\x1b[0;91m";
    case 14: return "\x1b[0;93m";
    case 15: return "\x1b[0;97m";
    // Any number not listed, 7 included, falls through to this default.
    default: return "\x1b[0;37m";
  }
}

// Cuts a UTF-8 text to AColumns characters and pads it with spaces to that width.
std::string Fit(const std::string& AText, int AColumns) {
  std::string Out;
  int Cols = 0;
  for (std::size_t i = 0; i < AText.size() && Cols < AColumns;) {
    unsigned char c = static_cast<unsigned char>(AText[i]);
    // The lead byte sets the sequence length, for example 0xC3 gives 2 bytes. Each code point
    // counts as one column, whatever its display width.
    std::size_t Len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    Out.append(AText, i, Len);
    i += Len;
    ++Cols;
  }
  // Shorter text is padded, so each row overwrites all of the previous frame's text.
  Out.append(static_cast<std::size_t>(std::max(0, AColumns - Cols)), ' ');
  return Out;
}

class TTerminal {
 public:
  TTerminal() {
    // Raw mode is set only on a terminal whose settings could be saved; FRaw records this so the
    // destructor restores only what it changed.
    FIsTty = ::isatty(STDIN_FILENO) != 0;
    if (FIsTty && ::tcgetattr(STDIN_FILENO, &FSaved) == 0) {
      termios Raw = FSaved;
      Raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      // VMIN and VTIME of 0 make read return at once; the waiting is done by poll in ReadKey.
      Raw.c_cc[VMIN] = 0;
      Raw.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &Raw);
      FRaw = true;
    }
    Write("\x1b[?1049h\x1b[?25l\x1b[0;37m\x1b[2J");
  }
  ~TTerminal() {
    Write("\x1b[0m\x1b[?25h\x1b[?1049l");
    if (FRaw) ::tcsetattr(STDIN_FILENO, TCSANOW, &FSaved);
  }
  static void Write(const std::string& AText) {
    std::size_t Done = 0;
    while (Done < AText.size()) {
      ssize_t N = ::write(STDOUT_FILENO, AText.data() + Done, AText.size() - Done);
      // Stops on an error or a zero-length write and leaves the rest of the text unwritten.
      if (N <= 0) return;
      Done += static_cast<std::size_t>(N);
    }
  }
  static void Size(int& AWidth, int& AHeight) {
    winsize W{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &W) == 0 && W.ws_col > 0 && W.ws_row > 0) {
      AWidth = W.ws_col;
      AHeight = W.ws_row;
    } else {
      // Used when stdout is not a terminal or reports no size.
      AWidth = 120;
      AHeight = 40;
    }
  }
  // Waits up to AMs for a key; 0 when none. Escape sequences (arrows, ...) are swallowed.
  int ReadKey(int AMs) {
    pollfd P{STDIN_FILENO, POLLIN, 0};
    // A signal interrupts poll with an error, so this returns 0 and the caller's loop sees
    // GStopSignal without waiting out the full timeout.
    if (::poll(&P, 1, AMs) <= 0) return 0;
    char Buf[16];
    ssize_t N = ::read(STDIN_FILENO, Buf, sizeof Buf);
    if (N <= 0) {
      // At end of input poll reports readable at once; the sleep keeps the loop at its normal pace
      // instead of spinning.
      if (N == 0 && !FIsTty) ::usleep(static_cast<useconds_t>(AMs) * 1000);  // stdin closed: keep running
      return 0;
    }
    // A lone Esc is returned as 0x1b; longer sequences starting with it, such as arrow keys, are
    // dropped whole.
    if (Buf[0] == 0x1b && N > 1) return 0;
    return static_cast<unsigned char>(Buf[0]);
  }

 private:
  termios FSaved{};
  bool FIsTty = false;
  bool FRaw = false;
};

void DrawLines(const std::vector<std::pair<int, std::string>>& ALines, int AWidth, int AHeight) {
  std::string Frame = "\x1b[H";
  for (int Row = 0; Row < AHeight; ++Row) {
    bool Have = Row < static_cast<int>(ALines.size());
    // Rows beyond ALines are drawn as blank rows in the default colour.
    Frame += Ansi(Have ? ALines[static_cast<std::size_t>(Row)].first : 7);
    // Width minus one keeps each row off the terminal's last column.
    Frame += Fit(Have ? ALines[static_cast<std::size_t>(Row)].second : "", AWidth - 1);
    if (Row + 1 < AHeight) Frame += "\r\n";
  }
  Frame += "\x1b[0;37m";
  // The whole frame goes out in one write.
  TTerminal::Write(Frame);
}

void InstallStopSignals() {
  struct sigaction Sa {};
  Sa.sa_handler = OnStopSignal;
  sigemptyset(&Sa.sa_mask);
  ::sigaction(SIGTERM, &Sa, nullptr);
  ::sigaction(SIGINT, &Sa, nullptr);
  ::sigaction(SIGHUP, &Sa, nullptr);
}

}  // namespace

int RunConsole(std::uint16_t APort, const std::string& AExePath) {
  GStopSignal = false;
  InstallStopSignals();
  std::unique_ptr<TRelayHost> Host;
  try {
    Host = std::make_unique<TRelayHost>(APort, AExePath);
  } catch (const std::exception& E) {
    // A failed start, for example when the port is already in use, only prints this message; the
    // terminal is not switched into its screen mode.
    std::cout << "Error: " << E.what() << "\n"
              << "If the Kelvo Out Relay server service is running, stop it first (it uses the same port). "
                 "The console needs to run as root (or with KELVO_RELAY_DATA set) to use the relay's data folder.\n";
    if (::isatty(STDIN_FILENO)) {
      std::cout << "Press Enter to close." << std::flush;
      std::string Line;
      std::getline(std::cin, Line);
    }
    return 1;
  }
  // The control side starts before the screen is set up.
  Host->StartControl(true);
  {
    // Scoped so the terminal is restored before the stop messages below are printed.
    TTerminal Term;
    ::write(STDOUT_FILENO, "\x1b]0;Kelvo Out Relay server (console)\x07", 38);
    while (!GStopSignal && !Host->QuitRequested()) {
      int Width = 0, Height = 0;
      TTerminal::Size(Width, Height);
      std::vector<std::pair<int, std::string>> Lines;
      for (auto& L : Host->BuildScreen(Width, Height)) Lines.emplace_back(L.Color, std::move(L.Text));
      DrawLines(Lines, Width, Height);
      int Key = Term.ReadKey(1000);
      // Esc and Q leave the loop the same way a stop signal does.
      if (Key == 0x1b || Key == 'q' || Key == 'Q') break;
      if (Key == 'f' || Key == 'F') Host->Events().Event("Adding a firewall rule is not available in this build");
      if (Key == 'r' || Key == 'R') Host->FirewallRecheck();
    }
  }
  // The host is stopped and destroyed before the final line is printed.
  Host->RequestStop();
  Host.reset();
  std::cout << "Kelvo relay stopped." << std::endl;
  return 0;
}

int RunLauncherMenu(const std::string& AExePath) {
  GStopSignal = false;
  InstallStopSignals();
  std::string Status;
  auto Term = std::make_unique<TTerminal>();
  for (;;) {
    std::string State = ServiceState();
    // An empty ServiceState is shown as unknown.
    if (State.empty()) State = "unknown (systemd is not running)";
    bool Running = State == "running";
    std::vector<std::pair<int, std::string>> L;
    std::string Line60(60, '-');
    L.push_back({7, ""});
    L.push_back({11, "  Kelvo Out Relay server " + std::string(KRelayVersion)});
    L.push_back({8, "  " + Line60});
    L.push_back({7, ""});
    L.push_back({7, "  This program is the Kelvo Out Relay server. It normally runs on its own"});
    L.push_back({7, "  as a system service, in the background, also when nobody is signed in."});
    L.push_back({7, "  This screen shows because the program was started directly; the"});
    L.push_back({7, "  Kelvo Out Relay server Manager looks after the server."});
    L.push_back({7, ""});
    L.push_back({Running ? 10 : 14,
                 "  Service:       " + State + (State == "not installed" ? " (KelvoRelay install sets it up)" : "")});
    std::string Error;
    // The ini is read again on every redraw, so a port change shows up within a second; this may
    // also write Port back when the key is missing. The error text is not shown.
    TRelayConfig Config = LoadRelayConfig(RelayDataDir() + "/KelvoRelay.ini", Error);
    L.push_back({7, "  UDP port:      " + std::to_string(Config.Port)});
    L.push_back({7, "  Data folder:   " + RelayDataDir()});
    if (::geteuid() == 0)
      L.push_back({7, "  Running as:    administrator"});
    else
      L.push_back({8, "  Running as:    normal user (starting and stopping needs administrator)"});
    L.push_back({7, ""});
    L.push_back({15, "  S  Start the service           T  Stop the service"});
    L.push_back({15, "  M  Open the Manager            C  Run here with a live dashboard"});
    L.push_back({15, "  X  Close (or Esc)"});
    L.push_back({7, ""});
    if (!Status.empty()) L.push_back({14, "  " + Status});
    int Width = 0, Height = 0;
    TTerminal::Size(Width, Height);
    DrawLines(L, Width, Height);
    int Key = Term->ReadKey(1000);
    // A stop signal also ends the menu, once ReadKey returns.
    if (GStopSignal || Key == 0x1b || Key == 'x' || Key == 'X' || Key == 'q' || Key == 'Q') return 0;
    // The systemctl exit code is turned into a message; the hint about rights appears only when
    // not running as root.
    auto Needs = [](int ACode) {
      return ACode == 0 ? std::string()
                        : std::string(::geteuid() == 0 ? "systemctl failed"
                                                       : "administrator rights are needed: start the program as root "
                                                         "or use the Manager instead");
    };
    if (Key == 's' || Key == 'S') {
      // The continue redraws with this status at once, without waiting for a key.
      if (!SystemdRunning()) { Status = "Could not start the service: systemd is not running"; continue; }
      std::string E = Needs(RunSystemctl({"start", "kelvo-relay.service"}));
      Status = E.empty() ? "Starting the service..." : "Could not start the service: " + E;
    } else if (Key == 't' || Key == 'T') {
      if (!SystemdRunning()) { Status = "Could not stop the service: systemd is not running"; continue; }
      std::string E = Needs(RunSystemctl({"stop", "kelvo-relay.service"}));
      Status = E.empty() ? "Stopping the service..." : "Could not stop the service: " + E;
    } else if (Key == 'm' || Key == 'M') {
      // With no slash in the path, npos + 1 wraps to 0, so Dir is empty and the check looks in the
      // current directory.
      std::string Dir = AExePath.substr(0, AExePath.find_last_of('/') + 1);
      Status = ::access((Dir + "KelvoRelayManager").c_str(), X_OK) == 0
                   ? "Start KelvoRelayManager from " + Dir + " as administrator."
                   : "KelvoRelayManager is not in this folder: build it, or open it from the menu.";
    } else if (Key == 'c' || Key == 'C') {
      // Running is read before the key wait, so it can be up to one redraw old.
      if (Running) {
        Status = "Stop the service first (T): the dashboard runs the relay here, on the same port.";
      } else {
        // The menu's terminal is restored first, so that RunConsole's own TTerminal saves and
        // restores the plain settings.
        Term.reset();
        RunConsole(0, AExePath);
        // RunConsole may end through a stop signal; clearing the flag keeps the menu from closing
        // right after returning from the dashboard.
        GStopSignal = false;
        Term = std::make_unique<TTerminal>();
        Status = "Back from the dashboard.";
      }
    }
  }
}

}  // namespace kelvo
