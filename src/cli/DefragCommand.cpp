// varnovp defrag IMAGE PATH
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/FatImageDefrag.h"
#include "cli/Subcommand.h"
#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "platform/TextEncoding.h"

namespace Varno {
namespace Cli {

namespace {

namespace Result = Service::Result;

using namespace Filesystem;

struct Run {
    uint64_t first;  // FAT cluster number
    uint64_t count;
};

bool listRuns(FilesystemDefrag& defrag, const StreamPtr& stream, std::vector<Run>& runs, FilesystemError& error) {
    std::vector<uint8_t> buffer(RetrievalPointers::Extents + 512 * RetrievalPointers::ExtentSize);
    runs.clear();
    uint64_t vcn = 0;
    for (;;) {
        bool complete = defrag.getRetrievalPointers(error, stream, vcn, buffer.data(), buffer.size());
        if (!complete && error.code() != FilesystemError::InsufficientResource) return false;
        uint32_t extents = getLe32(buffer.data() + RetrievalPointers::ExtentCount);
        uint64_t from = getLe64(buffer.data() + RetrievalPointers::StartingVcn);
        for (uint32_t e = 0; e < extents; ++e) {
            const uint8_t* x = buffer.data() + RetrievalPointers::Extents + e * RetrievalPointers::ExtentSize;
            uint64_t next = getLe64(x + RetrievalPointers::NextVcn);
            uint64_t cluster = getLe64(x + RetrievalPointers::Cluster) + 2;
            // A window boundary can split one run in two.
            if (!runs.empty() && runs.back().first + runs.back().count == cluster)
                runs.back().count += next - from;
            else
                runs.push_back({cluster, next - from});
            from = next;
        }
        if (complete || extents == 0) break;
        vcn = from;
    }
    error.clear();
    return true;
}

// Runs as mtools' mshowfat shows them: <first-last>, or <cluster> for a run of one.
std::string formatRuns(const std::vector<Run>& runs) {
    if (runs.empty()) return "(no clusters)";
    std::string text;
    for (const Run& r : runs) {
        if (!text.empty()) text += " ";
        text += "<" + std::to_string(r.first);
        if (r.count > 1) text += "-" + std::to_string(r.first + r.count - 1);
        text += ">";
    }
    return text;
}

int defragImage(const std::string& argument, const std::string& path) {
    ImageLocation location;
    if (!locateImage(argument, location, readHostSector)) return kUsageError;
    const std::string& image = location.path;
    std::string problem;
    Core::CountedPtr<FatDefrag> defrag = openFatImage(image, problem, location.offset, location.length);
    if (!defrag) {
        std::fprintf(stderr, "varnovp: %s\n", problem.c_str());
        return imageProblemCode(problem);
    }
    FilesystemError error;
    DirectoryEntryPtr entry = defrag->filesystem().getRootDirectory();
    std::string part;
    std::vector<std::string> parts;
    for (char c : path + "/") {
        if (c == '/' || c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    for (const std::string& name : parts) {
        entry = entry->find(error, Utilities::utf8ToUtf16(name));
        if (!entry) {
            std::fprintf(stderr, "varnovp: %s: %s\n", path.c_str(), filesystemErrorText(FilesystemError::DoesNotExist));
            return Result::directoryMissing;
        }
    }
    StreamPtr stream = entry->getStreamByIndex(error, 0, false);
    std::vector<Run> runs;
    if (!stream || !listRuns(*defrag, stream, runs, error)) {
        std::fprintf(stderr, "varnovp: %s: %s\n", path.c_str(), filesystemErrorText(error.code()));
        return Result::targetNotWritten;
    }
    std::printf("before: %s\n", formatRuns(runs).c_str());
    if (runs.size() <= 1) {
        std::printf("after: %s (already contiguous)\n", formatRuns(runs).c_str());
        return 0;
    }
    uint64_t total = 0;
    for (const Run& r : runs) total += r.count;
    uint64_t target = 0;
    if (!findFreeRun(*defrag, total, target)) {
        std::fprintf(stderr, "varnovp: %s: no free run of %llu clusters on the volume\n", path.c_str(),
                     static_cast<unsigned long long>(total));
        return Result::notContiguous;
    }
    uint64_t moved = moveFileRun(*defrag, error, stream, 0, target, total);
    if (moved != total) {
        std::fprintf(stderr, "varnovp: %s: moving cluster %llu: %s\n", path.c_str(),
                     static_cast<unsigned long long>(moved), filesystemErrorText(error.code()));
        return Result::targetNotWritten;
    }
    // Success is only what the image holds: a write that fails here fails the command.
    defrag->finish();
    if (!listRuns(*defrag, stream, runs, error)) {
        std::fprintf(stderr, "varnovp: %s: %s\n", path.c_str(), filesystemErrorText(error.code()));
        return Result::targetNotWritten;
    }
    std::printf("after: %s\n", formatRuns(runs).c_str());
    return 0;
}

int runDefrag(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("defrag", arguments, {"partition"}, {}, args)) return kUsageError;
    if (!checkCount("defrag", args.positional, 2, 2)) return kUsageError;
    try {
        Core::AtExitManager atExit;
        return defragImage(args.positional[0], args.positional[1]);
    } catch (const Core::GeneralException& e) {
        std::fprintf(stderr, "varnovp: %s\n", failureText(e).c_str());
        return Result::abortReported;
    }
}

const Subcommand defrag = {
    "defrag", "IMAGE PATH", "make one file or directory of a FAT image contiguous",
    "Moves the clusters of the file or directory PATH (for example /DOS/COMMAND.COM) of the FAT12,\n"
    "FAT16 or FAT32 volume in the image file IMAGE into the first free run that holds them all.\n"
    "Each batch of clusters is copied, then linked, then the file switches to it, and only then\n"
    "are the old clusters freed, each step on the disk before the next: an interruption leaves\n"
    "the old file or the new one whole, and at worst lost clusters. A directory's \".\" entry\n"
    "and its subdirectories' \"..\" entries follow it. The image is locked against a second\n"
    "writer while the command runs.\n"
    "\n"
    "Prints the cluster runs before and after, as <first-last> (FAT cluster numbers).\n"
    "Exit status: 0 on success; 20 when the image cannot be opened or another process writes it,\n"
    "30 when it holds no FAT volume, 19 when PATH does not exist, 4 when no free run holds the\n"
    "file, 17 when reading the chain or a move fails, 12 for a caught failure (a write the host\n"
    "refuses), 64 for a usage error.\n",
    runDefrag};

SubcommandRegistration registration(defrag);

}  // namespace

}  // namespace Cli
}  // namespace Varno
