/*
 * Turns a subcommand's argument strings into options and positionals, and keeps the process-wide
 * settings that some options change. parseArguments builds the getopt_long tables and a writable
 * argv, collects what getopt_long returns, then has applyCommonOptions act on --quiet, --partition
 * and --machine. checkCount and ansiArguments then test or convert the result. The partition
 * number stays in a file static, so locateImage has to run after parseArguments for --partition to
 * count. getopt_long keeps its state in globals, so two parses must not overlap.
 */
#include "cli/Arguments.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/LocaleText.h"
#include "core/BootSignature.h"
#include "core/LittleEndian.h"
#include "platform/CommandHost.h"
#include "platform/ConsoleStream.h"

namespace Varno {
namespace Cli {

namespace {

// One letter per long name, the same in every subcommand that has the option.
struct ShortName {
    const char* name;
    char letter;
};
// force and floppy share 'f'. indexOf settles a letter on the first matching name of the
// subcommand's table, so a subcommand that took both could reach just one of them by -f.
const ShortName kShortNames[] = {
    {"machine", 'm'}, {"quiet", 'q'},     {"recursive", 'r'}, {"force", 'f'}, {"bare", 'b'},
    {"json", 'j'},    {"partition", 'p'}, {"label", 'L'},     {"size", 's'},  {"fat", 'F'},
    {"floppy", 'f'},  {"clear", 'c'},     {"check", 'n'},
};

char shortLetter(const std::string& name) {
    for (const ShortName& s : kShortNames)
        if (name == s.name) return s.letter;
    return 0;
}

bool g_quiet = false;
bool g_machineNamed = false;

// "--name=VALUE" for a name that is a flag here.
bool takesNoValue(const char* argument, const std::vector<std::string>& names) {
    const char* equals = std::strchr(argument, '=');
    // The two dashes guarantee that the equals sign lies at argument + 2 or later, so the range
    // below is never reversed; "--quiet=1" gives "quiet".
    if (std::strncmp(argument, "--", 2) != 0 || !equals) return false;
    std::string name(argument + 2, equals);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The getopt_long tables of one subcommand: its own options, then --machine and --quiet, which
// every subcommand takes.
struct OptionTable {
    // longOptions holds c_str pointers into these strings, so names must not change once the
    // constructor is done, and a copied table would still point into the original.
    std::vector<std::string> names;
    std::vector<bool> takesValue;
    std::vector<option> longOptions;
    std::string shortOptions = ":";  // a missing value is told apart from an unknown option

    // names and takesValue grow in step, so one index serves both of them and longOptions. The
    // pointers are taken in a later loop, when names has stopped growing.
    OptionTable(const std::vector<std::string>& valued, const std::vector<std::string>& flags) {
        for (const std::string& v : valued) names.push_back(v), takesValue.push_back(true);
        names.push_back("machine"), takesValue.push_back(true);
        for (const std::string& f : flags) names.push_back(f), takesValue.push_back(false);
        names.push_back("quiet"), takesValue.push_back(false);
        for (size_t i = 0; i < names.size(); ++i) {
            // The value getopt_long returns: the short letter where there is one, else 256 + index.
            char letter = shortLetter(names[i]);
            // Numbers from 256 up cannot collide with a letter: a name without one at index 3 gets
            // 259.
            int value = letter ? letter : 256 + static_cast<int>(i);
            longOptions.push_back({names[i].c_str(), takesValue[i] ? required_argument : no_argument, nullptr, value});
            // With "size" valued and "json" a flag, the string ends up as ":s:m:jq".
            if (letter) shortOptions += std::string(1, letter) + (takesValue[i] ? ":" : "");
        }
        longOptions.push_back({nullptr, 0, nullptr, 0});
    }

    // The option getopt_long returned, by its index or its value.
    size_t indexOf(int c, int index) const {
        // A long option sets index. A short letter leaves it at -1 and is searched for; names
        // without a letter yield 0 and so never match.
        if (index >= 0) return static_cast<size_t>(index);
        if (c >= 256) return static_cast<size_t>(c - 256);
        size_t i = 0;
        while (i < names.size() && shortLetter(names[i]) != c) ++i;
        return i;
    }
};

// A writable argv for getopt_long, with the program name first.
struct ArgumentVector {
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;

    ArgumentVector(const std::string& programName, const std::vector<std::string>& arguments) {
        storage.emplace_back(programName.begin(), programName.end());
        for (const std::string& a : arguments) storage.emplace_back(a.begin(), a.end());
        // storage is complete before this loop, and the terminator goes in before data() is taken,
        // because either push could move the characters.
        for (auto& s : storage) {
            s.push_back('\0');
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
    }
    int count() const { return static_cast<int>(storage.size()); }
};

void reportBadOption(const char* command, int c, const char* last, const std::vector<std::string>& names) {
    // A long option is quoted as typed. For a short one optopt holds the letter, so an unknown x
    // in "-qx" is reported as "-x".
    std::string bad = std::strncmp(last, "--", 2) != 0 && optopt > 0 && optopt < 256
                          ? std::string("-") + static_cast<char>(optopt)
                          : std::string(last);
    // The leading colon in shortOptions makes a missing value come back as ':'. "--quiet=1" and an
    // unknown name both come back as '?', so takesNoValue tells them apart.
    const char* what = c == ':' ? "a value is missing after"
                       : takesNoValue(last, names)            ? "no value is taken by"
                                                                                   : "unknown option";
    std::fprintf(stderr, "varnovp %s: %s '%s' (see varnovp %s --help)\n", command, what, bad.c_str(), command);
}

// --quiet, --partition and --machine act at once, for every subcommand.
bool applyCommonOptions(const char* command, const ParsedArguments& parsed) {
    if (parsed.has("quiet")) setQuiet(true);
    if (parsed.has("partition")) {
        const std::string n = parsed.value("partition");
        if (n.size() != 1 || n[0] < '1' || n[0] > '4') {
            usageError(command, "--partition " + n + ": a partition is numbered 1 to 4 (an MBR entry)");
            return false;
        }
        setImagePartition(n);
    }
    // The emulated PC may also be named after the subcommand.
    if (parsed.has("machine")) {
        if (!Win32::machineFilesSupported()) {
            std::fprintf(stderr, "varnovp %s: --machine is not taken here: there is no emulated PC on Windows, paths "
                                 "are this PC's own\n", command);
            return false;
        }
        setMachineNamed();
        std::string error;
        if (!Win32::loadMachineFile(parsed.value("machine"), &error)) {
            std::fprintf(stderr, "varnovp: machine file %s: %s\n", parsed.value("machine").c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParsedArguments::has(const std::string& name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
}

std::string ParsedArguments::value(const std::string& name, const std::string& fallback) const {
    // The last one given wins, as with most tools.
    for (auto o = options.rbegin(); o != options.rend(); ++o)
        if (o->first == name) return o->second;
    return fallback;
}

bool parseArguments(const char* command, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& valued, const std::vector<std::string>& flags,
                    ParsedArguments& parsed) {
    const OptionTable table(valued, flags);
    ArgumentVector args(std::string("varnovp ") + command, arguments);
    const int argc = args.count();

    optind = 0;  // glibc: start afresh
    opterr = 0;
    for (;;) {
        // Reset on each pass: getopt_long writes index for long options alone, and indexOf would
        // otherwise take a short letter for the long option before it.
        int index = -1;
        int c = getopt_long(argc, args.argv.data(), table.shortOptions.c_str(), table.longOptions.data(), &index);
        if (c == -1) break;
        if (c == '?' || c == ':') {
            reportBadOption(command, c, args.argv[static_cast<size_t>(optind - 1)], table.names);
            return false;
        }
        // Repeats are kept in the order given, which value() needs to let the last one win. optarg
        // is null for a flag, which is stored with an empty value.
        parsed.options.emplace_back(table.names[table.indexOf(c, index)], optarg ? optarg : "");
    }
    // getopt_long has moved the positionals behind the options by now: "a.img --quiet b.img"
    // leaves optind at 2, where a.img and b.img follow.
    for (int i = optind; i < argc; ++i) parsed.positional.push_back(args.argv[static_cast<size_t>(i)]);
    return applyCommonOptions(command, parsed);
}

int usageError(const char* command, const std::string& problem) {
    std::fprintf(stderr, "varnovp %s: %s (see varnovp %s --help)\n", command, problem.c_str(), command);
    return kUsageError;
}

bool checkCount(const char* command, const std::vector<std::string>& positional, size_t least, size_t most) {
    if (positional.size() < least) {
        usageError(command, positional.empty() ? "arguments are missing" : "an argument is missing after '" +
                                                                                positional.back() + "'");
        return false;
    }
    if (positional.size() > most) {
        usageError(command, "unexpected argument '" + positional[most] + "'");
        return false;
    }
    return true;
}

// Converts in place, so a second call would convert text that is already ANSI. After a failure the
// entries before the bad one are changed and the later ones are not.
bool ansiArguments(const char* command, ParsedArguments& parsed, const std::vector<std::string>& options) {
    std::string problem;
    for (std::string& p : parsed.positional) {
        std::string ansi;
        if (!localeToAnsi(p, ansi, problem)) return usageError(command, "'" + p + "': " + problem), false;
        p = ansi;
    }
    for (auto& o : parsed.options) {
        if (std::find(options.begin(), options.end(), o.first) == options.end()) continue;
        std::string ansi;
        if (!localeToAnsi(o.second, ansi, problem)) return usageError(command, "--" + o.first + ": " + problem), false;
        o.second = ansi;
    }
    return true;
}

bool parseSize(const std::string& text, uint64_t& bytes, bool sectors) {
    // stoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
    // text has to open with a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    size_t end = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &end);
    } catch (...) {
        return false;
    }
    // What follows the digits must be exactly one unit: "64K" gives 65536, while "1.5K" leaves
    // ".5K" and is refused.
    std::string unit = text.substr(end);
    uint64_t scale = unit.empty()                             ? 1
                     : unit == "K" || unit == "k"             ? 1024ull
                     : unit == "M" || unit == "m"             ? 1024ull * 1024
                     : unit == "G" || unit == "g"             ? 1024ull * 1024 * 1024
                     : sectors && (unit == "S" || unit == "s") ? 512ull
                                                              : 0;
    // Dividing the limit keeps the test itself from overflowing: for G the largest value let
    // through is 17179869183. Testing scale for 0 first avoids a division by zero.
    if (scale == 0 || value > UINT64_MAX / scale) return false;
    bytes = value * scale;
    return true;
}

namespace {
// 0 stands for no partition chosen; locateImage then leaves length at 0 and reads no sector.
int g_partition = 0;

}  // namespace

// Relies on applyCommonOptions having checked that the text is one digit from 1 to 4.
void setImagePartition(const std::string& number) { g_partition = number[0] - '0'; }

bool locateImage(const std::string& argument, ImageLocation& location,
                 const std::function<bool(const std::string& path, uint64_t offset, unsigned char* sector)>& readSector) {
    location = ImageLocation();
    location.path = argument;
    // The last @@ splits, so the path may hold an earlier one: "a@@b.img@@63S" gives a@@b.img at
    // 63 * 512 = 32256.
    size_t at = argument.rfind("@@");
    if (at != std::string::npos) {
        location.path = argument.substr(0, at);
        if (!parseSize(argument.substr(at + 2), location.offset)) {
            std::fprintf(stderr, "varnovp: %s: '%s' after @@ is not an offset (bytes, or a number with K, M, G or S)\n",
                         argument.c_str(), argument.substr(at + 2).c_str());
            return false;
        }
    }
    if (g_partition == 0) return true;
    unsigned char mbr[512];
    if (!readSector(location.path, location.offset, mbr)) {
        std::fprintf(stderr, "varnovp: %s: no partition table can be read there\n", argument.c_str());
        return false;
    }
    // The four 16-byte entries start at byte 446, so partition 2 lies at 462. In an entry, byte 4
    // is the type, and the numbers at 8 and 12 are the first sector and the sector count.
    const unsigned char* entry = mbr + 446 + 16 * (g_partition - 1);
    if (!hasBootSignature(mbr)) {
        std::fprintf(stderr, "varnovp: %s: no partition table (no 55AA signature)\n", argument.c_str());
        return false;
    }
    if (entry[4] == 0 || le32(entry + 12) == 0) {
        std::fprintf(stderr, "varnovp: %s: partition %d is empty\n", argument.c_str(), g_partition);
        return false;
    }
    if (entry[4] == 0x05 || entry[4] == 0x0F || entry[4] == 0x85) {
        std::fprintf(stderr, "varnovp: %s: partition %d is an extended partition, which holds no volume itself\n",
                     argument.c_str(), g_partition);
        return false;
    }
    // The first sector counts from the MBR, so it is added to the @@ offset: sector 2048 adds
    // 1048576 bytes. Widening before the multiplication keeps partitions beyond 4 GB from wrapping
    // in 32 bits.
    location.offset += static_cast<uint64_t>(le32(entry + 8)) * 512;
    location.length = static_cast<uint64_t>(le32(entry + 12)) * 512;
    return true;
}

bool progressWanted() { return !g_quiet && Win32::isStandardErrorTerminal(); }
void setQuiet(bool quiet) { g_quiet = quiet; }
bool machineNamed() { return g_machineNamed; }
void setMachineNamed() { g_machineNamed = true; }

}  // namespace Cli
}  // namespace Varno
