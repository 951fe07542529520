/*
 * Starts instances of the Kelvo program for GUI tests and watches them. Each instance gets its own
 * X display and its own home folder inside one temporary folder, and a config file that points it
 * at the rig's relay. Tests learn the instance's state by reading the event file the program
 * writes, and they drive it by clicking at positions measured from its main window. The destructor
 * stops the programs before it removes the displays, relay and folder.
 */
#include "tests/support/GuiSessionRig.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/base/TempDir.h"
#include "tests/relay/RelayProcess.h"

namespace kelvo::testing {

namespace {
// The main window's caption, and the height of its menu bar above the client area.
constexpr const char* KMainWindowPattern = "^Kelvo Out - Remote assistance";
constexpr int KMenuBarHeight = 22;
}  // namespace

// A file that does not exist yet gives an empty string, so ID() and Check() return empty until the
// program has written the matching event.
std::string ReadWholeFile(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TKelvoGui::Events() const { return ReadWholeFile(FHome / "events.txt"); }
std::string TKelvoGui::Log() const { return ReadWholeFile(FHome / "config/kelvo/Kelvo.log"); }

namespace {
// Group AGroup of the last line of AText that matches APattern; empty when none does.
std::string LastMatch(const std::string& AText, const std::regex& APattern, int AGroup) {
  std::string last;
  for (auto it = std::sregex_iterator(AText.begin(), AText.end(), APattern); it != std::sregex_iterator(); ++it)
    last = (*it)[AGroup].str();
  return last;
}
}  // namespace

// The helped side gets a new ID after every session: the last one counts.
std::string TKelvoGui::ID() const {
  // The line must end with its newline, so a line that is only half written does not match. For
  // example, "ID 123456789\n" yields "123456789".
  static const std::regex line("(^|\n)ID ([0-9]{9})\n");
  return LastMatch(Events(), line, 2);
}

std::string TKelvoGui::Check() const {
  // Group 2 is the check code with its space, for example "123 456". The connection kind in group
  // 1 is ignored.
  static const std::regex line("CONNECTED (direct|relay) CHECK ([0-9]{3} [0-9]{3})\n");
  return LastMatch(Events(), line, 2);
}

// Of the windows whose names match, the first one that is visible and has a known geometry is
// used; the out-parameters hold that window's values.
bool TKelvoGui::FindWindow(const std::string& ANamePattern, int& AX, int& AY, int& AW, int& AH) const {
  for (unsigned long id : FDisplay->FindWindows(ANamePattern))
    if (FDisplay->WindowVisible(id) && FDisplay->WindowGeometry(id, AX, AY, AW, AH)) return true;
  return false;
}

// Turns client-area offsets into screen coordinates. For a window at (100, 50), AX=10 and AY=5
// give (110, 77).
bool TKelvoGui::Point(int AX, int AY, int& ASx, int& ASy) const {
  int x = 0, y = 0, w = 0, h = 0;
  if (!FindWindow(KMainWindowPattern, x, y, w, h)) return false;
  ASx = x + AX;
  ASy = y + KMenuBarHeight + AY;
  return true;
}

bool TKelvoGui::ConnectTo(const std::string& APartnerID) const {
  int x = 0, y = 0;
  // The partner box of the "Help someone" half.
  if (!TX11Session::WaitFor([&] { return Point(72 + 316 + 24 + 126, 132 + 120 + 22, x, y); }, 10000)) return false;
  if (!FDisplay->Click(x, y)) return false;
  // A nine-character ID is typed in groups of three, so "123456789" becomes "123 456 789". An ID
  // of any other length is typed as it stands.
  const std::string spaced = APartnerID.size() == 9
                                 ? APartnerID.substr(0, 3) + " " + APartnerID.substr(3, 3) + " " + APartnerID.substr(6)
                                 : APartnerID;
  // Select what the box held, then type over it.
  return FDisplay->Key("ctrl+a") && FDisplay->Type(spaced) && FDisplay->Key("Return");
}

TGuiSessionRig::TGuiSessionRig()
    : FDir(std::make_unique<test::TTempDir>()), FRelay(std::make_unique<test::TRelayProcess>(false)) {}

TGuiSessionRig::~TGuiSessionRig() {
  // Programs first (they talk to the displays and the relay), then displays, relay and folder.
  for (auto& gui : FGuis) gui->FProcess.Stop();
  FGuis.clear();
  FRelay.reset();
  FDir.reset();
}

std::uint16_t TGuiSessionRig::RelayPort() const { return FRelay->UdpPort(); }
const std::filesystem::path& TGuiSessionRig::Folder() const { return FDir->Path(); }

TKelvoGui* TGuiSessionRig::Start(const std::string& AName, const TKelvoGui::TOptions& AOptions,
                                 const TKelvoGui::TRunAs& ARunAs, std::string& AError) {
  auto gui = std::make_unique<TKelvoGui>();
  gui->FName = AName;
  gui->FDisplay = TX11Session::Start(AOptions.Display, AError);
  if (!gui->FDisplay) return nullptr;
  gui->FHome = FDir->Path() / AName;
  std::filesystem::create_directories(gui->FHome / "config/kelvo");
  // AOptions.Ini is written after the fixed keys, so a test can add further sections or keys.
  std::ofstream(gui->FHome / "config/kelvo/Kelvo.ini")
      << "[Relay]\r\nHost=127.0.0.1\r\nPort=" << FRelay->UdpPort() << "\r\n[UI]\r\nTheme=1\r\nTabbedSessions=0\r\n" << AOptions.Ini;
  auto env = gui->FDisplay->Environment();
  env.emplace_back("XDG_CONFIG_HOME", (gui->FHome / "config").string());
  env.emplace_back("XDG_RUNTIME_DIR", gui->FHome.string());
  env.emplace_back("HOME", gui->FHome.string());
  env.emplace_back("KELVO_EVENT_LOG", (gui->FHome / "events.txt").string());
  env.emplace_back("-QT_QPA_PLATFORM", "");
  env.insert(env.end(), AOptions.Env.begin(), AOptions.Env.end());
  TTestProcess::TStartOptions as;
  // A Uid of 0 runs the program as the current user, with no change of owner.
  if (ARunAs.Uid != 0) {
    // The user reaches its home through the rig's folder and owns everything in it.
    std::filesystem::permissions(FDir->Path(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    // lchown changes the owner of a link itself rather than its target. A failure does not stop
    // the loop; only the last message is kept in AError, and the method fails after all entries
    // have been tried.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(gui->FHome))
      if (lchown(entry.path().c_str(), ARunAs.Uid, ARunAs.Gid) != 0) AError = "cannot give " + entry.path().string();
    if (chown(gui->FHome.c_str(), ARunAs.Uid, ARunAs.Gid) != 0) AError = "cannot give " + gui->FHome.string();
    if (!AError.empty()) return nullptr;
    as.Uid = ARunAs.Uid;
    as.Gid = ARunAs.Gid;
  }
  const char* bin = std::getenv("KELVO_BIN_DIR");
  const std::string program = ARunAs.Program.empty() ? std::string(bin ? bin : "bin") + "/Kelvo" : ARunAs.Program;
  if (!gui->FProcess.Start({program}, env, gui->FHome / "out.txt", AError, as)) return nullptr;
  FGuis.push_back(std::move(gui));
  return FGuis.back().get();
}

// True only once every started instance has logged an ID. With no instances started, it is true at
// once.
bool TGuiSessionRig::WaitRegistered(int AMs) const {
  return TX11Session::WaitFor(
      [&] {
        for (const auto& gui : FGuis)
          if (gui->ID().empty()) return false;
        return true;
      },
      AMs);
}

}  // namespace kelvo::testing
