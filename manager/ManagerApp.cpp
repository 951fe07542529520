// KelvoRelayManager: the relay's administration window ("tray" starts it in the notification
// area).
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPalette>
#include <QStyleFactory>
#include <cstring>

#include "manager/ManagerMain.h"

// Starts the Qt application in the Fusion style and builds the administration form. Any argument
// "tray" leaves the window hidden, so only the tray icon shows. When the effective user is not
// root, a warning says that only a relay running as this user can be reached and the service
// cannot be started or stopped.
int main(int argc, char** argv) {
  QApplication App(argc, argv);
  App.setApplicationName("KelvoRelayManager");
  App.setStyle(QStyleFactory::create("Fusion"));
  bool Tray = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "tray") == 0) Tray = true;
  kelvo::TManagerForm Form(Tray);
  if (!Tray) Form.show();
  if (::geteuid() != 0)
    QMessageBox::warning(&Form, "Kelvo Out Relay server Manager",
                         "The Manager runs without root rights: it can only reach a relay that runs as your own user "
                         "(with KELVO_RELAY_DATA), and cannot start or stop the service.");
  return App.exec();
}
