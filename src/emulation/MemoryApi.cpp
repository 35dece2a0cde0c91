// Memory: the process heap, page blocks below 4 GiB (so real-mode far pointers can hold their
// addresses), VirtualQuery from the process's own mappings, and the memory status.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emulation/EmulatedPc.h"

using namespace Varno::Emulation;

namespace {

// Only the address of this byte matters: it serves as the one heap handle, and HeapAlloc and
// HeapFree reject a handle that differs from it.
char g_processHeap;

// Maps the base address of each live VirtualAlloc block to its page-rounded length. VirtualAlloc
// adds an entry when it maps a new block and MEM_RELEASE removes it; decommitting leaves it in
// place, so the pages can be committed again.
std::map<uintptr_t, size_t>& blocks() {
    static std::map<uintptr_t, size_t> map;
    return map;
}

size_t pageSize() {
    static size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Only the low byte is looked at, so modifier bits above it are dropped. A value that isn't
// exactly one of the listed constants gives -1, which VirtualAlloc turns into
// ERROR_INVALID_PARAMETER.
int protectionOf(DWORD protect) {
    switch (protect & 0xFF) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return -1;
    }
}

// Maps `size` bytes below 4 GiB: MAP_32BIT where the host offers it, else by hinting
// addresses in the low range.
void* mapLow(size_t size, int protection) {
#ifdef MAP_32BIT
    void* p = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p != MAP_FAILED) return p;
#endif
    // Tries a hint every 128 MiB from 256 MiB upwards, also when the MAP_32BIT attempt above has
    // failed.
    for (uintptr_t hint = 0x10000000u; hint + size < 0xFFFFFFFFu; hint += 0x08000000u) {
        // Without MAP_FIXED the address is only a wish: existing mappings are never overwritten,
        // but the kernel may place the block elsewhere. Hence the check on the end of the block,
        // and the munmap before the next hint when it lies too high.
        void* q = mmap(reinterpret_cast<void*>(hint), size, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (q == MAP_FAILED) continue;
        if (reinterpret_cast<uintptr_t>(q) + size <= 0x100000000ULL) return q;
        munmap(q, size);
    }
    return nullptr;
}

// All figures are in bytes. They stay zero when /proc/meminfo can't be read, and the callers must
// cope with a zero total.
struct MemInfo {
    uint64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
};

MemInfo readMemInfo() {
    MemInfo info;
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t value;
    std::string unit;
    while (in >> key >> value) {
        // Swallows the rest of the line, so that the next read starts at a key whether or not a
        // unit followed the number.
        std::getline(in, unit);
        value *= 1024;
        if (key == "MemTotal:") info.total = value;
        else if (key == "MemAvailable:") info.available = value;
        else if (key == "SwapTotal:") info.swapTotal = value;
        else if (key == "SwapFree:") info.swapFree = value;
    }
    // A non-zero setting in the emulated machine replaces the host's figure.
    if (machine().freePhysicalMemory) info.available = machine().freePhysicalMemory;
    // Keeps available within total, or the load formula would go below zero in unsigned
    // arithmetic: 8 GiB total with 16 GiB set as free would give 100 - 200. Raising the total to
    // 16 GiB gives a load of 0.
    if (info.total < info.available) info.total = info.available;
    return info;
}

// What a 32-bit process sees of its address space.
const uint64_t kUserSpace = 0x7FFE0000ULL;

}  // namespace

HANDLE GetProcessHeap() {
    return &g_processHeap;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    if (heap != &g_processHeap) {
        setError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (injectFault("HeapAlloc")) return nullptr;
    // A request for zero bytes becomes one byte, because malloc(0) may return null and that would
    // look like a failure.
    void* p = (flags & HEAP_ZERO_MEMORY) ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
    if (!p) setError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
    if (heap != &g_processHeap) {
        setError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::free(block);
    return TRUE;
}

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
    if (injectFault("VirtualAlloc")) return nullptr;
    int protection = protectionOf(protect);
    if (size == 0 || protection < 0 || !(type & (MEM_COMMIT | MEM_RESERVE))) {
        setError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192.
    size_t length = (size + pageSize() - 1) / pageSize() * pageSize();
    if (address) {
        // Committing pages of a block reserved before.
        uintptr_t a = reinterpret_cast<uintptr_t>(address) / pageSize() * pageSize();
        // The whole range must lie inside a single block. The map is keyed by base address, so an
        // address in the middle of a block is found by walking the entries.
        for (const auto& b : blocks())
            if (a >= b.first && a + length <= b.first + b.second) {
                if (mprotect(reinterpret_cast<void*>(a), length, (type & MEM_COMMIT) ? protection : PROT_NONE) != 0) {
                    setError(ERROR_INVALID_ADDRESS);
                    return nullptr;
                }
                return reinterpret_cast<void*>(a);
            }
        setError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    // Memory that is only reserved is mapped without access; a later call with MEM_COMMIT and an
    // address inside the block opens it through mprotect.
    void* p = mapLow(length, (type & MEM_COMMIT) ? protection : PROT_NONE);
    if (!p) {
        setError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    blocks()[reinterpret_cast<uintptr_t>(p)] = length;
    return p;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type) {
    if (injectFault("VirtualFree")) return FALSE;
    auto it = blocks().find(reinterpret_cast<uintptr_t>(address));
    if (type == MEM_RELEASE) {
        // Release takes the exact base address and a size of 0, and always gives back the whole
        // block. An unknown address is reported ahead of a wrong size.
        if (size != 0 || it == blocks().end()) {
            setError(it == blocks().end() ? ERROR_INVALID_ADDRESS : ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        munmap(address, it->second);
        blocks().erase(it);
        return TRUE;
    }
    if (type == MEM_DECOMMIT) {
        uintptr_t a = reinterpret_cast<uintptr_t>(address) / pageSize() * pageSize();
        for (const auto& b : blocks())
            if (a >= b.first && a < b.first + b.second) {
                // Size 0 means everything from this page to the end of the block: for a block of
                // 0x4000 bytes at 0x10000000, address 0x10001000 gives 0x3000.
                size_t length = size == 0 ? b.first + b.second - a : (size + pageSize() - 1) / pageSize() * pageSize();
                if (a + length > b.first + b.second) break;
                // Drops the contents, so that pages committed again read as zero; the mprotect
                // after it makes any access fault until then.
                madvise(reinterpret_cast<void*>(a), length, MADV_DONTNEED);
                mprotect(reinterpret_cast<void*>(a), length, PROT_NONE);
                return TRUE;
            }
        setError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    setError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T size) {
    if (!info || size < sizeof(MEMORY_BASIC_INFORMATION)) {
        setError(ERROR_BAD_LENGTH);
        return 0;
    }
    if (injectFault("VirtualQuery")) return 0;
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    uintptr_t page = a / pageSize() * pageSize();
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t previousEnd = 0;
    std::memset(info, 0, sizeof *info);
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        char perms[8] = {0};
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) != 3) continue;
        // The kernel lists mappings in ascending order, and those that end at or below the address
        // have been skipped, so an address below this start belongs to no mapping.
        if (a < start) {
            // In the gap before this mapping.
            info->BaseAddress = reinterpret_cast<PVOID>(page);
            info->RegionSize = static_cast<SIZE_T>(start - page);
            info->State = MEM_FREE;
            info->Protect = PAGE_NOACCESS;
            return sizeof *info;
        }
        previousEnd = static_cast<uintptr_t>(end);
        if (a >= end) continue;
        bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
        // Windows has no write-only protection, so a writable mapping is reported as read-write
        // whatever its read bit says.
        DWORD protect = x ? (w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE)
                          : (w ? PAGE_READWRITE : r ? PAGE_READONLY : PAGE_NOACCESS);
        info->BaseAddress = reinterpret_cast<PVOID>(page);
        // The region runs from the queried page, not from the start of the mapping: for
        // 0x1000-0x5000 and address 0x2345, the base is 0x2000 and the size 0x3000.
        info->RegionSize = static_cast<SIZE_T>(end - page);
        info->Protect = protect;
        info->AllocationProtect = protect;
        info->State = MEM_COMMIT;
        info->AllocationBase = reinterpret_cast<PVOID>(static_cast<uintptr_t>(start));
        info->Type = MEM_PRIVATE;
        Dl_info dl;
        // Asked before the path test, since a loaded module's lines usually hold a path too. Its
        // load base replaces the start of the single mapping, so the segments of one module share
        // an AllocationBase.
        if (dladdr(address, &dl) && dl.dli_fbase) {
            info->AllocationBase = dl.dli_fbase;
            info->Type = MEM_IMAGE;
        } else if (line.find('/') != std::string::npos) {
            info->Type = MEM_MAPPED;
        }
        // A block's own base wins over the start from the maps file, because mprotect can split a
        // block into several lines and the kernel can merge neighbouring ones.
        for (const auto& b : blocks())
            if (a >= b.first && a < b.first + b.second) info->AllocationBase = reinterpret_cast<PVOID>(b.first);
        return sizeof *info;
    }
    if (a < previousEnd || a >= 0x800000000000ULL) {
        setError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Above the last mapping, the free region reaches up to 2^47, the limit used here for user
    // addresses.
    info->BaseAddress = reinterpret_cast<PVOID>(page);
    info->RegionSize = static_cast<SIZE_T>(0x800000000000ULL - page);
    info->State = MEM_FREE;
    info->Protect = PAGE_NOACCESS;
    return sizeof *info;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    // The caller must fill in dwLength beforehand; the older call below sets it itself.
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (injectFault("GlobalMemoryStatusEx")) return FALSE;
    MemInfo m = readMemInfo();
    // Percentage in use: 4 GiB available of 16 GiB gives 100 - 25 = 75. The test for zero avoids a
    // division by zero when no total was read.
    status->dwMemoryLoad = m.total ? static_cast<DWORD>(100 - m.available * 100 / m.total) : 0;
    status->ullTotalPhys = m.total;
    status->ullAvailPhys = m.available;
    status->ullTotalPageFile = m.total + m.swapTotal;
    status->ullAvailPageFile = m.available + m.swapFree;
    status->ullTotalVirtual = kUserSpace;
    // A fixed half of the address space, not a measurement.
    status->ullAvailVirtual = kUserSpace / 2;
    status->ullAvailExtendedVirtual = 0;
    return TRUE;
}

void GlobalMemoryStatus(LPMEMORYSTATUS status) {
    if (!status) return;
    MEMORYSTATUSEX ex;
    ex.dwLength = sizeof ex;
    MemInfo m = readMemInfo();
    // The old record is 32 bits wide; more than 4 GiB reads as all ones, as on Windows.
    auto clamp = [](uint64_t v) { return static_cast<SIZE_T>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v); };
    status->dwLength = sizeof *status;
    status->dwMemoryLoad = m.total ? static_cast<DWORD>(100 - m.available * 100 / m.total) : 0;
    status->dwTotalPhys = clamp(m.total);
    status->dwAvailPhys = clamp(m.available);
    // The sum is formed in 64 bits and clamped afterwards, so it can't wrap to a small number: 3
    // GiB of memory plus 2 GiB of swap reads as 0xFFFFFFFF, not as 1 GiB.
    status->dwTotalPageFile = clamp(m.total + m.swapTotal);
    status->dwAvailPageFile = clamp(m.available + m.swapFree);
    status->dwTotalVirtual = clamp(kUserSpace);
    status->dwAvailVirtual = clamp(kUserSpace / 2);
    (void)ex;
}
