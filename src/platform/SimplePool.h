// A pool of reusable objects: an element is free when only the pool holds it.
#pragma once

#include <vector>

#include "core/CountedPtr.h"
#include "core/TraceStack.h"

namespace Varno {
namespace Utilities {

template <class T>
class SimplePool {
public:
    SimplePool() { VARNO_TRACE("SimplePool", "constructor"); }
    ~SimplePool() { VARNO_TRACE("SimplePool", "destructor"); }
    SimplePool(const SimplePool&) = delete;
    SimplePool& operator=(const SimplePool&) = delete;

    // The first free element, or a new one; the pool never shrinks.
    Core::CountedPtr<T> acquire() {
        VARNO_TRACE("SimplePool", "acquire");
        for (const Core::CountedPtr<T>& item : items_)
            if (item.useCount() == 1) return item;
        items_.push_back(Core::CountedPtr<T>(new T()));
        return items_.back();
    }

    size_t size() const { return items_.size(); }

private:
    std::vector<Core::CountedPtr<T>> items_;
};

}  // namespace Utilities
}  // namespace Varno
