// Dynamic-disk images read by ldmtool and by this system: the same volumes, kinds, sizes and
// partitions, whatever the database header says about the size and place of its records.
// Without ldmtool the comparison is skipped; what this system reads is pinned in any case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DynamicDiskImage.h"
#include "disk/DiskFormat.h"
#include "disk/PartitionNodeDynamicDisk.h"
#include "disk/PartitionNodeDynamicDiskVolume.h"
#include "disk/VolumeContainer.h"

using namespace Varno;
using namespace Varno::Disk;
using namespace Varno::DiskTest;

namespace {

bool haveLdmtool() { return std::system("command -v ldmtool >/dev/null 2>&1") == 0; }

class Images {
public:
    explicit Images(const std::string& what) {
        const char* tmp = std::getenv("TMPDIR");
        // A suffix of its own: other checkouts may run the same test at the same time.
        dir_ = std::string(tmp ? tmp : "/tmp") + "/varno-ldmtool-" + what + "-" + std::to_string(std::random_device()());
        std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str());
    }
    ~Images() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    void add(const MemDisk& disk) {
        std::string path = dir_ + "/d" + std::to_string(paths_.size()) + ".img";
        writeImage(disk, path);
        paths_.push_back(path);
    }
    // ldmtool's JSON answer to `show ARGS` (or another command) over the images; "" when it fails.
    std::string show(const std::string& args, const std::string& command0 = "show") const {
        std::string command = "ldmtool";
        for (const std::string& p : paths_) command += " -d '" + p + "'";
        command += " " + command0 + " " + args + " > '" + dir_ + "/out.json' 2>/dev/null";
        if (std::system(command.c_str()) != 0) return std::string();
        std::ifstream in(dir_ + "/out.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string dir_;
    std::vector<std::string> paths_;
};

// The value of "key" in a flat JSON object: a string without its quotes, or a number.
std::string value(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\" : ");
    if (at == std::string::npos) return "<none>";
    at += key.size() + 5;
    if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    return json.substr(at, json.find_first_of(",\n}", at) - at);
}
// The strings of the list "key".
std::vector<std::string> list(const std::string& json, const std::string& key) {
    std::vector<std::string> out;
    size_t at = json.find("\"" + key + "\" : [");
    if (at == std::string::npos) return out;
    size_t end = json.find(']', at);
    for (size_t q = json.find('"', json.find('[', at)); q < end; q = json.find('"', q + 1)) {
        size_t close = json.find('"', q + 1);
        out.push_back(json.substr(q + 1, close - q - 1));
        q = close;
    }
    return out;
}

// One line a volume: name, kind, size, then its partitions as name@disk:start+size, sorted.
typedef std::vector<std::string> Listing;

Listing ldmtoolListing(const Images& images) {
    Listing out;
    std::string group = images.show(std::string("diskgroup ") + kGroupGuid);
    if (group.empty()) return {"<no disk group>"};
    static const std::map<std::string, std::string> kinds = {
        {"simple", "Simple"}, {"spanned", "Spanned"}, {"striped", "Striped"}, {"mirrored", "Mirror"}, {"RAID5", "Raid"}};
    for (const std::string& name : list(group, "volumes")) {
        std::string v = images.show(std::string("volume ") + kGroupGuid + " " + name);
        auto kind = kinds.find(value(v, "type"));
        std::string line = name + " " + (kind == kinds.end() ? value(v, "type") : kind->second) + " " + value(v, "size");
        std::vector<std::string> parts;
        for (const std::string& p : list(v, "partitions")) {
            std::string part = images.show(std::string("partition ") + kGroupGuid + " " + p);
            parts.push_back(p + "@" + value(part, "disk") + ":" + value(part, "start") + "+" + value(part, "size"));
        }
        std::sort(parts.begin(), parts.end());
        for (const std::string& p : parts) line += " " + p;
        out.push_back(line);
    }
    return out;
}

Listing ourListing(const std::vector<MemDisk>& disks) {
    std::vector<PartitionNodePtr> roots;
    for (const MemDisk& d : disks) roots.push_back(DiskFormat::loadRoot(d));
    // Names of disks and partitions from the first member's database.
    DynamicDiskDatabasePtr db;
    for (uint32_t i = 0; roots[0] && i < roots[0]->getChildCount(); ++i) {
        auto node = Core::CountedPtr<PartitionNodeDynamicDiskDatabase>::dynamicCast(roots[0]->getChild(i));
        if (node) db = node->getDatabase();
    }
    if (!db) return {"<no disk group>"};
    std::map<uint64_t, std::string> diskNames;
    for (const auto& d : db->disks) diskNames[d->id] = d->name;
    std::map<uint64_t, std::vector<Core::CountedPtr<DynamicDiskPartition>>> byComponent;
    for (const auto& p : db->partitions) byComponent[p->componentId].push_back(p);

    VolumeContainerManager manager(roots);
    std::map<std::string, PartitionNodeDynamicDiskVolume*> built;
    for (uint32_t i = 0; i < manager.getVolumeContainerCount(); ++i)
        for (const ContainedVolume& v : manager.getVolumeContainer(i)->volumes())
            if (auto* volume = dynamic_cast<PartitionNodeDynamicDiskVolume*>(v.node.get()))
                built[volume->getIdentityText()] = volume;
    Listing out;
    for (const auto& v : db->volumes) {
        auto it = built.find(v->name);
        std::string line = v->name + " " + (it == built.end() ? std::string("<not built>") : it->second->getKindText()) +
                           " " + (it == built.end() ? std::string("-") : std::to_string(it->second->getBlockDevice()->getBlockCount()));
        std::vector<std::string> parts;
        for (const auto& c : db->components)
            if (c->volumeId == v->id)
                for (const auto& p : byComponent[c->id])
                    parts.push_back(p->name + "@" + diskNames[p->diskId] + ":" + std::to_string(p->start) + "+" +
                                    std::to_string(p->size));
        std::sort(parts.begin(), parts.end());
        for (const std::string& p : parts) line += " " + p;
        out.push_back(line);
    }
    return out;
}

const Listing kWholeGroup = {
    "Simple1 Simple 100 p102@Disk1:0+100",
    "Spanned1 Spanned 120 p112@Disk1:100+50 p113@Disk2:0+70",
    "Striped1 Striped 128 p122@Disk2:100+64 p123@Disk1:200+64",
    "Mirror1 Mirror 40 p132@Disk1:300+40 p134@Disk2:300+40",
    "Raid1 Raid 128 p142@Disk1:400+64 p143@Disk2:400+64 p144@Disk3:400+64",
};

struct Layout {
    const char* what;
    uint32_t recordSize;
    uint32_t firstOffset;
    Listing expected;
};

// The first-record field is a byte offset from the region's start: 512 on the disks Windows
// writes, right behind the database header. Read as a record number, it loses every record.
const Layout kLayouts[] = {
    {"records of 128 bytes from byte 512", 128, 512, kWholeGroup},
    {"records of 128 bytes from byte 1024", 128, 1024, kWholeGroup},
    {"records of 256 bytes from byte 512", 256, 512, kWholeGroup},
    {"records of 512 bytes from byte 1536", 512, 1536, kWholeGroup},
};

std::vector<MemDisk> group(const Layout& layout) {
    RecordLayout r;
    r.recordSize = layout.recordSize;
    r.firstOffset = layout.firstOffset;
    std::vector<MemDisk> disks;
    for (char id : {'a', 'b', 'c'}) disks.push_back(dynamicDisk(id, 3, groupRecords(false), r));
    return disks;
}

}  // namespace

TEST(DynamicDiskLayout, RecordsWhereTheDatabaseHeaderPutsThem) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        EXPECT_EQ(layout.expected, ourListing(group(layout)));
    }
}

// ldmtool as the oracle: the records it finds are the ones found here, volume by volume.
TEST(DynamicDiskLayout, LdmtoolFindsTheSameVolumes) {
    if (!haveLdmtool()) GTEST_SKIP() << "ldmtool is not installed (scripts/test.sh installs the test packages)";
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        std::vector<MemDisk> disks = group(layout);
        Images images(std::to_string(layout.recordSize) + "-" + std::to_string(layout.firstOffset));
        for (const MemDisk& d : disks) images.add(d);
        EXPECT_EQ(ldmtoolListing(images), ourListing(disks));
    }
}

// The first-record field holding a record number (4), as an index reading would take it: this
// system finds none of the records, and ldmtool, which finds none of the records the header
// counts either, refuses the disk; with the byte offset (512) both read the group.
TEST(DynamicDiskLayout, AFirstRecordFieldThatIsARecordNumberFindsNothing) {
    MemDisk disk = dynamicDisk('a', 3, groupRecords(false));
    uint8_t* config = disk->data.data() + (kDbStart + kConfig) * 512;
    be32(config + 12, 4);
    EXPECT_EQ(Listing(), ourListing({disk}));
    if (!haveLdmtool()) GTEST_SKIP() << "ldmtool is not installed";
    const std::string found = std::string("[\n  \"") + kGroupGuid + "\"\n]\n";
    Images wrong("record-number");
    wrong.add(disk);
    EXPECT_EQ("[]\n", wrong.show("", "scan"));
    be32(config + 12, 512);
    Images right("byte-offset");
    right.add(disk);
    EXPECT_EQ(found, right.show("", "scan"));
}
