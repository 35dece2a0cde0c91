// Cluster moves on the NT family: retrieval pointers, the volume bitmap and the move request of
// the filesystem driver, sent through NtFsControlFile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/win32api.h"
#include "service/DefragmentFile.h"

class DefragmentFileNT : public DefragmentFile {
public:
    // Files under this many clusters are tried at this many places per free run at most: their
    // bulk move is empty, so a failed try advances by a single cluster.
    static const unsigned kSmallFileTriesPerRun = 16;

    explicit DefragmentFileNT(const std::string& path);
    ~DefragmentFileNT() override;

    // True when the file ends up in one extent.
    bool defragment();
    // First cluster of the file's first extent, and that plus its count (0 without clusters).
    uint64_t getFirstCluster();
    uint64_t getEndCluster();

    std::vector<Extent> getFileExtents() override;
    // Whether the last getFileExtents listed the whole file (no request failed on the way).
    bool lastListingComplete() const { return listingComplete_; }
    std::vector<Extent> getFreeRuns() override;
    bool moveClusters(const std::string& file, uint64_t firstFileCluster, uint64_t targetCluster,
                      uint64_t count) override;

private:
    typedef NTSTATUS(WINAPI* NtFsControlFileFunction)(HANDLE file, HANDLE event, PVOID apc, PVOID apcContext,
                                                      PIO_STATUS_BLOCK status, ULONG code, PVOID in, ULONG inSize,
                                                      PVOID out, ULONG outSize);
    // The request's final status; a pending one is waited for on `waitOn`.
    NTSTATUS control(HANDLE target, HANDLE waitOn, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize);
    HANDLE openFile(const std::string& file);

    HANDLE volume_ = INVALID_HANDLE_VALUE;
    NtFsControlFileFunction ntFsControlFile_ = nullptr;
    bool moveFailed_ = false;
    bool listingComplete_ = false;
};
