/*
 * Turns the relay's STATUS text into a TStatusReport and builds the manager's overview rows and
 * summary line from it. ParseStatusReport reads the text line by line. Lines before any section
 * header are key=value pairs, and the "[clients]", "[sessions]" and "[warnings]" headers decide
 * what each later line becomes. OverviewRows and StatusSummary read the report only through Get
 * and Flag, so a missing key shows up as an empty piece of text rather than an error.
 */
#include "manager/ManagerStatus.h"

#include "relay/RelayPipe.h"

namespace kelvo {

namespace {

// Puts "-" and a tab in front of the line before splitting it, then erases the first element, so
// the result holds only what the line itself yields.
std::vector<std::string> Fields(const std::string& ALine) {
  std::vector<std::string> F = SplitControlRequest("-\t" + ALine);
  F.erase(F.begin());
  return F;
}

}  // namespace

std::string TStatusReport::Get(const std::string& AKey) const {
  auto It = Values.find(AKey);
  return It == Values.end() ? std::string() : It->second;
}

TStatusReport ParseStatusReport(std::string_view AText) {
  TStatusReport R;
  // Lines count as key=value only until the first section header. After that, each header switches
  // the mode for every following line, and nothing switches back to sKeys.
  enum { sKeys, sClients, sSessions, sWarnings } Section = sKeys;
  std::size_t Start = 0;
  // The test is "<=" so that the piece after the last newline is still read, even when the text
  // has no newline at all. For "a=1\n" the first pass reads "a=1" and sets Start to 4, the size.
  // The second pass reads an empty line and sets Start to 5, which ends the loop.
  while (Start <= AText.size()) {
    std::size_t End = AText.find('\n', Start);
    std::string Line(AText.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
    Start = End == std::string_view::npos ? AText.size() + 1 : End + 1;
    // Drops the carriage return of CRLF line ends, so headers such as "[clients]\r" still match.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    // Headers are matched in every section, so a header that comes again simply switches the mode
    // again.
    if (Line == "[clients]") {
      Section = sClients;
    } else if (Line == "[sessions]") {
      Section = sSessions;
    } else if (Line == "[warnings]") {
      Section = sWarnings;
    } else if (Line.empty()) {
      continue;
    } else if (Section == sKeys) {
      // The line is split at the first '=', so a value may itself contain '='. A line with no '='
      // is dropped, and a key that comes again overwrites the earlier value.
      const std::size_t Eq = Line.find('=');
      if (Eq != std::string::npos) R.Values[Line.substr(0, Eq)] = Line.substr(Eq + 1);
    } else if (Section == sClients) {
      std::vector<std::string> F = Fields(Line);
      // Pads short rows with empty strings and cuts long ones, so callers can index columns 0 to 6
      // without checking the size.
      F.resize(7);
      R.Clients.push_back(std::move(F));
    } else if (Section == sSessions) {
      std::vector<std::string> F = Fields(Line);
      // Same as for clients, with exactly three columns.
      F.resize(3);
      R.Sessions.push_back(std::move(F));
    } else {
      // Inside "[warnings]" each non-empty line is kept whole, with no splitting.
      R.Warnings.push_back(Line);
    }
  }
  return R;
}

std::vector<std::pair<std::string, std::string>> OverviewRows(const TStatusReport& R) {
  // Shows "-" for the uptime figures when the key is missing or its value is empty.
  auto Or = [&](const std::string& AKey) {
    std::string V = R.Get(AKey);
    return V.empty() ? std::string("-") : V;
  };
  // With port "4000" and listening not "True", this gives "4000  (NOT listening)".
  std::string Listening = R.Get("port") + (R.Flag("listening") ? "" : "  (NOT listening)");
  // "tcp.ports" set and not "0" adds ", TCP <tcp.ports> (fallback)". Otherwise a non-zero
  // "tcpport" adds that port with "(fallback NOT listening)", and when neither is set nothing is
  // added.
  if (R.Get("tcp.ports") != "0" && !R.Get("tcp.ports").empty())
    Listening += ", TCP " + R.Get("tcp.ports") + " (fallback)";
  else if (R.Get("tcpport") != "0" && !R.Get("tcpport").empty())
    Listening += ", TCP " + R.Get("tcpport") + " (fallback NOT listening)";
  const std::string Brand = R.Get("brand.name");
  // The rows keep the order of this list. Values built by joining several keys still print their
  // fixed text when a key is missing, for example " / " with empty sides.
  return {
      {"Relay version", R.Get("version")},
      {"Running as", R.Flag("console") ? "a console window on this server (KelvoRelay console)"
                                       : "the system service (kelvo-relay.service)"},
      {"Listening", Listening},
      {"Passed on (no direct path)", R.Get("fwd.packets") + " packets, " + R.Get("fwd.bytes") + "   (sessions now " +
                                         R.Get("fwd.pairs") + ", dropped " + R.Get("fwd.dropped") + ")"},
      {"Up since", R.Get("started") + "   (" + R.Get("uptime") + ")"},
      {"Uptime, last 24 hours", Or("uptime.24h")},
      {"Uptime, last 7 days", Or("uptime.7d")},
      {"Uptime, last 30 days", Or("uptime.30d")},
      {"Uptime measured since", Or("uptime.since")},
      {"Server key fingerprint (server ID)", R.Get("serverkey")},
      {"Company name shown in Kelvo Out",
       (Brand.empty() ? std::string("(none)") : Brand) + (R.Get("brand.logo").empty() ? ", no logo" : ", with logo")},
      {"This server's addresses", R.Get("localaddresses")},
      {"Public address used by clients", R.Get("via")},
      {"Clients online", R.Get("online") + "   (peak " + R.Get("peak") + ")"},
      {"Sessions in progress", R.Get("insession")},
      {"Unique client IP addresses", R.Get("uniqueips")},
      {"Handshakes", R.Get("handshakes")},
      {"Connect requests", R.Get("connects") + "   (introduced " + R.Get("introduced") + ", wrong ID " +
                               R.Get("wrongid") + ")"},
      {"IDs used / expired", R.Get("idsused") + " / " + R.Get("idsexpired")},
      {"Rate limited", R.Get("ratelimited")},
      {"Finished sessions",
       R.Get("sessions") + "   total " + R.Get("sessiontime") + ", longest " + R.Get("longest")},
      {"Online time of departed clients", R.Get("onlinetime")},
      {"Traffic in", R.Get("bytesin") + " (" + R.Get("packetsin") + " packets)"},
      {"Traffic out", R.Get("bytesout") + " (" + R.Get("packetsout") + " packets)"},
      {"Bad or forged packets", R.Get("bad")},
      {"Clients left / timed out", R.Get("departures") + " / " + R.Get("timeouts")},
      {"Server tests", R.Get("tests")},
      {"Memory", R.Get("memory")},
  };
}

// One sentence for the header. The wording depends only on the "console" flag, and the version,
// port, key and folder are inserted as received.
std::string StatusSummary(const TStatusReport& R) {
  const std::string Where = R.Flag("console") ? "The Kelvo Out Relay server runs in a console window on this server"
                                              : "The Kelvo Out Relay server service is running";
  return Where + ", version " + R.Get("version") + ", on UDP port " + R.Get("port") + ". Server key " +
         R.Get("serverkey") + ", data in " + R.Get("datadir") + ".";
}

}  // namespace kelvo
