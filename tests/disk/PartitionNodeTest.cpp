/*
 * Exercises a partition node built directly from a block device, a role, a format and a
 * description, with no disk layout behind it. The given values come back unchanged, while
 * questions and operations it has no answer for yield false, zero, null or empty text. A counting
 * observer and the device pointers' use counts then show when the node signals a change and when
 * it lets go of a device.
 */
#include <gtest/gtest.h>

#include "core/CountedPtr.h"
#include "disk/BlockDeviceDummy.h"
#include "disk/PartitionNodeGeneric.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

class CountingObserver : public PartitionNode::Observer {
public:
    void onNodeChanged(PartitionNode&) override { ++changed; }
    void onNodeDestroyed(PartitionNode&) override { ++destroyed; }
    int changed = 0;
    int destroyed = 0;
};

TEST(PartitionNodeGenericTest, ReportsWhatItWasMadeWithAndTheDefaultsOtherwise) {
    BlockDevicePtr device(new BlockDeviceDummy(2880, 512));
    PartitionNodePtr node(new PartitionNodeGeneric(device, RoleData, FormatFat12, ""));
    // Compared as plain numbers, so renumbering RoleData or the format constants fails here too.
    EXPECT_EQ(node->getRole(), 2);
    EXPECT_EQ(node->getFormat(), 3);
    EXPECT_EQ(node->getChildCount(), 0u);
    EXPECT_TRUE(node->getChild(0).isNull());
    EXPECT_FALSE(node->isActive());
    EXPECT_FALSE(node->isHidden());
    EXPECT_FALSE(node->isPrimary());
    EXPECT_EQ(node->getSlot(), 0u);
    EXPECT_EQ(node->getDescription(), "");
    EXPECT_EQ(node->getIdentityText(), "");
    EXPECT_EQ(node->getVolumePath(), "");
    EXPECT_TRUE(node->createCopy().isNull());
    EXPECT_FALSE(node->doActivate());
    EXPECT_FALSE(node->doHide());
    EXPECT_FALSE(node->allowRemoval());
    EXPECT_FALSE(node->canCreateChildren());
    EXPECT_TRUE(node->doAddChild(0, 10, RoleData, FormatFat16, "").isNull());
    ASSERT_TRUE(node->getBlockDevice());
    EXPECT_EQ(node->getBlockDevice()->getBlockCount(), 2880u);
    EXPECT_EQ(node->getBlockDevice().get(), device.get());
}

TEST(PartitionNodeGenericTest, NeverChangesItsClassification) {
    PartitionNodeGeneric node(BlockDevicePtr(new BlockDeviceDummy(100, 512)), RoleData, FormatFat16,
                              "file");
    EXPECT_FALSE(node.setRoleAndFormat(1, 1));
    EXPECT_EQ(node.getRole(), 2);
    EXPECT_EQ(node.getFormat(), 4);
    EXPECT_EQ(node.getDescription(), "file");
}

TEST(PartitionNodeGenericTest, KeepsItsDeviceAliveAndCanReplaceIt) {
    BlockDevicePtr first(new BlockDeviceDummy(100, 512));
    BlockDevicePtr second(new BlockDeviceDummy(200, 512));
    // Declared outside the inner block because the node still calls the observer while it is being
    // destroyed.
    CountingObserver observer;
    {
        PartitionNodeGeneric node(first, RoleData, FormatFat16, "");
        node.addObserver(&observer);
        // One reference is the local pointer, the other the node's; after the replacement below
        // only the local one is left.
        EXPECT_EQ(first.useCount(), 2);
        node.setBlockDevice(second);
        EXPECT_EQ(first.useCount(), 1);
        EXPECT_EQ(node.getBlockDevice()->getBlockCount(), 200u);
        EXPECT_EQ(observer.changed, 1);
    }
    EXPECT_EQ(second.useCount(), 1);
    EXPECT_EQ(observer.destroyed, 1);
}

}  // namespace
