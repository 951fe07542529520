#pragma once
// The main window's unattended-access password: the salted record kept under
// [Session] UnattendedPassword of the user's settings (never the password itself), and the small
// dialog that asks for a new one when unattended access is turned on without a record.
#include <functional>
#include <optional>
#include <string>

#include <QDialog>

#include "client/session/UnattendedPassword.h"

class QLabel;
class QLineEdit;

namespace kelvo {

class TKelvoConfig;
struct TForm2Options;

// The stored record; nothing when none is stored or the stored text is not a valid record.
std::optional<TUnattendedPassword> StoredUnattendedPassword(const TKelvoConfig& AConfig);
// Replaces the stored record with a fresh one for APassword. False (nothing changed) for a
// password under KMinUnattendedPassword characters or when the settings cannot be written.
bool StoreUnattendedPassword(TKelvoConfig& AConfig, const std::string& APassword);

// Password and repeat; OK is refused with the settings dialog's texts until both agree and are
// long enough. The fields are emptied when the dialog closes.
class TUnattendedPasswordDialog : public QDialog {
 public:
  explicit TUnattendedPasswordDialog(QWidget* AParent);
  void accept() override;
  void reject() override;
  // The password taken by the last successful OK (empty before).
  const std::string& Password() const { return FPassword; }

  QLineEdit* PasswordEdit = nullptr;
  QLineEdit* RepeatEdit = nullptr;
  QLabel* Problem = nullptr;

 private:
  std::string FPassword;
};

// Asks with the dialog above; nothing when cancelled.
std::optional<std::string> AskUnattendedPassword(QWidget* AParent);

// Sets the window's three password hooks to the record in AConfig; AAsk asks for a new password
// (the dialog by default). AConfig must outlive the window.
void WireUnattendedPassword(TForm2Options& AOptions, TKelvoConfig& AConfig,
                            std::function<std::optional<std::string>(QWidget*)> AAsk = AskUnattendedPassword);

}  // namespace kelvo
