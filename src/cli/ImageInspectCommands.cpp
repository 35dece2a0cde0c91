// varnovp ls, cat, info and label: looking into a FAT image (label also sets the label).
#include <cstdio>
#include <iostream>
#include <vector>

#include "cli/ImageVolume.h"
#include "cli/Subcommand.h"
#include "platform/DateTimeWin32.h"
#include "platform/StringConverter.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Cli {

namespace {

namespace Result = Service::Result;
using Filesystem::DirectoryEntry;
using Filesystem::DirectoryEntryPtr;
using Filesystem::FilesystemError;

void printEntry(const DirectoryEntry& entry, const std::string& shownName) {
    Utilities::DateTimeFields f = Win32::DateTimeWin32::getFields(entry.getModifiedDateTime());
    char size[24];
    if (entry.isDirectory())
        std::snprintf(size, sizeof size, "%s", "<DIR>");
    else
        std::snprintf(size, sizeof size, "%llu", static_cast<unsigned long long>(entry.getSize()));
    std::string shortName = Utilities::getProcessStringConverter().toNarrow(entry.getAlternateName(), nullptr);
    std::printf("%04d-%02d-%02d %02d:%02d %10s  %-12s %s\n", static_cast<int>(f.year), static_cast<int>(f.month + 1),
                static_cast<int>(f.day + 1), static_cast<int>(f.hour), static_cast<int>(f.minute), size,
                shortName.c_str(), shownName.c_str());
}

void listTree(const DirectoryEntryPtr& directory, const std::string& prefix, bool recursive, unsigned depth) {
    // Deeper than any path DOS can spell: a damaged volume that loops ends here.
    if (depth > 64) return;
    for (const DirectoryEntryPtr& child : directoryChildren(directory)) {
        std::string name = entryName(*child);
        std::string shown = recursive ? prefix + name + (child->isDirectory() ? "/" : "") : name;
        printEntry(*child, shown);
        if (recursive && child->isDirectory()) listTree(child, prefix + name + "/", true, depth + 1);
    }
}

int runLs(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("ls", arguments, {}, {"recursive"}, args)) return kUsageError;
    if (!checkCount("ls", args.positional, 1, 2)) return kUsageError;
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], false)) return code;
        std::vector<std::string> path = imagePathComponents(args.positional.size() > 1 ? args.positional[1] : "");
        DirectoryEntryPtr entry;
        if (int code = findImageEntry(volume.root(), path, entry)) return code;
        if (!entry->isDirectory()) {
            printEntry(*entry, entryName(*entry));
            return Result::success;
        }
        std::string prefix = "/";
        for (const std::string& c : path) prefix += c + "/";
        listTree(entry, prefix, args.has("recursive"), 0);
        return Result::success;
    });
}

int runCat(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("cat", arguments, {}, {}, args)) return kUsageError;
    if (!checkCount("cat", args.positional, 2, SIZE_MAX)) return kUsageError;
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], false)) return code;
        for (size_t i = 1; i < args.positional.size(); ++i) {
            std::vector<std::string> path = imagePathComponents(args.positional[i]);
            DirectoryEntryPtr entry;
            if (int code = findImageEntry(volume.root(), path, entry)) return code;
            if (entry->isDirectory()) return failWith(Result::targetIsDirectory, args.positional[i]);
            FilesystemError error;
            Filesystem::StreamPtr stream = entry->getStream(error, Filesystem::StreamId(), false);
            if (!stream) return failWith(Result::targetNotWritten, args.positional[i] + ": cannot be read");
            std::vector<uint8_t> buffer(65536);
            for (uint64_t at = 0, length = stream->getLength(); at < length;) {
                uint64_t n = stream->readAt(error, at, buffer.data(), buffer.size());
                if (error.failed() || n == 0)
                    return failWith(Result::targetNotWritten, args.positional[i] + ": " +
                                                                  Filesystem::filesystemErrorText(error.code()));
                std::fwrite(buffer.data(), 1, static_cast<size_t>(n), stdout);
                at += n;
            }
        }
        std::fflush(stdout);
        return Result::success;
    });
}

int runInfo(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("info", arguments, {}, {}, args)) return kUsageError;
    if (!checkCount("info", args.positional, 1, 1)) return kUsageError;
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], false)) return code;
        const Filesystem::FileBasedFilesystemPtr& fs = volume.filesystem();
        fs->diagnosticDisplay(std::cout);
        FilesystemError error;
        uint64_t total = fs->getTotalBytes(error);
        uint64_t free = error.ok() ? fs->getFreeBytes(error) : 0;
        std::cout << "\nVolume label: " << Utilities::getProcessStringConverter().toNarrow(fs->getVolumeName(), nullptr)
                  << "\n";
        if (error.ok())
            std::cout << "Usage: " << total - free << " of " << total << " bytes used, " << free << " free\n";
        std::cout.flush();
        return Result::success;
    });
}

int runLabel(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("label", arguments, {}, {}, args)) return kUsageError;
    if (!checkCount("label", args.positional, 1, 2)) return kUsageError;
    bool set = args.positional.size() == 2;
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], set)) return code;
        if (!set) {
            std::printf("%s\n",
                        Utilities::getProcessStringConverter().toNarrow(volume.filesystem()->getVolumeName(), nullptr).c_str());
            return Result::success;
        }
        FilesystemError error;
        volume.filesystem()->setVolumeName(error, Utilities::getProcessStringConverter().toWide(args.positional[1], nullptr));
        if (error.failed())
            return failWith(Result::volumeNameNotSet,
                            args.positional[1] + ": " + Filesystem::filesystemErrorText(error.code()));
        volume.close();
        return Result::success;
    });
}

const Subcommand ls = {"ls", "[--recursive] IMAGE [PATH]", "list a directory of a FAT image",
                       "Lists the entries of directory PATH (default: the root) of the FAT volume in IMAGE: date,\n"
                       "size or <DIR>, short name and name. PATH is written /DIR/SUB (or ::/DIR/SUB, or with\n"
                       "backslashes). With --recursive the whole tree is listed with full paths.\n",
                       runLs};
const Subcommand cat = {"cat", "IMAGE PATH...", "write files of a FAT image to standard output",
                        "Writes the bytes of each file PATH of the FAT volume in IMAGE to standard output.\n", runCat};
const Subcommand info = {"info", "IMAGE", "show the boot sector and usage of a FAT image",
                         "Shows the FAT volume's boot sector fields as the engine reads them, its label and how\n"
                         "much of it is used.\n",
                         runInfo};
const Subcommand label = {"label", "IMAGE [LABEL]", "show or set the volume label of a FAT image",
                          "Without LABEL shows the volume label of the FAT volume in IMAGE; with it, sets it (up to\n"
                          "11 characters of the OEM code page).\n",
                          runLabel};
SubcommandRegistration registrations[] = {SubcommandRegistration(ls), SubcommandRegistration(cat),
                                          SubcommandRegistration(info), SubcommandRegistration(label)};

}  // namespace

}  // namespace Cli
}  // namespace Varno
