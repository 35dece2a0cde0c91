/*
 * Gathers a file's scattered clusters into one free run by sending requests to the filesystem
 * driver. defragment lists the file's extents and the volume's free runs, then offers places to
 * moveClusters until the file lies in one piece. A move is confirmed by listing the file again, so
 * success rests on the new layout as well as on the driver's status. The requests go through
 * control, using the entry point that the constructor looked up.
 */
#include "service/DefragmentFileNT.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/TraceStack.h"
#include "core/LittleEndian.h"
#include "platform/ProcAddress.h"

namespace {

const NTSTATUS kStatusPending = static_cast<NTSTATUS>(0x00000103);
const NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005u);
const ULONG kRetrievalOutput = 4112;
const ULONG kBitmapOutput = 4120;
const uint64_t kBitsPerRequest = 32768;
const uint64_t kNoCluster = ~uint64_t(0);  // a virtual cluster with no place on the volume

const size_t kExtentsAt = offsetof(RETRIEVAL_POINTERS_BUFFER, Extents);
const size_t kExtentSize = sizeof(RETRIEVAL_POINTERS_BUFFER::Extents[0]);
const size_t kBitsAt = offsetof(VOLUME_BITMAP_BUFFER, Buffer);

}  // namespace

// Neither a failed open nor a missing function is reported here: control then refuses the requests
// that need them, so listings come back empty and moves fail.
DefragmentFileNT::DefragmentFileNT(const std::string& path) : DefragmentFile(path) {
    VARNO_TRACE("DefragmentFileNT", "constructor");
    volume_ = CreateFileA(volumePath_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (!ntdll) ntdll = LoadLibraryA("ntdll.dll");
    ntFsControlFile_ = Varno::Win32::procAddress<NtFsControlFileFunction>(ntdll, "NtFsControlFile");
}

DefragmentFileNT::~DefragmentFileNT() {
    VARNO_TRACE("DefragmentFileNT", "destructor");
    if (volume_ != INVALID_HANDLE_VALUE) CloseHandle(volume_);
}

HANDLE DefragmentFileNT::openFile(const std::string& file) {
    return CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_NO_BUFFERING, nullptr);
}

NTSTATUS DefragmentFileNT::control(HANDLE target, HANDLE waitOn, ULONG code, void* in, ULONG inSize, void* out,
                                   ULONG outSize) {
    if (!ntFsControlFile_ || target == INVALID_HANDLE_VALUE) return STATUS_PROCEDURE_NOT_FOUND;
    IO_STATUS_BLOCK status;
    std::memset(&status, 0, sizeof status);
    NTSTATUS result = ntFsControlFile_(target, nullptr, nullptr, nullptr, &status, code, in, inSize, out, outSize);
    // The driver writes into status, which lives in this call's frame, so the function must not
    // return before the request has ended.
    if (result == kStatusPending) {
        WaitForSingleObject(waitOn, INFINITE);
        result = status.Status;
    }
    return result;
}

// The driver gives each extent as the file cluster after its end and its volume cluster, so
// lengths are differences: from a start of 0, (4, 100) and (10, 104) become one extent at 100 with
// 10 clusters. A failed open or request returns what was gathered so far, with lastListingComplete
// false.
std::vector<DefragmentFile::Extent> DefragmentFileNT::getFileExtents() {
    VARNO_TRACE("DefragmentFileNT", "getFileExtents");
    std::vector<Extent> extents;
    listingComplete_ = false;
    HANDLE file = openFile(path_);
    if (file == INVALID_HANDLE_VALUE) return extents;
    // LARGE_INTEGER elements keep the output area aligned for the driver.
    std::vector<LARGE_INTEGER> area(kRetrievalOutput / sizeof(LARGE_INTEGER));
    uint8_t* out = reinterpret_cast<uint8_t*>(area.data());
    uint64_t vcn = 0;
    // Kept across requests, so neighbours split between two answers are still merged. A hole sets
    // it to false, which keeps the extents on either side apart.
    bool lastMapped = false;
    for (;;) {
        STARTING_VCN_INPUT_BUFFER in;
        in.StartingVcn.QuadPart = static_cast<LONGLONG>(vcn);
        std::memset(out, 0, kRetrievalOutput);
        NTSTATUS status = control(file, file, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof in, out, kRetrievalOutput);
        if (status != STATUS_SUCCESS && status != kStatusBufferOverflow) break;
        if (status == STATUS_SUCCESS) listingComplete_ = true;
        uint32_t count = Varno::le32(out);
        uint32_t room = static_cast<uint32_t>((kRetrievalOutput - kExtentsAt) / kExtentSize);
        count = std::min(count, room);
        uint64_t previous = Varno::le64(out + offsetof(RETRIEVAL_POINTERS_BUFFER, StartingVcn));
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* pair = out + kExtentsAt + i * kExtentSize;
            uint64_t next = Varno::le64(pair);
            uint64_t lcn = Varno::le64(pair + sizeof(LARGE_INTEGER));
            if (next <= previous) {
                count = 0;  // a driver answer that goes backwards ends the listing
                listingComplete_ = false;
                break;
            }
            if (lcn != kNoCluster) {
                uint64_t length = next - previous;
                if (lastMapped && !extents.empty() && extents.back().cluster + extents.back().count == lcn)
                    extents.back().count += length;
                else
                    extents.push_back({lcn, length});
            }
            lastMapped = lcn != kNoCluster;
            previous = next;
        }
        // An overflow answer without extents brings no progress, so asking again could go on for
        // ever.
        if (status != kStatusBufferOverflow || count == 0) break;
        vcn = previous;
    }
    CloseHandle(file);
    return extents;
}

std::vector<DefragmentFile::Extent> DefragmentFileNT::getFreeRuns() {
    VARNO_TRACE("DefragmentFileNT", "getFreeRuns");
    std::vector<Extent> runs;
    std::vector<LARGE_INTEGER> area(kBitmapOutput / sizeof(LARGE_INTEGER));
    uint8_t* out = reinterpret_cast<uint8_t*>(area.data());
    // Lives outside the loop so that a free run crossing the end of one answer continues in the
    // next.
    Extent current{0, 0};
    uint64_t lcn = 0;
    for (;;) {
        STARTING_LCN_INPUT_BUFFER in;
        in.StartingLcn.QuadPart = static_cast<LONGLONG>(lcn);
        std::memset(out, 0, kBitmapOutput);
        NTSTATUS status = control(volume_, volume_, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, out, kBitmapOutput);
        if (status != STATUS_SUCCESS && status != kStatusBufferOverflow) break;
        uint64_t start = Varno::le64(out + offsetof(VOLUME_BITMAP_BUFFER, StartingLcn));
        uint64_t size = Varno::le64(out + offsetof(VOLUME_BITMAP_BUFFER, BitmapSize));
        uint64_t bits = std::min<uint64_t>({size, kBitsPerRequest, uint64_t(kBitmapOutput - kBitsAt) * 8});
        const uint8_t* map = out + kBitsAt;
        for (uint64_t i = 0; i < bits; ++i) {
            // Bits count from the lowest of each byte, and a set bit means used: a first byte of
            // 0x0F leaves clusters start + 4 to start + 7 free.
            bool used = (map[i / 8] >> (i % 8)) & 1;
            if (!used) {
                if (current.count == 0) current.cluster = start + i;
                ++current.count;
            } else if (current.count > 0) {
                runs.push_back(current);
                current.count = 0;
            }
        }
        if (status != kStatusBufferOverflow || bits == 0) break;
        lcn = start + bits;
    }
    if (current.count > 0) runs.push_back(current);
    return runs;
}

bool DefragmentFileNT::moveClusters(const std::string& file, uint64_t firstFileCluster, uint64_t targetCluster,
                                    uint64_t count) {
    VARNO_TRACE("DefragmentFileNT", "moveClusters");
    if (count == 0 || count > 0xFFFFFFFFu) return false;
    HANDLE handle = openFile(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    MOVE_FILE_DATA move;
    std::memset(&move, 0, sizeof move);
    move.FileHandle = handle;
    move.StartingVcn.QuadPart = static_cast<LONGLONG>(firstFileCluster);
    move.StartingLcn.QuadPart = static_cast<LONGLONG>(targetCluster);
    move.ClusterCount = static_cast<DWORD>(count);
    NTSTATUS status = control(volume_, handle, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0);
    CloseHandle(handle);
    bool moved = status == STATUS_SUCCESS;
    if (!moved) {
        moveFailed_ = true;
        return false;
    }
    // The driver may have put the clusters elsewhere than asked, after a failed move too: look
    // where they are now.
    uint64_t vcn = 0;
    // Adding up the extent counts gives the file position. After 32 clusters at 1000 and a tail of
    // 5 at 1032 the listing is one extent (1000, 37): into is 32, 1000 + 32 is the target and 37 -
    // 32 covers the 5. This listing also replaces the value of lastListingComplete.
    for (const Extent& extent : getFileExtents()) {
        if (firstFileCluster >= vcn && firstFileCluster < vcn + extent.count) {
            uint64_t into = firstFileCluster - vcn;
            return extent.cluster + into == targetCluster && extent.count - into >= count;
        }
        vcn += extent.count;
    }
    return false;
}

bool DefragmentFileNT::defragment() {
    VARNO_TRACE("DefragmentFileNT", "defragment");
    std::vector<Extent> extents = getFileExtents();
    if (extents.empty()) return false;
    if (extents.size() == 1) return true;
    uint64_t total = 0;
    for (const Extent& e : extents) total += e.count;
    std::vector<Extent> runs = getFreeRuns();
    std::reverse(runs.begin(), runs.end());
    // Whole sixteens move first and the rest after them: 37 clusters give a bulk of 32 and a tail
    // of 5, while 9 give a bulk of 0 and go in the second move alone.
    const uint64_t bulk = total & ~uint64_t(15);
    for (Extent run : runs) {
        unsigned tries = 0;
        // The run must be larger than the file, not just equal. For 37 clusters, a run of 100 is
        // tried at offsets 0 and 32; then 36 are left and the next run follows. The count stays
        // above the step, so the subtraction cannot wrap.
        while (run.count > total) {
            bool moved = bulk == 0 || moveClusters(path_, 0, run.cluster, bulk);
            if (moved && total != bulk) moved = moveClusters(path_, bulk, run.cluster + bulk, total - bulk);
            if (moved) return true;
            if (bulk == 0 && ++tries >= kSmallFileTriesPerRun) break;
            // When the bulk moved but its tail failed, the bulk now fills its target, so the next
            // try starts past it and moves the file again from cluster 0.
            const uint64_t step = bulk ? bulk : 1;
            run.cluster += step;
            run.count -= step;
        }
    }
    return false;
}

uint64_t DefragmentFileNT::getFirstCluster() {
    VARNO_TRACE("DefragmentFileNT", "getFirstCluster");
    std::vector<Extent> extents = getFileExtents();
    return extents.empty() ? 0 : extents.front().cluster;
}

// This is the end of the whole file only when it lies in one piece: (1000, 37) gives 1037.
uint64_t DefragmentFileNT::getEndCluster() {
    VARNO_TRACE("DefragmentFileNT", "getEndCluster");
    std::vector<Extent> extents = getFileExtents();
    return extents.empty() ? 0 : extents.front().cluster + extents.front().count;
}
