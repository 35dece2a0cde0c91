// varnovp mkfs: a new FAT12/16/32 volume in an image file, new or existing.
#include <cctype>
#include <cstdio>
#include <sstream>
#include <vector>

#include "cli/ImageVolume.h"
#include "cli/LocaleText.h"
#include "cli/Subcommand.h"
#include "disk/PartitionNodeGeneric.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/FatType.h"
#include "filesystem/FilesystemFormatter.h"
#include "filesystem/FloppyFormats.h"
#include "platform/StringConverter.h"
#include "platform/Win32File.h"
#include "os/win32api.h"
#include "service/ExampleBootSectors.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Cli {

namespace {

namespace Result = Service::Result;

// 1440 times 1024 bytes, which is 2880 sectors of 512.
constexpr uint64_t kFloppyBytes = 1474560;
constexpr uint64_t kDefaultBytes = kFloppyBytes;

// The type the size suits best when none is asked for.
Filesystem::FatType defaultFatType(uint64_t bytes) {
    // Each limit belongs to the larger type: exactly 16M gives FAT16 and exactly 1G gives FAT32,
    // while one byte less gives FAT12 and FAT16.
    if (bytes < 16ull * 1024 * 1024) return Filesystem::FatType::Fat12;
    if (bytes < 1024ull * 1024 * 1024) return Filesystem::FatType::Fat16;
    return Filesystem::FatType::Fat32;
}

// Before anything is written: a boot-code file that is not there is a usage error.
int checkBootSectorFile(const std::string& source) {
    // "example" is a keyword here, so a host file of that name has to be given with a path, such
    // as ./example.
    if (source.empty() || source == "example") return Result::success;
    DWORD attributes = GetFileAttributesA(source.c_str());
    // This has to be tested before the directory bit: INVALID_FILE_ATTRIBUTES has all bits set, so
    // a missing file would otherwise be reported as a directory.
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return failWith(kUsageError, "--boot-sector " + source + ": no such file (or \"example\" for the bundled code)");
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return failWith(kUsageError, "--boot-sector " + source + ": a directory, not a file of boot code");
    return Result::success;
}

// Boot code: the bundled example's, or the first bytes of a host file.
int readBootSector(const std::string& source, Filesystem::FatType fatType, std::vector<uint8_t>& code) {
    // With no source the vector is left as the caller passed it, which in mkfs means empty.
    if (source.empty()) return Result::success;
    if (source == "example") {
        // FAT32 has boot code of its own, which is why the FAT type must be settled before this
        // function is called.
        if (fatType == Filesystem::FatType::Fat32)
            code.assign(exampleBootCodeFat32, exampleBootCodeFat32 + exampleBootCodeFat32Size);
        else
            code.assign(exampleBootSectorFat, exampleBootSectorFat + exampleBootSectorFatSize);
        return Result::success;
    }
    Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
        source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file) return failWith(Result::bootSectorFileUnreadable, source);
    // The buffer's size is also the limit on what is read: a longer file contributes only its
    // first 512 bytes, or 1024 for FAT32.
    code.resize(fatType == Filesystem::FatType::Fat32 ? 1024 : 512);
    DWORD done = 0;
    // A nonzero result of readNoThrow means failure, the reverse of ReadFile's own convention.
    if (file->readNoThrow(static_cast<DWORD>(code.size()), code.data(), &done))
        return failWith(Result::bootSectorFileUnreadable, source);
    // Cut to what was really read, so a file of 300 bytes gives 300 bytes of code and no padding.
    code.resize(done);
    return Result::success;
}

// The image file exists before the writer lock is taken, which needs an open file: a new one
// is made empty (CREATE_NEW never touches a file someone else made meanwhile). `existed` says
// whether it was there.
int ensureImageFile(const std::string& image, bool& existed) {
    DWORD attributes = GetFileAttributesA(image.c_str());
    // The first half of the test guards the second, since the invalid value has the directory bit
    // set as well.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return failWith(Result::floppyImageFailed, image + " is a directory");
    existed = attributes != INVALID_FILE_ATTRIBUTES;
    if (existed) return Result::success;
    // The handle is only needed to create the file. It shares nothing, so it has to be gone before
    // the caller opens the image again, which happens when `file` goes out of scope on return.
    Core::CountedPtr<Win32::Win32File> file = Win32::Win32File::attemptOpen(
        image, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // If the file appeared between the two calls, that is no failure: an image is there to be
    // opened, which is all this function has to ensure.
    if (!file && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
        return failWith(Result::floppyImageFailed, image);
    return Result::success;
}

// What the command line asks of mkfs, checked before anything is opened.
struct MkfsRequest {
    std::string image;
    WString label;
    uint64_t requested = 0;  // bytes; 0 keeps an existing image's length
    bool typeAsked = false;
    // Counts only if `typeAsked` is set; otherwise mkfs chooses by size. --floppy sets that flag
    // without touching this field, so a diskette gets FAT12 through the default here.
    Filesystem::FatType fatType = Filesystem::FatType::Fat12;
    std::string bootSector;
};

// Applies the code page and length limits before the image is opened, so a bad label is a usage
// error and creates no file.
int readLabel(const ParsedArguments& args, WString& label) {
    std::string problem;
    if (!fromLocale(args.value("label"), label, &problem)) return usageError("mkfs", "--label: " + problem);
    std::string misfit = oemMisfit(label);
    if (!misfit.empty()) return usageError("mkfs", "--label: the character " + misfit + " has no place in the OEM code page");
    if (label.size() > 11)
        return usageError("mkfs", "--label: a label holds at most 11 characters, this one has " +
                                      std::to_string(label.size()));
    return Result::success;
}

// Turns --floppy or --size into a byte count. With neither, `requested` keeps its 0, which tells
// mkfs to use the existing length or the default.
int readRequestedBytes(const ParsedArguments& args, uint64_t& requested) {
    if (args.has("floppy")) {
        if (args.has("size")) return usageError("mkfs", "--floppy and --size exclude each other");
        if (args.has("fat") && args.value("fat") != "12") return usageError("mkfs", "a diskette is FAT12");
        std::string k = args.value("floppy");
        // The unit is optional: 1440K, 1440k and 1440 all name the same diskette.
        if (!k.empty() && (k.back() == 'K' || k.back() == 'k')) k.pop_back();
        // The text is checked before std::stoull sees it, because that function throws on text
        // without digits or on a number too large. At most five digits get through, so the value
        // stays below 100000.
        const Filesystem::FloppyFormat* f =
            !k.empty() && k.find_first_not_of("0123456789") == std::string::npos && k.size() < 6
                ? Filesystem::floppyFormatForKilobytes(std::stoull(k))
                : nullptr;
        if (!f)
            return usageError("mkfs", "--floppy " + args.value("floppy") +
                                          ": the diskette sizes are 160K, 180K, 320K, 360K, 720K, 1200K, 1440K and 2880K");
        // For 1440K, 2880 sectors give 1474560 bytes.
        requested = static_cast<uint64_t>(f->sectors) * 512;
    }
    // A size of 0 is refused because 0 already means that no size was asked for.
    if (args.has("size") && (!parseSize(args.value("size"), requested, false) || requested == 0)) {
        std::fprintf(stderr, "varnovp mkfs: --size %s is not a size (bytes, or a number with K, M or G)\n",
                     args.value("size").c_str());
        return kUsageError;
    }
    // The volume is built from 512-byte sectors, so 1000 is refused and 1024 accepted. Diskette
    // sizes always pass, being whole sectors already.
    if (requested % 512 != 0) {
        std::fprintf(stderr, "varnovp mkfs: --size must be a multiple of 512 bytes\n");
        return kUsageError;
    }
    return Result::success;
}

// Fills the request from the arguments alone, without opening or creating anything, and stops at
// the first problem.
int readMkfsRequest(const ParsedArguments& args, MkfsRequest& request) {
    if (args.positional[0].find("@@") != std::string::npos)
        return usageError("mkfs", args.positional[0] +
                                      ": mkfs makes a volume over a whole image file, not at an offset inside one");
    std::string problem;
    // The path is converted to the ANSI code page because the calls that take it later, such as
    // GetFileAttributesA, expect that encoding.
    if (!localeToAnsi(args.positional[0], request.image, problem))
        return usageError("mkfs", args.positional[0] + ": " + problem);
    if (int code = readLabel(args, request.label)) return code;
    if (int code = readRequestedBytes(args, request.requested)) return code;
    request.typeAsked = args.has("fat") || args.has("floppy");
    if (args.has("fat")) {
        std::string t = args.value("fat");
        // Any text other than the three numbers becomes 0, which leaves it to fatTypeForBits to
        // refuse it.
        unsigned bits = t == "12" ? 12 : t == "16" ? 16 : t == "32" ? 32 : 0;
        if (!Filesystem::fatTypeForBits(bits, request.fatType)) {
            std::fprintf(stderr, "varnovp mkfs: --fat must be 12, 16 or 32\n");
            return kUsageError;
        }
    }
    if (!localeToAnsi(args.value("boot-sector"), request.bootSector, problem))
        return usageError("mkfs", "--boot-sector: " + problem);
    return Result::success;
}

// The volume written over `bytes` of the open image, with the geometry its size suits.
int formatImage(const MkfsRequest& request, const Filesystem::LfoStreamPtr& stream, uint64_t bytes,
                Filesystem::FatType type, const std::vector<uint8_t>& bootCode) {
    // A FAT12 image of a standard diskette's size gets that diskette's layout; anything else
    // a hard disk's geometry.
    const Filesystem::FloppyFormat* diskette =
        type == Filesystem::FatType::Fat12 && bytes % 512 == 0 ? Filesystem::floppyFormatForSectors(bytes / 512) : nullptr;
    // Both the type and the size must fit: 1474560 bytes as FAT12 are 2880 sectors and take the
    // diskette's geometry, while the same size as FAT16 gets 63 sectors per track and 255 heads.
    bool floppy = diskette != nullptr;
    Disk::BlockDevicePtr device(new Filesystem::BlockDeviceFile(stream, 512, floppy ? diskette->sectorsPerTrack : 63,
                                                                floppy ? diskette->heads : 255, 0, 0, bytes / 512,
                                                                floppy ? 2 : 0));
    Disk::PartitionNodePtr node(new Disk::PartitionNodeGeneric(device, 2, floppy ? 3 : 4, request.image));
    Filesystem::FilesystemError error;
    int format = Filesystem::typeNumber(type);
    // An empty label and empty boot code are passed on as they are; they mean that the user gave
    // none.
    if (!Filesystem::FilesystemFormatter::instance().format(error, node, false, format, request.label, 0, 0, bootCode)) {
        std::ostringstream text;
        text << "Unable to create the filesystem: " << Filesystem::fatTypeName(type) << " on " << bytes << " bytes: "
             << Filesystem::filesystemErrorText(error.code());
        return failWith(Result::filesystemNotCreated, text.str());
    }
    std::printf("%s: %s, %llu bytes\n", request.image.c_str(), Filesystem::fatTypeName(type),
                static_cast<unsigned long long>(bytes));
    return Result::success;
}

// The order of the steps protects an existing image: arguments, boot-code file, image file and
// writer lock are all dealt with before the first change of length or content.
int mkfs(const ParsedArguments& args) {
    MkfsRequest request;
    if (int code = readMkfsRequest(args, request)) return code;
    return runImageCommand([&]() -> int {
        // Done before ensureImageFile, so that a mistyped boot-code name does not leave a new
        // empty image behind.
        if (int code = checkBootSectorFile(request.bootSector)) return code;
        bool existed = false;
        if (int code = ensureImageFile(request.image, existed)) return code;
        // The writer lock comes before any change: an image another process writes keeps its
        // bytes and its length.
        Filesystem::LfoStreamPtr stream;
        if (int code = openImageStream(request.image, true, stream)) return code;
        // A size asked for wins, then the length of an existing image, then the default. The
        // length can only be read now, with the stream open.
        uint64_t bytes = request.requested ? request.requested : existed ? stream->getLength() : kDefaultBytes;
        Filesystem::FatType type = request.typeAsked ? request.fatType : defaultFatType(bytes);
        std::vector<uint8_t> bootCode;
        // Read before the image is cut, so a boot-code file that cannot be read leaves the old
        // content in place. It needs the type, which in turn may depend on the size.
        if (int code = readBootSector(request.bootSector, type, bootCode)) return code;
        // An existing image without a requested size skips this and keeps its length; the
        // formatter then writes over it as it is.
        if (request.requested || !existed) {
            // Made that long, the old content gone.
            stream->setPos(0);
            // setLength ends the file at the current position. Cutting to 0 first drops the old
            // bytes, and the second call extends the file to its full length; extending alone
            // would keep the old content.
            stream->setLength();
            stream->setPos(bytes);
            stream->setLength();
        }
        return formatImage(request, stream, bytes, type, bootCode);
    });
}

int runMkfs(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    // All five options take a value, so the list of plain flags is empty.
    if (!parseArguments("mkfs", arguments, {"fat", "size", "label", "boot-sector", "floppy"}, {}, args)) return kUsageError;
    if (!checkCount("mkfs", args.positional, 1, 1)) return kUsageError;
    return mkfs(args);
}

const Subcommand command = {
    "mkfs", "[--fat 12|16|32] [--size SIZE | --floppy SIZE] [--label LABEL] [--boot-sector FILE|example] IMAGE",
    "make a FAT12, FAT16 or FAT32 volume in an image file",
    "Formats IMAGE as one FAT volume. With --size (bytes, or a number followed by K, M or G)\n"
    "IMAGE is made that long, new or not, and its old content is lost; without it an existing\n"
    "IMAGE keeps its length and a new one is 1440K. A FAT12 image of a diskette's size gets that\n"
    "diskette's layout (geometry, media byte, root and cluster size, as mformat -f writes them).\n"
    "\n"
    "  --fat 12|16|32       the FAT type (default: 12 below 16M, 16 below 1G, else 32)\n"
    "  --floppy SIZE        a diskette: 160K, 180K, 320K, 360K, 720K, 1200K, 1440K or 2880K\n"
    "  --label LABEL        the volume label (default: none)\n"
    "  --boot-sector FILE   boot code from FILE (512 bytes; 1,024 for FAT32, whose second half goes\n"
    "                       to sectors 2 and 8); \"example\" takes the bundled example's boot code.\n"
    "                       Without it the boot code hands the start back to the BIOS.\n",
    runMkfs};
// Defined after `command`, which must be complete before it is registered.
SubcommandRegistration registration(command);

}  // namespace

}  // namespace Cli
}  // namespace Varno
