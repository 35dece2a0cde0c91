// A bit array over the bits of a volume-bitmap buffer (least significant bit first, 1 = in use).
// Runs are scanned a 32-bit word at a time; the buffer need not be aligned or a whole number of
// words long.
#pragma once

#include <cstdint>

namespace Varno {
namespace ExtLib {

class MemoryBitmap {
public:
    // `bits` holds at least (bitCount + 7) / 8 bytes and stays owned by the caller.
    MemoryBitmap(uint8_t* bits, int64_t bitCount);

    int64_t getBitCount() const { return bitCount_; }
    int64_t getSetCount() const { return setCount_; }

    void setBit(int64_t bit);
    void clearBit(int64_t bit);
    // False outside the bitmap.
    bool testBit(int64_t bit) const;

    // The run of set (or clear) bits found from `from` on: its length, at most `wanted` bits
    // unless `wanted` is -1; `start` is -1 and the result 0 when there is none.
    int64_t findNextSetRun(int64_t from, int64_t& start, int64_t wanted) const;
    int64_t findNextClearRun(int64_t from, int64_t& start, int64_t wanted) const;
    // The first clear bit at or after `from`, or -1.
    int64_t findFirstClear(int64_t from) const;

private:
    // The 32 bits from word `index`; bits past the end read as `pad`.
    uint32_t word(int64_t index, bool pad) const;
    // The first bit in [from, limit) that equals `value`, or -1.
    int64_t findFirst(int64_t from, bool value, int64_t limit) const;
    int64_t findRun(int64_t from, int64_t& start, int64_t wanted, bool value) const;

    uint8_t* bits_;
    int64_t bitCount_;
    int64_t setCount_;
};

}  // namespace ExtLib
}  // namespace Varno
