#pragma once
// The about box: a band in the accent colour with the program's icon, name and build, a short
// description of what the program does and how, a link to the publisher's site, "OK" and, when
// the program carries a change log, "What's new".
#include <QDialog>
#include <QPixmap>
#include <QString>

class QLabel;
class QPushButton;

namespace kelvo {

// Where the publisher's site is; opened by the about box's link.
inline constexpr const char* KPublisherSite = "https://kelvo-out.example/";

class TAboutForm final : public QDialog {
 public:
  // AChanges: the change-log text; empty shows no "What's new" button.
  TAboutForm(QWidget* AParent, const QString& AProductName, const QString& ABuild, const QPixmap& AIcon,
             const QString& AChanges = {});

  QWidget* Band() const { return FBand; }
  QLabel* Description() const { return FDescription; }
  QPushButton* OkButton() const { return FOk; }
  QPushButton* WhatsNewButton() const { return FWhatsNew; }

 private:
  QWidget* FBand = nullptr;
  QLabel* FDescription = nullptr;
  QPushButton* FOk = nullptr;
  QPushButton* FWhatsNew = nullptr;
};

// "What's new": the change log, read-only, in a fixed-pitch face with a vertical scroll bar.
class TWhatsNewForm final : public QDialog {
 public:
  TWhatsNewForm(QWidget* AParent, const QString& AText);
};

// The change log compiled into the program (the resource ":/kelvo/CHANGES", UTF-8), or empty.
QString ProgramChanges();

}  // namespace kelvo
