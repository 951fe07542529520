// The wallpaper on GNOME: the picture URIs of org.gnome.desktop.background through GSettings.
// The kept value is "uri" or "uri\nuri-dark" where the dark key exists.
#include <gio/gio.h>

#include "client/session/Wallpaper.h"

namespace kelvo {

namespace {

constexpr const char* KSchema = "org.gnome.desktop.background";
constexpr const char* KKey = "picture-uri";
constexpr const char* KDarkKey = "picture-uri-dark";

class TGnomeWallpaper final : public IWallpaperBackend {
 public:
  TGnomeWallpaper() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // The recursive lookup also searches parent schema sources. The schema is checked first
    // because g_settings_new aborts the program for a schema that is not installed.
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, KSchema, TRUE) : nullptr;
    // Without the schema, FSettings stays null, and Supported() reports false.
    if (!schema) return;
    FHasDark = g_settings_schema_has_key(schema, KDarkKey);
    g_settings_schema_unref(schema);
    FSettings = g_settings_new(KSchema);
  }
  ~TGnomeWallpaper() override {
    if (FSettings) g_object_unref(FSettings);
  }
  TGnomeWallpaper(const TGnomeWallpaper&) = delete;
  TGnomeWallpaper& operator=(const TGnomeWallpaper&) = delete;

  bool Supported() const override { return FSettings != nullptr; }

  std::string Read() override {
    std::string value = Get(KKey);
    if (FHasDark) value += "\n" + Get(KDarkKey);
    return value;
  }

  void Apply(const std::string& AValue) override {
    auto nl = AValue.find('\n');
    g_settings_set_string(FSettings, KKey, AValue.substr(0, nl).c_str());
    // Only the first newline splits. A value without one sets the light key to the whole text and
    // clears the dark key to "".
    if (FHasDark) g_settings_set_string(FSettings, KDarkKey, nl == std::string::npos ? "" : AValue.substr(nl + 1).c_str());
    // Blocks until pending writes have reached the settings backend.
    g_settings_sync();
  }

 private:
  std::string Get(const char* AKey) {
    gchar* v = g_settings_get_string(FSettings, AKey);
    // g_settings_get_string returns a new string the caller owns, hence the g_free.
    std::string r = v ? v : "";
    g_free(v);
    return r;
  }

  GSettings* FSettings = nullptr;
  bool FHasDark = false;
};

}  // namespace

std::unique_ptr<IWallpaperBackend> CreateGnomeWallpaper() { return std::make_unique<TGnomeWallpaper>(); }

}  // namespace kelvo
