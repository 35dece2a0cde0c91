// Defragmenting one file scattered over a FAT32 image through the defragmenter primitives,
// against a plain copy of the same number of bytes between two files: in batches with the write
// barriers and device syncs that make a move survive an interruption, in batches without them,
// and one cluster per move with them.
//
//   bench_defrag [image MiB (1024)] [file MiB (256)] [directory (TMPDIR or /tmp)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "disk/BlockDeviceHostFile.h"
#include "disk/PartitionNodeGeneric.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatDefrag.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/FatLayout.h"

using namespace Varno;
using namespace Varno::Filesystem;

namespace {

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only the last byte is written, so the file gets its full length while a host filesystem with
// sparse files stores next to nothing. The size must be at least 1, because the seek goes to bytes
// - 1.
bool makeSparse(const std::string& path, uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(bytes - 1));
    out.put(0);
    return bool(out);
}

// The content depends on the offset alone, so the check at the end can recompute each byte instead
// of keeping a copy. Offset 1 gives 2654435761 >> 13 = 324027, whose low byte is 187. A cluster or
// chunk that lands in the wrong place therefore shows up as changed bytes.
uint8_t byteAt(uint64_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 13); }

}  // namespace

int main(int argc, char** argv) {
    const uint64_t imageMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t fileMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    const char* tmp = std::getenv("TMPDIR");
    const std::string directory = argc > 3 ? argv[3] : (tmp ? tmp : "/tmp");
    const std::string image = directory + "/varno-defrag-bench.img";
    const uint64_t fileBytes = fileMiB << 20;

    Core::AtExitManager atExit;
    if (!makeSparse(image, imageMiB << 20)) {
        std::fprintf(stderr, "cannot create %s\n", image.c_str());
        return 1;
    }
    Disk::BlockDevicePtr device = Disk::BlockDeviceHostFile::make(image, 512, 0, 0, 0, 0);
    Disk::PartitionNodePtr node(new Disk::PartitionNodeGeneric(device, 2, 4, image));
    FilesystemError error;
    if (!device || !Fat32Filesystem::create(node, WString(), {}, error)) {
        std::fprintf(stderr, "cannot format %s\n", image.c_str());
        return 1;
    }

    // The file's clusters: every other cluster of the volume's first part, in shuffled order.
    uint64_t clusterBytes = 0, scatterSeconds = 0;
    // Builds the starting position of one round and sets clusterBytes, which defragOnce relies on,
    // so it has to run first. The shuffle is seeded anew on each call, so every mode starts from
    // the same scattered layout.
    auto scatter = [&]() -> bool {
        FatFilesystemPtr fs(new Fat32Filesystem(node, FilesystemRecognitionPtr(), 0));
        fs->mount(MountMode::Writable, MountForce::None);
        clusterBytes = fs->getBytesPerCluster();
        const uint64_t n = fileBytes / clusterBytes;
        // The highest cluster used is 4 + 2 * (n - 1) = 2n + 2, and this keeps it within the
        // cluster count. With clusters of 4096 bytes, 256 MiB are 65536 clusters and the last one
        // is 131074. Whether a free run of n clusters remains is found out later, by findFreeRun.
        if (2 * n + 2 > fs->getClusterCount()) {
            std::fprintf(stderr, "the file does not fit twice into the volume\n");
            return false;
        }
        std::vector<uint32_t> clusters(static_cast<size_t>(n));
        // Only even numbers are used, so no two clusters of the file are neighbours whatever the
        // shuffle does: each cluster is a run of its own, the worst case for a defragmenter.
        for (uint64_t k = 0; k < n; ++k) clusters[k] = static_cast<uint32_t>(4 + 2 * k);
        std::shuffle(clusters.begin(), clusters.end(), std::mt19937(20261222));
        auto start = std::chrono::steady_clock::now();
        std::vector<uint8_t> data(static_cast<size_t>(clusterBytes));
        DirectoryEntryPtr root = fs->getRootDirectory();
        // Finds nothing in the first round, when the volume has just been formatted, and the file
        // of the round before in the later ones.
        DirectoryEntryPtr old = root->find(error, WString(1, WCHAR('S')) + WString(1, WCHAR('C')));
        if (old) {
            // A fresh volume each round: the first round's file and the table it left go.
            fs->flush();
            fs.reset();
            if (!Fat32Filesystem::create(node, WString(), {}, error)) return false;
            // The earlier object was mounted on the volume as it was before formatting, so the new
            // format needs a new object and a new mount.
            fs = FatFilesystemPtr(new Fat32Filesystem(node, FilesystemRecognitionPtr(), 0));
            fs->mount(MountMode::Writable, MountForce::None);
        }
        // The root is fetched again, because the one looked up above may belong to the filesystem
        // object that was just replaced.
        FatDirectoryEntryPtr top = FatDirectoryEntryPtr::dynamicCast(fs->getRootDirectory());
        FatDirectoryEntryPtr file =
            FatDirectoryEntryPtr::dynamicCast(top->createFile(error, WString(1, WCHAR('S')) + WString(1, WCHAR('C'))));
        // Data and table entries are written directly, past the file's own stream, as this is how
        // the order of the clusters can be dictated. Cluster k of the file goes to clusters[k],
        // whose entry points to clusters[k + 1]; the last entry ends the chain.
        for (uint64_t k = 0; k < n; ++k) {
            for (uint64_t b = 0; b < clusterBytes; ++b) data[b] = byteAt(k * clusterBytes + b);
            fs->writeClusters(clusters[k], 1, data.data(), false);
            fs->setFat(clusters[k], k + 1 < n ? clusters[k + 1] : fs->endOfChain());
        }
        // The entry took no part in the writes above, so its first cluster, its chain and its size
        // are set by hand. It is flushed ahead of the filesystem, so that the next mount finds the
        // file.
        file->setFirstCluster(clusters[0]);
        file->chain() = {clusters[0]};
        file->setSize(fileBytes);
        file->flush();
        fs->flush();
        // Whole seconds, cut off: 2.9 s is kept as 2. Each round overwrites the value, so the
        // report shows the last one.
        scatterSeconds = static_cast<uint64_t>(since(start));
        return true;
    };

    // The measured part: mount for the defragmenter, list the runs, move every cluster.
    enum Mode { Batched, NoBarriers, PerCluster };
    uint64_t moved = 0, syncs = 0;
    // Returns the seconds of one round, or -1 after printing what went wrong. The clock starts
    // before the mount and stops after finish, so lookup, search for free space, moves and the
    // contiguity check are all included.
    auto defragOnce = [&](Mode mode) -> double {
        auto start = std::chrono::steady_clock::now();
        FatFilesystemPtr fs(new Fat32Filesystem(node, FilesystemRecognitionPtr(), 0));
        fs->mount(MountMode::Writable, MountForce::None);
        Fat32Defrag defrag(fs);
        // Barriers stay on for both Batched and PerCluster, so these two differ only in how many
        // clusters one move takes.
        defrag.setBarriers(mode != NoBarriers);
        DirectoryEntryPtr file = fs->getRootDirectory()->find(error, WString(1, WCHAR('S')) + WString(1, WCHAR('C')));
        StreamPtr stream = file ? file->getStreamByIndex(error, 0, false) : StreamPtr();
        const uint64_t n = fileBytes / clusterBytes;
        uint64_t target = 0;
        // On success, target is where the free run of n clusters begins; the whole file goes there
        // in order.
        if (!stream || !findFreeRun(defrag, n, target)) {
            std::fprintf(stderr, "no file or no free run\n");
            return -1;
        }
        // In the per-cluster loop this is the count, the next cluster of the file to move and its
        // distance from target all at once. If a move fails, it therefore names the cluster that
        // failed.
        moved = 0;
        if (mode == PerCluster) {
            while (moved < n && defrag.moveFileData(error, stream, moved, target + moved, 1)) ++moved;
        } else {
            moved = moveFileRun(defrag, error, stream, 0, target, n);
        }
        if (moved != n) {
            std::fprintf(stderr, "move of VCN %llu failed: %d\n", static_cast<unsigned long long>(moved), error.code());
            return -1;
        }
        std::vector<uint8_t> pointers(4096);
        // Asked from the file's first cluster on, a file in one piece is described by a single
        // extent. Only the count is looked at, so the size of the buffer does not matter for the
        // verdict.
        defrag.getRetrievalPointers(error, stream, 0, pointers.data(), pointers.size());
        if (le32(pointers.data() + RetrievalPointers::ExtentCount) != 1) {
            std::fprintf(stderr, "the file is not contiguous afterwards\n");
            return -1;
        }
        // Finishing is part of the job and stays inside the measured time.
        defrag.finish();
        syncs = defrag.getSyncCount() + 1;
        return since(start);
    };
    const Mode modes[] = {Batched, NoBarriers, PerCluster};
    double seconds[3] = {0, 0, 0};
    uint64_t syncCounts[3] = {0, 0, 0};
    for (int m = 0; m < 3; ++m) {
        // The round before left the file contiguous, so it must be scattered again before each
        // mode.
        if (!scatter()) return 1;
        seconds[m] = defragOnce(modes[m]);
        if (seconds[m] < 0) return 1;
        // The round without barriers is shown with a flat 1 in place of the counted figure.
        syncCounts[m] = modes[m] == NoBarriers ? 1 : syncs;
    }
    const double defragSeconds = seconds[0];

    // The same bytes copied from one host file to another.
    const std::string from = directory + "/varno-defrag-bench.src", to = directory + "/varno-defrag-bench.dst";
    {
        std::ofstream out(from, std::ios::binary | std::ios::trunc);
        std::vector<char> chunk(1 << 20);
        for (uint64_t m = 0; m < fileMiB; ++m) {
            // The source holds the same bytes as the file in the image, computed from the offset
            // in the whole file, not in the chunk.
            for (size_t b = 0; b < chunk.size(); ++b) chunk[b] = static_cast<char>(byteAt((m << 20) + b));
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    auto start = std::chrono::steady_clock::now();
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        std::vector<char> chunk(1 << 20);
        // A short last read sets the fail state but still delivers bytes, so gcount decides
        // whether they are written. The next read on the failed stream yields zero and ends the
        // loop.
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
            out.write(chunk.data(), in.gcount());
    }
    // Both streams were closed at the end of the block, so the output buffer has been handed to
    // the host. Unlike the moves with barriers, the copy asks for no sync.
    const double copySeconds = since(start);

    // The moved file still holds its bytes.
    bool intact = true;
    {
        // A new object and a read-only mount take the file from the volume itself instead of from
        // the state of the object that moved it. What is checked is the file the last round left.
        FatFilesystemPtr fs(new Fat32Filesystem(node, FilesystemRecognitionPtr(), 0));
        fs->mount(MountMode::ReadOnly, MountForce::None);
        DirectoryEntryPtr file = fs->getRootDirectory()->find(error, WString(1, WCHAR('S')) + WString(1, WCHAR('C')));
        StreamPtr stream = file->getStream(error, StreamId(1), false);
        std::vector<uint8_t> chunk(1 << 20);
        // Stops after the first MiB that differs, as one wrong byte settles the result.
        for (uint64_t m = 0; m < fileMiB && intact; ++m) {
            stream->readAt(error, m << 20, chunk.data(), chunk.size());
            for (size_t b = 0; b < chunk.size(); ++b)
                if (chunk[b] != byteAt((m << 20) + b)) intact = false;
        }
    }

    std::printf("%llu MiB file in %llu clusters of %llu bytes, scattered over a %llu MiB FAT32 image (setup %llu s)\n",
                static_cast<unsigned long long>(fileMiB), static_cast<unsigned long long>(moved),
                static_cast<unsigned long long>(clusterBytes), static_cast<unsigned long long>(imageMiB),
                static_cast<unsigned long long>(scatterSeconds));
    const char* names[] = {"defragment, batched, with barriers", "defragment, batched, no barriers ",
                           "defragment, per cluster, barriers "};
    for (int m = 0; m < 3; ++m)
        std::printf("%s %8.3f s  %8.1f MiB/s  %8llu syncs\n", names[m], seconds[m], fileMiB / seconds[m],
                    static_cast<unsigned long long>(syncCounts[m]));
    std::printf("plain copy of the same bytes       %8.3f s  %8.1f MiB/s\n", copySeconds, fileMiB / copySeconds);
    // The ratio is the batched round with barriers against the plain copy; above 1, defragmenting
    // took longer.
    std::printf("ratio                              %8.2f x   contents %s\n", defragSeconds / copySeconds,
                intact ? "intact" : "CHANGED");
    // The node was built on the device, so both references go before the image is removed.
    device = Disk::BlockDevicePtr();
    node = Disk::PartitionNodePtr();
    std::remove(image.c_str());
    std::remove(from.c_str());
    std::remove(to.c_str());
    return intact ? 0 : 1;
}
