/*
 * Writes, reads and removes the XDG autostart entry, and converts between an argument list and the
 * Exec value it carries. DesktopExecLine builds that value in two layers. First, each argument
 * gets every "%" doubled and, when needed, double quotes with '"', '`', '$' and '\\' backslashed
 * inside. Then the whole line gets the file's string escapes. ParseDesktopExec undoes the layers
 * in reverse order, so AutostartCommand returns the list WriteAutostart wrote. File errors throw
 * EKelvoAutostart.
 */
#include "client/shell/KelvoAutostart.h"

#include <fstream>
#include <sstream>

#include "base/AtomicFile.h"
#include "platform/UserPaths.h"

namespace kelvo {
namespace {

constexpr const char* KFileName = "KelvoOut.desktop";

// Characters that make an argument need double quotes.
bool NeedsQuotes(const std::string& AArg) {
  // An empty argument needs quotes so it survives as "" instead of vanishing between blanks.
  if (AArg.empty()) return true;
  for (char c : AArg)
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`=").find(c) != std::string_view::npos) return true;
  return false;
}

// The file's string escapes, applied over the whole Exec value.
std::string EscapeString(const std::string& AText) {
  // Example: the quoted argument "a\\b" (one backslash, escaped for quoting) doubles again here to
  // four backslashes in the file.
  std::string out;
  for (char c : AText) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UnescapeString(const std::string& AText) {
  std::string out;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    // A lone backslash at the very end is kept as it is.
    if (AText[i] != '\\' || i + 1 == AText.size()) {
      out += AText[i];
      continue;
    }
    const char n = AText[++i];
    // Any other escaped character stands for itself, so "\\\\" gives one backslash.
    out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
  }
  return out;
}

}  // namespace

std::filesystem::path AutostartPath() { return std::filesystem::path(ConfigHome()) / "autostart" / KFileName; }

std::string DesktopExecLine(const std::vector<std::string>& AArgv) {
  std::string exec;
  for (const std::string& arg : AArgv) {
    if (!exec.empty()) exec += ' ';
    std::string a;
    for (char c : arg) {
      if (c == '%') a += '%';  // "%%" is a literal percent sign, not a field code
      a += c;
    }
    // The test uses the original argument, and '%' is not in its list, so 50% goes out bare as
    // "50%%".
    if (!NeedsQuotes(arg)) {
      exec += a;
      continue;
    }
    exec += '"';
    for (char c : a) {
      // Inside quotes these four characters must be backslashed by the Desktop Entry rules.
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      exec += c;
    }
    exec += '"';
  }
  return EscapeString(exec);
}

std::vector<std::string> ParseDesktopExec(const std::string& AValue) {
  const std::string text = UnescapeString(AValue);
  std::vector<std::string> args;
  std::string current;
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a backslash takes the next character literally; a backslash at the end falls
      // through and is kept.
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
      continue;
    }
    // Runs of blanks produce no empty arguments, yet "" still yields one, because inArg is set at
    // the opening quote.
    if (c == ' ' || c == '\t') {
      if (inArg) args.push_back(current);
      current.clear();
      inArg = false;
      continue;
    }
    inArg = true;
    if (c == '"')
      quoted = true;
    else
      current += c;
  }
  // An unterminated quote makes the value malformed, so the result is an empty list.
  if (quoted) return {};
  if (inArg) args.push_back(current);
  // "%%" is a literal percent sign, quoted or not.
  for (auto& a : args) {
    std::string fixed;
    for (std::size_t i = 0; i < a.size(); ++i) {
      fixed += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = fixed;
  }
  return args;
}

void WriteAutostart(const std::string& AProgram) {
  const std::filesystem::path path = AutostartPath();
  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw EKelvoAutostart("Could not create " + path.parent_path().string() + ": " + ec.message());
  const std::string text = "[Desktop Entry]\nType=Application\nName=Kelvo Out\n"
                           "Comment=Remote assistance, encrypted end to end\nExec=" +
                           DesktopExecLine({AProgram, "/tray"}) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  TAtomicFile file(path, 0644);
  if (!file.IsOpen() || !file.Write(std::string_view(text)) || !file.Commit())
    throw EKelvoAutostart("Could not write " + path.string() + ": " + file.Error());
}

void RemoveAutostart() {
  std::error_code ec;
  // Removing a missing file is not an error here, so only real failures throw.
  std::filesystem::remove(AutostartPath(), ec);
  if (ec) throw EKelvoAutostart("Could not remove " + AutostartPath().string() + ": " + ec.message());
}

bool AutostartEnabled() { return std::filesystem::exists(AutostartPath()); }

std::vector<std::string> AutostartCommand() {
  std::ifstream in(AutostartPath());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Exec=", 0) == 0) return ParseDesktopExec(line.substr(5));
  return {};
}

}  // namespace kelvo
