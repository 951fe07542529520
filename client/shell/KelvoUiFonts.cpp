/*
 * Maps the Windows design faces to fonts installed on this system and builds the kit's text,
 * symbol and icon fonts at pixel sizes. KitFont and SymbolFont first make sure the substitutions
 * are in place, so callers need no set-up call of their own. The icon font family is found once,
 * by searching the installed families, and the result is shared by HasIconFont and IconFont.
 */
#include "client/shell/KelvoUiFonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace kelvo::ui {

void InstallFontSubstitutes() {
  // The static's initialiser runs only once per process, so repeated calls from KitFont and
  // SymbolFont add the substitution lists just the first time; the returned value is never used.
  static const bool done = [] {
    // fontconfig resolves the generic names to the installed faces; DejaVu comes first because
    // it is always there on Debian and has the symbol fall-backs.
    const QStringList sans{QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                           QStringLiteral("Noto Sans"), QStringLiteral("sans-serif")};
    QFont::insertSubstitutions(QString::fromLatin1(KUiFace), sans);
    // The semibold design face gets the same list, so a widget asking for it by name lands on the
    // same installed faces as the plain one.
    QFont::insertSubstitutions(QStringLiteral("Segoe UI Semibold"), sans);
    QFont::insertSubstitutions(QString::fromLatin1(KSymbolFace),
                               {QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans Symbols"),
                                QStringLiteral("Symbola"), QStringLiteral("sans-serif")});
    return true;
  }();
  (void)done;
}

QFont KitFont(int APixels, bool ASemibold) {
  InstallFontSubstitutes();
  QFont f(QString::fromLatin1(KUiFace));
  f.setPixelSize(APixels);
  f.setWeight(ASemibold ? QFont::DemiBold : QFont::Normal);
  return f;
}

QFont SymbolFont(int APixels) {
  InstallFontSubstitutes();
  QFont f(QString::fromLatin1(KSymbolFace));
  f.setPixelSize(APixels);
  return f;
}

const QString& IconFontFamily() {
  // Computed on the first call only. The first of the two names found among the installed families
  // wins, compared without case; when neither is found it stays empty, which HasIconFont reports
  // and IconFont then uses as its family.
  static const QString family = [] {
    const QStringList installed = QFontDatabase::families();
    for (const char* name : {"Segoe Fluent Icons", "Segoe MDL2 Assets"})
      if (installed.contains(QString::fromLatin1(name), Qt::CaseInsensitive)) return QString::fromLatin1(name);
    return QString();
  }();
  return family;
}

bool HasIconFont() { return !IconFontFamily().isEmpty(); }

QFont IconFont(int APixels) {
  QFont f(IconFontFamily());
  f.setPixelSize(APixels);
  return f;
}

}  // namespace kelvo::ui
