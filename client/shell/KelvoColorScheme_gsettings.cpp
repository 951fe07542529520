// GSettings access is kept apart from Qt headers (glib and Qt both use the word "signals").
#include <gio/gio.h>

#include <cstring>

#include "client/shell/KelvoColorScheme.h"

namespace kelvo::ui {
namespace {
constexpr const char* KSchema = "org.gnome.desktop.interface";
constexpr const char* KKey = "color-scheme";
}  // namespace

TGSettingsColorScheme::TGSettingsColorScheme() {
  // g_settings_new aborts the process for a schema that is not installed: look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, KSchema, TRUE);
  if (!schema) return;
  if (g_settings_schema_has_key(schema, KKey)) FSettings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
}

TGSettingsColorScheme::~TGSettingsColorScheme() {
  if (FSettings) g_object_unref(FSettings);
}

std::optional<bool> TGSettingsColorScheme::PrefersDark() {
  if (!FSettings) return std::nullopt;
  gchar* value = g_settings_get_string(static_cast<GSettings*>(FSettings), KKey);
  const bool dark = value && std::strcmp(value, "prefer-dark") == 0;
  g_free(value);
  return dark;
}

}  // namespace kelvo::ui
