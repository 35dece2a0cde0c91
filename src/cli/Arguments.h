// The command line of a subcommand: options (long and short, through getopt_long), positional
// arguments, usage errors, and the progress line that --quiet silences.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Varno {
namespace Cli {

// The exit status of every usage error: outside the library's result codes, as sysexits has it.
constexpr int kUsageError = 64;
// The exit status when a library call would succeed without doing anything the command asked.
constexpr int kNothingDone = 65;

// Whether --machine named the emulated PC (else it is $VARNO_MACHINE's or this computer).
bool machineNamed();
void setMachineNamed();

// Options: "--name VALUE", "--name=VALUE" or "-x VALUE" for those listed in `valued`, "--flag"
// or "-x" for the others (the short letters are fixed per name, see Arguments.cpp). Options may
// come anywhere; "--" ends them. "--machine FILE" (-m) and "--quiet" (-q) are taken by every
// subcommand; the machine is loaded at once.
struct ParsedArguments {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
    bool has(const std::string& name) const;
    std::string value(const std::string& name, const std::string& fallback = std::string()) const;
};
// False (with a message naming the bad argument on standard error) for an unknown option, a
// missing value, or a machine file that cannot be loaded.
bool parseArguments(const char* command, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& valued, const std::vector<std::string>& flags,
                    ParsedArguments& parsed);

// The usage error for a wrong count of positional arguments: names the first extra one, or says
// that one is missing; returns kUsageError. True from checkCount when the count is within bounds.
int usageError(const char* command, const std::string& problem);
bool checkCount(const char* command, const std::vector<std::string>& positional, size_t least, size_t most);

// The positional arguments (and the values of `options`) turned from the locale's encoding into
// the ANSI code page that the exports' paths use; false (a usage error naming the character)
// for one that page cannot hold.
bool ansiArguments(const char* command, ParsedArguments& parsed, const std::vector<std::string>& options = {});

// A size or an offset: bytes, or a number with K, M or G (powers of 1,024) or, where `sectors`,
// S (512-byte sectors); false when the text is none or the value overflows.
bool parseSize(const std::string& text, uint64_t& bytes, bool sectors = true);

// Where the volume of an image argument lies: "FILE@@OFFSET" (bytes, or with K, M, G or S for
// 512-byte sectors) and --partition N (an entry 1-4 of the MBR at that offset) of the image
// subcommands. Set by parseArguments from --partition.
struct ImageLocation {
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;  // 0: to the end of the file
};
void setImagePartition(const std::string& number);
// False (with the message printed) when the offset or the partition is not one. `readSector`
// reads the 512 bytes at an offset of the file (the partition table), false when it cannot.
bool locateImage(const std::string& argument, ImageLocation& location,
                 const std::function<bool(const std::string& path, uint64_t offset, unsigned char* sector)>& readSector);

// Whether progress may be shown: standard error is a terminal and no --quiet was given.
bool progressWanted();
void setQuiet(bool quiet);

}  // namespace Cli
}  // namespace Varno
