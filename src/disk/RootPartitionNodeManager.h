// The root of every drive's partition tree, loaded once per drive through the disk formats.
#pragma once

#include <vector>

#include "disk/DiskDrive.h"
#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

class RootPartitionNodeManager {
public:
    class Observer {
    public:
        virtual ~Observer() {}
        virtual void onRootLoaded(DiskDrive& drive, PartitionNode& root) = 0;
    };

    ~RootPartitionNodeManager();
    // The cached root, or the first root a disk format makes of the drive; never null.
    PartitionNodePtr getRootNode(DiskDrivePtr drive);
    void addObserver(Observer* observer);
    void removeObserver(Observer* observer);

private:
    struct Entry {
        DiskDrivePtr drive;
        PartitionNodePtr root;
    };
    std::vector<Entry> roots_;
    std::vector<Observer*> observers_;
};

// The manager of the running call, made on first use and destroyed by the at-exit manager
// (the drives it holds roots for go with the disk manager at the same time).
RootPartitionNodeManager& getRootPartitionNodeManager();

}  // namespace Disk
}  // namespace Varno
