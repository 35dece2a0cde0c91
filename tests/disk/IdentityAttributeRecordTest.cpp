// The identity attribute record and its attribute string.
#include <gtest/gtest.h>

#include "disk/IdentityAttributeRecord.h"

using namespace Varno::Disk;

// Fills records through the setters or from a disk extent and compares the whole string, in which
// the disk's attributes nest inside the volume's and unset ones are left out.
TEST(IdentityAttributeRecord, BuildsTheAttributeString) {
    IdentityAttributeRecord onlyBios;
    onlyBios.setBiosId(128);
    onlyBios.setPartitionOffset(63);
    EXPECT_EQ("<Volume=<Disk=<DiskBiosId=128>,PartitionOffset=63>>", onlyBios.toAttributeString());
    // Two setters give four bits: the BIOS number also marks the disk as known, the offset the
    // volume.
    EXPECT_EQ(uint32_t(IdentityAttributeRecord::BiosId | IdentityAttributeRecord::DiskKnown |
                       IdentityAttributeRecord::PartitionOffset | IdentityAttributeRecord::VolumeKnown),
              onlyBios.mask());

    IdentityAttributeRecord full;
    // Quotes and backslashes inside the text come out with a backslash before them.
    full.setModelNumber("WD \"Blue\" 1\\2");
    full.setSerialNumber("S1");
    full.setBiosId(129);
    full.setSignature9x(305419896);
    full.setSignatureNt(305419896);
    EXPECT_TRUE(full.has(IdentityAttributeRecord::DiskKnown));
    EXPECT_FALSE(full.has(IdentityAttributeRecord::VolumeKnown));
    EXPECT_EQ("<Volume=<Disk=<DiskModelNumber=\"WD \\\"Blue\\\" 1\\\\2\",DiskSerialNumber=\"S1\",DiskBiosId=129,"
              "DiskSignature9x=305419896,DiskSignatureNt=305419896>>>",
              full.toAttributeString());

    DiskExtentInfo extent;
    extent.hasNumericId = true;
    // 0x80 is written in decimal, as 128.
    extent.numericId = 0x80;
    extent.startBlock = 2048;
    IdentityAttributeRecord fromExtent;
    fromExtent.collect(extent);
    EXPECT_EQ("<Volume=<Disk=<DiskBiosId=128>,PartitionOffset=2048>>", fromExtent.toAttributeString());
}
