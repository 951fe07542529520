#pragma once
// The desktop's colour-scheme preference ("follow the desktop"): the portal setting
// org.freedesktop.appearance color-scheme over D-Bus where a portal answers, else the GSettings
// key org.gnome.desktop.interface color-scheme, else the day look. PrefersDark is cheap enough
// to be asked once a second: the portal value is refreshed in the background, GSettings is read
// from memory (its back end follows changes through the event loop).
#include <memory>
#include <optional>

namespace kelvo::ui {

class TPortalColorScheme;
class TGSettingsColorScheme;

class TDesktopColorScheme {
 public:
  TDesktopColorScheme();
  ~TDesktopColorScheme();
  TDesktopColorScheme(const TDesktopColorScheme&) = delete;
  TDesktopColorScheme& operator=(const TDesktopColorScheme&) = delete;

  bool PrefersDark();
  // Which source answered last: "portal", "gsettings" or "none".
  const char* Source() const { return FSource; }

 private:
  std::unique_ptr<TPortalColorScheme> FPortal;
  std::unique_ptr<TGSettingsColorScheme> FGSettings;
  const char* FSource = "none";
};

// One look-up (at start-up).
bool DesktopPrefersDark();

// ---------------------------------------------------------------- sources
class TPortalColorScheme {
 public:
  TPortalColorScheme();  // asks the portal once (bounded); Answers() tells whether it did
  ~TPortalColorScheme();
  bool Answers() const { return FAnswers; }
  // The last known value (1 dark, 2 light, 0 no preference) and a background refresh.
  std::optional<bool> PrefersDark();

 private:
  struct TState;
  std::shared_ptr<TState> FState;
  bool FAnswers = false;
};

class TGSettingsColorScheme {
 public:
  TGSettingsColorScheme();  // nothing when the schema or key is not installed
  ~TGSettingsColorScheme();
  TGSettingsColorScheme(const TGSettingsColorScheme&) = delete;
  TGSettingsColorScheme& operator=(const TGSettingsColorScheme&) = delete;
  bool Available() const { return FSettings != nullptr; }
  // "prefer-dark" is dark; any other value is light.
  std::optional<bool> PrefersDark();

 private:
  void* FSettings = nullptr;  // GSettings*
};

}  // namespace kelvo::ui
