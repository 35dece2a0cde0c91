// varnovp ls, cat, info and label: looking into a FAT image (label also sets the label).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

#include "cli/ImageVolume.h"
#include "cli/JsonText.h"
#include "cli/LocaleText.h"
#include "cli/Subcommand.h"
#include "filesystem/FatDirectoryIterator.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FatLayout.h"
#include "platform/HostFileNames.h"
#include "platform/StringConverterWin32.h"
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

// Names are another tool's: control bytes are shown escaped, never sent to the terminal.
std::string shownName(const std::string& name) { return Win32::escapedForTerminal(name); }

// Prints one line of the columns form. The date fields count month and day from zero, so both get
// 1 added before printing: month 0, day 0 comes out as 01-01. Both names pass through shownName
// before they reach the terminal.
void printEntry(const DirectoryEntry& entry, const std::string& shown) {
    Utilities::DateTimeFields f = Win32::DateTimeWin32::getFields(entry.getModifiedDateTime());
    // 24 bytes hold the longest 64-bit number, 20 digits, and its terminator; the column is
    // right-aligned to 10 later, by %10s.
    char size[24];
    if (entry.isDirectory())
        std::snprintf(size, sizeof size, "%s", "<DIR>");
    else
        std::snprintf(size, sizeof size, "%llu", static_cast<unsigned long long>(entry.getSize()));
    // The name is escaped before its width is measured, because an escaped control byte takes
    // several columns where the raw byte would have counted as one.
    std::string shortName = shownName(toLocale(entry.getAlternateName()));
    // The column is 12 characters wide, not 12 bytes: UTF-8 continuation bytes take no room.
    size_t width = 0;
    // In UTF-8 a continuation byte has the form 10xxxxxx, so masking with C0h gives 80h and the
    // byte adds nothing. A two-byte letter such as C3h 84h therefore counts as one column.
    for (char c : shortName) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // The padding is done by hand because printf's own field width counts bytes. A name of 5
    // columns gets 7 blanks; one of 12 or more gets none and is never cut, and the subtraction
    // only happens when it cannot wrap below zero.
    shortName.append(width < 12 ? 12 - width : 0, ' ');
    std::printf("%04d-%02d-%02d %02d:%02d %10s  %s %s\n", static_cast<int>(f.year), static_cast<int>(f.month + 1),
                static_cast<int>(f.day + 1), static_cast<int>(f.hour), static_cast<int>(f.minute), size,
                shortName.c_str(), shownName(shown).c_str());
}

// Gives the modification time for the JSON form, with seconds and without a zone suffix. Month and
// day are shifted from zero-based to one-based as in printEntry.
std::string isoTime(const DirectoryEntry& entry) {
    Utilities::DateTimeFields f = Win32::DateTimeWin32::getFields(entry.getModifiedDateTime());
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(f.year),
                  static_cast<int>(f.month + 1), static_cast<int>(f.day + 1), static_cast<int>(f.hour),
                  static_cast<int>(f.minute), static_cast<int>(f.second));
    // The array is copied into the returned string, so no pointer to the local buffer leaves the
    // function.
    return text;
}

// The forms exclude each other: runLs refuses --bare together with --json and falls back to
// columns when neither is given.
enum class ListFormat { columns, bare, json };

// One listed entry in the chosen form; `path` is its full path in the image, `shown` what the
// columns print as its name.
void emitEntry(ListFormat format, const DirectoryEntry& entry, const std::string& path, const std::string& shown,
               bool& first) {
    // Only this form uses `shown`; the other two print the full path, whether or not the listing
    // is recursive.
    if (format == ListFormat::columns) {
        printEntry(entry, shown);
    } else if (format == ListFormat::bare) {
        std::printf("%s\n", shownName(path).c_str());
    } else {
        // The letters come in the fixed order R, H, S, A, and R is the reverse of isWritable. A
        // read-only file with the archive bit gives "RA", a writable one with no other bits an
        // empty string.
        std::string attributes = std::string(entry.isWritable() ? "" : "R") + (entry.isHidden() ? "H" : "") +
                                 (entry.isSystem() ? "S" : "") + (entry.isArchive() ? "A" : "");
        // The separator is written before an entry, not after it, since nobody knows here whether
        // another one follows. Two entries give "{...}", then a comma, a line break and "{...}";
        // runLs writes the brackets around them. Names go through jsonString rather than
        // shownName, because the reader is a JSON parser and not a terminal.
        std::printf("%s\n  {\"path\": %s, \"name\": %s, \"short_name\": %s, \"directory\": %s, \"size\": %llu, "
                    "\"modified\": \"%s\", \"attributes\": \"%s\"}",
                    first ? "" : ",", jsonString(path).c_str(), jsonString(entryName(entry)).c_str(),
                    jsonString(toLocale(entry.getAlternateName())).c_str(), entry.isDirectory() ? "true" : "false",
                    static_cast<unsigned long long>(entry.isDirectory() ? 0 : entry.getSize()), isoTime(entry).c_str(),
                    attributes.c_str());
    }
    // Cleared in every form, though only the JSON form reads it. The flag belongs to the caller,
    // so it carries over from one directory to the next during a recursive listing.
    first = false;
}

// The directories from the listed one down to the current one: a child that is one of them
// (a damaged volume whose directories loop) is reported and not entered.
using Ancestors = std::vector<const DirectoryEntry*>;

// One object is shared by the whole recursion of listTree, so that the comma state and the
// directories already visited hold across the tree and not just within one directory. `recursive`
// has no default and must be set before the listing starts.
struct ListState {
    bool recursive;
    ListFormat format = ListFormat::columns;
    bool first = true;
    unsigned problems = 0;
    // Every directory listed so far (kept alive, so that identity holds): on a damaged volume
    // many entries can name one directory, and the listing would repeat it each time.
    std::vector<DirectoryEntryPtr> listed;
    // Holds bare addresses, which are only meaningful while the entries exist: an entry freed
    // during the listing could have its address reused by another. Whatever is inserted here
    // therefore has to be pushed to `listed` as well.
    std::set<const DirectoryEntry*> seen;
};

// Emits every child of `directory`, then goes down into it at once if it is a directory to follow,
// so a directory's contents come right after its own line. `prefix` has to end in a slash, as
// names are appended to it directly. The plain listing of one directory runs through here too and
// simply never descends.
void listTree(const DirectoryEntryPtr& directory, const std::string& prefix, ListState& state, Ancestors& ancestors) {
    // Deeper than any path DOS can spell.
    if (ancestors.size() > 64) {
        std::fprintf(stderr, "varnovp ls: %s: deeper than 64 directories, not listed further\n",
                     shownName(prefix).c_str());
        ++state.problems;
        return;
    }
    // The raw pointer stays valid because the caller's counted pointer is held for the length of
    // this call.
    ancestors.push_back(directory.get());
    for (const DirectoryEntryPtr& child : directoryChildren(directory)) {
        std::string name = entryName(*child);
        // The slash makes this the right prefix for the next level: "/" and a directory DOS give
        // "/DOS/", and its child A.TXT then becomes "/DOS/A.TXT".
        std::string path = prefix + name + (child->isDirectory() ? "/" : "");
        // The full path goes out without the closing slash, so the bare and JSON forms write a
        // directory as "/DOS". The columns show the slash in a recursive listing, and the name
        // alone otherwise.
        emitEntry(state.format, *child, prefix + name, state.recursive ? path : name, state.first);
        if (!state.recursive || !child->isDirectory()) continue;
        // The test for ancestors has to come before the one on `seen`: a followed ancestor is in
        // that set too, and would otherwise be reported as a second name instead of a cycle. It is
        // also what catches a loop back to the starting directory, which is never put in `seen`.
        if (std::find(ancestors.begin(), ancestors.end(), child.get()) != ancestors.end()) {
            std::fprintf(stderr, "varnovp ls: %s: a directory cycle (the volume is damaged): not followed\n",
                         shownName(path).c_str());
            ++state.problems;
            continue;
        }
        // insert tells whether the address was new, so testing and recording are one step. Each
        // directory is recorded before it is entered, which bounds the whole listing by the number
        // of distinct directories.
        if (!state.seen.insert(child.get()).second) {
            std::fprintf(stderr, "varnovp ls: %s: a directory already listed under another name (the volume is "
                                 "damaged): not listed again\n",
                         shownName(path).c_str());
            ++state.problems;
            continue;
        }
        state.listed.push_back(child);
        listTree(child, path, state, ancestors);
    }
    // Undoes the push above, so that siblings of this directory do not count it as an ancestor.
    ancestors.pop_back();
}

// Returns null when the mounted filesystem is not a FAT one, so callers test the result before
// using it. The pointer is borrowed from the volume's own counted pointer: it must not be deleted,
// nor kept after the volume is closed.
Filesystem::FatFilesystem* fatOf(ImageVolume& volume) {
    return dynamic_cast<Filesystem::FatFilesystem*>(volume.filesystem().get());
}

// The label's 11-byte field as written (the root's label entry, else the boot sector's), in the
// locale's encoding with the trailing blanks trimmed; empty when there is none.
std::string labelField(ImageVolume& volume) {
    Filesystem::FatFilesystem* fat = fatOf(volume);
    // Without a FAT filesystem there is no 11-byte field to read, so the name the filesystem
    // reports is used.
    if (!fat) return toLocale(volume.filesystem()->getVolumeName());
    uint8_t field[11];
    Core::CountedPtr<Filesystem::FatDirectoryIterator> it =
        Core::CountedPtr<Filesystem::FatDirectoryIterator>::dynamicCast(fat->getRootDirectory()->getVolumeLabelIterator());
    // The iterator is null if the cast fails and at its end if the root has no label entry. Either
    // way the boot sector is asked next.
    if (it && !it->atEnd()) {
        std::memcpy(field, it->slot() + Filesystem::Dir::Name, sizeof field);
        // A first byte of E5h is stored as 05h.
        if (field[0] == 0x05) field[0] = 0xE5;
    } else {
        const uint8_t* sector = fat->bpb().data();
        // A FAT32 volume keeps 0 in the 16-bit sectors-per-FAT field, since its count is stored in
        // a wider one. Its boot sector also places the signature and the label elsewhere, so this
        // flag picks both offsets below.
        bool fat32 = le16(sector + Filesystem::Bpb::SectorsPerFat16) == 0;
        // The value 29h says that the extended fields, the label among them, are present. Without
        // it those bytes may be anything, so they are not taken for a label.
        if (sector[fat32 ? Filesystem::Bpb::BootSignature32 : Filesystem::Bpb::BootSignature] != 0x29) return "";
        std::memcpy(field, sector + (fat32 ? Filesystem::Bpb::VolumeLabel32 : Filesystem::Bpb::VolumeLabel), sizeof field);
        // This text is the conventional filler for a volume without a label: 7 characters and 4
        // blanks, which fill the field exactly.
        if (std::memcmp(field, "NO NAME    ", sizeof field) == 0) return "";
    }
    // The length is given explicitly because the field has no terminator: a full 11-character
    // label would otherwise be read past its end.
    std::string bytes(reinterpret_cast<const char*>(field), sizeof field);
    while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\0')) bytes.pop_back();
    // Labels are stored in the OEM code page, so the bytes go to wide characters first and from
    // there to the locale's encoding.
    Win32::StringConverterWin32 oem(CP_OEMCP);
    return toLocale(oem.toWide(bytes, nullptr));
}

// Checks the options, opens the image for reading, finds the entry PATH names and hands it to
// listTree, or straight to emitEntry if it is a file.
int runLs(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("ls", arguments, {"partition"}, {"recursive", "bare", "json"}, args)) return kUsageError;
    if (!checkCount("ls", args.positional, 1, 2)) return kUsageError;
    if (args.has("bare") && args.has("json")) return usageError("ls", "--bare and --json exclude each other");
    ListState state;
    state.recursive = args.has("recursive");
    state.format = args.has("json") ? ListFormat::json : args.has("bare") ? ListFormat::bare : ListFormat::columns;
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        // The form "if (int code = ...)" returns on any nonzero code, so it depends on success
        // being zero. The second argument asks for no write access.
        if (int code = volume.open(args.positional[0], false)) return code;
        std::vector<std::string> path = imagePathComponents(args.positional.size() > 1 ? args.positional[1] : "");
        DirectoryEntryPtr entry;
        if (int code = findImageEntry(volume.root(), path, entry)) return code;
        // Rebuilds the path from the components of PATH, whichever way the user wrote its
        // separators: DOS and SUB give "/DOS/SUB/", and the root stays "/".
        std::string prefix = "/";
        for (const std::string& c : path) prefix += c + "/";
        // Opened only after the image and the entry have been found, so a failure up to here
        // leaves no half-written array on standard output.
        if (state.format == ListFormat::json) std::printf("[");
        if (!entry->isDirectory()) {
            // A file's path must not end in a slash: "/DOS/A.TXT/" becomes "/DOS/A.TXT". The root
            // is a directory, so at least one component is present here.
            prefix.pop_back();
            emitEntry(state.format, *entry, prefix, entryName(*entry), state.first);
        } else {
            Ancestors ancestors;
            listTree(entry, prefix, state, ancestors);
        }
        // `first` is still set if nothing was emitted, and the output is then "[]" on one line;
        // otherwise the closing bracket gets a line of its own.
        if (state.format == ListFormat::json) std::printf("%s]\n", state.first ? "" : "\n");
        return Result::success;
    });
}

// Copies the files to standard output in the order given, one after another with nothing between
// them. It stops at the first failure, with the files before it already written.
int runCat(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("cat", arguments, {"partition"}, {}, args)) return kUsageError;
    // At least the image and one path are needed; SIZE_MAX leaves the number of paths open.
    if (!checkCount("cat", args.positional, 2, SIZE_MAX)) return kUsageError;
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], false)) return code;
        // Argument 0 is the image, so the paths start at 1.
        for (size_t i = 1; i < args.positional.size(); ++i) {
            std::vector<std::string> path = imagePathComponents(args.positional[i]);
            DirectoryEntryPtr entry;
            if (int code = findImageEntry(volume.root(), path, entry)) return code;
            if (entry->isDirectory()) return failWith(Result::targetIsDirectory, args.positional[i]);
            FilesystemError error;
            Filesystem::StreamPtr stream = entry->getStream(error, Filesystem::StreamId(), false);
            if (!stream) return failWith(Result::targetNotWritten, args.positional[i] + ": cannot be read");
            std::vector<uint8_t> buffer(65536);
            // The length is taken once, and the position moves by what was really read, so a short
            // read is simply continued. With full reads, 150000 bytes go out as 65536, 65536 and
            // 18928; an empty file never enters the loop.
            for (uint64_t at = 0, length = stream->getLength(); at < length;) {
                uint64_t n = stream->readAt(error, at, buffer.data(), buffer.size());
                // A read of 0 bytes before the end counts as a failure too; without that test the
                // position would stand still and the loop would never finish.
                if (error.failed() || n == 0)
                    return failWith(Result::targetNotWritten, args.positional[i] + ": " +
                                                                  error.text());
                std::fwrite(buffer.data(), 1, static_cast<size_t>(n), stdout);
                at += n;
            }
        }
        std::fflush(stdout);
        return Result::success;
    });
}

// Reads the usage first, then writes either one JSON object or the filesystem's own description
// followed by label and usage. A volume whose usage cannot be read therefore prints nothing but
// the error.
int runInfo(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("info", arguments, {"partition"}, {"json"}, args)) return kUsageError;
    if (!checkCount("info", args.positional, 1, 1)) return kUsageError;
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], false)) return code;
        const Filesystem::FileBasedFilesystemPtr& fs = volume.filesystem();
        FilesystemError error;
        uint64_t total = fs->getTotalBytes(error);
        // The free count is only asked for if the total succeeded, so the first error is not
        // overwritten and the single check below covers both calls.
        uint64_t free = error.ok() ? fs->getFreeBytes(error) : 0;
        if (error.failed())
            return failWith(Result::filesystemNotMounted, args.positional[0] + ": the usage cannot be read: " +
                                                              error.text());
        if (args.has("json")) {
            // The JSON form reads the boot sector fields themselves and so needs the FAT class,
            // whereas the text form below works through the general filesystem interface.
            Filesystem::FatFilesystem* fat = fatOf(volume);
            if (!fat) return failWith(Result::filesystemNotMounted, args.positional[0] + ": not a FAT volume");
            const Filesystem::FatBpb& b = fat->bpb();
            // The 64-bit values are cast to unsigned long long to match %llu; format and arguments
            // must be changed together, in the same order.
            std::printf("{\"fat\": %d, \"label\": %s, \"bytes_per_sector\": %u, \"sectors_per_cluster\": %u, "
                        "\"reserved_sectors\": %u, \"fats\": %u, \"root_entries\": %u, \"sectors\": %u, "
                        "\"sectors_per_fat\": %u, \"media\": %u, \"sectors_per_track\": %u, \"heads\": %u, "
                        "\"hidden_sectors\": %u, \"clusters\": %llu, \"total_bytes\": %llu, \"free_bytes\": %llu}\n",
                        static_cast<int>(Filesystem::fatBits(b.fatType())), jsonString(labelField(volume)).c_str(),
                        b.bytesPerSector(), b.sectorsPerCluster(), b.reservedSectorCount(), b.fatCount(),
                        b.rootEntries(), b.totalSectors(), b.sectorsPerFat(), b.media(), b.sectorsPerTrack(), b.heads(),
                        b.hiddenSectors(), static_cast<unsigned long long>(b.dataClusters()),
                        static_cast<unsigned long long>(total), static_cast<unsigned long long>(free));
            return Result::success;
        }
        fs->diagnosticDisplay(std::cout);
        std::cout << "\nVolume label: " << shownName(labelField(volume)) << "\n";
        std::cout << "Usage: " << total - free << " of " << total << " bytes used, " << free << " free\n";
        std::cout.flush();
        return Result::success;
    });
}

// The boot sector's label field (and the FAT32 backup's) set to "NO NAME", as a volume without
// a label has it; after the volume has let go of the image.
int clearBootSectorLabel(const std::string& image) {
    Filesystem::LfoStreamPtr stream;
    // Opened for writing. Offsets below count from the start of this stream, where the boot sector
    // is expected.
    if (int code = openImageStream(image, true, stream)) return code;
    uint8_t sector[512];
    stream->setPos(0);
    // A short read means there is no whole boot sector to judge, so nothing is written.
    if (stream->read(sector, sizeof sector) != sizeof sector) return failWith(Result::volumeNameNotSet, image);
    bool fat32 = le16(sector + Filesystem::Bpb::SectorsPerFat16) == 0;
    // Without the signature the sector has no label field, so there is nothing to clear and the
    // command still succeeds.
    if (sector[fat32 ? Filesystem::Bpb::BootSignature32 : Filesystem::Bpb::BootSignature] != 0x29)
        return Result::success;
    std::vector<uint64_t> at{0};
    uint64_t bytesPerSector = le16(sector + Filesystem::Bpb::BytesPerSector);
    // The backup's sector number is in the volume's own sectors: number 6 with 512 bytes each puts
    // the copy at byte 3072. A number of 0 would be the boot sector itself, which is already in
    // the list.
    if (fat32 && le16(sector + Filesystem::Bpb::BackupBootSector) != 0)
        at.push_back(le16(sector + Filesystem::Bpb::BackupBootSector) * bytesPerSector);
    for (uint64_t offset : at) {
        uint64_t field = offset + (fat32 ? Filesystem::Bpb::VolumeLabel32 : Filesystem::Bpb::VolumeLabel);
        stream->setPos(field);
        // Only the 11 bytes of the field are replaced; the rest of each sector keeps its contents.
        if (stream->write("NO NAME    ", 11) != 11) return failWith(Result::volumeNameNotSet, image + ": cannot be written");
    }
    return Result::success;
}

// Shows, sets or clears the label. Clearing takes two steps with the image opened twice: first the
// label entry in the root directory, then the boot sector's field once the volume is closed.
int runLabel(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("label", arguments, {"partition"}, {"clear"}, args)) return kUsageError;
    // With --clear only IMAGE is accepted, so `set` and `clear` can never both be true below.
    if (!checkCount("label", args.positional, 1, args.has("clear") ? 1 : 2)) return kUsageError;
    const bool clear = args.has("clear");
    const bool set = args.positional.size() == 2;
    WString label;
    if (set) {
        const std::string& text = args.positional[1];
        std::string problem;
        // The text is converted before the image is opened, so a label that cannot be converted is
        // a usage error and the image stays untouched.
        if (!fromLocale(text, label, &problem)) return usageError("label", "'" + text + "': " + problem);
        if (label.empty()) return usageError("label", "the label is empty (--clear removes a label)");
    }
    const std::string& image = args.positional[0];
    int code = runImageCommand([&]() -> int {
        ImageVolume volume;
        // Write access is asked for only when something will change; showing a label opens the
        // image for reading.
        if (int code = volume.open(image, set || clear)) return code;
        if (!set && !clear) {
            std::printf("%s\n", shownName(labelField(volume)).c_str());
            return Result::success;
        }
        FilesystemError error;
        if (clear) {
            Filesystem::FatFilesystem* fat = fatOf(volume);
            if (!fat) return failWith(Result::volumeNameNotSet, image + ": not a FAT volume");
            Core::CountedPtr<Filesystem::FatDirectoryIterator> it =
                Core::CountedPtr<Filesystem::FatDirectoryIterator>::dynamicCast(
                    fat->getRootDirectory()->getVolumeLabelIterator());
            // Having no label entry is not an error: the command goes on and still clears the boot
            // sector's field.
            if (it && !it->atEnd()) {
                // The label's slot is marked free, as a deleted entry is.
                uint8_t slot[Filesystem::Dir::Size];
                // The slot is copied whole and only its first byte changed, because set takes a
                // complete directory entry.
                std::memcpy(slot, it->slot(), sizeof slot);
                slot[Filesystem::Dir::Name] = 0xE5;
                it->set(slot);
            }
            volume.close();
            return Result::success;
        }
        const std::string& text = args.positional[1];
        // oemMisfit names the first obstacle found in the label, or returns an empty string when
        // the code page can hold it. It is asked before the write, so that the message can name
        // the character.
        std::string misfit = oemMisfit(label);
        if (!misfit.empty())
            return failWith(Result::volumeNameNotSet, text + ": the character " + misfit +
                                                          " has no place in the volume's OEM code page " +
                                                          std::to_string(GetOEMCP()));
        if (label.size() > 11)
            return failWith(Result::volumeNameNotSet, text + ": a label holds at most 11 characters, this one has " +
                                                          std::to_string(label.size()));
        // The length and the code page have been checked by now; characters a label may not
        // contain are left to the filesystem to refuse, through `error`.
        volume.filesystem()->setVolumeName(error, label);
        if (error.failed())
            return failWith(Result::volumeNameNotSet,
                            text + ": not a label (" + error.text() +
                                "; the characters * ? . , ; : / \\ | + = < > [ ] \" are not allowed)");
        volume.close();
        return Result::success;
    });
    // The boot sector's field once the volume (and the call that held the image open) is gone.
    if (code == Result::success && clear) code = runImageCommand([&] { return clearBootSectorLabel(image); });
    return code;
}

// The strings are, in order, the name, the argument form, the one-line summary and the long help;
// the function to run comes last. A new option has to be added both to the help and to the
// parseArguments call in runLs.
const Subcommand ls = {"ls", "[--recursive] [--bare | --json] IMAGE [PATH]", "list a directory of a FAT image",
                       "Lists the entries of directory PATH (default: the root) of the FAT volume in IMAGE: date,\n"
                       "size or <DIR>, short name and name. PATH is written /DIR/SUB (or ::/DIR/SUB, or with\n"
                       "backslashes). Names are shown in the locale's encoding, control bytes escaped (\\033).\n"
                       "\n"
                       "  -r, --recursive    the whole tree, with full paths; a directory cycle of a damaged\n"
                       "                     volume is reported on standard error and not followed\n"
                       "  -b, --bare         one full path a line, nothing else\n"
                       "  -j, --json         a JSON array of objects: path, name, short_name, directory, size,\n"
                       "                     modified, attributes (R, H, S, A)\n"
                       "  -p, --partition N  the volume of MBR entry N (also IMAGE@@OFFSET)\n",
                       runLs};
const Subcommand cat = {"cat", "IMAGE PATH...", "write files of a FAT image to standard output",
                        "Writes the bytes of each file PATH of the FAT volume in IMAGE to standard output.\n", runCat};
const Subcommand info = {"info", "[--json] IMAGE", "show the boot sector and usage of a FAT image",
                         "Shows the FAT volume's boot sector fields as the engine reads them, its label and how\n"
                         "much of it is used. With --json (-j): one JSON object of the boot sector's fields, the\n"
                         "FAT type, the cluster count and the bytes in all and free.\n",
                         runInfo};
const Subcommand label = {"label", "IMAGE [LABEL] | --clear IMAGE", "show, set or clear the volume label of a FAT image",
                          "Without LABEL shows the volume label of the FAT volume in IMAGE as its 11-byte field\n"
                          "holds it, trailing blanks trimmed (an empty line when there is none); with it, sets it (up\n"
                          "to 11 characters of the OEM code page; a character outside it is refused by name).\n"
                          "\n"
                          "  -c, --clear  remove the label: the root's label entry goes and the boot sector says\n"
                          "               NO NAME\n",
                          runLabel};
// Stands below the four descriptions because objects in one source file are initialised in the
// order of their definition, and each registration is constructed from a finished description.
SubcommandRegistration registrations[] = {SubcommandRegistration(ls), SubcommandRegistration(cat),
                                          SubcommandRegistration(info), SubcommandRegistration(label)};

}  // namespace

}  // namespace Cli
}  // namespace Varno
