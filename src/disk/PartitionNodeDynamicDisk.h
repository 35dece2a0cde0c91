// Nodes for the areas of a dynamic disk: the private header, the database and the data area.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/DynamicDiskDatabase.h"
#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

// These values travel through the same int getRole() as the roles of the volume tree, where 22 and
// 23 are taken, so a new value must differ from those too.
enum DynamicDiskRole {
    DynamicRoleHeader = 16,
    DynamicRoleDatabase = 17,
    DynamicRoleData = 19,
};

class PartitionNodeDynamicDiskHeader : public PartitionNode {
public:
    PartitionNodeDynamicDiskHeader(BlockDevicePtr disk, const std::vector<uint8_t>& sector);
    int getRole() override;
    int getFormat() override;
    std::string getDescription() override;
    BlockDevicePtr getBlockDevice() override;
    void callbackOnMetaDataBlocks(BlockCallback& callback) override;
    // The reference points into the node, so it must not outlive it.
    const std::vector<uint8_t>& getSector() const { return sector_; }

private:
    BlockDevicePtr device_;
    // The header bytes as they were at construction; later writes to the disk do not show up here.
    std::vector<uint8_t> sector_;
};

class PartitionNodeDynamicDiskDatabase : public PartitionNode {
public:
    PartitionNodeDynamicDiskDatabase(BlockDevicePtr area, DynamicDiskDatabasePtr database);
    int getRole() override;
    int getFormat() override;
    std::string getDescription() override;
    BlockDevicePtr getBlockDevice() override;
    void callbackOnMetaDataBlocks(BlockCallback& callback) override;
    // Hands out the parsed form; the raw blocks are reached through getBlockDevice().
    const DynamicDiskDatabasePtr& getDatabase() const { return database_; }

private:
    BlockDevicePtr device_;
    // Supplied by the creator alongside the area and not parsed from device_, so the two must
    // belong to the same disk.
    DynamicDiskDatabasePtr database_;
};

class PartitionNodeDynamicDiskData : public PartitionNode {
public:
    PartitionNodeDynamicDiskData(BlockDevicePtr area, const std::string& diskId);
    int getRole() override;
    int getFormat() override;
    std::string getDescription() override;
    std::string getIdentityText() override;
    BlockDevicePtr getBlockDevice() override;

private:
    BlockDevicePtr device_;
    // Returned as the identity text, which tells the data areas of several disks apart where role
    // and description are the same.
    std::string diskId_;
};

}  // namespace Disk
}  // namespace Varno
