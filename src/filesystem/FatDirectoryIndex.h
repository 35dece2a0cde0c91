// What one FAT directory holds, by name: every entry's own name and alias, upper-cased, with the
// slot of its short entry, and which slots are free. Built from one scan of the directory and
// kept current by the creations and deletions made through the engine, so that a lookup, a
// creation's checks and the choice of its slots cost no scan of their own.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>

#include "os/win32api.h"

namespace Varno {
namespace Filesystem {

class FatDirectoryIndex {
public:
    struct Hit {
        uint32_t position = 0;  // the short entry's slot
        uint32_t runStart = 0;  // its first long-name slot, or the short entry's slot
    };

    // `ownName` and `alias` upper-cased; the same key for an entry without a long name.
    void add(const WString& ownName, const WString& alias, uint32_t position, uint32_t runStart);
    void remove(const WString& ownName, const WString& alias, uint32_t position);

    // The first entry in slot order whose own name is `key`, else the first whose alias is.
    bool find(const WString& key, bool aliases, Hit& hit) const;
    // Any entry's own name or alias is `key`.
    bool taken(const WString& key) const { return names_.count(key) != 0; }

    // Free slots: the deleted ones before the end, and the end (the first 00h slot, or the slot
    // count when there is none).
    void addDeleted(uint32_t position) { deleted_.insert(position); }
    void markUsed(uint32_t first, uint32_t last);
    void setEnd(uint32_t end) { end_ = end; }
    uint32_t end() const { return end_; }
    // Where `n` slots go: the first run of n deleted slots, else a deleted run that reaches the
    // end, else the end.
    uint32_t freeRun(unsigned n) const;

    // The directory goes on past the last slot number.
    bool overflow = false;

    // The alias last handed out for a generated short name, so the next one starts there. Only
    // valid while no entry goes away.
    std::unordered_map<WString, WString> tailHints;

private:
    struct Named {
        uint32_t position;
        uint32_t runStart;
        bool own;
    };
    std::unordered_multimap<WString, Named> names_;
    std::set<uint32_t> deleted_;
    uint32_t end_ = 0;
};

}  // namespace Filesystem
}  // namespace Varno
