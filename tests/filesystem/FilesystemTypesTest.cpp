// The front door: error texts, type registry, recognition, mount, format, labels.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/AtExitManager.h"
#include "core/GenericError.h"
#include "filesystem/Fat16Filesystem.h"
#include "filesystem/FatBpb.h"
#include "filesystem/FatFilesystemTypes.h"
#include "filesystem/FatNames.h"
#include "filesystem/FatTestDevice.h"
#include "filesystem/FilesystemFormatter.h"
#include "filesystem/FilesystemManager.h"
#include "filesystem/FilesystemMounter.h"
#include "platform/TextEncoding.h"

using namespace Varno::Filesystem;
using FatTest::MemoryDevice;
using FatTest::MemoryDevicePtr;
using Varno::Utilities::utf16ToUtf8;

namespace {

// Codes 34 and 35 sit on either side of the end of the text table, and -1 lies below its start;
// both outside values must give the fallback text rather than index the table.
TEST(FilesystemErrors, TextsAndPrint) {
    EXPECT_STREQ("No error", filesystemErrorText(0));
    EXPECT_STREQ("Log Mismatch", filesystemErrorText(34));
    EXPECT_STREQ("Unknown error type", filesystemErrorText(35));
    EXPECT_STREQ("Unknown error type", filesystemErrorText(-1));
    std::ostringstream plain;
    FilesystemError(22).print(plain);
    EXPECT_EQ("Volume full\n", plain.str());
    std::ostringstream detailed;
    // A nested error is appended after a colon; without one, as above, the line ends straight
    // after the text.
    FilesystemError(22, Varno::Core::ErrorPtr(new Varno::Core::ErrorString("disk says no"))).print(detailed);
    EXPECT_EQ("Volume full: disk says no\n", detailed.str());
    ErrorFilesystemError share(FilesystemError(27));
    EXPECT_TRUE(share.isAccessDenied());
    EXPECT_FALSE(share.isVolumeFull());
    EXPECT_FALSE(share.isMediumError());
    EXPECT_TRUE(ErrorFilesystemError(FilesystemError(22)).isVolumeFull());
    EXPECT_EQ("Filesystem error: Share violation\n", share.toString());
}

// Builds a valid sector field by field, then breaks one field at a time and restores it before the
// next, so each rejection has a single cause. Keep that order when adding cases.
TEST(FatBootSector, TypeRuleAndChecks) {
    FatBpb b;
    EXPECT_FALSE(b.isFat(0));
    b.set8(0, 0xEB);
    b.set8(2, 0x90);
    b.set16(11, 512);
    b.set8(13, 1);
    // These fields fix the overhead: 1 reserved sector, 2 FATs of 16 sectors each, and 512 root
    // entries of 32 bytes, which fill 32 sectors. That makes 1 + 32 + 32 = 65 sectors before the
    // data.
    b.set16(14, 1);
    b.set8(16, 2);
    b.set16(17, 512);
    b.set8(21, 0xF8);
    b.set16(22, 16);
    // dataClusters = total - 1 - 32 - 32
    b.set16(19, 4084 + 65);
    EXPECT_TRUE(b.isFat(0));
    // With 1 sector per cluster, 4149 - 65 leaves 4084 clusters, the largest FAT12 count. One more
    // sector below gives 4085, the smallest FAT16 count.
    EXPECT_EQ(4084u, b.dataClusters());
    EXPECT_EQ(FatType::Fat12, b.fatType());
    EXPECT_FALSE(b.isFat16());
    b.set16(19, 4085 + 65);
    EXPECT_EQ(FatType::Fat16, b.fatType());
    EXPECT_TRUE(b.isFat16());
    // The argument is the device size in sectors, and 0 skips the comparison: the same 4150-sector
    // volume passed with 0 just above.
    EXPECT_FALSE(b.isFat(4000));  // larger than the device
    b.set32(32, 100);             // both counts set
    EXPECT_FALSE(b.isFat(0));
    b.set32(32, 0);
    b.set16(17, 0);               // FAT32 layout with a 16-bit count
    EXPECT_FALSE(b.isFat(0));
    b.set16(17, 512);
    // Offset 21 is the media byte: 0xF1 is refused, while 0xF8 passed earlier.
    b.set8(21, 0xF1);
    EXPECT_FALSE(b.isFat(0));
    b.set8(21, 0xF0);
    // Sectors per cluster must be a power of two, so 3 is refused.
    b.set8(13, 3);
    EXPECT_FALSE(b.isFat(0));
    b.set8(13, 1);
    // The media byte is still 0xF0 here, so this pass covers that value together with the other
    // accepted jump opcode.
    b.set8(0, 0xE9);
    EXPECT_TRUE(b.isFat(0));
    std::ostringstream out;
    b.diagnosticDisplay(out);
    // The leading spaces are part of the match, so this also pins the column alignment of the
    // display.
    EXPECT_NE(std::string::npos, out.str().find("                     bytesPerSector: 512\n"));
    EXPECT_NE(std::string::npos, out.str().find("Filesystem type: Fat16, 4085 dataClusters\n"));
    // Clearing the first byte of the boot signature is the one change since the good display, and
    // it is enough to turn the verdict around.
    b.set8(510, 0);
    std::ostringstream bad;
    b.diagnosticDisplay(bad);
    EXPECT_NE(std::string::npos, bad.str().find("Does not appear to be a FAT filesystem\n"));
}

TEST(FatBootSector, Labels) {
    Varno::Core::AtExitManager call;
    // The expected field is the raw 11 bytes, upper-cased and padded with spaces. A dot splits the
    // label like a file name: "A.B" puts A in the first 8 bytes and B in the last 3. Without a dot
    // 11 characters fit, and 12 are refused.
    struct Case {
        const char* in;
        bool ok;
        const char field[12];
    } cases[] = {
        {"abc", true, "ABC        "},
        {"DOSBOOT1234", true, "DOSBOOT1234"},
        {"-VPSVRBOOT-", true, "-VPSVRBOOT-"},
        {"A.B", true, "A       B  "},
        {"DOSBOOT12345", false, ""},
        {"1234567890123", false, ""},
        {"a*b", false, ""},
    };
    Varno::Utilities::StringConverter& oem = fatNameConverter();
    for (const Case& c : cases) {
        WString prepared;
        EXPECT_EQ(c.ok, FatBpb::prepareLabel(Varno::Utilities::utf8ToUtf16(c.in), prepared, oem)) << c.in;
        // A refused label has no expected field, so there is nothing to store or compare.
        if (!c.ok) continue;
        FatBpb b;
        b.setVolumeLabel(prepared, oem);
        // Offset 43 is the label field of a FAT12 or FAT16 boot sector. The array's twelfth byte
        // is the string terminator, so 11 bytes are compared.
        EXPECT_EQ(0, std::memcmp(b.data() + 43, c.field, 11)) << c.in;
    }
    FatBpb none;
    // This text is the conventional filler for a volume without a label, so it must read back as
    // empty rather than as a name.
    std::memcpy(none.data() + 43, "NO NAME    ", 11);
    EXPECT_EQ(WString(), none.getVolumeLabel(oem));
}

class FilesystemFrontDoor : public ::testing::Test {
protected:
    void SetUp() override {
        // 8400 blocks is the lower limit that FormatLimits accepts for format 2; a smaller device
        // would make the formatting tests fail with VolumeTooSmall.
        device = MemoryDevicePtr(new MemoryDevice(8400));
        node = FatTest::nodeOn(device);
    }
    // Declared before device and node, so it is destroyed after them.
    Varno::Core::AtExitManager call;
    MemoryDevicePtr device;
    Varno::Disk::PartitionNodePtr node;
};

// The order of the registry matters here: NTFS comes first and can be recognised but not mounted,
// while the three entries after it must offer mounting and name rules.
TEST_F(FilesystemFrontDoor, RegistryAndFacets) {
    const auto& types = FilesystemManager::instance().getTypes();
    ASSERT_EQ(4u, types.size());
    EXPECT_EQ("NTFS", types[0]->getName());
    EXPECT_FALSE(types[0]->getFacet<FilesystemMountFacet>());
    EXPECT_TRUE(types[0]->getFacet<FilesystemRecogniseFacet>());
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(types[i]->getFacet<FilesystemMountFacet>());
        // This must be an ASSERT, because the next two lines dereference the facet.
        ASSERT_TRUE(types[i]->getFacet<FilesystemTraitsFacet>());
        EXPECT_TRUE(types[i]->getFacet<FilesystemTraitsFacet>()->isValidName(VARNO_W("a long name.txt")));
        EXPECT_FALSE(types[i]->getFacet<FilesystemTraitsFacet>()->isValidName(VARNO_W("a?b")));
    }
    EXPECT_NE(FilesystemType::facetId<FilesystemMountFacet>(), FilesystemType::facetId<FilesystemFormatFacet>());
}

// One device goes through blank, formatted, renamed, dirty and unlockable states in turn, and each
// stage starts from what the previous one left on it.
TEST_F(FilesystemFrontDoor, FormatRecogniseMount) {
    FilesystemFormatter& formatter = FilesystemFormatter::instance();
    FilesystemManager& manager = FilesystemManager::instance();
    FilesystemMounter& mounter = FilesystemMounter::instance();
    FilesystemError error;
    EXPECT_EQ(TypeUnrecognised, manager.getFilesystemTypeNumber(node));
    FileBasedFilesystemPtr none = mounter.mount(error, node, false, MountMode::Writable, MountForce::None);
    EXPECT_FALSE(none);
    EXPECT_EQ(FilesystemError::NotRecognized, error.code());
    EXPECT_FALSE(formatter.format(error, node, false, 7, WString(), 0, 0, {}));
    EXPECT_EQ(FilesystemError::NotSupported, error.code());

    ASSERT_TRUE(formatter.format(error, node, false, typeNumber(FatType::Fat16), VARNO_W("First"), 0, 0, {}));
    EXPECT_EQ(TypeFat16, manager.getFilesystemTypeNumber(node));
    EXPECT_EQ("FIRST", utf16ToUtf8(manager.getVolumeName(node)));
    // Taken after the volume name query, so any reads that query made are not part of the
    // comparison. An equal count afterwards shows that the repeated type query did not touch the
    // device.
    size_t reads = device->reads;
    EXPECT_EQ(TypeFat16, manager.getFilesystemTypeNumber(node));
    EXPECT_EQ(reads, device->reads);  // remembered

    FileBasedFilesystemPtr fs = mounter.mount(error, node, false, MountMode::Writable, MountForce::None);
    ASSERT_TRUE(fs) << error.code();
    EXPECT_TRUE(mounter.isFilesystemMounted(node));
    fs->setVolumeName(error, VARNO_W("renamed"));
    EXPECT_EQ(0, error.code());
    // The manager had already answered FIRST for this node, so the rename must also reach what it
    // remembers, not just the mounted filesystem.
    EXPECT_EQ("RENAMED", utf16ToUtf8(manager.getVolumeName(node)));
    EXPECT_EQ("RENAMED", utf16ToUtf8(fs->getVolumeName()));
    // This label has 21 characters, and the field holds 11.
    fs->setVolumeName(error, VARNO_W("much too long a label"));
    EXPECT_EQ(FilesystemError::InvalidName, error.code());
    fs->setChkdskBit(error);
    fs.reset();

    // Formatting releases the mounted volume and forgets what was recognised.
    ASSERT_TRUE(formatter.format(error, node, false, typeNumber(FatType::Fat16), WString(), 0, 0, {}));
    EXPECT_FALSE(mounter.isFilesystemMounted(node));
    EXPECT_EQ(TypeFat16, manager.getFilesystemTypeNumber(node));
    EXPECT_EQ("", utf16ToUtf8(manager.getVolumeName(node)));

    // Dirty: refused without force, mounted with it.
    FatFilesystemPtr raw(new Fat16Filesystem(node, FilesystemRecognitionPtr()));
    ASSERT_TRUE(raw->mount(MountMode::Writable, MountForce::None));
    raw->setChkdskBit(error);
    raw.reset();
    // No format follows; the call makes the next mount start from what is on the device rather
    // than from earlier results.
    manager.prepareForFormat(node);
    EXPECT_FALSE(mounter.mount(error, node, false, MountMode::Writable, MountForce::None));
    EXPECT_EQ(FilesystemError::PermissionDenied, error.code());
    EXPECT_TRUE(mounter.mount(error, node, false, MountMode::Writable, MountForce::EvenIfDirty));

    // handleLock still reports the request as handled and just leaves r.locked false, so mount and
    // format must look at that flag. EvenIfDirty below rules out the dirty mark as the reason for
    // the refusal.
    device->refuseLock = true;
    manager.prepareForFormat(node);
    EXPECT_FALSE(mounter.mount(error, node, false, MountMode::Writable, MountForce::EvenIfDirty));
    EXPECT_EQ(FilesystemError::ShareViolation, error.code());
    EXPECT_FALSE(formatter.format(error, node, false, typeNumber(FatType::Fat16), WString(), 0, 0, {}));
    EXPECT_EQ(FilesystemError::ShareViolation, error.code());
}

// The cases sit on both sides of the limits: 8399 and 8400 blocks for format 2, 66599 and 66600
// for format 3. The large one, 4194305 blocks, is one sector more than 2 GiB.
TEST_F(FilesystemFrontDoor, FormatLimits) {
    struct Case {
        int format;
        uint64_t blocks;
        int code;
    } cases[] = {
        {1, 65536, FilesystemError::VolumeTooLarge}, {2, 8399, FilesystemError::VolumeTooSmall},
        {2, 4194305, FilesystemError::VolumeTooLarge}, {3, 66599, FilesystemError::VolumeTooSmall},
        {2, 8400, 0}, {1, 2880, 0}, {3, 66600, 0},
    };
    for (const Case& c : cases) {
        // For the large case this device is a one-block dummy that is not used; allocating the
        // real size would take over 2 GiB.
        MemoryDevicePtr d(new MemoryDevice(c.blocks > 100000 ? 1 : c.blocks));
        // Large cases only need the size: a device that reports it without the memory.
        struct Sized : MemoryDevice {
            // The base object holds one block, and check() compares with that rather than with n_.
            // A format that wrote beyond block 0 before refusing the size would therefore throw
            // instead of returning VolumeTooLarge.
            Sized(uint64_t n) : MemoryDevice(1), n_(n) {}
            uint64_t getBlockCount() override { return n_; }
            uint64_t n_;
        };
        Varno::Disk::BlockDevicePtr dev = c.blocks > 100000 ? Varno::Disk::BlockDevicePtr(new Sized(c.blocks))
                                                             : Varno::Disk::BlockDevicePtr(d);
        FilesystemError error;
        bool ok = FilesystemFormatter::instance().format(error, FatTest::nodeOn(dev), false, c.format, WString(), 0, 0, {});
        EXPECT_EQ(c.code == 0, ok) << c.blocks;
        EXPECT_EQ(c.code, error.code()) << c.blocks;
    }
    FilesystemError error;
    // The fixture's 8400 blocks are enough for format 2, so the 13-character label is what causes
    // the refusal.
    EXPECT_FALSE(FilesystemFormatter::instance().format(error, node, false, 2, VARNO_W("ABCDEFGHIJKLM"), 0, 0, {}));
    EXPECT_EQ(FilesystemError::InvalidName, error.code());
}

TEST_F(FilesystemFrontDoor, Fat32FromBackupBootSector) {
    MemoryDevicePtr d(new MemoryDevice(66600));
    Varno::Disk::PartitionNodePtr n = FatTest::nodeOn(d);
    FilesystemError error;
    ASSERT_TRUE(FilesystemFormatter::instance().format(error, n, false, 3, VARNO_W("BACKUP"), 0, 0, {}));
    // Wipes the first sector behind the engine's back, leaving the rest of the volume intact. It
    // must come before the first type query on this node, since a remembered answer would hide the
    // damage.
    std::memset(d->data.data(), 0, 512);
    EXPECT_EQ(TypeFat32, FilesystemManager::instance().getFilesystemTypeNumber(n));
    EXPECT_EQ("BACKUP", utf16ToUtf8(FilesystemManager::instance().getVolumeName(n)));
    FileBasedFilesystemPtr fs =
        FilesystemMounter::instance().mount(error, n, false, MountMode::ReadOnly, MountForce::None);
    ASSERT_TRUE(fs);
    std::ostringstream out;
    fs->diagnosticDisplay(out);
    // Names the sector that was used, which proves that the mount did not read its parameters from
    // the wiped sector 0.
    EXPECT_NE(std::string::npos, out.str().find("Using backup boot sector: 6\n"));
}

}  // namespace
