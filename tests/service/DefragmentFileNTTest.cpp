// Where DefragmentFileNT puts a file: the free run it picks, the split of the move and the
// retries, with the volume's answers scripted.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "service/DefragmentFileNT.h"

namespace {

// The placement logic of DefragmentFileNT runs here without a real volume: ScriptedVolume
// overrides the calls that ask for extents and free runs and the one that moves clusters. An
// Extent is written as first cluster and length, so {40, 60} and {200, 40} make a file of 100
// clusters in two pieces. defragment is judged by its result and by the exact order of attempted
// moves, refused ones included.
typedef DefragmentFile::Extent Extent;

class ScriptedVolume : public DefragmentFileNT {
public:
    ScriptedVolume(std::vector<Extent> file, std::vector<Extent> free, std::set<uint64_t> refused)
        : DefragmentFileNT("C:\\VAVADURE.DAT"), file_(file), free_(free), refused_(refused) {}
    std::vector<Extent> getFileExtents() override { return file_; }
    std::vector<Extent> getFreeRuns() override { return free_; }
    bool moveClusters(const std::string& file, uint64_t firstFileCluster, uint64_t target, uint64_t count) override {
        EXPECT_EQ("C:\\VAVADURE.DAT", file);
        // Logged before the refusal is decided, so failed attempts appear too. "96>5096x4" means
        // four clusters, starting at cluster 96 of the file, sent to volume cluster 5096.
        moves.push_back(std::to_string(firstFileCluster) + ">" + std::to_string(target) + "x" + std::to_string(count));
        // A refusal depends on the target cluster alone and is permanent: a target refused for the
        // second part of a file is refused again when the first part is tried there.
        return refused_.count(target) == 0;
    }
    std::vector<std::string> moves;

private:
    std::vector<Extent> file_, free_;
    std::set<uint64_t> refused_;
};

// Builds the log of a file retried one cluster further along each time: tries("x5", 100, 2) gives
// "0>100x5" and "0>101x5".
std::vector<std::string> tries(const std::string& pattern, unsigned first, unsigned n) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < n; ++i) out.push_back("0>" + std::to_string(first + i) + pattern);
    return out;
}

}  // namespace

TEST(DefragmentFileNT, PicksTheRunAndSplitsTheMove) {
    // A run must be longer than the file, and what is left of it must stay longer for a retry.
    // With 100 clusters and a run of 250 at 5000, a refusal at 5000 leaves 154 clusters from 5096,
    // which is enough; a refusal at 5096 leaves 58, so the search ends. When the second part is
    // refused, the whole file is started again from that refused target, not just the remainder.
    struct Case {
        const char* what;
        std::vector<Extent> file, free;
        std::set<uint64_t> refused;
        bool result;
        std::vector<std::string> moves;
    } cases[] = {
        {"one extent stays", {{40, 100}}, {{5000, 500}}, {}, true, {}},
        {"no clusters", {}, {{5000, 500}}, {}, false, {}},
        {"100 clusters go as 96 and 4", {{40, 60}, {200, 40}}, {{5000, 101}}, {}, true, {"0>5000x96", "96>5096x4"}},
        {"a run exactly as long is never used", {{40, 60}, {200, 40}}, {{1000, 100}}, {}, false, {}},
        {"the run nearest the end first", {{40, 60}, {200, 40}}, {{300, 400}, {1000, 100}, {5000, 101}, {9000, 99}},
         {}, true, {"0>5000x96", "96>5096x4"}},
        {"a multiple of 16 moves once", {{40, 16}, {200, 16}}, {{1000, 33}}, {}, true, {"0>1000x32"}},
        {"a refused move is tried further along", {{40, 60}, {200, 40}}, {{5000, 300}}, {5000}, true,
         {"0>5000x96", "0>5096x96", "96>5192x4"}},
        {"a refused second part too", {{40, 60}, {200, 40}}, {{5000, 300}}, {5096}, true,
         {"0>5000x96", "96>5096x4", "0>5096x96", "0>5192x96", "96>5288x4"}},
        {"until the run is no longer longer", {{40, 60}, {200, 40}}, {{5000, 250}}, {5000, 5096}, false,
         {"0>5000x96", "0>5096x96"}},
        {"then the next run", {{40, 60}, {200, 40}}, {{300, 101}, {5000, 150}}, {5000}, true,
         {"0>5000x96", "0>300x96", "96>396x4"}},
        {"a small file moves whole", {{40, 3}, {90, 2}}, {{100, 6}}, {}, true, {"0>100x5"}},
    };
    for (const Case& c : cases) {
        Varno::Core::AtExitManager atExit;
        ScriptedVolume volume(c.file, c.free, c.refused);
        EXPECT_EQ(c.result, volume.defragment()) << c.what;
        EXPECT_EQ(c.moves, volume.moves) << c.what;
    }
}

TEST(DefragmentFileNT, ASmallFileIsTriedAtABoundedNumberOfPlaces) {
    Varno::Core::AtExitManager atExit;
    std::set<uint64_t> everywhere;
    // Covers every cluster of the free run, 100 to 159, so no attempt can succeed and only the
    // limit on tries or the end of the run stops the search.
    for (uint64_t t = 100; t < 200; ++t) everywhere.insert(t);
    ScriptedVolume volume({{40, 3}, {90, 2}}, {{100, 60}}, everywhere);
    EXPECT_FALSE(volume.defragment());
    EXPECT_EQ(tries("x5", 100, DefragmentFileNT::kSmallFileTriesPerRun), volume.moves);
}
