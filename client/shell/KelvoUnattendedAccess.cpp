/*
 * Keeps the unattended-access password as a record made by TUnattendedPassword, stored under the
 * Session section of the user settings, and asks for a new password with a small dialog.
 * StoreUnattendedPassword checks the length, builds a fresh record and writes its text;
 * StoredUnattendedPassword parses it back. WireUnattendedPassword connects these functions to the
 * main window's three option hooks. Both lambdas capture the config by reference, and the asking
 * step calls the dialog, or another asker, only when no record is stored yet.
 */
#include "client/shell/KelvoUnattendedAccess.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <stdexcept>

#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoSettingsForm.h"
#include "client/shell/Unit2.h"

namespace kelvo {

namespace {
constexpr std::string_view KSection = "Session";
constexpr std::string_view KKey = "UnattendedPassword";
}  // namespace

std::optional<TUnattendedPassword> StoredUnattendedPassword(const TKelvoConfig& AConfig) {
  return TUnattendedPassword::Parse(AConfig.ReadUserString(KSection, KKey, ""));
}

bool StoreUnattendedPassword(TKelvoConfig& AConfig, const std::string& APassword) {
  // The length is measured in bytes of the std::string. Text coming from the dialog is UTF-8 from
  // toStdString, so a non-ASCII character counts more than once.
  if (APassword.size() < KMinUnattendedPassword) return false;
  try {
    // Both building the record and writing it may throw; either failure turns into false, and the
    // stored value is left as it was when the write fails.
    AConfig.WriteString(KSection, KKey, TUnattendedPassword::Make(APassword).ToText());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TUnattendedPasswordDialog::TUnattendedPasswordDialog(QWidget* AParent) : QDialog(AParent) {
  setWindowTitle(QStringLiteral("Unattended access"));
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(QStringLiteral("A helper who knows this password can connect without anyone here "
                                          "confirming. Choose the unattended-access password:"),
                           this);
  intro->setTextFormat(Qt::PlainText);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  PasswordEdit = new QLineEdit(this);
  PasswordEdit->setEchoMode(QLineEdit::Password);
  PasswordEdit->setPlaceholderText(QStringLiteral("Password (at least 8 characters)"));
  layout->addWidget(PasswordEdit);
  RepeatEdit = new QLineEdit(this);
  RepeatEdit->setEchoMode(QLineEdit::Password);
  RepeatEdit->setPlaceholderText(QStringLiteral("Repeat the password"));
  layout->addWidget(RepeatEdit);
  Problem = new QLabel(this);
  Problem->setTextFormat(Qt::PlainText);
  Problem->setWordWrap(true);
  Problem->setStyleSheet(QStringLiteral("color: #c0392b;"));
  Problem->hide();
  layout->addWidget(Problem);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &TUnattendedPasswordDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TUnattendedPasswordDialog::reject);
  layout->addWidget(buttons);
}

void TUnattendedPasswordDialog::accept() {
  // The check receives both fields so it can report a mismatch or a short password as its problem
  // text; an empty result means no problem.
  const std::string password = PasswordEdit->text().toStdString();
  std::string problem = CheckUnattendedPassword(password, RepeatEdit->text().toStdString());
  // Here an empty password is no answer (the settings dialog reads empty as "unchanged").
  if (problem.empty() && password.empty()) problem = KShortUnattendedPassword;
  if (!problem.empty()) {
    Problem->setText(QString::fromStdString(problem));
    Problem->show();
    PasswordEdit->setFocus();
    return;
  }
  // Only the password that passed the checks is kept for Password(); the dialog stays open while a
  // problem is shown.
  FPassword = password;
  // The fields are emptied on OK as well as on Cancel, so the typed text does not stay in the
  // widgets after the dialog closes.
  PasswordEdit->clear();
  RepeatEdit->clear();
  QDialog::accept();
}

void TUnattendedPasswordDialog::reject() {
  PasswordEdit->clear();
  RepeatEdit->clear();
  QDialog::reject();
}

std::optional<std::string> AskUnattendedPassword(QWidget* AParent) {
  TUnattendedPasswordDialog dialog(AParent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Password();
}

void WireUnattendedPassword(TForm2Options& AOptions, TKelvoConfig& AConfig,
                            std::function<std::optional<std::string>(QWidget*)> AAsk) {
  // Each hook reads the config again on every call, so a record written elsewhere is seen straight
  // away.
  AOptions.HasUnattendedPassword = [&AConfig] { return StoredUnattendedPassword(AConfig).has_value(); };
  AOptions.StoreUnattendedPassword = [&AConfig](const std::string& APassword) {
    return StoreUnattendedPassword(AConfig, APassword);
  };
  AOptions.EnsureUnattendedPassword = [&AConfig, AAsk = std::move(AAsk)](QWidget* AParent) {
    // An existing record is enough. Otherwise the hook asks, and it reports false when there is no
    // asker, the dialog is cancelled, the password is too short or the write fails.
    if (StoredUnattendedPassword(AConfig)) return true;
    if (!AAsk) return false;
    const std::optional<std::string> password = AAsk(AParent);
    return password && StoreUnattendedPassword(AConfig, *password);
  };
}

}  // namespace kelvo
