// Sector 0 of the boot disk on emulated PCs: finding the boot disk, reading and writing its
// table (also behind a disk overlay), choosing a slot, entering the virtual partition and making
// it active. Every table written is judged by sfdisk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "emulation/Machine.h"
#include "os/win32api.h"
#include "service/MbrBootProgram.h"
#include "service/MbrHandling.h"
#include "service/MbrTestMachine.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

using namespace Varno;
namespace Result = Service::Result;

namespace {

// The table starts at byte 446: four entries of 16 bytes end at 510, where the two signature bytes
// 55 AA complete the 512-byte sector.
constexpr unsigned kTable = 446;
constexpr unsigned kEntry = 16;

// Reads a little-endian 16-bit field byte by byte, so the address needs no alignment: bytes 00 02
// give 512.
uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }

// Supplies the standard two-disk machine and two helpers. Tests change images directly with
// putSector and call the exports on a 512-byte buffer. An edit to that buffer reaches the disk
// only through writeBootDriveMBR, which is why sfdisk is asked after a write.
class Mbr : public ServiceTest::MbrTestMachine {
protected:
    // XP with disk 0 a spare and disk 1 the boot disk (16 heads, 63 sectors: cylinders of 1,008
    // sectors), C: being its first partition, a FAT16 volume at sector 2,048.
    void bootDisk(const std::string& systemPartition = "\\Device\\HarddiskVolume1") {
        // The spare disk comes first so that code which simply took disk 0 would work on the wrong
        // table.
        partitionedImage("spare.img", 8, "start=2048, type=83\\n");
        // 600 MB are 1,228,800 sectors, which leaves room for the entries around cylinder 1,024
        // that the modifyMBR test makes, the last ending at sector 1,035,216. The first partition
        // ends at 2,048 + 204,800 = 206,848, where the second begins.
        partitionedImage("boot.img", 600,
                         "start=2048, size=204800, type=6, bootable\\nstart=206848, size=8192, type=83\\n");
        format("boot.img", 2048, 204800, "-F 16 -n SYSTEM");
        boot("XP",
             "[disk 0]\nimage = spare.img\n[disk 1]\nimage = boot.img\nheads = 16\nsectors = 63\n"
             "[volume C]\ndisk = 1\nstart = 2048\ncount = 204800\n",
             systemPartition);
    }
    // The first sector of C:'s data area, from its boot sector.
    uint64_t volumeDataStart() {
        // Adds to the partition start the reserved sectors (offset 14), the FAT copies (16) times
        // the sectors of each (22), and the root directory: its entry count (17) times 32 bytes,
        // rounded up to sectors. For example, 512 root entries take 16,384 bytes, or 32 sectors.
        // This holds for FAT12 and FAT16 only, since FAT32 keeps its FAT size in another field.
        const std::vector<uint8_t> bs = sectorOf("boot.img", 2048);
        return 2048 + le16(&bs[14]) + bs[16] * le16(&bs[22]) + (le16(&bs[17]) * 32 + 511) / 512;
    }
    // Returns the index and, through the optional pointer, the result code. The start value 99 is
    // no disk of these machines, so getting it back means the call failed without writing the
    // index.
    unsigned bootDriveIndex(int* code = nullptr) {
        Core::AtExitManager atExit;
        unsigned index = 99;
        const int result = Service::getBootDriveIndex(index);
        if (code) *code = result;
        return index;
    }
};

// On XP and 2000 the answer follows from the system partition in the registry and the disk of the
// matching volume; on 98 it is 0 without either. "HarddiskVolume5" fails because C: is
// "HarddiskVolume1", so no drive letter leads to it.
TEST_F(Mbr, BootDriveIndexIsTheDiskOfTheBootVolume) {
    struct Case {
        const char* name;
        const char* windows;
        const char* volumeDisk;        // [volume C] disk, or null for none
        const char* systemPartition;
        int code;
        unsigned index;
    } cases[] = {
        {"C: on disk 1", "XP", "1", "\\Device\\HarddiskVolume1", Result::success, 1},
        {"C: on disk 0", "2000", "0", "\\Device\\HarddiskVolume1", Result::success, 0},
        {"Windows 98: BIOS disk 80h", "98", nullptr, "", Result::success, 0},
        {"no volume device for C:", "XP", nullptr, "\\Device\\HarddiskVolume1", Result::bootPathUnknown, 99},
        {"no boot path", "XP", "1", "\\Device\\HarddiskVolume5", Result::bootPathUnknown, 99},
    };
    partitionedImage("spare.img", 8, "start=2048, type=83\\n");
    partitionedImage("boot.img", 8, "start=2048, type=6\\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sections = "[disk 0]\nimage = spare.img\n[disk 1]\nimage = boot.img\n";
        // A null disk leaves out the whole volume section, so C: has no volume device.
        if (c.volumeDisk) sections += std::string("[volume C]\ndisk = ") + c.volumeDisk + "\nstart = 2048\n";
        boot(c.windows, sections, c.systemPartition);
        int code = -1;
        const unsigned index = bootDriveIndex(&code);
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.index, index);
    }
    // A machine without disks has no boot disk.
    boot("98", "");
    int code = -1;
    bootDriveIndex(&code);
    EXPECT_EQ(Result::bootPathUnknown, code);
}

// Each case reads the table, changes one type byte and writes it back, then checks both candidate
// sectors. With an overlay, the sector the caller sees is sector 1, and sector 0 must survive the
// write.
TEST_F(Mbr, ReadAndWriteUseSectorOneBehindADiskOverlay) {
    bootDisk();
    const std::vector<uint8_t> table = sectorOf("boot.img", 0);
    // An overlay's sector 0: a valid table whose entry 0 has type 55h.
    std::vector<uint8_t> overlay(512, 0);
    // The addresses agree with each other: head 0, sector 2, cylinder 0 is absolute sector 1, and
    // head 0, sector 63 is absolute sector 62. The entry thus starts at 1 and covers 62 sectors.
    const uint8_t entry[kEntry] = {0, 0, 2, 0, 0x55, 0, 63, 0, 1, 0, 0, 0, 62, 0, 0, 0};
    std::memcpy(&overlay[kTable], entry, kEntry);
    overlay[510] = 0x55;
    overlay[511] = 0xAA;
    struct Case {
        const char* name;
        const char* windows;
        bool overlay;
        unsigned tableSector;
    } cases[] = {{"plain", "XP", false, 0}, {"overlay", "XP", true, 1}, {"plain on 98", "98", false, 0},
                 {"overlay on 98", "98", true, 1}};
    const std::string sections = "[disk 0]\nimage = spare.img\n[disk 1]\nimage = boot.img\nheads = 16\nsectors = 63\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On 98 the boot disk is BIOS disk 80h: the first one.
        boot(c.windows, c.windows == std::string("98") ? "[disk 0]\nimage = boot.img\n"
                                                        : sections + "[volume C]\ndisk = 1\nstart = 2048\n");
        // Both sectors are rewritten for each case, because the case before left a changed type in
        // one of them. Without an overlay, sectors 0 and 1 start out identical, so a write to the
        // wrong one shows up as a change in sector 1.
        putSector("boot.img", 0, c.overlay ? overlay.data() : table.data());
        putSector("boot.img", 1, table.data());
        uint8_t mbr[512];
        ASSERT_EQ(Result::success, readBootDriveMBR(mbr));
        EXPECT_EQ(0, std::memcmp(mbr, table.data(), 512));
        mbr[kTable + 4] = 0x0C;  // entry 0 becomes FAT32 (LBA)
        ASSERT_EQ(Result::success, writeBootDriveMBR(mbr));
        EXPECT_EQ(0, std::memcmp(sectorOf("boot.img", c.tableSector).data(), mbr, 512));
        // The other sector stays as it was.
        EXPECT_EQ(c.overlay ? overlay : table, sectorOf("boot.img", c.overlay ? 0 : 1));
    }
    // The last case had the overlay, so the changed table lies in sector 1. It is copied to sector
    // 0, where sfdisk looks for it, and the first entry then shows type c.
    putSector("boot.img", 0, sectorOf("boot.img", 1).data());
    EXPECT_EQ("1 : start=        2048, size=      204800, type=c, bootable\n"
              "2 : start=      206848, size=        8192, type=83\n",
              sfdiskEntries("boot.img"));
}

// All four exports must refuse the same conditions with the same code, and leave the slot variable
// and the disk as they were.
TEST_F(Mbr, DisksThatCannotBeServedAreReported) {
    partitionedImage("boot.img", 8, "start=2048, type=6\\n");
    const std::vector<uint8_t> before = sectorOf("boot.img", 0);
    struct Case {
        const char* name;
        const char* diskKeys;
        bool nullBuffer;
        const char* marker;  // in the abort report
    } cases[] = {
        {"4,096-byte sectors", "sector size = 4096\n", false, "only 512-byte sectors are supported"},
        {"no buffer", "", true, "No buffer for sector 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The volume's start counts in the disk's own sectors: 256 sectors of 4,096 bytes are 1
        // MB, the same place as sector 2,048 of 512 bytes in the table.
        boot("XP", std::string("[disk 0]\nimage = boot.img\n") + c.diskKeys + "[volume C]\ndisk = 0\nstart = 256\n");
        uint8_t mbr[512] = {0};
        unsigned char* buffer = c.nullBuffer ? nullptr : mbr;
        // The report may already hold this marker, so only the increase is judged: four refused
        // calls add four.
        const size_t reported = reports(c.marker);
        int slot = 5;
        EXPECT_EQ(Result::lowLevelAbortReported, readBootDriveMBR(buffer));
        EXPECT_EQ(Result::lowLevelAbortReported, writeBootDriveMBR(buffer));
        EXPECT_EQ(Result::lowLevelAbortReported, findFreeSlot(buffer, &slot));
        EXPECT_EQ(Result::lowLevelAbortReported, modifyMBR(buffer, "C:\\MBR.BIN"));
        EXPECT_EQ(reported + 4, reports(c.marker));
        EXPECT_EQ(5, slot);
        EXPECT_EQ(before, sectorOf("boot.img", 0));
    }
    // Without a boot path every export says so before touching a disk.
    boot("XP", "[disk 0]\nimage = boot.img\n[volume C]\ndisk = 0\nstart = 2048\n", "\\Device\\HarddiskVolume4");
    uint8_t mbr[512] = {0};
    // 5 is no valid slot, so a stray write to the variable would be noticed.
    int slot = 5;
    EXPECT_EQ(Result::bootPathUnknown, readBootDriveMBR(mbr));
    EXPECT_EQ(Result::bootPathUnknown, writeBootDriveMBR(mbr));
    EXPECT_EQ(Result::bootPathUnknown, findFreeSlot(mbr, &slot));
    EXPECT_EQ(Result::bootPathUnknown, modifyMBR(mbr, "C:\\MBR.BIN"));
    EXPECT_EQ(5, slot);
    // The message has to occur somewhere in the log; its position and number are left open.
    const std::vector<std::string> trace = traceMessages();
    EXPECT_NE(trace.end(), std::find(trace.begin(), trace.end(), "error1"));
    EXPECT_EQ(before, sectorOf("boot.img", 0));
}

// findFreeSlot works on the caller's buffer: it empties entries whose FAT volume carries the full
// label -VPSVRBOOT-, then picks the highest empty entry. Slots count from 0 while sfdisk counts
// from 1, so slot 2 is its entry 3.
TEST_F(Mbr, FindFreeSlotClearsEarlierVirtualPartitionsAndTakesTheHighestEmptyEntry) {
    struct Format {
        uint64_t start, sectors;
        const char* options;
    };
    struct Case {
        const char* name;
        // The doubled backslash keeps "\n" as two characters in the string, for printf in the
        // shell to turn into a line break.
        const char* table;  // sfdisk lines
        std::vector<Format> formats;
        int code;
        int slot;
        const char* entriesAfter;  // sfdisk -d after the sector is written back
    } cases[] = {
        {"entries 0 and 1 used", "start=2048, size=8192, type=6\\nstart=10240, size=8192, type=83\\n",
         {}, Result::success, 3,
         "1 : start=        2048, size=        8192, type=6\n2 : start=       10240, size=        8192, type=83\n"},
        {"a FAT16 virtual partition is cleared",
         "start=2048, size=8192, type=6\\nstart=10240, size=8192, type=83\\nstart=18432, size=32768, type=4\\n"
         "start=51200, size=8192, type=83\\n",
         {{18432, 32768, "-F 16 -n -VPSVRBOOT-"}}, Result::success, 2,
         "1 : start=        2048, size=        8192, type=6\n2 : start=       10240, size=        8192, type=83\n"
         "4 : start=       51200, size=        8192, type=83\n"},
        {"a FAT32 virtual partition is cleared",
         "start=2048, size=8192, type=6\\nstart=10240, size=8192, type=83\\nstart=18432, size=8192, type=83\\n"
         "start=26624, size=73728, type=b\\n",
         {{26624, 73728, "-F 32 -s 1 -n -VPSVRBOOT-"}}, Result::success, 3,
         "1 : start=        2048, size=        8192, type=6\n2 : start=       10240, size=        8192, type=83\n"
         "3 : start=       18432, size=        8192, type=83\n"},
        {"other labels are kept: no slot",
         "start=2048, size=8192, type=6\\nstart=10240, size=8192, type=83\\nstart=18432, size=32768, type=4\\n"
         "start=51200, size=8192, type=83\\n",
         {{2048, 8192, "-F 12 -n VPSVRBOOT"}, {18432, 32768, "-F 16 -n -VPSVRBOOT"}}, Result::noFreeSlot, -1,
         "1 : start=        2048, size=        8192, type=6\n2 : start=       10240, size=        8192, type=83\n"
         "3 : start=       18432, size=       32768, type=4\n4 : start=       51200, size=        8192, type=83\n"},
    };
    // The FAT32 case needs its 73,728 sectors and one-sector clusters because FAT32 requires at
    // least 65,525 clusters. The last case uses the near misses VPSVRBOOT and -VPSVRBOOT: only the
    // exact label may cost a partition its entry, so nothing is freed and the search ends without
    // a slot.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        partitionedImage("boot.img", 64, c.table);
        for (const Format& f : c.formats) format("boot.img", f.start, f.sectors, f.options);
        boot("XP", "[disk 0]\nimage = boot.img\n[volume C]\ndisk = 0\nstart = 2048\ncount = 8192\n");
        uint8_t mbr[512];
        ASSERT_EQ(Result::success, readBootDriveMBR(mbr));
        const std::vector<uint8_t> read(mbr, mbr + 512);
        // A value that neither outcome produces: success stores 2 or 3 here, and a full table
        // stores -1.
        int slot = 7;
        clearTrace();
        EXPECT_EQ(c.code, findFreeSlot(mbr, &slot));
        // The expected log holds one search for the boot path, so looking through the partitions
        // for the label must not add another.
        std::vector<std::string> trace = {"findFreeSlot"};
        for (const std::string& line : bootPathOnC()) trace.push_back(line);
        EXPECT_EQ(trace, traceMessages());
        EXPECT_EQ(c.slot, slot);
        // The choice is also kept in the process state, where modifyMBR, which has no slot
        // parameter, finds it. The caller's -1 appears there as noSlot.
        EXPECT_EQ(c.slot < 0 ? Service::noSlot : uint32_t(c.slot), Service::virtualPartitionState().slot);
        EXPECT_EQ(0, std::memcmp(mbr, read.data(), kTable));  // only the table changes
        // The emptied entry exists only in the buffer until this write; sfdisk reads the image.
        ASSERT_EQ(Result::success, writeBootDriveMBR(mbr));
        EXPECT_EQ(c.entriesAfter, sfdiskEntries("boot.img"));
    }
}

// The file's first sector and its end are both raised to whole cylinders of 1,008 sectors. With
// the file at 3,029 and 1 MB, the start becomes 4,032, and the end 3,029 + 2,048 = 5,077 becomes
// 6,048. A size of 0 still gives one cylinder.
TEST_F(Mbr, ModifyMbrEntersTheCylinderAlignedPartitionAndReplacesTheBootProgram) {
    struct Chs {
        // These are the values to be found in the entry, after any limiting. A partition from
        // cylinder 1,024 on has 1,023 stored for its first cylinder.
        unsigned cylinder, head, sector;  // as stored: sector from 1, cylinder in 10 bits
    };
    struct Case {
        const char* name;
        uint32_t fileStart;  // absolute first sector of the partition file
        uint32_t megabytes;
        uint32_t start, end;  // the partition, whole cylinders of 1,008 sectors
        Chs first, last;
        // The type follows the start: 04h below cylinder 1,024, 0Eh from there on. The last case
        // starts at cylinder 1,023 and so keeps 04h although it ends in cylinder 1,025, of which
        // the low ten bits, 1, are stored.
        uint8_t type;
    } cases[] = {
        {"file on a cylinder boundary", 3024, 2, 3024, 8064, {3, 0, 1}, {7, 15, 63}, 0x04},
        {"less than a cylinder", 3024, 0, 3024, 4032, {3, 0, 1}, {3, 15, 63}, 0x04},
        {"file starting inside a cylinder", 3029, 1, 4032, 6048, {4, 0, 1}, {5, 15, 63}, 0x04},
        {"from cylinder 1,024", 1032192, 1, 1032192, 1035216, {1023, 0, 1}, {1023, 15, 63}, 0x0E},
        {"ending past cylinder 1,023", 1031184, 1, 1031184, 1034208, {1023, 0, 1}, {1025 & 1023, 15, 63}, 0x04},
    };
    bootDisk();
    std::vector<uint8_t> original = sectorOf("boot.img", 0);
    // Four recognisable values at offset 220, so that the later check can tell bytes carried over
    // from the old sector from those of the new boot program.
    const uint8_t kept[4] = {0xC1, 0xC2, 0xC3, 0xC4};
    std::memcpy(&original[220], kept, 4);
    const uint64_t dataStart = volumeDataStart();
    // A filler other than zero, so that the cleared beginning of the file can be told from the
    // rest.
    const std::vector<char> fileContent(1 << 20, '\xAB');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sector, state, partition file and saved copy all start afresh; otherwise the entry
        // written by the case before would occupy slot 3.
        putSector("boot.img", 0, original.data());
        Service::resetProcessState();
        VarnoTest::writeFile(host("c/VAVADURE.DAT"), std::string(fileContent.begin(), fileContent.end()));
        std::remove(host("c/MBR.BIN").c_str());
        Service::VirtualPartitionState& state = Service::virtualPartitionState();
        // modifyMBR relies on geometry that an earlier step leaves in the state; here the test
        // fills it in. 16 heads times 63 sectors give the 1,008 sectors of a cylinder.
        state.heads = 16;
        state.sectorsPerTrack = 63;
        state.bytesPerSector = 512;
        state.sectorsPerCylinder = 1008;
        // The state holds the file's position relative to the volume's data area, so the absolute
        // sector of the case is converted back. modifyMBR has to add the same data start again.
        state.fileStartSector = static_cast<uint32_t>(c.fileStart - dataStart);
        state.requestedSizeMegabytes = c.megabytes;

        uint8_t mbr[512];
        ASSERT_EQ(Result::success, readBootDriveMBR(mbr));
        int slot = -1;
        // This call has to come before modifyMBR, since it records the slot. Entries 0 and 1 are
        // in use, so the highest empty one is 3.
        ASSERT_EQ(Result::success, findFreeSlot(mbr, &slot));
        ASSERT_EQ(3, slot);
        clearTrace();
        ASSERT_EQ(Result::success, modifyMBR(mbr, "C:\\MBR.BIN"));
        std::vector<std::string> trace = {"in modifyMBR"};
        // The boot path is looked up three times, the third time inside getVirtualPartitionPath.
        // The name "getBootPath" is not added here because bootPathOnC() already begins with it.
        for (const char* step : {"getBootPath", "getBootPath", "getVirtualPartitionPath"}) {
            if (std::string(step) != "getBootPath") trace.push_back(step);
            for (const std::string& line : bootPathOnC()) trace.push_back(line);
        }
        // The unrounded range comes first, with 2,048 sectors to the megabyte; the next message
        // has the range after rounding.
        trace.push_back("startSector = " + std::to_string(c.fileStart) +
                        " endSector = " + std::to_string(c.fileStart + c.megabytes * 2048));
        trace.push_back("kalvxStartSector = " + std::to_string(c.start) + " kalvxEndSector = " + std::to_string(c.end));
        trace.push_back("Setting VP to boot");
        trace.push_back("Done");
        EXPECT_EQ(trace, traceMessages());

        EXPECT_EQ(c.start, state.partitionStartSector);
        EXPECT_EQ(c.end, state.partitionEndSector);
        // The distance in bytes from the file's start to the partition's start. For the file at
        // 3,029 it is (4,032 - 3,029) * 512 = 513,536; when the file begins on a cylinder it is 0.
        const uint32_t offset = (c.start - c.fileStart) * 512;
        EXPECT_EQ(offset, state.fileOffset);
        // The file is zeroed up to the 1,024-byte block that holds the partition's start.
        const std::string file = VarnoTest::readFile(host("c/VAVADURE.DAT"));
        // For offset 513,536 this is (501 + 1) * 1,024 = 514,048, which just takes in the
        // partition's first sector. For offset 0 it is 1,024. The byte right after the range must
        // keep its filler.
        const size_t zeroed = (offset / 1024 + 1) * 1024;
        ASSERT_EQ(fileContent.size(), file.size());
        EXPECT_EQ(std::string(zeroed, '\0'), file.substr(0, zeroed));
        EXPECT_EQ('\xAB', file[zeroed]);

        // The new entry, byte for byte.
        const uint8_t* e = mbr + kTable + 3 * kEntry;
        // The sector byte carries bits 8 and 9 of the cylinder in its two top bits. For cylinder
        // 1,023 and sector 1 that gives C1h, followed by FFh for the low eight bits. Start and
        // length are little-endian 32-bit numbers. The flag is 0, as modifyMBR does not make the
        // entry active.
        const uint8_t expected[kEntry] = {
            0, uint8_t(c.first.head), uint8_t(c.first.sector | (c.first.cylinder >> 2 & 0xC0)), uint8_t(c.first.cylinder),
            c.type, uint8_t(c.last.head), uint8_t(c.last.sector | (c.last.cylinder >> 2 & 0xC0)), uint8_t(c.last.cylinder),
            uint8_t(c.start), uint8_t(c.start >> 8), uint8_t(c.start >> 16), uint8_t(c.start >> 24),
            uint8_t(c.end - c.start), uint8_t((c.end - c.start) >> 8), uint8_t((c.end - c.start) >> 16),
            uint8_t((c.end - c.start) >> 24)};
        EXPECT_EQ(0, std::memcmp(e, expected, kEntry));
        // Our boot program, with the kept bytes and the disk signature of the old sector.
        std::vector<uint8_t> program(mbrBootProgram, mbrBootProgram + kTable);
        std::memcpy(&program[220], &original[220], 4);
        std::memcpy(&program[440], &original[440], 4);
        EXPECT_EQ(0, std::memcmp(mbr, program.data(), kTable));
        EXPECT_EQ(0, mbr[444] | mbr[445]);
        EXPECT_EQ(0, std::memcmp(mbr + kTable, original.data() + kTable, 3 * kEntry));  // other entries kept
        // The saved copy: the new table behind the old boot program.
        const std::string saved = VarnoTest::readFile(host("c/MBR.BIN"));
        // Exactly one sector is saved. Since it pairs the old program with the new table, writing
        // it back restores the former boot code without losing the new entry.
        ASSERT_EQ(512u, saved.size());
        EXPECT_EQ(0, std::memcmp(saved.data(), original.data(), kTable));
        EXPECT_EQ(0, std::memcmp(saved.data() + kTable, mbr + kTable, 64));

        // Activation is a separate step after modifyMBR. It takes the flag from entry 0, which is
        // why sfdisk now shows "bootable" on the fourth line alone.
        Service::enableSlot(mbr, slot);
        ASSERT_EQ(Result::success, writeBootDriveMBR(mbr));
        char line[160];
        // The padding to 12 columns copies the layout of sfdisk's dump, as the lines are compared
        // as text.
        std::snprintf(line, sizeof line, "4 : start=%12u, size=%12u, type=%x, bootable\n", c.start, c.end - c.start,
                      c.type);
        EXPECT_EQ(std::string("1 : start=        2048, size=      204800, type=6\n"
                              "2 : start=      206848, size=        8192, type=83\n") + line,
                  sfdiskEntries("boot.img"));
    }
}

// The file's sectors count from the boot volume C: itself, whatever the table says is active.
TEST_F(Mbr, ThePartitionFileIsPlacedFromTheBootVolumesOwnStart) {
    struct Case {
        const char* name;
        bool wipeFatBootSector;  // C: no longer passes as FAT: its files count from the partition start
        uint8_t flag0, flag1;    // boot flags of entry 0 (C:) and entry 1 (not FAT)
    } cases[] = {
        {"FAT boot volume, active", false, 0x80, 0},
        {"boot volume that is not FAT", true, 0x80, 0},
        {"another partition active too", false, 0x80, 0x80},
        {"only another partition active", false, 0, 0x80},
        {"no active entry", false, 0, 0},
    };
    bootDisk();
    // Computed while the boot sector is intact, because some cases below overwrite it with zeros.
    const uint64_t dataStart = volumeDataStart();
    const std::vector<uint8_t> bootSector = sectorOf("boot.img", 2048);
    const std::vector<uint8_t> zeros(512, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        putSector("boot.img", 2048, c.wipeFatBootSector ? zeros.data() : bootSector.data());
        VarnoTest::writeFile(host("c/VAVADURE.DAT"), std::string(1 << 20, 'x'));
        Service::resetProcessState();
        Service::VirtualPartitionState& state = Service::virtualPartitionState();
        state.bytesPerSector = 512;
        state.sectorsPerCylinder = 1008;
        // Setting the slot directly stands in for findFreeSlot, so the test depends on modifyMBR
        // alone.
        state.slot = 3;
        state.fileStartSector = 100;
        state.requestedSizeMegabytes = 1;
        uint8_t mbr[512];
        ASSERT_EQ(Result::success, readBootDriveMBR(mbr));
        // The flags are changed in the buffer only; the table on the disk stays the same for all
        // cases.
        mbr[kTable] = c.flag0;
        mbr[kTable + kEntry] = c.flag1;
        // A null path for the saved copy is accepted, and the step still succeeds.
        ASSERT_EQ(Result::success, modifyMBR(mbr, nullptr)) << Service::lastErrorText();
        // Without a FAT the file begins at 2,048 + 100 = 2,148. Adding 1,007 before the division
        // rounds up, so the partition starts at cylinder 3, sector 3,024, and its offset in the
        // file is 876 * 512 = 448,512 bytes.
        const uint64_t fileStart = (c.wipeFatBootSector ? 2048 : dataStart) + 100;
        const uint64_t start = (fileStart + 1007) / 1008 * 1008;
        EXPECT_EQ(start, state.partitionStartSector);
        EXPECT_EQ((start - fileStart) * 512, state.fileOffset);
        // The input must not be replaced by the absolute or the rounded sector; a second call
        // would then add the volume's start again and land elsewhere.
        EXPECT_EQ(100u, state.fileStartSector);
        // A front end that retries the step gets the same entry.
        uint8_t again[512];
        ASSERT_EQ(Result::success, readBootDriveMBR(again));
        again[kTable] = c.flag0;
        again[kTable + kEntry] = c.flag1;
        ASSERT_EQ(Result::success, modifyMBR(again, nullptr));
        EXPECT_EQ(start, state.partitionStartSector);
        EXPECT_EQ(0, std::memcmp(mbr, again, 512));
    }
    putSector("boot.img", 2048, bootSector.data());
}

// Each case breaks one precondition or one operation of modifyMBR. Whatever fails, the caller's
// buffer must come back unchanged, so that a caller who writes it anyway puts the old sector back.
TEST_F(Mbr, ModifyMbrFailures) {
    bootDisk();
    struct Case {
        const char* name;
        uint32_t cylinder;     // sectors per cylinder in the state
        uint32_t slot;
        bool volumeUnopened;   // the boot volume cannot be opened to find where it lies
        bool noFile;           // VAVADURE.DAT is missing: its start cannot be cleared
        bool saveFails;        // the saved copy cannot be written
        int code;
        const char* text;      // the start of the last-error text, "" for any
    } cases[] = {
        {"boot volume not found", 1008, 3, true, false, false, Result::noActiveEntry,
         "The boot volume C: cannot be opened to find where it lies on the boot disk"},
        {"no geometry from an earlier step", 0, 3, false, false, false, Result::lowLevelAbortReported, ""},
        {"no slot chosen", 1008, Service::noSlot, false, false, false, Result::lowLevelAbortReported, ""},
        {"partition file missing", 1008, 3, false, true, false, Result::lowLevelAbortReported, ""},
        {"saved copy not written", 1008, 3, false, false, true, Result::lowLevelAbortReported, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service::resetProcessState();
        if (c.noFile)
            std::remove(host("c/VAVADURE.DAT").c_str());
        else
            VarnoTest::writeFile(host("c/VAVADURE.DAT"), std::string(1 << 20, 'x'));
        // A copy left by an earlier case could otherwise pass for one written by this call.
        std::remove(host("c/MBR.BIN").c_str());
        Service::VirtualPartitionState& state = Service::virtualPartitionState();
        state.bytesPerSector = 512;
        state.sectorsPerCylinder = c.cylinder;
        state.slot = c.slot;
        state.requestedSizeMegabytes = 8;
        uint8_t mbr[512];
        // The read comes before the faults are set, so its own opens of the disk do not use them
        // up.
        ASSERT_EQ(Result::success, readBootDriveMBR(mbr));
        const std::vector<uint8_t> before(mbr, mbr + 512);
        // The first open finds the boot disk, the second where the volume lies on it.
        if (c.volumeUnopened) Emulation::failCall("CreateFileA", 2, ERROR_ACCESS_DENIED, "\\\\.\\C:");
        if (c.saveFails) Emulation::failCall("WriteFile", 1, ERROR_DISK_FULL, "MBR.BIN");
        EXPECT_EQ(c.code, modifyMBR(mbr, "C:\\MBR.BIN"));
        // Faults are removed before the checks, so none is left waiting for the next case.
        Emulation::clearFaults();
        // Compares only as many characters as the expected text has, so an empty one matches
        // whatever was set.
        EXPECT_EQ(0, Service::lastErrorText().compare(0, std::strlen(c.text), c.text)) << Service::lastErrorText();
        EXPECT_EQ(0, std::memcmp(mbr, before.data(), 512));
        if (c.saveFails) {
            // A missing or partial file is accepted, but not a full sector that would look like a
            // good copy.
            EXPECT_NE(512u, VarnoTest::readFile(host("c/MBR.BIN")).size());
        }
    }
}

// The hidden forms tried here, 11h, 16h and 1Fh, lose their 10h bit: 16h becomes 06h. Type 10h
// itself stays, as clearing the bit would leave 0, the mark of an empty entry. 20h, 04h and 0Eh do
// not have the bit and stay too.
TEST_F(Mbr, EnableSlotMakesOneEntryActiveAndUnhidesIt) {
    struct Case {
        uint8_t type, expected;
    } cases[] = {{0x16, 0x06}, {0x11, 0x01}, {0x1F, 0x0F}, {0x10, 0x10}, {0x20, 0x20}, {0x04, 0x04}, {0x0E, 0x0E}};
    for (const Case& c : cases) {
        uint8_t mbr[512] = {0};
        // All four entries begin active and hidden, so the test sees both effects: the other three
        // must lose the flag 80h yet keep type 16h, since only the chosen entry is unhidden.
        for (unsigned i = 0; i < 4; ++i) {
            mbr[kTable + i * kEntry] = 0x80;
            mbr[kTable + i * kEntry + 4] = 0x16;
        }
        mbr[kTable + 2 * kEntry + 4] = c.type;
        Service::enableSlot(mbr, 2);
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(i == 2 ? 0x80 : 0, mbr[kTable + i * kEntry]) << int(c.type);
            EXPECT_EQ(i == 2 ? c.expected : 0x16, mbr[kTable + i * kEntry + 4]) << int(c.type);
        }
    }
}

}  // namespace
