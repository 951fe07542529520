#pragma once
// The kit's faces. The face names the windows were designed with are mapped to what fontconfig
// offers on this system (InstallFontSubstitutes); sizes are pixel sizes. The icon font is looked
// up once per process; on a system without it every glyph falls back to its text.
#include <QFont>
#include <QString>

namespace kelvo::ui {

inline constexpr const char* KUiFace = "Segoe UI";
inline constexpr const char* KSymbolFace = "Segoe UI Symbol";

// Maps the design faces to installed ones (once; KitFont calls it).
void InstallFontSubstitutes();
// The text face at APixels, semibold when asked.
QFont KitFont(int APixels, bool ASemibold = false);
// The face for text fall-backs of glyphs.
QFont SymbolFont(int APixels);
// The icon font's family, empty when none is installed.
const QString& IconFontFamily();
bool HasIconFont();
QFont IconFont(int APixels);

}  // namespace kelvo::ui
