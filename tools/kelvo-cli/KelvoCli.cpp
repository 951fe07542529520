// kelvo-cli: a headless client on the real socket driver, for tests, benchmarks and people
// debugging a network. It registers with a relay, prints one machine-readable line per event,
// can connect to another client and measure round trip and throughput of session data.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "client/net/KelvoNet.h"
#include "client/net/KelvoNetDriver.h"
#include "client/net/KelvoNetText.h"
#include "tools/kelvo-cli/KelvoCliSession.h"

namespace {

using namespace kelvo;

// Set by OnSignal on SIGINT or SIGTERM. It is atomic, so the main loop sees the change between
// turns.
std::atomic<bool> GQuit{false};

void OnSignal(int) { GQuit = true; }

// Session packet kinds of this tool; the partner is another kelvo-cli.
constexpr std::uint8_t KData = 0xF0;     // [kind][u32 seq][payload]
// The byte count sits at offset 1 and the packet count at offset 9, 13 bytes in all, which
// TMeasure::OnData checks for.
constexpr std::uint8_t KReport = 0xF1;   // [kind][u64 bytes received][u32 packets received]
// The responder copies a probe back under KEchoed, so the round trip is computed from the sender's
// own microsecond clock alone.
constexpr std::uint8_t KEcho = 0xF2;     // [kind][u32 probe][u64 time]
constexpr std::uint8_t KEchoed = 0xF3;   // the same, sent back
constexpr std::uint8_t KQuery = 0xF4;    // asks for a report
// Payload bytes per data packet, on top of the 5-byte header.
constexpr std::size_t KChunk = 1200;
// At most this many sent bytes may be unreported and not written off at a time.
constexpr std::uint64_t KWindow = 256 * 1024;

struct TOptions {
  std::string RelayHost;
  std::uint16_t RelayPort = 47800;
  std::string Key;
  // When absent, the driver keeps its default port list; a given list, even "0", replaces it.
  std::optional<std::string> TcpPorts;
  std::string Connect;
  std::uint64_t SendBytes = 0;
  int Probes = 20;
  bool Test = false;
  bool Unattended = false;
  bool Once = false;
  bool Hangup = false;
  // Zero means no time limit.
  double ExitAfter = 0;
};

void Usage(std::FILE* AOut) {
  std::fprintf(AOut,
               "usage: kelvo-cli --relay HOST[:PORT] [--key HEX] [--tcp-ports LIST] [--connect ID]\n"
               "                 [--send-bytes N] [--probes N] [--test] [--unattended] [--once]\n"
               "                 [--hangup] [--exit-after SECS]\n"
               "       kelvo-cli --session helped|helper ... (a whole session; add --help for its options)\n"
               "\n"
               "  --relay HOST[:PORT]  the relay to register with (UDP port 47800 by default)\n"
               "  --key HEX            the relay's public key (128 hex digits); without it the first\n"
               "                       key shown is pinned and printed as PINNED\n"
               "  --tcp-ports LIST     TCP fallback ports to try (default 8443,443,80; 0 for none)\n"
               "  --connect ID         connect to the client with this ID once registered\n"
               "  --send-bytes N       after connecting, measure the round trip and send N bytes of\n"
               "                       session data, print the results, disconnect and exit\n"
               "  --probes N           round-trip probes before sending (default 20)\n"
               "  --test               run the relay connection test once registered\n"
               "  --unattended         report unattended mode to the relay\n"
               "  --once               exit when the first session or attempt ends\n"
               "  --hangup             disconnect and exit as soon as the link is up (with --connect)\n"
               "  --exit-after SECS    exit after this many seconds\n"
               "\n"
               "Output, one line per event: ID <id>, CONNECTED <direct|relay> <address|-> CHECK <ddd\n"
               "ddd> VIA <UDP n|TCP n> (once the check number is ready; ??? ??? when the program\n"
               "ends before), CONNECT_MS <ms>, FAILED <text>, DISCONNECTED <text>,\n"
               "TEST <OK|FAILED> <ms> <text>, MESSAGE <text>, RTT <median> MIN <ms> MAX <ms> SAMPLES\n"
               "<n>, THROUGHPUT <Mbit/s> BYTES <sent> RECEIVED <received> SECS <s>, STATUS <text>,\n"
               "PINNED <key>, LOG <text>.\n");
}

// Reads options left to right, so a repeated option overrides the earlier one. The first problem
// returns false with AError set, while --help prints usage and exits 0.
bool ParseArgs(int argc, char** argv, TOptions& AOpt, std::string& AError) {
  // Moves i onto the value, so the loop then skips past it.
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      AError = std::string(argv[i]) + " needs a value";
      return nullptr;
    }
    return argv[++i];
  };
  auto number = [&](const char* AText, std::uint64_t& AValue) {
    auto n = ParseNumber(AText);
    if (!n) {
      AError = std::string("not a number: ") + AText;
      return false;
    }
    AValue = *n;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = nullptr;
    std::uint64_t n = 0;
    if (a == "--relay") {
      if (!(v = need(i))) return false;
      std::string hp = v;
      // Only the last colon splits off a port. "host:9000" gives host and port 9000; with no
      // colon, the whole text is the host and the port stays 47800.
      auto colon = hp.rfind(':');
      AOpt.RelayHost = hp.substr(0, colon);
      if (colon != std::string::npos) {
        if (!number(hp.substr(colon + 1).c_str(), n) || n == 0 || n > 65535) {
          AError = "bad relay port in " + hp;
          return false;
        }
        AOpt.RelayPort = static_cast<std::uint16_t>(n);
      }
    } else if (a == "--key") {
      if (!(v = need(i))) return false;
      AOpt.Key = v;
    } else if (a == "--tcp-ports") {
      if (!(v = need(i))) return false;
      AOpt.TcpPorts = v;
    } else if (a == "--connect") {
      if (!(v = need(i))) return false;
      AOpt.Connect = v;
      // Spaces are dropped, so an ID given in groups such as "123 456 789" becomes "123456789".
      AOpt.Connect.erase(std::remove(AOpt.Connect.begin(), AOpt.Connect.end(), ' '), AOpt.Connect.end());
    } else if (a == "--send-bytes") {
      if (!(v = need(i)) || !number(v, n)) return false;
      AOpt.SendBytes = n;
    } else if (a == "--probes") {
      if (!(v = need(i)) || !number(v, n)) return false;
      // Probe counts above 10000 are capped at 10000.
      AOpt.Probes = static_cast<int>(std::min<std::uint64_t>(n, 10000));
    } else if (a == "--exit-after") {
      if (!(v = need(i))) return false;
      char* end = nullptr;
      AOpt.ExitAfter = std::strtod(v, &end);
      // The number must fill the whole value, so trailing text such as "5s" is rejected, as is a
      // negative number.
      if (!end || *end || AOpt.ExitAfter < 0) {
        AError = std::string("not a number of seconds: ") + v;
        return false;
      }
    } else if (a == "--test") {
      AOpt.Test = true;
    } else if (a == "--unattended") {
      AOpt.Unattended = true;
    } else if (a == "--once") {
      AOpt.Once = true;
    } else if (a == "--hangup") {
      AOpt.Hangup = true;
    } else if (a == "-h" || a == "--help") {
      Usage(stdout);
      std::exit(0);
    } else {
      AError = "unknown option " + a;
      return false;
    }
  }
  if (AOpt.RelayHost.empty()) {
    AError = "--relay is required";
    return false;
  }
  // --send-bytes 0 counts as not given.
  if ((AOpt.SendBytes || AOpt.Hangup) && AOpt.Connect.empty()) {
    AError = "--send-bytes and --hangup need --connect";
    return false;
  }
  return true;
}

// Each event line is flushed at once, so a process reading the output sees it without buffering
// delay.
void Line(const std::string& AText) {
  std::fputs((AText + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Steady clock: only differences between readings are meaningful.
std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t NowUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The measuring side: round-trip probes first, then a windowed stream of data packets.
class TMeasure {
 public:
  TMeasure(TKelvoClient& AClient, int AProbes, std::uint64_t ABytes)
      : FClient(AClient), FProbes(AProbes), FBytes(ABytes) {}

  bool Done() const { return FPhase == pDone; }

  // Echo replies add a round trip in milliseconds from the returned microsecond stamp. A report
  // raises FReceived only when it grows, so a late, smaller report is ignored, and only growth
  // counts as progress.
  void OnData(TByteView AData) {
    if (AData[0] == KEchoed && AData.size() >= 13) {
      std::uint64_t sent = GetU64LE(AData.data() + 5);
      FRtts.push_back(static_cast<double>(NowUs() - sent) / 1000.0);
    } else if (AData[0] == KReport && AData.size() >= 13) {
      std::uint64_t got = GetU64LE(AData.data() + 1);
      if (got > FReceived) {
        FReceived = got;
        FLastProgress = NowMs();
      }
      FLastReport = NowMs();
    }
  }

  // Called on every main-loop turn; it moves through probing, sending and draining, then stays
  // done.
  void Step() {
    std::uint64_t now = NowMs();
    switch (FPhase) {
      case pProbe:
        // Probes go out 50 ms apart, and each one moves FProbeEnd to 1 s after it. With 20 probes,
        // the last is sent near 950 ms, and probing ends once all replies arrive, or at the latest
        // near 1950 ms.
        if (FSentProbes < FProbes && now >= FNextProbe) {
          TBytes p(13);
          p[0] = KEcho;
          PutU32LE(p.data() + 1, static_cast<std::uint32_t>(FSentProbes));
          PutU64LE(p.data() + 5, NowUs());
          FClient.SendData(p);
          ++FSentProbes;
          FNextProbe = now + 50;
          FProbeEnd = now + 1000;
        }
        // With zero probes, the RTT line shows dashes and the phase moves on straight away.
        if ((FSentProbes >= FProbes && (static_cast<int>(FRtts.size()) >= FProbes || now >= FProbeEnd)) ||
            FProbes == 0) {
          PrintRtt();
          FPhase = FBytes ? pSend : pDone;
          // The throughput clock starts here, and FLastProgress is reset so the stall rule does
          // not fire at once.
          FStart = FLastProgress = now;
        }
        break;
      case pSend: {
        // Bytes given up as lost are taken out of the window after a stall.
        if (now - FLastProgress > 300 && FSent > FReceived + FLost) {
          FLost = FSent - FReceived;
          FLastProgress = now;
        }
        int burst = 0;
        // The min keeps the subtraction from wrapping when later reports make FLost exceed the
        // unreported bytes. At most 256 packets go per Step, so the driver gets to run between
        // bursts.
        while (FSent < FBytes && FSent - FReceived - std::min(FLost, FSent - FReceived) < KWindow &&
               burst < 256) {
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(KChunk, FBytes - FSent));
          TBytes p(5 + n, 0x55);
          p[0] = KData;
          PutU32LE(p.data() + 1, FSeq++);
          // A refused send ends this burst; the next Step tries again.
          if (!FClient.SendData(p)) break;
          FSent += n;
          ++burst;
        }
        if (FSent >= FBytes) {
          FPhase = pDrain;
          FDrainStart = now;
        }
        break;
      }
      case pDrain:
        // A query every 100 ms draws a report for the last packets, which may never reach the
        // responder's 32-packet trigger.
        if (now >= FNextQuery) {
          FClient.SendData(TBytes{KQuery});
          FNextQuery = now + 100;
        }
        // Draining ends when every sent byte is reported, after 1 s without progress, or after 10
        // s.
        if (FReceived >= FSent || now - FLastProgress > 1000 || now - FDrainStart > 10000) {
          // The time runs to the last progress, not to now, so the idle drain does not lower the
          // rate; it is at least 1 ms. 10000000 bytes over 2 s gives 40.00 Mbit/s.
          double secs = static_cast<double>(std::max<std::uint64_t>(FLastProgress - FStart, 1)) / 1000.0;
          double mbps = static_cast<double>(FReceived) * 8 / secs / 1e6;
          char text[200];
          std::snprintf(text, sizeof text, "THROUGHPUT %.2f BYTES %llu RECEIVED %llu SECS %.3f", mbps,
                        static_cast<unsigned long long>(FSent),
                        static_cast<unsigned long long>(FReceived), secs);
          Line(text);
          FPhase = pDone;
        }
        break;
      case pDone:
        break;
    }
  }

 private:
  void PrintRtt() {
    if (FRtts.empty()) {
      Line("RTT - MIN - MAX - SAMPLES 0");
      return;
    }
    std::vector<double> s = FRtts;
    std::sort(s.begin(), s.end());
    char text[160];
    // The median is the element at size / 2, which is the upper middle when the count is even:
    // index 2 of 4 samples.
    std::snprintf(text, sizeof text, "RTT %.3f MIN %.3f MAX %.3f SAMPLES %zu", s[s.size() / 2], s.front(),
                  s.back(), s.size());
    Line(text);
  }

  enum { pProbe, pSend, pDrain, pDone } FPhase = pProbe;
  TKelvoClient& FClient;
  int FProbes;
  std::uint64_t FBytes;
  int FSentProbes = 0;
  std::uint64_t FNextProbe = 0, FProbeEnd = 0;
  std::vector<double> FRtts;
  // FLost is the bytes written off by the stall rule, which frees window space without counting
  // them as received.
  std::uint64_t FSent = 0, FReceived = 0, FLost = 0;
  std::uint32_t FSeq = 0;
  std::uint64_t FStart = 0, FLastProgress = 0, FLastReport = 0, FDrainStart = 0, FNextQuery = 0;
};

// The answering side: echoes probes and reports what arrived.
class TResponder {
 public:
  explicit TResponder(TKelvoClient& AClient) : FClient(AClient) {}
  // Sees every session packet, including those on the measuring side. It handles only KEcho, KData
  // and KQuery, while TMeasure handles only KEchoed and KReport.
  void OnData(TByteView AData) {
    switch (AData[0]) {
      case KEcho: {
        TBytes r(AData.begin(), AData.end());
        r[0] = KEchoed;
        FClient.SendData(r);
        break;
      }
      case KData:
        // Counts payload bytes without the 5-byte header.
        FBytes += AData.size() - 5;
        // A report every 32 data packets keeps the sender's window moving.
        if (++FPackets % 32 == 0) Report();
        break;
      case KQuery:
        Report();
        break;
      default:
        break;
    }
  }
  // Called on each new connection so counts do not carry over from an earlier session.
  void Reset() { FBytes = FPackets = 0; }

 private:
  // Builds the 13-byte KReport layout; the packet count is cut to 32 bits.
  void Report() {
    TBytes r(13);
    r[0] = KReport;
    PutU64LE(r.data() + 1, FBytes);
    PutU32LE(r.data() + 9, static_cast<std::uint32_t>(FPackets));
    FClient.SendData(r);
  }
  TKelvoClient& FClient;
  std::uint64_t FBytes = 0;
  std::uint64_t FPackets = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // A session command line is handed off before any option parsing.
  if (IsSessionCommandLine(argc, argv)) return RunCliSession(argc, argv);
  TOptions opt;
  std::string error;
  if (!ParseArgs(argc, argv, opt, error)) {
    std::fprintf(stderr, "kelvo-cli: %s\n", error.c_str());
    Usage(stderr);
    // Usage errors exit with 2; failures to start or connect exit with 1.
    return 2;
  }
  // The handlers only set GQuit, so the loop ends normally, stops the driver and still prints any
  // waiting CONNECTED line.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writes to a closed pipe then return an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  if (opt.TcpPorts) SetTcpPortList(*opt.TcpPorts);
  TKelvoNetDriver driver(opt.RelayHost, opt.RelayPort, opt.Key);
  TKelvoClient& client = driver.Client();
  client.SetUnattended(opt.Unattended);

  std::string lastLog;
  int exitCode = 0;
  bool finished = false;
  bool asked = false;
  bool connectAnswered = false;  // the relay answered the CONNECT (punching began)
  int connectRetries = 0;
  bool tested = false;
  bool hangup = false;
  // Zero means no CONNECT was asked, so no CONNECT_MS line is printed.
  std::uint64_t connectAsked = 0;
  std::unique_ptr<TMeasure> measure;
  TResponder responder(client);

  client.OnLog = [&](TKelvoClient&, const std::string& t) {
    lastLog = t;
    Line("LOG " + t);
  };
  client.OnRelayStatus = [](TKelvoClient&, const std::string& t) { Line("STATUS " + t); };
  client.OnRelayKeyPinned = [](TKelvoClient&, const std::string& t) { Line("PINNED " + t); };
  client.OnID = [](TKelvoClient& c) { Line("ID " + c.MyID()); };
  // The CONNECTED line carries the check number, which is computed in the background: the line
  // waits for it (one still waiting when the program ends prints "??? ???").
  std::vector<std::string> pendingConnected;
  // pendingConnected holds the text before the check number, the text after it, and an optional
  // CONNECT_MS line. Clearing it after printing makes later calls do nothing.
  auto printConnected = [&](const std::string& ACheck) {
    if (pendingConnected.empty()) return;
    Line(pendingConnected[0] + ACheck + pendingConnected[1]);
    if (!pendingConnected[2].empty()) Line(pendingConnected[2]);
    pendingConnected.clear();
  };
  client.OnConnected = [&](TKelvoClient& c) {
    std::string via = c.ViaRelay() ? "relay -" : "direct " + c.PeerAddress();
    pendingConnected = {"CONNECTED " + via + " CHECK ", " VIA " + c.Transport(),
                        connectAsked ? "CONNECT_MS " + std::to_string(NowMs() - connectAsked) : ""};
    if (!c.CheckNumber().empty()) printConnected(c.CheckNumber());
    responder.Reset();
    // The hangup itself happens in the main loop, once the CONNECTED line has been printed.
    if (opt.Hangup) hangup = true;
    // Only the side that connects with --send-bytes measures; the other side only responds.
    if (!opt.Connect.empty() && opt.SendBytes > 0)
      measure = std::make_unique<TMeasure>(c, opt.Probes, opt.SendBytes);
  };
  client.OnCheckNumber = [&](TKelvoClient&, const std::string& t) { printConnected(t); };
  // The last log text serves as the reason for the disconnect.
  client.OnDisconnected = [&](TKelvoClient&) {
    Line("DISCONNECTED " + lastLog);
    if (opt.Once) finished = true;
  };
  client.OnFailed = [&](TKelvoClient&, const std::string& t) {
    Line("FAILED " + t);
    // A failure ends the program only on the connecting side or with --once; a waiting client
    // otherwise keeps running.
    if (!opt.Connect.empty() || opt.Once) {
      exitCode = 1;
      finished = true;
    }
  };
  client.OnMessage = [](TKelvoClient&, const std::string& t) { Line("MESSAGE " + t); };
  client.OnData = [&](TKelvoClient&, TByteView d) {
    if (measure) measure->OnData(d);
    responder.OnData(d);
  };
  client.OnRelayTest = [](TKelvoClient&, bool ok, int ms, const std::string& t) {
    Line(std::string("TEST ") + (ok ? "OK " : "FAILED ") + std::to_string(ms) + " " + t);
  };

  try {
    // Start can throw, for example when the socket cannot be opened, which ends with exit code 1.
    driver.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo-cli: Could not start: %s\n", e.what());
    return 1;
  }
  Line("SOCKET " + std::to_string(driver.LocalPort()) + " RCVBUF " +
       std::to_string(driver.ReceiveBufferSize()) + " SNDBUF " + std::to_string(driver.SendBufferSize()));

  std::uint64_t started = NowMs();
  std::uint64_t lastConnectAsk = 0;
  while (!GQuit && !finished) {
    driver.Step(5);
    // Waits for a secure relay link and an ID other than "0", and runs the test only once.
    if (opt.Test && !tested && client.RelaySecure() && client.MyID() != "0") {
      tested = true;
      client.TestRelay();
    }
    if (!opt.Connect.empty() && !asked && client.RelaySecure() && client.MyID() != "0") {
      asked = true;
      connectAsked = NowMs();
      lastConnectAsk = connectAsked;
      client.ConnectTo(opt.Connect);
    }
    // A CONNECT or the relay's answer travels as one datagram and can be lost: without any
    // answer after 5 s ask again, as a person would press Connect again (at most 5 times).
    if (asked && client.State() != rsRegistered) connectAnswered = true;
    if (asked && !connectAnswered && connectRetries < 5 && client.State() == rsRegistered &&
        NowMs() - lastConnectAsk >= 5000) {
      ++connectRetries;
      lastConnectAsk = NowMs();
      client.ConnectTo(opt.Connect);
    }
    // Hanging up waits for the check number, so that the CONNECTED line has it.
    if (hangup && pendingConnected.empty()) {
      client.Disconnect();
      finished = true;
    }
    if (measure) {
      measure->Step();
      // Like the hangup, ending waits for the CONNECTED line to be printed.
      if (measure->Done() && pendingConnected.empty()) {
        measure.reset();
        client.Disconnect();
        finished = true;
      }
    }
    // Leaves by break instead of setting finished; the cleanup after the loop runs either way.
    if (opt.ExitAfter > 0 && static_cast<double>(NowMs() - started) >= opt.ExitAfter * 1000) break;
  }
  driver.Stop();
  printConnected("??? ???");
  return exitCode;
}
