// MarlixUninstall: removes the client's files, personal data and caches.

#include <exception>
#include <string>

#include "platform.hpp"
#include "uninstaller.hpp"

int main(int argc, char** argv) {
  try {
    return uninstaller::run(uninstaller::platform::arguments(argc, argv));
  } catch (const std::exception& e) {
    uninstaller::platform::writeErr(std::string("卸载程序意外中止：") + e.what() + "\n");
  } catch (...) {
    uninstaller::platform::writeErr("卸载程序意外中止。\n");
  }
  return 1;
}
