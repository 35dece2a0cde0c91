// Where the boot volume is: its root ("C:\") and the virtual partition file in that root.
#pragma once

#include <string>

namespace Varno {
namespace Service {

// The root of the boot volume; 28 when it cannot be found, 0 on success.
int getBootPath(std::string& path);

// The boot path followed by "VAVADURE.DAT"; the code of getBootPath on failure.
int getVirtualPartitionPath(std::string& path);

}  // namespace Service
}  // namespace Varno
