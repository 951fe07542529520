#pragma once
// TSettingsForm: the settings dialog (General, Service, Network, Profile). It is filled from a
// TKelvoSettings record and, closed with OK after validation, stores its controls back (Store).
// The unattended-access password fields hand a new password to the caller, never to a file.
#include <QDialog>

#include <functional>
#include <string>

#include "client/shell/KelvoSettings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTabWidget;

namespace kelvo {

class TServicePage;

class TSettingsForm : public QDialog {
 public:
  // AHasPassword: an unattended-access password is stored already ("Change..." shows then).
  TSettingsForm(QWidget* AParent, const TKelvoConfig& AConfig, TKelvoSettings& ARecord, bool AHasPassword);

  // The controls as they stand.
  TSettingsDialogValues Values() const;
  // A new unattended-access password typed in the dialog (empty: none); valid after OK.
  const std::string& NewPassword() const { return FNewPassword; }
  // OK: validates, stores into the record and closes; false (dialog stays open) on a problem.
  bool TryAccept();
  // Shows a warning; tests replace it.
  std::function<void(const QString&)> ShowWarning;
  QString CurrentPage() const;

  // Controls tests reach.
  QCheckBox* EdgeSwitch = nullptr;
  QCheckBox* Unattended = nullptr;
  QCheckBox* AutoElevate = nullptr;
  QCheckBox* HideWallpaper = nullptr;
  QCheckBox* StartWithWindows = nullptr;
  QLineEdit* RecordFolder = nullptr;
  QLineEdit* Password = nullptr;
  QLineEdit* PasswordRepeat = nullptr;
  TServicePage* Service = nullptr;
  QCheckBox* ServiceMode = nullptr;  // the service page's box
  QLineEdit* Server = nullptr;
  QLineEdit* Port = nullptr;
  QCheckBox* RdpKeepDrawing = nullptr;
  QLineEdit* ProfileName = nullptr;
  QLineEdit* Company = nullptr;
  QLineEdit* Email = nullptr;
  QLineEdit* Phone = nullptr;

 private:
  void SelectPage(const QString& ACaption);
  void accept() override;
  const TKelvoConfig& FConfig;
  TKelvoSettings& FRecord;
  QTabWidget* FPages = nullptr;
  QLabel* FPicture = nullptr;
  QString FPicturePath;
  std::string FNewPassword;
};

// The check of the password fields: empty when both are empty (no change) or fine; else the
// warning to show.
std::string CheckUnattendedPassword(const std::string& APassword, const std::string& ARepeat);
inline constexpr std::size_t KMinUnattendedPassword = 8;
inline constexpr const char* KShortUnattendedPassword = "The unattended-access password needs at least 8 characters.";

}  // namespace kelvo
