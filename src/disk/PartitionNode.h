// The unit on which a filesystem is recognised, formatted and mounted: storage with a role, a
// format and a block device. Partition trees are made of nodes; a node can also stand alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CountedPtr.h"
#include "disk/BlockDevice.h"

namespace Varno {
namespace Disk {

class PartitionNode;
typedef Core::CountedPtr<PartitionNode> PartitionNodePtr;

// Role and format codes used outside the partition tree code.
enum PartitionRole {
    RoleUnknown = 0,
    RoleUnformatted = 1,
    RoleData = 2,
};

enum PartitionFormat {
    FormatUnknown = 0,
    FormatUnformatted = 1,
    FormatFat12 = 3,
    FormatFat16 = 4,
};

class PartitionNode {
public:
    class Observer {
    public:
        virtual ~Observer() {}
        virtual void onNodeChanged(PartitionNode& node) = 0;
        virtual void onNodeDestroyed(PartitionNode& node) = 0;
    };

    virtual ~PartitionNode();
    virtual int getRole() = 0;
    virtual int getFormat() = 0;
    // False when the node cannot change its classification.
    virtual bool setRoleAndFormat(int role, int format);
    virtual std::string getDescription();
    virtual bool isHidden();
    virtual bool isActive();
    virtual bool isPrimary();
    virtual uint64_t getSlot();
    virtual std::string getIdentityText();
    virtual std::string getVolumePath();
    virtual BlockDevicePtr getBlockDevice() = 0;
    virtual void setBlockDevice(BlockDevicePtr device);
    // Reports the blocks the node's own metadata (partition tables, database) occupies.
    virtual void callbackOnMetaDataBlocks(BlockCallback& callback);
    virtual PartitionNodePtr createCopy();
    virtual uint32_t getChildCount();
    virtual PartitionNodePtr getChild(uint32_t index);
    // Editing queries: ordinary nodes answer false; free-space nodes answer true.
    virtual bool canCreateChildren();
    virtual bool allowTruncation(uint64_t start, uint64_t count);
    virtual bool allowRemoval();
    virtual bool allowChild(uint64_t start, uint64_t count, int role);
    virtual bool acceptsNode(PartitionNode& node);
    virtual bool doHide();
    virtual void doUnHide();
    virtual bool doActivate();
    virtual void doDeActivate();
    virtual void setLabelText(const std::string& text);
    virtual PartitionNodePtr doAddChild(uint64_t start, uint64_t count, int role, int format,
                                        const std::string& description);
    virtual bool canDeleteChild(PartitionNode& child);
    virtual void doDeleteChild(PartitionNode& child);
    virtual bool doTruncateChild(PartitionNode& child, uint64_t newCount);

    // Observers are not owned; each must remove itself before it dies.
    void addObserver(Observer* observer);
    void removeObserver(Observer* observer);

protected:
    PartitionNode() = default;
    void notifyChanged();

private:
    PartitionNode(const PartitionNode&) = delete;
    PartitionNode& operator=(const PartitionNode&) = delete;

    std::vector<Observer*> observers_;
};

}  // namespace Disk
}  // namespace Varno
