/*
 * Answers whether the desktop wants a dark look, trying the portal, then GSettings, then falling
 * back to light, and records in FSource which one answered.
 */
#include "client/shell/KelvoColorScheme.h"

namespace kelvo::ui {

// Exactly one source exists afterwards, because GSettings is made only when the portal gave no
// answer.
TDesktopColorScheme::TDesktopColorScheme() : FPortal(std::make_unique<TPortalColorScheme>()) {
  if (!FPortal->Answers()) {
    FPortal.reset();
    FGSettings = std::make_unique<TGSettingsColorScheme>();
  }
}

TDesktopColorScheme::~TDesktopColorScheme() = default;

bool TDesktopColorScheme::PrefersDark() {
  if (FPortal) {
    if (const auto dark = FPortal->PrefersDark()) {
      FSource = "portal";
      return *dark;
    }
  }
  if (FGSettings && FGSettings->Available()) {
    if (const auto dark = FGSettings->PrefersDark()) {
      FSource = "gsettings";
      return *dark;
    }
  }
  FSource = "none";
  return false;
}

bool DesktopPrefersDark() { return TDesktopColorScheme().PrefersDark(); }

}  // namespace kelvo::ui
