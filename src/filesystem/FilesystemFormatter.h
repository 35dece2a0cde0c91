// Creates a new filesystem of a chosen format on a partition. Per-call singleton.
#pragma once

#include <utility>
#include <vector>

#include "disk/PartitionNode.h"
#include "filesystem/FilesystemType.h"

namespace Varno {
namespace Filesystem {

class FilesystemFormatter {
public:
    static FilesystemFormatter& instance();
    ~FilesystemFormatter();

    bool format(FilesystemError& error, const Disk::PartitionNodePtr& node, bool lockForce, int typeId,
                const WString& label, uint64_t option1, uint64_t option2, const std::vector<uint8_t>& bootTemplate);

private:
    FilesystemFormatter();
    std::vector<std::pair<int, FilesystemType*>> formats_;
};

}  // namespace Filesystem
}  // namespace Varno
