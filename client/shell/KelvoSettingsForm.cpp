/*
 * Builds the modal settings dialog from a TKelvoSettings record held by reference, with General,
 * Service, Network and Profile pages whose controls start from the record's fields. OK goes
 * through accept to TryAccept, which gathers Values, runs ValidateSettingsDialog and then the
 * unattended password check. On a problem it turns to the page concerned, shows a warning and
 * keeps the dialog open. Only when both checks pass are the values stored into the caller's record
 * and the typed password kept in FNewPassword. Cancel leaves the record untouched; the chosen
 * picture lives in FPicturePath until then.
 */
#include "client/shell/KelvoSettingsForm.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>

#include "client/shell/KelvoSettingsFormService.h"
#include "client/shell/KelvoTheme.h"

namespace kelvo {
namespace {

// fromStdString reads the text as UTF-8.
QString Q(const std::string& AText) { return QString::fromStdString(AText); }

// Plain text format keeps texts such as the relay status from being read as rich text. The ink is
// a 0xRRGGBB value, grey by default.
QLabel* Note(QWidget* AParent, const QString& AText, unsigned AInk = 0x6B7280) {
  auto* label = new QLabel(AText, AParent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, ui::Rgb(AInk));
  label->setPalette(p);
  return label;
}

// The description sits under the box with a 22-pixel left margin so it lines up past the tick box.
// The box is returned so Values can read it.
QCheckBox* Check(QVBoxLayout* ALayout, QWidget* AParent, const QString& ACaption, const QString& ADescription,
                 bool AValue) {
  auto* box = new QCheckBox(ACaption, AParent);
  box->setChecked(AValue);
  ALayout->addWidget(box);
  QLabel* note = Note(AParent, ADescription);
  note->setContentsMargins(22, 0, 0, 6);
  ALayout->addWidget(note);
  return box;
}

// A caption above an edit. The read-only fields show values the user cannot change, and their
// returned edits are not kept.
QLineEdit* Field(QVBoxLayout* ALayout, QWidget* AParent, const QString& ACaption, const std::string& AValue,
                 bool AReadOnly = false) {
  auto* label = new QLabel(ACaption, AParent);
  label->setTextFormat(Qt::PlainText);
  ALayout->addWidget(label);
  auto* edit = new QLineEdit(Q(AValue), AParent);
  edit->setReadOnly(AReadOnly);
  ALayout->addWidget(edit);
  return edit;
}

}  // namespace

std::string CheckUnattendedPassword(const std::string& APassword, const std::string& ARepeat) {
  // Both fields empty is no problem and leaves the password as it is. The length is checked before
  // the match, so an empty password with a filled repeat gets the short-password message. The size
  // counts bytes of the UTF-8 text.
  if (APassword.empty() && ARepeat.empty()) return {};
  if (APassword.size() < KMinUnattendedPassword)
    return KShortUnattendedPassword;
  if (APassword != ARepeat) return "The two passwords are not the same.";
  return {};
}

TSettingsForm::TSettingsForm(QWidget* AParent, const TKelvoConfig& AConfig, TKelvoSettings& ARecord,
                             bool AHasPassword)
    : QDialog(AParent), FConfig(AConfig), FRecord(ARecord), FPicturePath(Q(ARecord.PicturePath)) {
  setWindowTitle(QStringLiteral("Settings"));
  resize(480, 520);
  // Plain text format shows the warning exactly as worded.
  ShowWarning = [this](const QString& AText) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Settings"), AText, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
  };
  auto* outer = new QVBoxLayout(this);
  FPages = new QTabWidget(this);
  outer->addWidget(FPages);

  // General.
  auto* general = new QWidget(FPages);
  auto* g = new QVBoxLayout(general);
  EdgeSwitch = Check(g, general, QStringLiteral("Switch screens at the edge of the picture"),
                     QStringLiteral("When helping a PC with more screens: push the mouse against the left or right "
                                    "edge of the picture to go to the screen on that side."),
                     ARecord.EdgeSwitch);
  Unattended = Check(g, general, QStringLiteral("Unattended access"),
                     QStringLiteral("Helpers can connect to this PC without anyone clicking Allow. The main window "
                                    "still shows every session."),
                     ARecord.Unattended);
  auto* passwordRow = new QHBoxLayout;
  Password = new QLineEdit(general);
  Password->setEchoMode(QLineEdit::Password);
  // The placeholder tells whether a password exists. Leaving both fields empty passes the check
  // with FNewPassword empty.
  Password->setPlaceholderText(AHasPassword ? QStringLiteral("Change... (new password)")
                                            : QStringLiteral("Password (at least 8 characters)"));
  PasswordRepeat = new QLineEdit(general);
  PasswordRepeat->setEchoMode(QLineEdit::Password);
  PasswordRepeat->setPlaceholderText(QStringLiteral("Repeat the password"));
  // The same 22-pixel indent as Check's notes, so the password row reads as part of Unattended
  // access.
  passwordRow->setContentsMargins(22, 0, 0, 6);
  passwordRow->addWidget(Password);
  passwordRow->addWidget(PasswordRepeat);
  g->addLayout(passwordRow);
  AutoElevate = Check(g, general, QStringLiteral("Always start Kelvo Out as administrator"),
                      QStringLiteral("The desktop may ask for permission each time Kelvo starts."),
                      ARecord.AutoElevate);
  HideWallpaper = Check(g, general, QStringLiteral("Black desktop on the PC I help (faster)"),
                        QStringLiteral("Hides the desktop background of the helped PC during the session, so there "
                                       "is far less to send. Untick to see their own background."),
                        ARecord.HideWallpaper);
  StartWithWindows = Check(g, general, QStringLiteral("Start when I sign in (in the system tray)"),
                           QStringLiteral("Kelvo Out starts hidden next to the clock when you sign in, ready for "
                                          "your helper. Turns on Keep this ID and Unattended access, which it "
                                          "needs."),
                           ARecord.StartWithWindows);
  RecordFolder = Field(g, general, QStringLiteral("Recordings folder"), ARecord.RecordFolder);
  auto* browse = new QPushButton(QStringLiteral("Browse..."), general);
  g->addWidget(browse, 0, Qt::AlignLeft);
  connect(browse, &QPushButton::clicked, this, [this] {
    // The picker starts at the typed folder only when it exists; otherwise it picks its own start.
    // Cancel returns empty and keeps the text.
    const QString start = QDir(RecordFolder->text()).exists() ? RecordFolder->text() : QString();
    const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("Folder for session recordings"), start);
    if (!dir.isEmpty()) RecordFolder->setText(dir);
  });
  g->addStretch();
  FPages->addTab(general, QStringLiteral("General"));

  // Service: its own page, which switches through the permission prompt at once.
  Service = new TServicePage(FPages, ARecord);
  // The checkbox belongs to the service page; Values reads it from here.
  ServiceMode = Service->ServiceMode;
  FPages->addTab(Service, QStringLiteral("Service"));

  // Network.
  auto* network = new QWidget(FPages);
  auto* n = new QVBoxLayout(network);
  Server = Field(n, network, QStringLiteral("Server"), ARecord.RelayHost);
  Port = Field(n, network, QStringLiteral("Port"), std::to_string(ARecord.RelayPort));
  // The validator only limits typing to at most five digits, empty included. "99999" can be typed
  // but fails ParsePort on OK.
  Port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), Port));
  auto* defaults = new QPushButton(QStringLiteral("Default server"), network);
  n->addWidget(defaults, 0, Qt::AlignLeft);
  // Overwrites both fields with the default server; nothing is saved until OK.
  connect(defaults, &QPushButton::clicked, this, [this] {
    const TRelayServer relay = DefaultRelayServer(FConfig);
    Server->setText(Q(relay.Host));
    Port->setText(QString::number(relay.Port));
  });
  n->addWidget(Note(network, QStringLiteral("Current connection: ") + Q(ARecord.RelayStatus), 0x1F2937));
  n->addWidget(Note(network, QStringLiteral("Another server takes effect after Kelvo Out restarts. Its key is "
                                            "learned and remembered on the first connection.")));
  RdpKeepDrawing = Check(n, network, QStringLiteral("Remote Desktop keeps drawing when minimized"),
                         QStringLiteral("For Remote Desktop windows on this PC: the remote PC's screen keeps going "
                                        "while the window is minimized."),
                         ARecord.RdpKeepDrawing);
  n->addStretch();
  FPages->addTab(network, QStringLiteral("Network"));

  // Profile.
  auto* profile = new QWidget(FPages);
  auto* p = new QVBoxLayout(profile);
  ProfileName = Field(p, profile, QStringLiteral("Name"), ARecord.ProfileName);
  Company = Field(p, profile, QStringLiteral("Company"), ARecord.Company);
  Email = Field(p, profile, QStringLiteral("E-mail"), ARecord.Email);
  Phone = Field(p, profile, QStringLiteral("Phone"), ARecord.Phone);
  Field(p, profile, QStringLiteral("Computer name"), ARecord.ComputerName, true);
  Field(p, profile, QStringLiteral("User"), ARecord.WindowsUser, true);
  Field(p, profile, QStringLiteral("Kelvo ID"), ARecord.KelvoID, true);
  FPicture = new QLabel(profile);
  FPicture->setFixedSize(64, 64);
  FPicture->setAlignment(Qt::AlignCenter);
  // An empty or unreadable path gives a null pixmap, which clears the label. Larger pictures are
  // scaled into 64 by 64, keeping their aspect ratio.
  auto showPicture = [this] {
    QPixmap pixmap(FPicturePath);
    FPicture->setPixmap(pixmap.isNull() ? QPixmap() : pixmap.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  };
  showPicture();
  auto* pictureRow = new QHBoxLayout;
  pictureRow->addWidget(FPicture);
  auto* choose = new QPushButton(QStringLiteral("Choose..."), profile);
  auto* remove = new QPushButton(QStringLiteral("Remove"), profile);
  pictureRow->addWidget(choose);
  pictureRow->addWidget(remove);
  pictureRow->addStretch();
  p->addLayout(pictureRow);
  connect(choose, &QPushButton::clicked, this, [this, showPicture] {
    const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Choose a profile picture"), {},
                                                      QStringLiteral("Pictures (*.png *.jpg *.jpeg *.bmp)"));
    // A cancelled file dialog keeps the current picture.
    if (file.isEmpty()) return;
    FPicturePath = file;
    showPicture();
  });
  connect(remove, &QPushButton::clicked, this, [this, showPicture] {
    // An empty path reaches Values, so the stored PicturePath becomes empty.
    FPicturePath.clear();
    showPicture();
  });
  p->addStretch();
  FPages->addTab(profile, QStringLiteral("Profile"));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // OK runs this class's accept, so validation happens before the dialog can close.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { accept(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  outer->addWidget(buttons);
  // An empty or unknown StartPage matches no tab and leaves the first page selected.
  SelectPage(Q(ARecord.StartPage));
  ui::ApplyTheme(this);
}

// Tab captions are compared exactly; when several match, the last one wins.
void TSettingsForm::SelectPage(const QString& ACaption) {
  for (int i = 0; i < FPages->count(); ++i)
    if (FPages->tabText(i) == ACaption) FPages->setCurrentIndex(i);
}

// Returns a caption in the same form SelectPage takes.
QString TSettingsForm::CurrentPage() const { return FPages->tabText(FPages->currentIndex()); }

// Reads the controls without changing them; the picture path comes from FPicturePath, not from a
// control.
TSettingsDialogValues TSettingsForm::Values() const {
  TSettingsDialogValues v;
  v.EdgeSwitch = EdgeSwitch->isChecked();
  v.Unattended = Unattended->isChecked();
  v.AutoElevate = AutoElevate->isChecked();
  v.HideWallpaper = HideWallpaper->isChecked();
  v.StartWithWindows = StartWithWindows->isChecked();
  v.ServiceMode = ServiceMode->isChecked();
  v.RdpKeepDrawing = RdpKeepDrawing->isChecked();
  v.RecordFolder = RecordFolder->text().toStdString();
  v.Server = Server->text().toStdString();
  v.Port = Port->text().toStdString();
  v.ProfileName = ProfileName->text().toStdString();
  v.Company = Company->text().toStdString();
  v.Email = Email->text().toStdString();
  v.Phone = Phone->text().toStdString();
  v.PicturePath = FPicturePath.toStdString();
  return v;
}

bool TSettingsForm::TryAccept() {
  // Settings problems are reported before password problems, and each failure returns with the
  // fields still as typed.
  const TSettingsDialogValues values = Values();
  const TSettingsProblem problem = ValidateSettingsDialog(values);
  if (!problem.Ok) {
    SelectPage(Q(problem.Page));
    ShowWarning(Q(problem.Message));
    return false;
  }
  const std::string password = Password->text().toStdString();
  const std::string passwordProblem = CheckUnattendedPassword(password, PasswordRepeat->text().toStdString());
  if (!passwordProblem.empty()) {
    SelectPage(QStringLiteral("General"));
    ShowWarning(Q(passwordProblem));
    return false;
  }
  // The password is taken before the fields are cleared; Store then writes the values into the
  // caller's record.
  FNewPassword = password;
  Password->clear();
  PasswordRepeat->clear();
  Store(values, FRecord);
  return true;
}

void TSettingsForm::accept() {
  // The base accept, which closes the dialog as accepted, runs only after TryAccept succeeds.
  if (TryAccept()) QDialog::accept();
}

}  // namespace kelvo
