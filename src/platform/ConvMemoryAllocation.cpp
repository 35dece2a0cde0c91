/*
 * Hands out memory blocks whose addresses fit in 32 bits and recycles them through a pool. The
 * pool gets empty allocation objects from the factory, has them allocate, and keeps one counted
 * reference to each. A block is free again once the pool's reference is the last one, so callers
 * return it just by dropping theirs. Idle blocks stay allocated until a failed allocation triggers
 * a purge.
 */
#include "platform/ConvMemoryAllocation.h"

#include <new>
#include <utility>

#include "core/TraceStack.h"
#include "platform/PerCallSingleton.h"
#include "platform/ErrorWin32.h"
#include "os/win32api.h"

namespace Varno {
namespace Hal {

ConvMemoryAllocation::~ConvMemoryAllocation() {}

ConvMemoryAllocationNone::ConvMemoryAllocationNone() { VARNO_TRACE("ConvMemoryAllocationNone", "constructor"); }

ConvMemoryAllocationNone::~ConvMemoryAllocationNone() {
    VARNO_TRACE("ConvMemoryAllocationNone", "destructor");
    release();
}

namespace {
// With 32-bit pointers every heap block is reachable by a far pointer. With wider ones the block
// must lie below 4 GiB: VirtualAlloc places its pages there.
const bool kWidePointers = sizeof(void*) > 4;
}  // namespace

Core::ErrorPtr ConvMemoryAllocationNone::allocate(uint32_t size) {
    VARNO_TRACE("ConvMemoryAllocationNone", "allocate");
    // An object owns at most one block, so calling allocate again frees the former one, and a
    // failed call leaves the object empty.
    release();
    // VirtualAlloc refuses a size of zero, so one byte is requested; getSize still reports 0.
    size_t bytes = size ? size : 1;
    void* block = kWidePointers ? VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)
                                : new (std::nothrow) uint8_t[bytes];
    // The nothrow form of new sets no system error code, so that branch has to name one itself.
    if (!block) return kWidePointers ? Win32::ErrorWin32::last() : Win32::ErrorWin32::make(ERROR_NOT_ENOUGH_MEMORY);
    // Stored before the range check so that release can free a block that turns out to be too
    // high.
    address_ = block;
    // Start plus size must not pass 0xFFFFFFFF: for 0x1000 bytes the highest accepted start is
    // 0xFFFFEFFF. Subtracting from the limit avoids a sum that could wrap with 32-bit pointers.
    if (reinterpret_cast<uintptr_t>(block) > 0xFFFFFFFFu - size) {
        release();
        return Core::ErrorPtr(new Core::ErrorString("The block lies beyond the reach of a real-mode far pointer"));
    }
    size_ = size;
    return Core::ErrorPtr();
}

// May be called repeatedly, as the cleared address makes the next call do nothing. The branch must
// match the one in allocate, since each kind of block can only be freed by its own counterpart.
void ConvMemoryAllocationNone::release() {
    VARNO_TRACE("ConvMemoryAllocationNone", "release");
    if (address_) {
        if (kWidePointers)
            VirtualFree(address_, 0, MEM_RELEASE);
        else
            delete[] static_cast<uint8_t*>(address_);
    }
    address_ = nullptr;
    size_ = 0;
}

void* ConvMemoryAllocationNone::getPointer() const {
    VARNO_TRACE("ConvMemoryAllocationNone", "getPointer");
    return address_;
}

uint32_t ConvMemoryAllocationNone::getLinearAddress() const {
    VARNO_TRACE("ConvMemoryAllocationNone", "getLinearAddress");
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address_));
}

uint32_t ConvMemoryAllocationNone::getSize() const {
    VARNO_TRACE("ConvMemoryAllocationNone", "getSize");
    return size_;
}

// The upper half of the linear address, with getOffset giving the lower: 0x00123456 yields 0x0012
// and 0x3456.
uint16_t ConvMemoryAllocationNone::getSegment() const {
    VARNO_TRACE("ConvMemoryAllocationNone", "getSegment");
    return static_cast<uint16_t>(getLinearAddress() >> 16);
}

uint16_t ConvMemoryAllocationNone::getOffset() const {
    VARNO_TRACE("ConvMemoryAllocationNone", "getOffset");
    return static_cast<uint16_t>(getLinearAddress());
}

uint32_t ConvMemoryAllocationNone::getLimit() const {
    VARNO_TRACE("ConvMemoryAllocationNone", "getLimit");
    return 0;
}

ConvMemoryAllocationFactory::~ConvMemoryAllocationFactory() {}

ConvMemoryAllocationFactoryNone::ConvMemoryAllocationFactoryNone() {
    VARNO_TRACE("ConvMemoryAllocationFactoryNone", "constructor");
}

ConvMemoryAllocationFactoryNone::~ConvMemoryAllocationFactoryNone() {
    VARNO_TRACE("ConvMemoryAllocationFactoryNone", "destructor");
}

Core::CountedPtr<ConvMemoryAllocation> ConvMemoryAllocationFactoryNone::make() {
    VARNO_TRACE("ConvMemoryAllocationFactoryNone", "make");
    return Core::CountedPtr<ConvMemoryAllocation>(new ConvMemoryAllocationNone());
}

ConvMemoryAllocationFactory& getConvMemoryAllocationFactory() {
    return Utilities::PerCallSingleton<ConvMemoryAllocationFactory>::get(
        "ConvMemoryAllocationFactory", [] { return new ConvMemoryAllocationFactoryNone(); });
}

XConventionalMemoryAllocationError::XConventionalMemoryAllocationError(Core::SourceLocation where, uint32_t size,
                                                                       Core::ErrorPtr error)
    : XRuntime(where, std::move(error)), size_(size) {}

std::ostream& XConventionalMemoryAllocationError::print(std::ostream& out) const {
    out << "Failed to allocate " << size_ << " bytes of conventional memory\n";
    if (error()) {
        error()->print(out);
        out << "\n";
    }
    return printTraced(out);
}

ConvMemoryPool::ConvMemoryPool(ConvMemoryAllocationFactory& factory) : factory_(factory) {
    VARNO_TRACE("ConvMemoryPool", "constructor");
    // The limit is read from a temporary object that never allocates a block.
    limit_ = factory_.make()->getLimit();
}

ConvMemoryPool::~ConvMemoryPool() { VARNO_TRACE("ConvMemoryPool", "destructor"); }

// Best fit among idle blocks: with 512, 4096 and 1024 bytes free, a request for 600 gets the 1024
// block. The result can therefore be larger than asked for and still hold its previous user's
// data.
Core::CountedPtr<ConvMemoryAllocation> ConvMemoryPool::allocate(uint32_t size, const char* file, int line) {
    VARNO_TRACE("ConvMemoryPool", "allocate");
    Entry* chosen = nullptr;
    for (Entry& entry : entries_) {
        // A count above one means that a caller still holds the block.
        if (entry.allocation.useCount() != 1) continue;
        uint32_t entrySize = entry.allocation->getSize();
        if (entrySize >= size && (!chosen || entrySize < chosen->allocation->getSize())) chosen = &entry;
    }
    if (!chosen) {
        Core::CountedPtr<ConvMemoryAllocation> allocation = factory_.make();
        Core::ErrorPtr error = allocation->allocate(size);
        if (error) {
            // The idle blocks were all too small for this request, but freeing them may make room
            // for it. The new object is not in the list yet, so the purge cannot touch it.
            purge();
            error = allocation->allocate(size);
            if (error) throw XConventionalMemoryAllocationError(Core::SourceLocation{file, line}, size, error);
        }
        entries_.push_back(Entry{allocation, file, line});
        // Taken after push_back, which may move the entries.
        chosen = &entries_.back();
    }
    // A reused block is relabelled with the place that holds it now.
    chosen->file = file;
    chosen->line = line;
    return chosen->allocation;
}

void ConvMemoryPool::purge() {
    VARNO_TRACE("ConvMemoryPool", "purge");
    std::vector<Entry> kept;
    for (Entry& entry : entries_)
        if (entry.allocation.useCount() != 1) kept.push_back(entry);
    // The idle entries end up in the local vector, and their blocks are freed when it goes out of
    // scope.
    entries_.swap(kept);
}

ConvMemoryPool& getConvMemoryPool() {
    return Utilities::PerCallSingleton<ConvMemoryPool>::get(
        "ConvMemoryPool", [] { return new ConvMemoryPool(getConvMemoryAllocationFactory()); });
}

}  // namespace Hal
}  // namespace Varno
