// KelvoRelay: the password helper, the console dashboard, the service and its set-up, or the
// start menu, chosen by the environment and the command line.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "protocol/RelayCommands.h"
#include "relay/RelayConsole.h"
#include "relay/RelayService.h"

namespace {

std::string ExePath(const char* AArgv0) {
  char Buf[4096];
  ssize_t N = ::readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  if (N > 0) return std::string(Buf, static_cast<std::size_t>(N));
  return AArgv0 ? AArgv0 : "KelvoRelay";
}

void Usage() {
  std::cout << "Kelvo Out Relay server " << kelvo::KRelayVersion << "\n"
            << "usage: KelvoRelay console [udp-port]   run the relay here with a live dashboard\n"
               "       KelvoRelay service              run the relay in the foreground as a service\n"
               "       KelvoRelay install              set up and start the systemd unit kelvo-relay.service\n"
               "       KelvoRelay uninstall            stop and remove the systemd unit\n"
               "The data folder is /var/lib/kelvo-relay, or the folder in KELVO_RELAY_DATA.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output (KelvoRelay service | head -1) must not end the relay:
  // writes then fail with EPIPE and the relay goes on.
  ::signal(SIGPIPE, SIG_IGN);
  const char* AskPass = std::getenv("RM_ASKPASS");
  if (AskPass && std::strcmp(AskPass, "1") == 0) {
    const char* Pass = std::getenv("RM_SFTP_PASS");
    std::cout << (Pass ? Pass : "") << "\n" << std::flush;
    return 0;
  }
  const std::string Exe = ExePath(argc > 0 ? argv[0] : nullptr);
  const std::string Mode = argc > 1 ? argv[1] : "";
  if (Mode == "console") {
    std::uint16_t Port = 0;
    if (argc > 2) {
      char* End = nullptr;
      unsigned long Value = std::strtoul(argv[2], &End, 10);
      if (End && *End == '\0' && Value > 0 && Value <= 65535) Port = static_cast<std::uint16_t>(Value);
    }
    return kelvo::RunConsole(Port, Exe);
  }
  if (Mode == "service") return kelvo::RunService(Exe);
  if (Mode == "install") return kelvo::InstallService(Exe);
  if (Mode == "uninstall") return kelvo::UninstallService();
  if (Mode == "-h" || Mode == "--help" || Mode == "help") {
    Usage();
    return 0;
  }
  if (Mode.empty() && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) return kelvo::RunLauncherMenu(Exe);
  Usage();
  return Mode.empty() ? 0 : 2;
}
