// batsift: with no arguments the window, with one path the window with that
// source chosen (a headless build: the list of commands), else a headless command.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "files/OutputStreams.h"
#include "settings/QSettingsStore.h"

#ifdef BATSIFT_HAVE_GUI
#include "window/QVAppDelegate.h"
#endif

#ifdef BATSIFT_HAVE_GUI
namespace {

bool isSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The tests' seam for file systems without O_TMPFILE (FAT, NFS): every new
    // file is then written under a temporary name, as it is there.
    if (const char* v = std::getenv("BATSIFT_TEST_NO_O_TMPFILE"); v && std::strcmp(v, "1") == 0) {
        batsift::setNamedTemporariesOnly(true);
    }
    // batsift PATH (a path, not a command): the window with PATH chosen.
    const std::optional<std::string> windowSource = batsift::windowSourceArgument(args);
#ifdef BATSIFT_HAVE_GUI
    if (argc == 1 || windowSource) {
        // Without a display Qt's default platform aborts the process; a chosen
        // platform (QT_QPA_PLATFORM=offscreen, vnc, ...) is left to Qt.
        if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY") && !isSet("QT_QPA_PLATFORM")) {
            std::cerr << "batsift: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window "
                         "cannot open.\n"
                         "The headless commands need none: batsift calls SOURCE, batsift scan SOURCE, batsift "
                         "sonagram SOURCE -o FILE.png, batsift settings; 'batsift help' lists their options.\n";
            return 2;
        }
        // The window's "Analyse Folder" runs the headless commands in this process.
        auto commands = [](const std::vector<std::string>& commandArgs, std::ostream& out, std::ostream& err,
                           batsift::SettingsStore& store, const batsift::WalkObserver& observer) {
            return batsift::runCommand(commandArgs, out, err, store, false, {}, observer);
        };
        return batsift::runWindow(argc, argv, windowSource.value_or(std::string()), commands);
    }
#else
    if (windowSource) {
        std::cerr << "batsift: this batsift has no window; batsift calls " << *windowSource << " or batsift scan "
                  << *windowSource << " walks it ('batsift help' lists their options).\n";
        return 2;
    }
    // A headless build: no arguments gets the commands (exit 2, as any call without a command).
    if (argc == 1) std::cerr << "batsift: this build has no window; its commands:\n";
#endif
    batsift::QSettingsStore store;
    // Standard output through a buffer that keeps the reason of a failed write.
    batsift::FdOutBuf outBuf(1);
    std::ostream out(&outBuf);
    const int status = batsift::runCommand(args, out, std::cerr, store, ::isatty(2) != 0);
    out.flush();
    if (!out && status == 0) {
        std::cerr << "batsift: cannot write to standard output: " << std::strerror(outBuf.error()) << "\n";
        return 1;
    }
    return status;
}
