/*
 * Provides the Linux facilities of the session tools. Names come from shared helpers, the system
 * description from /etc/os-release, monitors from RandR on a fresh X11 connection to FDisplay, and
 * thumbnails from a screen system created on the first request and kept, shrunk by box filtering.
 * Restart asks logind over the system D-Bus to reboot, and the run-once autostart entry is written
 * atomically before it.
 */
#include <gio/gio.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/AtomicFile.h"
#include "client/media/capture/ScreenSystem.h"
#include "client/media/capture/X11Connection_x11.h"
#include "client/session/KelvoToolsPlatform.h"
#include "platform/UserPaths.h"

namespace kelvo {

namespace {

// A value of os-release: quotes removed, backslash escapes resolved.
std::string OsValue(std::string AValue) {
  // Quotes are removed only when both ends match: 'Ubuntu' gives Ubuntu.
  if (AValue.size() >= 2 && (AValue.front() == '"' || AValue.front() == '\'') && AValue.back() == AValue.front())
    AValue = AValue.substr(1, AValue.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < AValue.size(); ++i) {
    // A backslash takes the next character as it is: a\"b gives a"b; a trailing backslash stays.
    if (AValue[i] == '\\' && i + 1 < AValue.size()) ++i;
    out += AValue[i];
  }
  return out;
}

// An Exec value: the program in double quotes with the reserved characters escaped.
std::string ExecQuoted(const std::string& AProgram) {
  std::string q = "\"";
  for (char c : AProgram) {
    // Two backslash characters go before each reserved character, and '%' is doubled so it is
    // never read as a field code.
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += "\\\\";
    if (c == '%') q += '%';
    q += c;
  }
  return q + "\"";
}

class TLinuxToolsPlatform final : public IToolsPlatform {
 public:
  explicit TLinuxToolsPlatform(std::string ADisplay) : FDisplay(std::move(ADisplay)) {}

  std::string ComputerName() override { return kelvo::ComputerName(); }
  std::string UserName() override { return kelvo::UserName(); }
  std::string SystemDescription() override {
    // A missing file gives empty text, hence "Linux".
    std::ifstream in("/etc/os-release");
    std::stringstream text;
    text << in.rdbuf();
    return OsReleaseDescription(text.str());
  }

  std::vector<TRect> Monitors(int& APrimary) override {
    APrimary = 0;
    std::vector<TRect> out;
    try {
      TX11Connection x(FDisplay);
      if (x.HasRandr()) {
        // The last argument 1 asks for active monitors only; the reply is freed with free.
        auto* reply = xcb_randr_get_monitors_reply(x.Conn(), xcb_randr_get_monitors(x.Conn(), x.Root(), 1), nullptr);
        if (reply) {
          for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t* m = it.data;
            // The primary index is the monitor's position in the returned list.
            if (m->primary) APrimary = static_cast<int>(out.size());
            out.push_back(TRect{m->x, m->y, m->x + m->width, m->y + m->height});
          }
          std::free(reply);
        }
      }
      // Without RandR or monitors the connection's primary rectangle is used; a connection error
      // returns an empty list.
      if (out.empty()) out.push_back(x.PrimaryRect());
    } catch (const std::exception&) {
    }
    return out;
  }

  bool Thumbnail(const TRect& AArea, int AW, int AH, TBytes& ABgr) override {
    if (!FScreen) FScreen = CreateX11ScreenSystem(FDisplay);
    TBitmap32 picture(static_cast<int>(AArea.Width()), static_cast<int>(AArea.Height()));
    if (!FScreen->GrabFallback(AArea, picture)) return false;
    ABgr = ShrinkToBgr(picture, AW, AH);
    return !ABgr.empty();
  }

  bool ArmRunOnce(std::string& AError) override { return WriteRunOnce(ProgramPath(), AError); }

  bool Restart(std::string& AError) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    GVariant* result = nullptr;
    if (bus) {
      result = g_dbus_connection_call_sync(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Reboot", g_variant_new("(b)", FALSE),
                                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      g_object_unref(bus);
    }
    if (result) g_variant_unref(result);
    if (error) {
      AError = error->message;
      g_error_free(error);
      return false;
    }
    return true;
  }

  // Only a process running as root.
  bool CanDriveAdmin() override { return ::geteuid() == 0; }

 private:
  std::string FDisplay;
  std::shared_ptr<IScreenSystem> FScreen;
};

}  // namespace

std::string OsReleaseDescription(const std::string& AText) {
  std::string pretty, name, version;
  std::istringstream in(AText);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // Comments and lines without '=' are skipped; a later key overrides an earlier one.
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string key = line.substr(0, eq), value = OsValue(line.substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION") version = value;
  }
  if (!pretty.empty()) return pretty;
  // Example: NAME=Foo, VERSION=2 gives "Foo 2".
  if (!name.empty()) return version.empty() ? name : name + " " + version;
  return "Linux";
}

TBytes ShrinkToBgr(const TBitmap32& APicture, int AW, int AH) {
  int sw = APicture.Width(), sh = APicture.Height();
  if (AW < 1 || AH < 1 || sw < 1 || sh < 1) return {};
  TBytes out(static_cast<std::size_t>(AW) * AH * 3);
  for (int y = 0; y < AH; ++y) {
    // Target row y averages source rows y*sh/AH up to (y+1)*sh/AH, at least one row; 64-bit
    // products avoid overflow. Example: sh 1080, AH 120: row 0 uses rows 0 to 8.
    int y0 = static_cast<int>(std::int64_t{y} * sh / AH), y1 = std::max(y0 + 1, static_cast<int>(std::int64_t{y + 1} * sh / AH));
    for (int x = 0; x < AW; ++x) {
      int x0 = static_cast<int>(std::int64_t{x} * sw / AW), x1 = std::max(x0 + 1, static_cast<int>(std::int64_t{x + 1} * sw / AW));
      std::uint64_t sum[3] = {0, 0, 0};
      for (int yy = y0; yy < y1; ++yy) {
        const std::uint8_t* p = APicture.Row(yy) + x0 * 4;
        for (int xx = x0; xx < x1; ++xx, p += 4)
          for (int c = 0; c < 3; ++c) sum[c] += p[c];
      }
      auto count = static_cast<std::uint64_t>(y1 - y0) * static_cast<std::uint64_t>(x1 - x0);
      std::uint8_t* o = &out[(static_cast<std::size_t>(y) * AW + x) * 3];
      // Rounded average: (sum + count/2) / count.
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
    }
  }
  return out;
}

std::string RunOnceFile() { return ConfigHome() + "/autostart/kelvo-out-once.desktop"; }

bool WriteRunOnce(const std::string& AProgram, std::string& AError) {
  try {
    MakeFolders(ConfigHome() + "/autostart", 0700);
  } catch (const std::exception& e) {
    AError = e.what();
    return false;
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=Kelvo Out\nExec=" + ExecQuoted(AProgram) +
                     "\nX-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(RunOnceFile(), std::string_view(text), 0600, &AError);
}

// A missing file is fine; the result is ignored.
void ClearRunOnce() { ::unlink(RunOnceFile().c_str()); }

std::unique_ptr<IToolsPlatform> CreateLinuxToolsPlatform(const std::string& ADisplay) {
  return std::make_unique<TLinuxToolsPlatform>(ADisplay);
}

}  // namespace kelvo
