// What the FAT image tools (defrag, shrink, map) share: opening the image, for writing or only
// for reading, and the frame around their work.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "core/CountedPtr.h"
#include "core/GeneralException.h"
#include "disk/BlockDeviceHostFile.h"
#include "disk/PartitionNodeGeneric.h"
#include "filesystem/FatDefrag.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FilesystemDefrag.h"
#include "filesystem/FilesystemManager.h"
#include "service/ResultCodes.h"
#include "cli/Arguments.h"
#include "cli/ImageVolume.h"
#include "cli/Subcommand.h"

namespace Varno {
namespace Cli {

// The defragmenter of the FAT volume in `path` (a whole-volume image), or null with the reason.
// The caller holds an at-exit manager for the singletons it creates.
// `offset` and `length` (0: to the end) place the volume inside the file.
inline Core::CountedPtr<Filesystem::FatDefrag> openFatImage(const std::string& path, std::string& problem,
                                                            uint64_t offset = 0, uint64_t length = 0) {
    using namespace Filesystem;
    bool inUse = false;
    Core::CountedPtr<Disk::BlockDeviceHostFile> device =
        Disk::BlockDeviceHostFile::make(path, 512, 0, 0, offset, length / 512, &inUse);
    if (!device) {
        problem = inUse ? path + ": in use by another process that writes it; nothing was changed"
                        : "cannot open " + path + " for reading and writing";
        return Core::CountedPtr<FatDefrag>();
    }
    // Volumes with larger sectors are opened again with their own block size.
    std::vector<uint8_t> sector(512);
    device->read(0, 1, sector.data(), true);
    uint32_t bps = le16(sector.data() + Bpb::BytesPerSector);
    if (bps == 1024 || bps == 2048 || bps == 4096) {
        device = Core::CountedPtr<Disk::BlockDeviceHostFile>();
        device = Disk::BlockDeviceHostFile::make(path, bps, 0, 0, offset, length / bps, &inUse);
        if (!device) {
            problem = inUse ? path + ": in use by another process that writes it; nothing was changed"
                            : "cannot open " + path + " with " + std::to_string(bps) + "-byte sectors";
            return Core::CountedPtr<FatDefrag>();
        }
    }
    Disk::PartitionNodePtr node(new Disk::PartitionNodeGeneric(device, 2, 4, path));
    FilesystemType* type = FilesystemManager::instance().getFilesystemType(node);
    FilesystemDefragFacet* facet = type ? type->getFacet<FilesystemDefragFacet>() : nullptr;
    if (!facet) {
        problem = path + " holds no FAT volume";
        return Core::CountedPtr<FatDefrag>();
    }
    FilesystemError error;
    Core::CountedPtr<FatDefrag> defrag = Core::CountedPtr<FatDefrag>::dynamicCast(facet->createDefragger(error, node));
    if (!defrag) problem = path + ": " + filesystemErrorText(error.code()) + " (the volume may need checking)";
    return defrag;
}

// The FAT volume of the image argument (IMAGE, IMAGE@@OFFSET, --partition N) for reading only:
// opened read-only and without the writer's lock, mounted read-only (a volume marked dirty
// too), with the defragmenter's reading primitives over it; nothing is written through it.
// Null with the result code, the reason printed.
inline Core::CountedPtr<Filesystem::FatDefrag> openFatImageForReading(const std::string& argument, int& code) {
    ImageVolume volume;
    code = volume.open(argument, false);
    if (code != 0) {
        // A usage error was printed when it was found.
        if (code != kUsageError) printFailure(code);
        return Core::CountedPtr<Filesystem::FatDefrag>();
    }
    Filesystem::FatFilesystemPtr fat = Filesystem::FatFilesystemPtr::dynamicCast(volume.filesystem());
    if (!fat) {
        std::fprintf(stderr, "varnovp: %s holds no FAT volume\n", argument.c_str());
        code = Service::Result::filesystemNotMounted;
        return Core::CountedPtr<Filesystem::FatDefrag>();
    }
    return Core::CountedPtr<Filesystem::FatDefrag>(new Filesystem::FatDefrag(fat));
}

// What went wrong, for a user: the error value's own text without the report's stacks.
inline std::string failureText(const Core::GeneralException& e) {
    const Core::XRuntime* runtime = dynamic_cast<const Core::XRuntime*>(&e);
    if (!runtime || !runtime->error()) return e.toString();
    std::ostringstream text;
    runtime->error()->print(text);
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The partition table at `offset` of a host file, for locateImage.
inline bool readHostSector(const std::string& path, uint64_t offset, unsigned char* sector) {
    FILE* f = std::fopen(path.c_str(), "rb");
    bool read = f && std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(sector, 1, 512, f) == 512;
    if (f) std::fclose(f);
    return read;
}

// The result code for openFatImage's reason: 20 when the file cannot be opened (or another
// process writes it), else 30.
inline int imageProblemCode(const std::string& problem) {
    return problem.compare(0, 12, "cannot open ") == 0 || problem.find(": in use by another process") != std::string::npos
               ? Service::Result::filesystemNotCreated
               : Service::Result::filesystemNotMounted;
}

// The command line and frame of the FAT image tools: the arguments parsed (`least` to `most`
// positional ones; each of `fileOptions` given needs a value), then `body` with an at-exit
// manager for the singletons it creates. A failure it throws is printed after `stopped` and
// becomes 12.
struct FatImageTool {
    const char* name;
    std::vector<std::string> valued;
    std::vector<std::string> flags;
    size_t least;
    size_t most;
    std::vector<std::string> fileOptions;
    const char* stopped;
};

inline int runFatImageTool(const FatImageTool& tool, const std::vector<std::string>& arguments,
                           const std::function<int(const ParsedArguments&)>& body) {
    ParsedArguments args;
    if (!parseArguments(tool.name, arguments, tool.valued, tool.flags, args)) return kUsageError;
    if (!checkCount(tool.name, args.positional, tool.least, tool.most)) return kUsageError;
    for (const std::string& option : tool.fileOptions)
        if (args.has(option) && args.value(option).empty())
            return usageError(tool.name, "--" + option + " needs a file name");
    try {
        Core::AtExitManager atExit;
        return body(args);
    } catch (const Core::GeneralException& e) {
        std::fprintf(stderr, "varnovp: %s%s\n", tool.stopped, failureText(e).c_str());
        return Service::Result::abortReported;
    }
}

}  // namespace Cli
}  // namespace Varno
