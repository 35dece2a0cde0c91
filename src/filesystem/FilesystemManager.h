// Recognises what a partition holds by asking the registered types in priority order, and
// remembers the answer. Per-call singleton.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "disk/PartitionNode.h"
#include "filesystem/FilesystemRecognition.h"
#include "filesystem/FilesystemType.h"

namespace Varno {
namespace Filesystem {

class FilesystemManager {
public:
    class Observer {
    public:
        Observer();
        virtual ~Observer();
        virtual void onPrepareForFormat(const Disk::PartitionNodePtr& node) = 0;
    };

    static FilesystemManager& instance();

    // Null when no type recognises the node.
    FilesystemType* getFilesystemType(const Disk::PartitionNodePtr& node);
    FilesystemRecognitionPtr getRecognition(const Disk::PartitionNodePtr& node);
    // TypeUnrecognised (7FFFh) when nothing recognises the node.
    int getFilesystemTypeNumber(const Disk::PartitionNodePtr& node);
    WString getVolumeName(const Disk::PartitionNodePtr& node);
    // Lets every observer release the node, then forgets its recognition.
    void prepareForFormat(const Disk::PartitionNodePtr& node);
    const std::vector<std::unique_ptr<FilesystemType>>& getTypes();

    ~FilesystemManager();

private:
    FilesystemManager();
    struct Known {
        Disk::PartitionNodePtr node;  // keeps the key's address from being reused
        FilesystemType* type;
        FilesystemRecognitionPtr record;
    };
    const Known* recognise(const Disk::PartitionNodePtr& node);

    std::vector<std::unique_ptr<FilesystemType>> types_;
    bool built_ = false;
    std::map<Disk::PartitionNode*, Known> known_;
    std::vector<Observer*> observers_;

    friend class Observer;
};

}  // namespace Filesystem
}  // namespace Varno
