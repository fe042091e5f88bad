// batsift: with no arguments the window, with arguments a headless command.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "QSettingsStore.h"

#ifdef BATSIFT_HAVE_GUI
#include "QVAppDelegate.h"
#endif

int main(int argc, char** argv) {
#ifdef BATSIFT_HAVE_GUI
    if (argc == 1) return batsift::runWindow(argc, argv);
#endif
    std::vector<std::string> args(argv, argv + argc);
    batsift::QSettingsStore store;
    return batsift::runCommand(args, std::cout, std::cerr, store, ::isatty(2) != 0);
}
