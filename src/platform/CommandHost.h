// What the varnovp command needs of the system it runs on: its arguments and the encoding of its
// texts, where its output goes, a question to the person at the console, files named on its
// command line, and whether its PC is an emulated one that a machine file describes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Varno {
namespace Win32 {

// The command line as the command's texts. Windows: the wide command line in UTF-8, and standard
// output and error set up so that UTF-8 reaches a console as its characters (WriteConsoleW) and a
// pipe or file as the UTF-8 bytes themselves, lines ending in LF. Linux: argv as it is, in the
// locale's encoding. Call once, first.
std::vector<std::string> commandArguments(int argc, char** argv);

// The encoding of the command's texts: "" for UTF-8 (always on Windows), else the locale's codeset.
std::string commandTextCodeset();
// Text from one codeset to another; with `substitute`, a character that `to` lacks becomes "?".
// False when the conversion is not available or the text is not in `from`.
bool convertCodeset(const std::string& to, const std::string& from, const std::string& in, std::string& out,
                    bool substitute);

// A file of this computer that the command line names, opened as std::fopen does.
std::FILE* openCommandFile(const std::string& path, const char* mode);

// The person at the console, asked `question`: yes only for an answer of "y" or "yes".
enum class ConsoleAnswer { yes, no, noConsole };
ConsoleAnswer askConsole(const std::string& question);

// Machine files: only the emulated PC of the Linux host has them.
bool machineFilesSupported();
// False with `error` set when the file cannot be loaded or there are no machine files here.
bool loadMachineFile(const std::string& path, std::string* error);

}  // namespace Win32
}  // namespace Varno
