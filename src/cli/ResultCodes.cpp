// Result codes as the command explains them, and the `codes` subcommand that lists them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/LocaleText.h"
#include "cli/Subcommand.h"
#include "platform/CommandHost.h"
#include "service/ProcessState.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// One row ties a code to its text. runCodes prints the rows in array order and resultMeaning
// searches them, so adding a row here both lists and explains a code. The text goes to a %s
// conversion and must not be null.
struct Meaning {
    int code;
    const char* text;
};

// Each code has one row, so the first match in resultMeaning is the only one, though codes may
// share a text, as 12 and 23 do. The numbers have gaps: 9 and 24 have no row and come out as an
// unknown result code. The ascending order serves the printed list; the search does not depend on
// it.
const Meaning meanings[] = {
    {0, "success"},
    {1, "the boot drive is a compressed drive"},
    {2, "the partition file object failed with error code 2"},
    {3, "the partition file object failed with error code 0"},
    {4, "the virtual partition file cannot be made contiguous"},
    {5, "the virtual partition file cannot be created, or sector 0 of the boot disk cannot be read or written"},
    {6, "unsupported operating system, or the attribute string could not be made"},
    {7, "the partition file object failed with another error code"},
    {8, "no free partition-table slot"},
    {11, "the virtual partition file could not be prepared"},
    {12, "a failure was caught and written to the abort report"},
    {13, "the configuration could not be generated, or a host file to copy cannot be opened"},
    {14, "an existing entry of the target name cannot be removed"},
    {15, "the target file cannot be created"},
    {16, "the target name is a directory"},
    {17, "the target file cannot be opened or written"},
    {18, "a directory cannot be created in the partition"},
    {19, "a directory named in the partition does not exist or is not a directory"},
    {20, "the partition file cannot be opened, or the filesystem cannot be created on it"},
    {21, "the boot sector file exists but cannot be read"},
    {22, "copying into the partition failed, or the configuration could not be generated"},
    {23, "a failure was caught and written to the abort report"},
    {25, "the boot disk's partition table has no active entry"},
    {26, "a dynamic disk exists on some disk"},
    {28, "the boot path or the boot disk cannot be determined"},
    {30, "the new filesystem cannot be mounted"},
    {32, "the configuration file cannot be loaded"},
    {33, "the configuration could not be generated"},
    {34, "the configuration could not be generated"},
    {35, "the configuration could not be generated"},
    {36, "the configuration could not be generated"},
    {37, "the floppy image file cannot be created or written"},
    {38, "the volume name cannot be set"},
    {42, "the partition is full"},
    {43, "drive C: is not on the first BIOS disk"},
};

// Both option lists are empty and the positional count must be exactly 0, so a failed check
// returns kUsageError before the listing starts.
int runCodes(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("codes", arguments, {}, {}, args)) return kUsageError;
    if (!checkCount("codes", args.positional, 0, 0)) return kUsageError;
    std::printf("Exit status of every subcommand: 0 on success, the library's result code below when it\n"
                "fails, %d for a usage error (an unknown option or subcommand, a wrong argument count or\n"
                "value, a machine file that cannot be loaded, from --machine or $VARNO_MACHINE).\n\n",
                kUsageError);
    for (const Meaning& m : meanings) std::printf("%3d  %s\n", m.code, m.text);
    // This status and the next are the command's own and have no row in the table, so they are
    // printed by hand here, and resultMeaning tests for them before it searches.
    std::printf("%3d  usage error (varnovp itself, never the library)\n", kUsageError);
    // The second line of the text is indented five columns, the width of %3d plus two spaces, to
    // line up with the meanings above.
    std::printf("%3d  nothing done: the library would return 0 without doing what was asked (copy-to-boot\n"
                "     on a PC whose first volume is no FAT12 boot partition)\n",
                kNothingDone);
    // These numbers overlap the table with other meanings: 3 is a missing partition match here but
    // a partition file failure there. They are therefore printed apart, and resultMeaning, which
    // sees only the number, gives the table's text for them.
    std::printf("\nattribute-string returns its export's own numbers:\n"
                "  2  the output buffer is too small (the command grows it up to 1 MiB before giving up)\n"
                "  3  no partition matches\n"
                "  4  more than one partition matches\n"
                "  5  the matching partition lacks the disk identity or its offset\n"
                "  6  a failure was caught and written to the abort report\n"
                "\nThe subcommands that work on the engine directly (defrag, shrink, disks, and the image\n"
                "subcommands ls, cat, copy, mkdir, rm, label, info, mkfs) use the same codes for the same\n"
                "failures: 20 the image cannot be opened, 30 it holds no FAT volume, 19 a path is missing,\n"
                "4 no free run holds the file (defrag), 42 the volume cannot shrink to the size (shrink),\n"
                "17 a read or write fails, 12 a failure was caught (its text is printed; these write no\n"
                "abort report).\n");
    return 0;
}

const Subcommand codes = {
    "codes", "", "list the result codes and what they mean",
    "Lists every exit status: the result codes that the library's exports (and so this command)\n"
    "return, and the one for usage errors.\n", runCodes};
// A static object, so its constructor runs at start-up and hands over the subcommand; runCodes is
// reached only through the pointer in codes. That structure also has static lifetime, so its
// address stays valid for the whole run.
SubcommandRegistration registration(codes);

}  // namespace

// The result is a string literal for every input, never null, so callers can print it directly and
// must not free it.
const char* resultMeaning(int code) {
    if (code == kUsageError) return "usage error";
    if (code == kNothingDone) return "nothing done";
    for (const Meaning& m : meanings)
        if (m.code == code) return m.text;
    return "unknown result code";
}

// The service layer's own text wins, and the export's text is used only when that one is empty.
// With neither, the line ends after the meaning, as in "varnovp: failed with code 42 (the
// partition is full)".
void printFailure(int code) {
    // Where the exports live in a DLL of their own, the image subcommands' failures are recorded
    // in this program's copy of the service layer, and the exports' in the DLL's.
    std::string text;
    // A null buffer of length 0 asks only for the size; the second call below then fills a buffer
    // of that size.
    const int size = static_cast<int>(getErrorString(nullptr, 0));
    if (!Service::lastErrorText().empty()) {
        text = lastErrorForPrinting(Service::lastErrorText());
    } else if (size > 1) {
        // A size of 1 or less counts as no text, so the buffer here has at least two bytes, zeroed
        // by the vector.
        std::vector<char> buffer(static_cast<size_t>(size));
        getErrorString(buffer.data(), static_cast<unsigned>(size));
        text = lastErrorForPrinting(buffer.data());
    }
    // The colon is a separate argument so that it disappears together with an empty text.
    std::fprintf(stderr, "varnovp: failed with code %d (%s)%s%s\n", code, resultMeaning(code),
                 text.empty() ? "" : ": ", text.c_str());
}

// Adds advice after a failure and returns nothing, so it cannot change the exit status. Where
// machine files are not supported it stays silent.
void printMachineHint(int code) {
    if (!Win32::machineFilesSupported()) return;
    const char* environment = std::getenv("VARNO_MACHINE");
    // A machine counts as given when it was named to the command or when VARNO_MACHINE is set to
    // something; a variable that is set but empty counts as none. The null test must come first
    // because getenv returns null for an unset variable.
    const bool machine = machineNamed() || (environment && *environment);
    switch (code) {
    // The listed codes leave the switch and go on to the notes; every other code returns without a
    // word.
    case 5: case 11: case 13: case 20: case 22: case 28: case 32: case 37: break;
    default: return;
    }
    // Without a machine file all the listed codes get this note. With one, only 13, 20, 32 and 37
    // get the note about paths, so code 5, for example, prints nothing then.
    if (!machine)
        std::fprintf(stderr,
                     "varnovp: note: no machine file was given, so the PC is this computer as a Windows XP\n"
                     "machine with drive Z: = /: it has no template directory, registry or emulated disks.\n"
                     "Name a PC with --machine FILE (see docs/machine-file.md and examples/machine.ini).\n");
    else if (code == 13 || code == 37 || code == 20 || code == 32)
        std::fprintf(stderr, "varnovp: note: paths are the emulated PC's (its drive letters and current\n"
                             "directory, as the machine file sets them), not this computer's.\n");
}

}  // namespace Cli
}  // namespace Varno
