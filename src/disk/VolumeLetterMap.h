// Which drive letter the operating system gives a partition: NT volumes by their first disk
// extent, Windows 9x letters by the DOS drive map (BIOS unit and partition start).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Varno {
namespace Disk {

class VolumeLetterMap {
public:
    struct Entry {
        uint32_t drive;  // NT disk number, or BIOS unit on Windows 9x
        uint64_t start;  // first sector on that disk
        std::string root;  // "C:\"
    };

    // The letters of the running system.
    static VolumeLetterMap load();
    // The root path of the volume that starts at `start` of `drive`, or empty.
    std::string find(uint32_t drive, uint64_t start) const;
    // Whether the system places the volume of `root` ("C:\") on a disk.
    bool placesRoot(const std::string& root) const;
    void add(const Entry& entry) { entries_.push_back(entry); }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// The map of the running call, loaded on first use and destroyed by the at-exit manager.
const VolumeLetterMap& getVolumeLetterMap();

}  // namespace Disk
}  // namespace Varno
