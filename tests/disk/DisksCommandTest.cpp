// `varnovp disks` on an emulated PC whose disks form a dynamic disk group: the volumes section
// lists each volume of the group with its kind, size, first disk and the system's letter, and
// each disk's tree shows the one partition sfdisk sees and the database's areas.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DynamicDiskImage.h"
#include "EmulatedMachineTest.h"

using namespace Varno;

namespace {

class DisksCommand : public DiskTest::EmulatedMachineTest {
protected:
    // Runs the command on the machine file `text`; its output, or "" when it failed.
    std::string run(const std::string& text) {
        std::ofstream(dir_ + "/pc.ini") << "[machine]\n" << text;
        std::string command = std::string("'") + VARNO_BINARY_DIR + "/varnovp' --machine '" + dir_ +
                              "/pc.ini' disks > '" + dir_ + "/out.txt'";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "failed (is the varnovp command built?): " << command;
            return std::string();
        }
        std::ifstream in(dir_ + "/out.txt");
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static std::vector<std::string> linesAfter(const std::string& text, const std::string& heading,
                                               const std::string& prefix) {
        std::vector<std::string> lines;
        std::istringstream in(text.substr(std::min(text.size(), text.find(heading))));
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
        return lines;
    }
};

}  // namespace

TEST_F(DisksCommand, ListsTheVolumesOfADynamicDiskGroup) {
    DiskTest::writeDynamicGroup(dir_);
    std::system(("mkdir -p '" + dir_ + "/d'").c_str());
    const std::string base = "[drive C]\npath = c\n";
    const std::string disk[3] = {"[disk 0]\nimage = d0.img\n", "[disk 1]\nimage = d1.img\n",
                                 "[disk 2]\nimage = d2.img\n"};
    const std::string group = base + disk[0] + disk[1] + disk[2] +
                              "[drive D]\npath = d\n[volume D]\ndisk = 0\nstart = 63\ncount = 100\n";
    const std::vector<std::string> everyVolume = {
        "  volume name=\"Simple1\" kind=Simple count=100 disk=0 volume=D:\\",
        "  volume name=\"Spanned1\" kind=Spanned count=120 disk=0",
        "  volume name=\"Striped1\" kind=Striped count=128 disk=0",
        "  volume name=\"Mirror1\" kind=Mirror count=40 disk=0",
        "  volume name=\"Raid1\" kind=Raid count=128 disk=0"};
    struct Case {
        const char* what;
        std::string sections;
        std::vector<std::string> volumes;
    } cases[] = {
        {"the whole group, D: over the simple volume", "windows = XP\n" + group, everyVolume},
        {"Windows 98, D: placed by the drive map", "windows = 98\n" + group, everyVolume},
        // The group's second disk is missing: what needs it is left out, the mirror keeps a half.
        {"without the second disk", "windows = 2000\n" + base + disk[0] + "[disk 1]\nimage = d2.img\n",
         {"  volume name=\"Simple1\" kind=Simple count=100 disk=0",
          "  volume name=\"Mirror1\" kind=Mirror count=40 disk=0"}},
        {"no dynamic disk", "windows = XP\n" + base, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = run(c.sections);
        ASSERT_NE(std::string::npos, out.find("Dynamic Volumes\n")) << out;
        EXPECT_EQ(c.volumes, linesAfter(out, "Dynamic Volumes\n", "  volume ")) << out;
    }

    // Each member's tree: the one entry sfdisk reads from its table, then the header, data and
    // database areas where the disk's header puts them.
    std::string out = run(cases[0].sections);
    std::string sfdisk = "sfdisk -d '" + dir_ + "/d1.img' > '" + dir_ + "/sfdisk.txt' 2>&1";
    ASSERT_EQ(0, std::system(sfdisk.c_str()));
    std::ifstream dump(dir_ + "/sfdisk.txt");
    std::stringstream text;
    text << dump.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find(": start=           1, size=        4095, type=42\n")) << text.str();
    std::vector<std::string> drive1 = linesAfter(out, "Drive 1\n", "    ");
    std::vector<std::string> want = {
        "    boot-record slot=- start=0 count=1 type=- role=12 format=14",
        "    partition slot=0 start=1 count=4095 type=42 role=14 format=0",
        "    dynamic-header slot=- start=6 count=1 type=- role=16 format=15",
        "    dynamic-data slot=- start=63 count=3000 type=- role=19 format=0",
        "    dynamic-database slot=- start=3100 count=900 type=- role=17 format=15",
    };
    ASSERT_LE(want.size(), drive1.size()) << out;
    EXPECT_EQ(want, std::vector<std::string>(drive1.begin(), drive1.begin() + want.size())) << out;
}
