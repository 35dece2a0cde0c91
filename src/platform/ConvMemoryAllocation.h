// Buffers that real-mode services can address through 32-bit far pointers.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "core/CountedPtr.h"
#include "core/GeneralException.h"

namespace Varno {
namespace Hal {

class ConvMemoryAllocation {
public:
    virtual ~ConvMemoryAllocation();
    // Null on success.
    virtual Core::ErrorPtr allocate(uint32_t size) = 0;
    virtual void release() = 0;
    virtual void* getPointer() const = 0;
    virtual uint32_t getLinearAddress() const = 0;
    virtual uint32_t getSize() const = 0;
    virtual uint16_t getSegment() const = 0;
    virtual uint16_t getOffset() const = 0;
    virtual uint32_t getLimit() const = 0;
};

// The block lies below 4 GiB, so segment:offset of its address reaches it; getLimit is 0.
class ConvMemoryAllocationNone : public ConvMemoryAllocation {
public:
    ConvMemoryAllocationNone();
    ~ConvMemoryAllocationNone() override;
    ConvMemoryAllocationNone(const ConvMemoryAllocationNone&) = delete;
    ConvMemoryAllocationNone& operator=(const ConvMemoryAllocationNone&) = delete;

    Core::ErrorPtr allocate(uint32_t size) override;
    void release() override;
    void* getPointer() const override;
    uint32_t getLinearAddress() const override;
    uint32_t getSize() const override;
    uint16_t getSegment() const override;
    uint16_t getOffset() const override;
    uint32_t getLimit() const override;

private:
    void* address_ = nullptr;
    uint32_t size_ = 0;
};

class ConvMemoryAllocationFactory {
public:
    virtual ~ConvMemoryAllocationFactory();
    virtual Core::CountedPtr<ConvMemoryAllocation> make() = 0;
};

class ConvMemoryAllocationFactoryNone : public ConvMemoryAllocationFactory {
public:
    ConvMemoryAllocationFactoryNone();
    ~ConvMemoryAllocationFactoryNone() override;
    Core::CountedPtr<ConvMemoryAllocation> make() override;
};

// The per-call factory.
ConvMemoryAllocationFactory& getConvMemoryAllocationFactory();

class XConventionalMemoryAllocationError : public Core::XRuntime {
public:
    XConventionalMemoryAllocationError(Core::SourceLocation where, uint32_t size, Core::ErrorPtr error);
    std::ostream& print(std::ostream& out) const override;
    uint32_t size() const { return size_; }

private:
    uint32_t size_;
};

// Reuses free allocations best-fit; an entry is free when only the pool holds it.
class ConvMemoryPool {
public:
    explicit ConvMemoryPool(ConvMemoryAllocationFactory& factory);
    ~ConvMemoryPool();
    ConvMemoryPool(const ConvMemoryPool&) = delete;
    ConvMemoryPool& operator=(const ConvMemoryPool&) = delete;

    // `file` and `line` name the caller; they are the location of the error when the
    // allocation fails after one purge and retry.
    Core::CountedPtr<ConvMemoryAllocation> allocate(uint32_t size, const char* file, int line);
    // Drops every free entry.
    void purge();
    uint32_t getLimit() const { return limit_; }
    size_t entryCount() const { return entries_.size(); }

private:
    struct Entry {
        Core::CountedPtr<ConvMemoryAllocation> allocation;
        const char* file;
        int line;
    };

    ConvMemoryAllocationFactory& factory_;
    uint32_t limit_;
    std::vector<Entry> entries_;
};

// The per-call pool.
ConvMemoryPool& getConvMemoryPool();

}  // namespace Hal
}  // namespace Varno
