// stringToAttributeString on an emulated XP PC: disks with model and serial, partitions laid out
// by sfdisk and labelled by mkfs.fat, one of them with the drive letter D:.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "disk/EmulatedMachineTest.h"
#include "emulation/Machine.h"
#include "integration/fat_tools.h"
#include "service/AttributeString.h"
#include "varnovp.h"

namespace {

typedef std::basic_string<varnovp_wchar> Wide;

Wide wide(const std::string& text) { return Wide(text.begin(), text.end()); }

class AttributeString : public Varno::DiskTest::EmulatedMachineTest {
protected:
    // A disk of 20,480 sectors with FAT16 partitions at 2048 and 10240, labelled as given.
    void disk(const std::string& name, const std::string& signature, const std::string& label1, const std::string& label2) {
        const std::string path = FatTools::quote(dir_ + "/" + name);
        image(name, 20480 * 512);
        FatTools::Result r = FatTools::run("printf 'label: dos\\nlabel-id: " + signature +
                                           "\\nstart=2048, size=8192, type=6\\nstart=10240, size=8192, type=6\\n' | sfdisk -q " +
                                           path);
        ASSERT_EQ(0, r.status) << r.output;
        for (auto part : {std::make_pair(2048, label1), std::make_pair(10240, label2)}) {
            r = FatTools::run("mkfs.fat -F 16 -s 1 -n " + FatTools::quote(part.second) + " --offset " +
                              std::to_string(part.first) + " " + path + " 4096");
            ASSERT_EQ(0, r.status) << r.output;
        }
    }
    void SetUp() override {
        EmulatedMachineTest::SetUp();
        disk("d0.img", "0x12345678", "SYSTEM", "DATA");
        disk("d1.img", "0x00000100", "BACKUP", "DATA");
        // Disk 2: no partition table, no model, no serial: one volume that nothing identifies.
        image("d2.img", 8192 * 512);
        std::system(("mkdir -p '" + dir_ + "/e'").c_str());
        std::system(("mkdir -p '" + dir_ + "/d'").c_str());
    }
    void load(const std::string& model) {
        machine("XP", "[disk 0]\nimage = d0.img\nmodel = " + model + "\nserial = SN-0042\n[disk 1]\nimage = d1.img\n"
                      "serial = B1\n[disk 2]\nimage = d2.img\n[drive D]\npath = d\n[volume D]\ndisk = 0\nstart = 10240\n"
                      "count = 8192\n[drive E]\npath = e\n[volume E]\ndisk = 2\n");
    }
    // The export's result and the string it wrote, asked with a buffer of `capacity` characters.
    int ask(const std::string& text, int kind, std::string& out, unsigned capacity = 400) {
        Wide buffer(capacity + 1, 0x7777);
        unsigned size = capacity;
        int code = stringToAttributeString(wide(text).c_str(), &buffer[0], &size, kind);
        out.clear();
        sizeAfter_ = size;
        if (code == 0) {
            EXPECT_EQ(size, Wide(buffer.c_str()).size() + 1);
            for (size_t i = 0; i + 1 < size; ++i) out += static_cast<char>(buffer[i]);
        } else {
            // Too small: the size needed comes back, so that the caller can ask again.
            if (code != 2) EXPECT_EQ(capacity, size) << "the size changed on failure";
            else EXPECT_GT(size, capacity) << "too small, and no larger size needed";
            EXPECT_EQ(0x7777, buffer[0]) << "the buffer was written on failure";
        }
        return code;
    }
    unsigned sizeAfter_ = 0;
};

TEST_F(AttributeString, LabelsAndLettersGiveTheIdentity) {
    load("WD \"Blue\" 1\\2");
    const std::string data0 = "<Volume=<Disk=<DiskModelNumber=\"WD \\\"Blue\\\" 1\\\\2\",DiskSerialNumber=\"SN-0042\","
                              "DiskSignature9x=305419896,DiskSignatureNt=305419896>,PartitionOffset=10240>>";
    struct Case {
        const char* text;
        int kind;
        int code;
        std::string string;
    };
    const Case cases[] = {
        {"d", 2, 0, data0},
        {"D:\\anything", 2, 0, data0},
        {"system", 1, 0, "<Volume=<Disk=<DiskModelNumber=\"WD \\\"Blue\\\" 1\\\\2\",DiskSerialNumber=\"SN-0042\","
                         "DiskSignature9x=305419896,DiskSignatureNt=305419896>,PartitionOffset=2048>>"},
        {"Backup", 1, 0, "<Volume=<Disk=<DiskSerialNumber=\"B1\",DiskSignature9x=256,"
                         "DiskSignatureNt=256>,PartitionOffset=2048>>"},
        {"data", 1, 4, ""},
        {"SYSTE", 1, 3, ""},
        {"F", 2, 3, ""},
        {"", 1, 5, ""},  // the one volume without a label: the empty disk
        {"SYSTEM", 3, 3, ""},
        {"e", 2, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(c.code, ask(c.text, c.kind, out));
        EXPECT_EQ(c.string, out);
    }
}

TEST_F(AttributeString, BufferSizeCountsTheTerminator) {
    load("M");
    std::string out;
    ASSERT_EQ(0, ask("SYSTEM", 1, out));
    const unsigned needed = static_cast<unsigned>(out.size() + 1);
    EXPECT_EQ(0, ask("SYSTEM", 1, out, needed));
    EXPECT_EQ(2, ask("SYSTEM", 1, out, needed - 1));
    EXPECT_EQ(needed, sizeAfter_);
    EXPECT_EQ(2, ask("SYSTEM", 1, out, 0));
    EXPECT_EQ(needed, sizeAfter_);
    // Missing arguments are a failure of the call.
    unsigned size = 10;
    EXPECT_EQ(6, stringToAttributeString(nullptr, nullptr, &size, 1));
    EXPECT_EQ(6, stringToAttributeString(wide("SYSTEM").c_str(), nullptr, &size, 1));
}

}  // namespace
