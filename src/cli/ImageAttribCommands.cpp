// varnovp attrib and mv: the attributes of entries in a FAT image, and renaming or moving them.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/ImageVolume.h"
#include "cli/LocaleText.h"
#include "cli/Subcommand.h"
#include "platform/HostFileNames.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Cli {

namespace {

namespace Result = Service::Result;
using Filesystem::DirectoryEntry;
using Filesystem::DirectoryEntryPtr;
using Filesystem::FilesystemError;

// Implements two commands on the FAT volume inside an image: one lists or changes attributes, the
// other renames or moves an entry. Both parse their arguments first, then work inside
// runImageCommand: open an ImageVolume, look up paths from its root, act on the entries found and
// close the volume at the end. Filesystem calls report through a FilesystemError, which failWith
// turns into a message and a result code; the first non-zero code ends the command. Attribute
// changes walk the tree through visit, while a move between directories goes through moveFile.
constexpr unsigned kMaxTreeDepth = 32;

// One change: "+R" sets read-only, "-h" clears hidden; letters R, H, S, A in either case.
struct AttributeChange {
    // Upper case after parseChange, and one of R, H, S or A; applyChanges relies on this.
    char letter;
    bool set;
};

bool parseChange(const std::string& text, AttributeChange& change) {
    // Exactly a sign and one letter: "-rh" or "--recursive" is refused here and so reaches the
    // option parser.
    if (text.size() != 2 || (text[0] != '+' && text[0] != '-')) return false;
    // Folds lower case by the ASCII distance: 'r' is 114, less 32 gives 82, 'R'. Other characters
    // from 'a' upwards shift too, but the next test refuses what they become.
    char letter = static_cast<char>(text[1] >= 'a' ? text[1] - 32 : text[1]);
    if (letter != 'R' && letter != 'H' && letter != 'S' && letter != 'A') return false;
    change = {letter, text[0] == '+'};
    return true;
}

// As mattrib prints them: archive, then system, hidden, read-only, then the path.
void printAttributes(const DirectoryEntry& entry, const std::string& path) {
    std::printf("  %c  %c%c%c     ::%s\n", entry.isArchive() ? 'A' : ' ', entry.isSystem() ? 'S' : ' ',
                entry.isHidden() ? 'H' : ' ', entry.isWritable() ? ' ' : 'R', Win32::escapedForTerminal(path).c_str());
}

// Changes apply in the order given, so "+R -R" leaves the entry writable. The first failure stops
// the rest, without undoing those already applied to this entry.
int applyChanges(const DirectoryEntryPtr& entry, const std::vector<AttributeChange>& changes, const std::string& path) {
    FilesystemError error;
    for (const AttributeChange& c : changes) {
        switch (c.letter) {
        // The filesystem keeps the opposite sense: +R means not writable, hence the negation.
        case 'R': entry->setWritable(error, !c.set); break;
        case 'H': entry->setHidden(error, c.set); break;
        case 'S': entry->setSystem(error, c.set); break;
        // Only A can arrive here, since parseChange lets no other letter through.
        default: entry->setArchive(error, c.set); break;
        }
        if (error.failed())
            return failWith(Result::targetNotWritten, path + ": " + Filesystem::filesystemErrorText(error.code()));
    }
    return Result::success;
}

// Handles the entry before its children, and hands the first non-zero code up through all levels.
// Entries changed before a failure are not restored. Callers start with depth 0.
int visit(const DirectoryEntryPtr& entry, const std::string& path, const std::vector<AttributeChange>& changes,
          bool recursive, unsigned depth) {
    if (changes.empty())
        printAttributes(*entry, path);
    else if (int code = applyChanges(entry, changes, path))
        return code;
    if (!recursive || !entry->isDirectory()) return Result::success;
    // Bounds the recursion, which a damaged image whose directories form a loop would otherwise
    // keep going. A directory at depth 32 is still entered; one at 33 has been printed or changed
    // itself, then ends the command.
    if (depth > kMaxTreeDepth) return failWith(Result::directoryMissing, path + ": tree too deep");
    for (const DirectoryEntryPtr& child : directoryChildren(entry))
        if (int code = visit(child, path + "/" + entryName(*child), changes, true, depth + 1)) return code;
    return Result::success;
}

int runAttrib(const std::vector<std::string>& arguments) {
    // "+R" and "-R" are changes, not options: taken out before the options are parsed.
    std::vector<AttributeChange> changes;
    std::vector<std::string> rest;
    bool optionsEnded = false;
    for (const std::string& a : arguments) {
        AttributeChange change;
        // The "--" itself goes on to the parser too. After it, a file really named "+r" can be
        // given as a PATH.
        if (a == "--") optionsEnded = true;
        // Changes may stand anywhere before "--" and apply to all PATHs: IMAGE +R -h /A.TXT gives
        // two changes and leaves IMAGE and /A.TXT in rest.
        if (!optionsEnded && parseChange(a, change))
            changes.push_back(change);
        else
            rest.push_back(a);
    }
    ParsedArguments args;
    if (!parseArguments("attrib", rest, {"partition"}, {"recursive"}, args)) return kUsageError;
    if (!checkCount("attrib", args.positional, 2, SIZE_MAX)) return kUsageError;
    // A plain listing opens the image without write access.
    const bool writable = !changes.empty();
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], writable)) return code;
        for (size_t i = 1; i < args.positional.size(); ++i) {
            std::vector<std::string> components = imagePathComponents(args.positional[i]);
            // No components means the root. This is checked as each PATH is reached, so earlier
            // PATHs have been handled already.
            if (components.empty() && !args.has("recursive"))
                return failWith(Result::directoryMissing, "the root has no attributes (--recursive lists what it holds)");
            DirectoryEntryPtr entry;
            if (int code = findImageEntry(volume.root(), components, entry)) return code;
            std::string path;
            for (const std::string& c : components) path += "/" + c;
            // The root has no attributes of its own to show or change, so the walk begins at its
            // children, each with depth 0.
            if (components.empty()) {
                if (changes.empty()) std::printf("             ::/\n");
                for (const DirectoryEntryPtr& child : directoryChildren(entry))
                    if (int code = visit(child, "/" + entryName(*child), changes, true, 0)) return code;
            } else if (int code = visit(entry, path, changes, args.has("recursive"), 0)) {
                return code;
            }
        }
        volume.close();
        return Result::success;
    });
}

// The copy of a file's bytes into a new entry, then the old entry goes: a failure on the way
// leaves the old file whole (and at worst the new one besides it).
int moveFile(const DirectoryEntryPtr& from, const DirectoryEntryPtr& entry, const DirectoryEntryPtr& to,
             const WString& name, const std::string& shown) {
    FilesystemError error;
    // An existing name is refused, never overwritten.
    if (to->find(error, name)) return failWith(Result::targetNotCreated, shown + ": exists already");
    // Whatever the lookup recorded must not be taken for a failure of createFile below.
    error.clear();
    DirectoryEntryPtr made = to->createFile(error, name);
    if (error.failed() || !made) return failWith(Result::targetNotCreated, shown + ": " + Filesystem::filesystemErrorText(error.code()));
    Filesystem::StreamPtr in = entry->getStream(error, Filesystem::StreamId(), false);
    Filesystem::StreamPtr out = made->getStream(error, Filesystem::StreamId(), true);
    if (!in || !out) return failWith(Result::targetNotWritten, shown + ": cannot be opened");
    std::vector<uint8_t> buffer(65536);
    // Advances by the bytes actually read: 150000 bytes go as 65536, 65536 and 18928. An empty
    // file skips the loop and passes the length check.
    for (uint64_t at = 0, length = in->getLength(); at < length;) {
        uint64_t n = in->readAt(error, at, buffer.data(), buffer.size());
        // A read of nothing would loop forever; the length comparison below catches this early end
        // even when no error was set.
        if (error.failed() || n == 0) break;
        if (out->writeAt(error, at, buffer.data(), n) != n || error.failed()) break;
        at += n;
    }
    if (error.failed() || out->getLength() != in->getLength()) {
        // The clean-up gets its own error value, so that the cause of the failure survives for the
        // result code and the message.
        FilesystemError ignored;
        to->deleteChild(ignored, name);
        return failWith(error.code() == FilesystemError::VolumeFull ? Result::partitionFull : Result::targetNotWritten,
                        shown + ": " + Filesystem::filesystemErrorText(error.code()));
    }
    // The setters share one error, tested once after the last. This comes before the deletion, so
    // a failure here still leaves the source in place.
    made->setModifiedDateTime(error, entry->getModifiedDateTime());
    made->setCreationDateTime(error, entry->getCreationDateTime());
    made->setHidden(error, entry->isHidden());
    made->setSystem(error, entry->isSystem());
    made->setArchive(error, entry->isArchive());
    made->setWritable(error, entry->isWritable());
    if (error.failed()) return failWith(Result::targetNotWritten, shown + ": " + Filesystem::filesystemErrorText(error.code()));
    // Last step, and the only one that touches the source directory; if it fails, both entries
    // exist.
    from->deleteChild(error, entry->getName());
    if (error.failed()) return failWith(Result::targetNotRemoved, shown + ": " + Filesystem::filesystemErrorText(error.code()));
    return Result::success;
}

int runMv(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("mv", arguments, {"partition"}, {}, args)) return kUsageError;
    if (!checkCount("mv", args.positional, 3, 3)) return kUsageError;
    const std::string& source = args.positional[1];
    const std::string& target = args.positional[2];
    return runImageCommand([&]() -> int {
        ImageVolume volume;
        if (int code = volume.open(args.positional[0], true)) return code;
        std::vector<std::string> from = imagePathComponents(source), to = imagePathComponents(target);
        // Also protects the end() - 1 below, which needs at least one component.
        if (from.empty()) return failWith(Result::targetNotRemoved, source + ": the root stays where it is");
        DirectoryEntryPtr entry, fromParent, existing;
        if (int code = findImageEntry(volume.root(), from, entry)) return code;
        // All but the last component: /DOS/A.TXT gives DOS, and an entry in the root gives an
        // empty list, the root itself.
        std::vector<std::string> fromDirectory(from.begin(), from.end() - 1);
        if (int code = findImageEntry(volume.root(), fromDirectory, fromParent)) return code;
        // Into an existing directory keeps the name; otherwise the last component is the new name.
        std::vector<std::string> toDirectory = to;
        WString name = entry->getName();
        // Not finding the target is no failure here, it makes the last component a new name. With
        // /A.TXT as source, an existing directory /DOS gives DOS and A.TXT; an unused /B.TXT gives
        // the root and B.TXT.
        if (findImageEntry(volume.root(), to, existing) != Result::success || !existing->isDirectory()) {
            // Guards back() and pop_back() against an empty list.
            if (to.empty()) return failWith(Result::targetNotCreated, target);
            if (!fromLocale(to.back(), name)) return failWith(kUsageError, target + ": not in the locale's encoding");
            toDirectory.pop_back();
        }
        DirectoryEntryPtr toParent;
        // The directory to receive the entry must exist already; none is created on the way.
        if (int code = findImageEntry(volume.root(), toDirectory, toParent)) return code;
        if (!toParent->isDirectory()) return failWith(Result::directoryMissing, target + ": not a directory");
        FilesystemError error;
        // Compares object identity, so it relies on both lookups yielding the same object for one
        // directory. Within one parent, files and directories alike are renamed without copying
        // data.
        if (toParent.get() == fromParent.get()) {
            fromParent->renameChild(error, entry->getName(), name);
            if (error.failed())
                return failWith(Result::targetNotCreated, target + ": " + Filesystem::filesystemErrorText(error.code()));
        } else if (entry->isDirectory()) {
            // moveFile copies the bytes of a single file and would not carry over what a directory
            // holds.
            return failWith(Result::targetIsDirectory,
                            source + ": a directory is renamed within its parent only (copy it out and in to move it)");
        } else if (int code = moveFile(fromParent, entry, toParent, name, target)) {
            return code;
        }
        volume.close();
        return Result::success;
    });
}

const Subcommand attrib = {
    "attrib", "IMAGE [+R|-R|+H|-H|+S|-S|+A|-A]... [--recursive] PATH...",
    "show or change the attributes of entries in a FAT image",
    "Without changes, shows the attributes of each PATH of the FAT volume in IMAGE as mattrib\n"
    "does (A archive, S system, H hidden, R read-only); with +X or -X sets or clears them.\n"
    "\n"
    "  --recursive  also everything inside directories (PATH / with it: the whole volume); -r\n"
    "               here is the read-only change, as in mattrib\n",
    runAttrib};
const Subcommand mv = {
    "mv", "IMAGE SOURCE TARGET", "rename or move an entry of a FAT image",
    "Renames SOURCE of the FAT volume in IMAGE to TARGET, or moves it into TARGET when that is an\n"
    "existing directory. A file moved to another directory is copied there and then removed, so a\n"
    "failure leaves it where it was; a directory is renamed within its parent only.\n",
    runMv};
// Must follow both descriptors, as they are initialised in this order; a further command in this
// file needs its own element here.
SubcommandRegistration registrations[] = {SubcommandRegistration(attrib), SubcommandRegistration(mv)};

}  // namespace

}  // namespace Cli
}  // namespace Varno
