/*
 * Stands between a command and a write to the boot disk of the PC it runs on. guardBootDiskWrite
 * asks for confirmation unless --yes was given, then has saveSectorZero put a copy of sector 0 in
 * a new file of the current directory. It returns 0 when the command may go on and an exit status
 * otherwise, so callers must test it before they write. libraryStateShared is a separate probe of
 * the library's last error text.
 */
#include "cli/BootDiskGuard.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "cli/Subcommand.h"
#include "platform/CommandHost.h"
#include "service/ProcessState.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// A name of the current directory that no file has yet: varnovp-mbr-YYYYMMDD-HHMMSS[-N].bin.
std::string freshBackupName() {
    const std::time_t now = std::time(nullptr);
    // These zeros remain in the name if localtime fails.
    char stamp[32] = "00000000-000000";
    if (const std::tm* t = std::localtime(&now)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", t);
    for (unsigned n = 1;; ++n) {
        // The first try has no number; if that file exists, the next names end in -2, -3 and so
        // on.
        std::string name = std::string("varnovp-mbr-") + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".bin";
        std::FILE* f = Win32::openCommandFile(name, "rb");
        if (!f) return name;
        std::fclose(f);
    }
}

std::string shownPath(const std::string& name) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::u8path(name), error);
    return error ? name : absolute.u8string();
}

// Sector 0 as the library reads it, in a new file: 0 with its path, else the exit status with the
// failure printed.
int saveSectorZero(const char* command, std::string& path) {
    std::vector<unsigned char> sector(512, 0);
    // Read before the file is created, so a failed read leaves no empty copy behind.
    if (int code = readBootDriveMBR(sector.data())) {
        printFailure(code);
        std::fprintf(stderr, "varnovp %s: sector 0 of the boot disk cannot be read to keep a copy: nothing written\n",
                     command);
        return code;
    }
    const std::string name = freshBackupName();
    std::FILE* f = Win32::openCommandFile(name, "wb");
    bool ok = f && std::fwrite(sector.data(), 1, sector.size(), f) == sector.size();
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
        if (f) std::remove(name.c_str());
        std::fprintf(stderr, "varnovp %s: cannot write the copy of sector 0 to %s in the current directory: nothing "
                             "written to the disk\n",
                     command, name.c_str());
        return 1;
    }
    path = shownPath(name);
    return 0;
}

}  // namespace

bool libraryStateShared() {
    const std::string before = Service::lastErrorText();
    Service::setLastErrorText(before + "?");
    // The library is asked for the length of its text: with "abc" before, "abc?" must give 5, the
    // terminator included. A library with a state of its own would not see the added character.
    const bool shared = getErrorString(nullptr, 0) == static_cast<int>(before.size() + 2);
    Service::setLastErrorText(before);
    return shared;
}

int guardBootDiskWrite(const char* command, const ParsedArguments& arguments, const std::string& what) {
    // An emulated PC's disks are files of this computer: nothing to guard.
    if (Win32::machineFilesSupported()) return 0;
    // --yes skips the question but not the copy.
    if (!arguments.has("yes")) {
        const std::string question = std::string("varnovp ") + command + ": this " + what +
                                     ", on this PC's own disk (a copy of sector 0 is saved first). Go on? [y/N] ";
        switch (Win32::askConsole(question)) {
        case Win32::ConsoleAnswer::yes: break;
        case Win32::ConsoleAnswer::no:
            std::fprintf(stderr, "varnovp %s: not confirmed: nothing written\n", command);
            return kNothingDone;
        case Win32::ConsoleAnswer::noConsole:
            std::fprintf(stderr, "varnovp %s: this %s, on this PC's own disk; without a console to confirm it, "
                                 "give --yes: nothing written\n",
                         command, what.c_str());
            return kUsageError;
        }
    }
    std::string saved;
    // A copy that cannot be saved stops the command before its write.
    if (int status = saveSectorZero(command, saved)) return status;
    std::fprintf(stderr, "varnovp %s: sector 0 of the boot disk saved to %s\n", command, saved.c_str());
    std::fprintf(stderr, "varnovp %s: to put it back: varnovp write-mbr --yes \"%s\"\n", command, saved.c_str());
    return 0;
}

}  // namespace Cli
}  // namespace Varno
