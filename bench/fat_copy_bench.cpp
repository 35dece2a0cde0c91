// Formatting a volume and copying a tree into it with our FAT code, side by side with
// mkfs.fat + mcopy and with cp -r to a directory, in one run. Also one large file.
//
//   bench_fat_copy [tree MiB (200)] [files (2000)] [large file MiB (512)] [directory (TMPDIR or /tmp)] [ours [tries]]
//
// Prints the seconds of each way and the ratios against the peers. With "ours" last, only our
// three copies run, each the best of [tries (1)] runs: a run to put under a profiler or strace.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "disk/PartitionNodeGeneric.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/Fat32Filesystem.h"
#include "filesystem/FatDirectoryEntry.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "platform/TextEncoding.h"

#include "BenchPaths.h"

using namespace Varno;
namespace fsys = std::filesystem;

namespace {

// Seconds from an arbitrary starting point, so only differences between two calls mean anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


// Makes the shell take spaces and wildcards in a path literally. The path itself must not contain
// a single quote.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// The time includes starting the shell. A command that fails is reported on stderr, but its time
// is returned all the same.
double timed(const std::string& command) {
    double t = now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return now() - t;
}

// A tree of `files` files and 40 directories totalling about `mib` MiB; a third have long names.
void makeTree(const std::string& root, uint64_t mib, unsigned files) {
    fsys::remove_all(root);
    fsys::create_directories(root);
    std::vector<std::string> dirs{root};
    for (int d = 0; d < 40; ++d) {
        // Directory d goes below entry d / 3 of the list, which always exists by then: 0 to 2 go
        // into the root, 3 to 5 into the first directory. Number 39 ends up four levels deep, by
        // way of 12, 3 and 0.
        std::string parent = dirs[static_cast<size_t>(d) / 3];
        std::string name = d % 2 ? "DIR" + std::to_string(d) : "Directory number " + std::to_string(d);
        dirs.push_back(parent + "/" + name);
        fsys::create_directories(dirs.back());
    }
    uint64_t total = mib << 20;
    // A small generator with a fixed start, so the same arguments build the same tree each time.
    // The 32-bit overflow is part of how it works.
    uint32_t x = 12345;
    std::vector<uint64_t> weights(files);
    uint64_t sum = 0;
    // About 80 % of the files get a weight from 1 to 40 and the rest one from 100 to 999. Weights
    // become sizes only in the later loop, since the sum has to be known first.
    for (unsigned i = 0; i < files; ++i) {
        x = x * 1103515245u + 12345u;
        // Mostly small files, some large ones.
        uint64_t w = (x >> 8) % 100 < 80 ? 1 + (x >> 12) % 40 : 100 + (x >> 12) % 900;
        weights[i] = w;
        sum += w;
    }
    std::vector<char> data(16 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
    for (unsigned i = 0; i < files; ++i) {
        // The files are dealt out in turn over the 41 entries, the root included.
        const std::string& dir = dirs[i % dirs.size()];
        std::string name = i % 3 == 0 ? "Long file name " + std::to_string(i) + " of the tree.data"
                                      : "F" + std::to_string(i) + ".DAT";
        // The file's share of the total by weight. Rounding down loses less than one byte per
        // file, so the tree comes out at most slightly smaller than asked for.
        uint64_t size = total * weights[i] / sum;
        std::ofstream out(dir + "/" + name, std::ios::binary);
        for (uint64_t done = 0; done < size;) {
            // Each file starts at its own place in the pattern, so neighbouring files differ.
            // Taking the same offset off the length keeps the write inside the buffer; a file
            // larger than that needs more than one pass.
            uint64_t n = std::min<uint64_t>(size - done, data.size() - (i % 4096));
            out.write(data.data() + (i % 4096), static_cast<std::streamsize>(n));
            done += n;
        }
    }
}

// Copies through the library's directory entries and streams. One 4 MiB buffer serves all files,
// and the counters include only files copied completely, so after a failure they tell how far the
// copy got.
struct Copier {
    std::vector<char> buffer = std::vector<char>(4 << 20);
    uint64_t files = 0, bytes = 0;

    bool copyFile(const fsys::path& source, const Filesystem::DirectoryEntryPtr& dir) {
        Filesystem::FilesystemError error;
        Filesystem::DirectoryEntryPtr file = dir->createFile(error, Utilities::utf8ToUtf16(source.filename().string()));
        if (!file) return false;
        Filesystem::StreamPtr stream = file->getStream(error, Filesystem::StreamId(1), true);
        std::ifstream in(source, std::ios::binary);
        uint64_t pos = 0;
        // A short last read ends the stream but its bytes are still written before the loop stops.
        // An empty file delivers nothing at the first read and stays an entry of size 0.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            std::streamsize n = in.gcount();
            if (n <= 0) break;
            // Anything less than a full write, as on a full volume, counts as failure.
            if (stream->writeAt(error, pos, buffer.data(), static_cast<uint64_t>(n)) != static_cast<uint64_t>(n))
                return false;
            pos += static_cast<uint64_t>(n);
        }
        ++files;
        bytes += pos;
        return true;
    }
    // Each directory is created before its contents are copied into it, and the first failure ends
    // the whole recursion.
    bool copyTree(const fsys::path& source, const Filesystem::DirectoryEntryPtr& dir) {
        for (const fsys::directory_entry& e : fsys::directory_iterator(source)) {
            if (e.is_directory()) {
                Filesystem::FilesystemError error;
                Filesystem::DirectoryEntryPtr sub =
                    dir->createDirectory(error, Utilities::utf8ToUtf16(e.path().filename().string()));
                if (!sub || !copyTree(e.path(), sub)) return false;
            } else if (!copyFile(e.path(), dir)) {
                return false;
            }
        }
        return true;
    }
};

// Creates the image, formats it and copies `source` (a tree, or one file) into its root.
double ours(const std::string& image, uint64_t blocks, int type, const fsys::path& source) {
    // Like the peers, start from no image: freeing the last run's blocks is not this run's work.
    fsys::remove(image);
    // From here on, creating the image, formatting, mounting, copying and flushing all count,
    // matching the peers, whose command also creates and formats the image.
    double t = now();
    Core::AtExitManager call;
    {
        // Writing only the last byte gives the image its full length without filling it with
        // zeros.
        std::ofstream make(image, std::ios::binary | std::ios::trunc);
        make.seekp(static_cast<std::streamoff>(blocks * 512 - 1));
        make.put(0);
    }
    std::string rest;
    auto host = Filesystem::Win32LfoFilesystem::make(windowsName(image), rest);
    if (!host) return -1;
    Filesystem::LfoPath path = Filesystem::LfoPath::fromString(WString(rest.begin(), rest.end()));
    // The image was created just above and must keep its size, so it is opened as an existing
    // file.
    Filesystem::LfoStreamPtr stream = host->openFile(path, Filesystem::LfoStream::ReadWriteOpenExisting, 0, 0);
    Disk::BlockDevicePtr device(new Filesystem::BlockDeviceFile(stream, 512, 63, 255, 0, 0, blocks, 0));
    Disk::PartitionNodePtr node(new Disk::PartitionNodeGeneric(device, 2, 4, std::string()));
    Filesystem::FilesystemError error;
    // Type 2 stands for FAT16 and everything else for FAT32; the object that mounts the volume
    // below is chosen by the same test and has to agree.
    bool ok = type == 2 ? Filesystem::Fat16Filesystem::create(node, WString(), {}, error)
                        : Filesystem::Fat32Filesystem::create(node, WString(), {}, error);
    if (!ok) return -1;
    Filesystem::FatFilesystemPtr fs;
    if (type == 2)
        fs = Filesystem::FatFilesystemPtr(new Filesystem::Fat16Filesystem(node, Filesystem::FilesystemRecognitionPtr()));
    else
        fs = Filesystem::FatFilesystemPtr(new Filesystem::Fat32Filesystem(node, Filesystem::FilesystemRecognitionPtr(), 0));
    if (!fs->mount(Filesystem::MountMode::Writable, Filesystem::MountForce::None)) return -1;
    Copier copier;
    bool copied = fsys::is_directory(source) ? copier.copyTree(source, fs->getRootDirectory())
                                             : copier.copyFile(source, fs->getRootDirectory());
    if (!copied) {
        std::fprintf(stderr, "copy into the image failed after %llu files\n", static_cast<unsigned long long>(copier.files));
        return -1;
    }
    // Data the filesystem still holds must reach the image before the clock is read, or the copy
    // would look faster than it is.
    fs->flush();
    fs.reset();
    return now() - t;
}

// Formats and fills an image with the outside tools in a single shell command, so both steps are
// in the time; the copy starts only if formatting succeeded.
double peers(const std::string& image, uint64_t blocks, int type, const fsys::path& source) {
    fsys::remove(image);
    // The wildcard stays outside the quotes so that the shell expands it. The contents of the tree
    // then land in the root of the image, as they do with copyTree.
    std::string what = fsys::is_directory(source) ? quote(source.string()) + "/*" : quote(source.string());
    // mkfs.fat takes the size in units of 1024 bytes, hence half the number of 512-byte blocks:
    // 4194304 become 2097152 for 2 GiB.
    return timed("mkfs.fat -C -F " + std::string(type == 2 ? "16" : "32") + " " + quote(image) + " " +
                 std::to_string(blocks / 2) + " >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -Q -i " + quote(image) +
                 " " + what + " ::");
}

double copy(const fsys::path& source, const std::string& target) {
    // With the target still there, cp -r would put the tree inside it instead of making a fresh
    // copy. Removing it happens before the clock starts.
    fsys::remove_all(target);
    return timed("cp -r " + quote(source.string()) + " " + quote(target));
}

// The floor for any copier that passes data through its own memory: read the source and write
// it at the same offsets of an image file, with no filesystem at all.
double plainCopy(const std::string& image, const fsys::path& source) {
    fsys::remove(image);
    double t = now();
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(4 << 20);
    // All sources go through the same output stream, so each file follows directly after the one
    // before it in the image.
    auto one = [&](const fsys::path& p) {
        std::ifstream in(p, std::ios::binary);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (in.gcount() > 0) out.write(buffer.data(), in.gcount());
        }
    };
    if (fsys::is_directory(source)) {
        // Directories themselves are passed over, since only file contents have a place in this
        // image.
        for (const fsys::directory_entry& e : fsys::recursive_directory_iterator(source))
            if (e.is_regular_file()) one(e.path());
    } else {
        one(source);
    }
    // Closing writes out what the stream still buffers, so that it counts too.
    out.close();
    return now() - t;
}

// Calls f the given number of times and keeps the smallest result. The functions passed in time
// themselves, so the sync before each run is not part of the figure. A run that returns -1 for
// failure is the smallest of all and shows up as a negative time.
template <class F>
double best(int runs, F f) {
    double b = 1e30;
    for (int i = 0; i < runs; ++i) {
        // Earlier runs' dirty pages would otherwise throttle this one's writes.
        if (std::system("sync") != 0) std::fprintf(stderr, "sync failed\n");
        b = std::min(b, f());
    }
    return b;
}

// A ratio below 1 means that our code was the faster one.
void report(const char* what, double our, double peer, double cp) {
    std::printf("%-34s ours %7.2f s   mkfs.fat+mcopy %7.2f s   cp -r %7.2f s   ours/mcopy %.2f   ours/cp %.2f\n", what,
                our, peer, cp, our / peer, our / cp);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const unsigned files = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 2000;
    const uint64_t largeMib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 512;
    const char* tmp = std::getenv("TMPDIR");
    // Everything is kept in a directory of its own, so that it can be removed as a whole at the
    // end.
    const std::string dir = std::string(argc > 4 ? argv[4] : (tmp ? tmp : "/tmp")) + "/varno-fat-bench";
    fsys::create_directories(dir);
    const std::string tree = dir + "/tree", large = dir + "/large.bin", image = dir + "/image.img",
                      target = dir + "/copy";

    std::printf("tree: %u files, %llu MiB, 40 directories; large file %llu MiB\n", files,
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(largeMib));
    makeTree(tree, mib, files);
    {
        // The block closes the file before it is read into the page cache below.
        std::ofstream out(large, std::ios::binary);
        std::vector<char> block(1 << 20, 'L');
        for (uint64_t i = 0; i < largeMib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Every way reads its source from the page cache.
    timed("cat " + quote(large) + " >/dev/null; find " + quote(tree) + " -type f -exec cat {} + >/dev/null");

    // Each figure is the best of a few runs: the page cache makes single runs noisy.
    const int runs = 3;
    // Sizes in blocks of 512 bytes: 4194304 * 512 is 2 GiB, 8388608 * 512 is 4 GiB.
    const uint64_t gib2 = 4194304, gib4 = 8388608;
    // This path needs neither mkfs.fat nor mcopy nor cp, and it removes the working directory
    // itself before it returns.
    if (argc > 5 && std::string(argv[5]) == "ours") {
        const int tries = argc > 6 ? std::atoi(argv[6]) : 1;
        double t16 = best(tries, [&] { return ours(image, gib2, 2, tree); });
        double t32 = best(tries, [&] { return ours(image, gib4, 3, tree); });
        double tLarge = best(tries, [&] { return ours(image, gib2, 2, large); });
        std::printf("ours only: tree to FAT16 %.3f s, tree to FAT32 %.3f s, large file to FAT16 %.3f s\n", t16, t32,
                    tLarge);
        fsys::remove_all(dir);
        return 0;
    }
    // All ways take their turn in the same process on the same two sources. They share the image
    // path too, which works because each one deletes the image before it starts.
    double cpTree = best(runs, [&] { return copy(tree, target); });
    double our16 = best(runs, [&] { return ours(image, gib2, 2, tree); });
    double peer16 = best(runs, [&] { return peers(image, gib2, 2, tree); });
    double our32 = best(runs, [&] { return ours(image, gib4, 3, tree); });
    double peer32 = best(runs, [&] { return peers(image, gib4, 3, tree); });
    double floorTree = best(runs, [&] { return plainCopy(image, tree); });
    double cpLarge = best(runs, [&] { return copy(large, target); });
    double ourLarge = best(runs, [&] { return ours(image, gib2, 2, large); });
    double peerLarge = best(runs, [&] { return peers(image, gib2, 2, large); });
    double floorLarge = best(runs, [&] { return plainCopy(image, large); });

    report("tree into 2 GiB FAT16", our16, peer16, cpTree);
    report("tree into 4 GiB FAT32", our32, peer32, cpTree);
    report("512 MiB file into 2 GiB FAT16", ourLarge, peerLarge, cpLarge);
    // The fraction compares the bare read and write with cp -r, which shows how much of a
    // difference between the ways can come from moving the data alone.
    std::printf("plain read+write with no filesystem: tree %.2f s (%.2f of cp), large file %.2f s (%.2f of cp)\n",
                floorTree, floorTree / cpTree, floorLarge, floorLarge / cpLarge);
    fsys::remove_all(dir);
    return 0;
}
