/*
 * Keeps a bitmap in the caller's bytes, along with a running count of its set bits. Single-bit
 * calls work on one byte, while searches read 32 bits at a time through word(), which masks or
 * pads the tail. The run searches rest on findFirst(): one call finds the start, a second call for
 * the opposite value finds the end.
 */
#include "filesystem/MemoryBitmap.h"

#include "core/TraceStack.h"

namespace Varno {
namespace ExtLib {

namespace {

// The builtin is undefined for 0, so x must have a bit set.
inline int lowestSet(uint32_t x) { return __builtin_ctz(x); }

}  // namespace

MemoryBitmap::MemoryBitmap(uint8_t* bits, int64_t bitCount)
    : bits_(bits), bitCount_(bitCount < 0 ? 0 : bitCount), setCount_(0) {
    VARNO_TRACE("MemoryBitmap", "MemoryBitmap");
    // Without padding, stray bits after bitCount_ in the last byte are not counted.
    for (int64_t w = 0; w * 32 < bitCount_; ++w) setCount_ += __builtin_popcount(word(w, false));
}

uint32_t MemoryBitmap::word(int64_t index, bool pad) const {
    int64_t first = index * 32;
    int64_t bytes = (bitCount_ + 7) / 8;
    uint32_t x = 0;
    for (int k = 0; k < 4; ++k) {
        int64_t b = index * 4 + k;
        // Bit 0 is the lowest bit of byte 0 on any host. Bytes past the buffer are not read and
        // count as zero.
        if (b < bytes) x |= static_cast<uint32_t>(bits_[b]) << (8 * k);
    }
    int64_t valid = bitCount_ - first;
    // With bitCount_ 10, word 0 has 10 valid bits and inside is 3FFh. A full word skips this, as a
    // shift by 32 is undefined.
    if (valid < 32) {
        uint32_t inside = valid <= 0 ? 0u : ((1u << valid) - 1u);
        x = pad ? (x | ~inside) : (x & inside);
    }
    return x;
}

void MemoryBitmap::setBit(int64_t bit) {
    VARNO_TRACE("MemoryBitmap", "setBit");
    if (bit < 0 || bit >= bitCount_) return;
    uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
    // Returning here keeps setCount_ right when the bit is already set.
    if (bits_[bit >> 3] & mask) return;
    bits_[bit >> 3] = static_cast<uint8_t>(bits_[bit >> 3] | mask);
    ++setCount_;
}

void MemoryBitmap::clearBit(int64_t bit) {
    VARNO_TRACE("MemoryBitmap", "clearBit");
    if (bit < 0 || bit >= bitCount_) return;
    uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
    if (!(bits_[bit >> 3] & mask)) return;
    bits_[bit >> 3] = static_cast<uint8_t>(bits_[bit >> 3] & ~mask);
    --setCount_;
}

bool MemoryBitmap::testBit(int64_t bit) const {
    VARNO_TRACE("MemoryBitmap", "testBit");
    if (bit < 0 || bit >= bitCount_) return false;
    return (bits_[bit >> 3] >> (bit & 7)) & 1;
}

int64_t MemoryBitmap::findFirst(int64_t from, bool value, int64_t limit) const {
    if (from < 0) from = 0;
    if (limit > bitCount_) limit = bitCount_;
    if (from >= limit) return -1;
    int64_t w = from / 32;
    // Looking for clear bits is looking for set bits in the complement; the tail pads so that
    // bits past the end never match.
    uint32_t x = value ? word(w, false) : ~word(w, true);
    // Drops the bits before from in the first word: for 37, the low 5 bits of word 1.
    x &= ~0u << (from % 32);
    while (x == 0) {
        ++w;
        if (w * 32 >= limit) return -1;
        x = value ? word(w, false) : ~word(w, true);
    }
    int64_t found = w * 32 + lowestSet(x);
    // The last word can reach past limit, so a hit there may lie outside the range.
    return found < limit ? found : -1;
}

int64_t MemoryBitmap::findRun(int64_t from, int64_t& start, int64_t wanted, bool value) const {
    start = -1;
    int64_t s = findFirst(from, value, bitCount_);
    if (s < 0) return 0;
    start = s;
    // A negative wanted means no cap, and comparing with bitCount_ - s avoids overflow in s +
    // wanted. With bits 3 to 9 set, wanted 4 gives limit 7 and returns 4; wanted -1 finds the end
    // at 10 and returns 7.
    int64_t limit = wanted < 0 ? bitCount_ : (wanted > bitCount_ - s ? bitCount_ : s + wanted);
    int64_t end = findFirst(s, !value, limit);
    return (end < 0 ? limit : end) - s;
}

int64_t MemoryBitmap::findNextSetRun(int64_t from, int64_t& start, int64_t wanted) const {
    VARNO_TRACE("MemoryBitmap", "findNextSetRun");
    return findRun(from, start, wanted, true);
}

int64_t MemoryBitmap::findNextClearRun(int64_t from, int64_t& start, int64_t wanted) const {
    VARNO_TRACE("MemoryBitmap", "findNextClearRun");
    return findRun(from, start, wanted, false);
}

int64_t MemoryBitmap::findFirstClear(int64_t from) const {
    VARNO_TRACE("MemoryBitmap", "findFirstClear");
    // Gives -1 when no clear bit is left at or after from.
    return findFirst(from, false, bitCount_);
}

}  // namespace ExtLib
}  // namespace Varno
