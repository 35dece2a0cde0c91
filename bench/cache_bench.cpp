// Random 4 KiB reads and writes through the block cache, against the same pattern sent straight
// to a file-backed device. Prints throughput and the transfers that reach the device.
//
//   bench_cache [file size in MiB (64)] [operations (40000)] [directory (TMPDIR or /tmp)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "disk/BlockDeviceCache.h"
#include "disk/BlockDeviceSingleExtent.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/Win32LfoFilesystem.h"

#include "BenchPaths.h"

using namespace Varno;

namespace {

// Passes everything to the device below and counts the transfers.
class CountingDevice : public Disk::BlockDeviceSingleExtent {
public:
    // The extent starts at block 0 and runs for the full count, so block numbers pass through
    // unchanged.
    CountingDevice(Disk::BlockDevicePtr below, uint64_t blocks) : BlockDeviceSingleExtent(below, 0, blocks) {}
    void handleIoRequest(Disk::IoRequest& request) override {
        // Counted before the request goes on, so a transfer that throws below still shows.
        // Requests that are neither reads nor writes are forwarded without being counted.
        if (auto* r = dynamic_cast<Disk::IoRequestRead*>(&request)) {
            ++reads;
            bytes += r->count * 512;
        } else if (auto* w = dynamic_cast<Disk::IoRequestWrite*>(&request)) {
            ++writes;
            bytes += w->count * 512;
        }
        BlockDeviceSingleExtent::handleIoRequest(request);
    }
    uint64_t reads = 0, writes = 0, bytes = 0;
};

struct Operation {
    bool write;
    uint64_t block;
};

// 70 % reads; 80 % of the operations fall in a hot tenth of the file, as filesystem metadata does.
std::vector<Operation> makePattern(uint64_t blocks, size_t count) {
    // The fixed seed gives the same operations in every run of the program, so figures from two
    // builds can be compared.
    std::mt19937_64 random(20261222);
    // A slot is 8 blocks of 512 bytes, the 4 KiB of one operation. A 64 MiB file has 131072
    // blocks, hence 16384 slots with 1638 of them hot. With fewer than ten slots the hot part is
    // still one slot, which keeps the modulo below from dividing by zero.
    const uint64_t slots = blocks / 8;
    const uint64_t hot = slots / 10 ? slots / 10 : 1;
    std::vector<Operation> ops(count);
    for (Operation& op : ops) {
        op.write = random() % 10 < 3;
        // The cold draw covers all slots, the hot ones included, so the hot tenth really receives
        // about 80 % + 20 % / 10 = 82 % of the operations.
        const uint64_t slot = random() % 10 < 8 ? random() % hot : random() % slots;
        op.block = slot * 8;
    }
    return ops;
}


struct Result {
    double seconds;
    uint64_t reads, writes, bytes;
};

// Replays the pattern on one device. The counter sits below that device, so it shows what got
// through, not what was asked for; the direct run passes the counter itself as the device and no
// cache.
Result run(Disk::BlockDevicePtr device, CountingDevice& counter, const std::vector<Operation>& ops,
           Disk::BlockDeviceCacheBase* cache) {
    // One counter serves all runs, so each run has to start it from zero.
    counter.reads = counter.writes = counter.bytes = 0;
    std::vector<uint8_t> buffer(4096, 0x5A);
    auto start = std::chrono::steady_clock::now();
    for (const Operation& op : ops) {
        if (op.write)
            device->write(op.block, 8, buffer.data());
        else
            device->read(op.block, 8, buffer.data());
    }
    // The flush belongs to the measured time: writes the cache still holds back would otherwise be
    // missing from both the seconds and the counters.
    if (cache) cache->flush();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, counter.reads, counter.writes, counter.bytes};
}

void print(const char* name, const Result& r, size_t ops) {
    std::printf("%-28s %9.3f s %11.0f ops/s %8.1f MiB/s  device reads %8llu  writes %8llu  (%.1f MiB moved)\n",
                name, r.seconds, ops / r.seconds, ops * 4096.0 / r.seconds / 1048576.0,
                static_cast<unsigned long long>(r.reads), static_cast<unsigned long long>(r.writes),
                r.bytes / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 40000;
    const char* tmp = std::getenv("TMPDIR");
    const std::string directory = argc > 3 ? argv[3] : (tmp ? tmp : "/tmp");
    const std::string path = directory + "/varno-cache-bench.img";
    // One MiB is 2048 blocks of 512 bytes.
    const uint64_t blocks = mib * 2048;

    // Declared ahead of the library objects, so it is destroyed after them.
    Core::AtExitManager atExit;
    std::string rest;
    // What is left of the name for use inside the filesystem comes back in rest and becomes the
    // path to open.
    auto fs = Filesystem::Win32LfoFilesystem::make(windowsName(path), rest);
    if (!fs) {
        std::fprintf(stderr, "no host filesystem for %s\n", path.c_str());
        return 1;
    }
    Filesystem::LfoPath file = Filesystem::LfoPath::fromString(WString(rest.begin(), rest.end()));
    Filesystem::LfoStreamPtr stream = fs->openFile(file, Filesystem::LfoStream::ReadWriteCreateAlways, 0, 0);
    {
        // Writing the zeros brings the file to the full size the device below announces, 2048
        // blocks for each pass, before anything is timed.
        std::vector<uint8_t> zero(1 << 20);
        for (uint64_t i = 0; i < mib; ++i) stream->write(zero.data(), zero.size());
    }
    Disk::BlockDevicePtr fileDevice(new Filesystem::BlockDeviceFile(stream, 512, 63, 255, 0, 0, blocks, 0));
    Core::CountedPtr<CountingDevice> counter(new CountingDevice(fileDevice, blocks));
    const std::vector<Operation> ops = makePattern(blocks, count);

    std::printf("%llu MiB file, %zu random 4 KiB operations (70%% reads, 80%% in a hot tenth)\n",
                static_cast<unsigned long long>(mib), count);
    print("direct to the file device", run(counter, *counter, ops, nullptr), count);
    // Bucket size in blocks, and how much of the hot tenth the cache can hold (in 1/100).
    const struct {
        uint64_t bucketBlocks, percentOfHot;
    } configurations[] = {{8, 25}, {8, 110}, {64, 110}};
    for (const auto& c : configurations) {
        // For 131072 blocks and the first configuration: 13107 hot blocks, 25 % of them 3276, in
        // buckets of 8 blocks 409, plus one makes 410. The added one also keeps the count above
        // zero for tiny files.
        const uint64_t buckets = blocks / 10 * c.percentOfHot / 100 / c.bucketBlocks + 1;
        // Both caches stand on the same counter and file. Their runs do not overlap, and each ends
        // with a flush, so neither leaves writes to be charged to the other.
        auto whole = Disk::BlockDeviceCache<Disk::WholeBucketStrategy>::make(counter, c.bucketBlocks, buckets, 1);
        auto minimise =
            Disk::BlockDeviceCache<Disk::MinimiseIoCountStrategy>::make(counter, c.bucketBlocks, buckets, 1);
        if (!whole || !minimise) {
            std::fprintf(stderr, "no memory for the caches\n");
            return 1;
        }
        char name[64];
        // Blocks of 512 bytes halved give KiB: 8 blocks print as 4, 64 as 32.
        std::snprintf(name, sizeof name, "whole-bucket, %llu x %llu KiB",
                      static_cast<unsigned long long>(buckets), static_cast<unsigned long long>(c.bucketBlocks / 2));
        print(name, run(whole, *counter, ops, whole.get()), count);
        std::snprintf(name, sizeof name, "minimise-I/O, %llu x %llu KiB",
                      static_cast<unsigned long long>(buckets), static_cast<unsigned long long>(c.bucketBlocks / 2));
        print(name, run(minimise, *counter, ops, minimise.get()), count);
    }
    // The caches went with the loop body; these references go before the file is removed, since
    // some hosts refuse to delete a file that is open.
    stream.reset();
    counter.reset();
    fileDevice.reset();
    std::remove(path.c_str());
    return 0;
}
