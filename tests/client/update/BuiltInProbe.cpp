// Prints the built-in settings this program file carries, as the program reads them.
#include <cstdio>

#include "client/update/KelvoBuiltInSettings.h"

int main() {
  const kelvo::TIniDocument& settings = kelvo::BuiltInSettings();
  std::printf("host=%s\n", settings.ReadString("Relay", "Host", "(none)").c_str());
  std::printf("name=%s\n", settings.ReadString("Brand", "Name", "(none)").c_str());
  return 0;
}
