// A file or directory of a host-directory drive, opened through CreateFile.
#pragma once

#include <sys/stat.h>

#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {

class HostFile : public FileObject {
public:
    ~HostFile() override;

    int fd = -1;
    std::string hostPath;
    std::string windowsPath;
    char drive = 0;
    bool directory = false;
    bool deleteOnClose = false;
    DWORD share = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;  // a plain file: a short read is its end

    DWORD readAt(uint64_t offset, void* buffer, DWORD size, DWORD* done) override;
    DWORD writeAt(uint64_t offset, const void* buffer, DWORD size, DWORD* done) override;
    DWORD getSize(uint64_t* size) override;
    DWORD setSize(uint64_t size) override;
    DWORD flush() override;
    DWORD lockRange(uint64_t start, uint64_t length, RangeLock kind, bool wait) override;
    DWORD getTimes(FILETIME* creation, FILETIME* access, FILETIME* write) override;
    DWORD setTimes(const FILETIME* creation, const FILETIME* access, const FILETIME* write) override;
    DWORD information(BY_HANDLE_FILE_INFORMATION* info) override;
};

// The sharing rules between handles of one file: null when a new handle with `access` and `share`
// may be opened on the file `st` describes, else the error (ERROR_SHARING_VIOLATION).
DWORD checkSharing(const struct stat& st, DWORD access, DWORD share);
// Whether the file may be deleted or renamed while its handles stay open.
DWORD checkDeleteSharing(const std::string& hostPath);
// Open handles take part in the sharing checks until they are closed.
void trackOpenFile(HostFile* file);

struct HostTimes {
    FILETIME creation, access, write;
};

FILETIME fileTimeOf(const struct timespec& when);
struct timespec timespecOf(const FILETIME& when);
// The host keeps no creation time that can be set; the emulation remembers the ones set.
HostTimes hostTimes(const std::string& hostPath, const struct stat& st);
DWORD setHostTimes(HostFile& file, const FILETIME* creation, const FILETIME* access, const FILETIME* write);
void forgetCreationTime(const std::string& hostPath);

}  // namespace Emulation
}  // namespace Varno
