// The framework's shared owning pointer: an object pointer and a separately allocated count.
// The count is not atomic; the library runs on one thread at a time.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace Varno {
namespace Core {

// Copies share one count, and the owner that brings it to zero deletes both object and count. A
// null pointer has no count, so object_ and count_ are either both set or both null.
template <class T>
class CountedPtr {
public:
    CountedPtr() = default;
    CountedPtr(std::nullptr_t) {}
    // Wrap a raw pointer just once: a second CountedPtr built from it would start its own count,
    // and the object would be deleted twice.
    explicit CountedPtr(T* object) : object_(object), count_(object ? new long(1) : nullptr) {}
    CountedPtr(const CountedPtr& other) : object_(other.object_), count_(other.count_) { acquire(); }
    // Ownership moves without touching the count; clearing `other` keeps its destructor from
    // releasing it.
    CountedPtr(CountedPtr&& other) noexcept : object_(other.object_), count_(other.count_) {
        other.object_ = nullptr;
        other.count_ = nullptr;
    }
    // Accepts just pointers that convert implicitly, such as derived to base. The last owner may
    // then delete through the base type, which needs a virtual destructor.
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    CountedPtr(const CountedPtr<U>& other) : object_(other.object_), count_(other.count_) {
        acquire();
    }
    ~CountedPtr() { release(); }

    // `other` arrives as a finished copy or move, so self-assignment is harmless; the old object
    // is released when `other` dies.
    CountedPtr& operator=(CountedPtr other) noexcept {
        swap(other);
        return *this;
    }

    void swap(CountedPtr& other) noexcept {
        std::swap(object_, other.object_);
        std::swap(count_, other.count_);
    }
    void reset() { CountedPtr().swap(*this); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool isNull() const { return object_ == nullptr; }
    long useCount() const { return count_ ? *count_ : 0; }

    // Shares ownership with `other` under a different static type (null when the cast fails).
    template <class U>
    static CountedPtr dynamicCast(const CountedPtr<U>& other) {
        CountedPtr result;
        // Testing the cast first means a failed one leaves the count untouched.
        if (T* p = dynamic_cast<T*>(other.object_)) {
            result.object_ = p;
            result.count_ = other.count_;
            result.acquire();
        }
        return result;
    }

    friend bool operator==(const CountedPtr& a, const CountedPtr& b) { return a.object_ == b.object_; }
    friend bool operator!=(const CountedPtr& a, const CountedPtr& b) { return a.object_ != b.object_; }
    friend bool operator==(const CountedPtr& a, std::nullptr_t) { return a.object_ == nullptr; }
    friend bool operator!=(const CountedPtr& a, std::nullptr_t) { return a.object_ != nullptr; }

private:
    // CountedPtr<U> is a separate class, so the converting constructor and dynamicCast need this
    // to reach its members.
    template <class U>
    friend class CountedPtr;

    void acquire() {
        if (count_) ++*count_;
    }
    void release() {
        // With two owners the count goes from 2 to 1 and the object stays; the next release
        // reaches 0 and deletes it.
        if (count_ && --*count_ == 0) {
            delete object_;
            delete count_;
        }
        object_ = nullptr;
        count_ = nullptr;
    }

    T* object_ = nullptr;
    long* count_ = nullptr;
};

template <class T, class... Args>
CountedPtr<T> makeCounted(Args&&... args) {
    return CountedPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace Core
}  // namespace Varno
