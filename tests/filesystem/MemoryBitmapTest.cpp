// The bit array over volume-bitmap bytes: runs found across word boundaries and at the tail,
// with and without a length limit, checked against a bit-by-bit scan.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filesystem/MemoryBitmap.h"

using Varno::ExtLib::MemoryBitmap;

namespace {

// Bits written as a string of 0 and 1, bit 0 first.
std::vector<uint8_t> bitsOf(const std::string& s) {
    // Rounds up to whole bytes: 33 bits need 5. Bit i sits in byte i / 8 at position i % 8, lowest
    // bit first, which is the layout the bitmap reads.
    std::vector<uint8_t> bytes((s.size() + 7) / 8, 0);
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '1') bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | (1u << (i % 8)));
    return bytes;
}

// The answer a plain scan gives.
int64_t slowRun(const std::string& s, int64_t from, int64_t& start, int64_t wanted, char value) {
    // Stays -1 when no matching bit is found; a negative from counts as 0.
    start = -1;
    int64_t i = from < 0 ? 0 : from;
    while (i < static_cast<int64_t>(s.size()) && s[static_cast<size_t>(i)] != value) ++i;
    if (i >= static_cast<int64_t>(s.size())) return 0;
    start = i;
    int64_t n = 0;
    // A negative wanted means no limit. With wanted 0 the length is 0 even though start is set, so
    // a zero length alone does not mean that nothing was found.
    while (i + n < static_cast<int64_t>(s.size()) && s[static_cast<size_t>(i + n)] == value && (wanted < 0 || n < wanted))
        ++n;
    return n;
}

// Lengths such as 31, 32, 33 and 70 put the ends of runs just before, on and after a 32-bit
// boundary, where code that works in words is most likely to be off by one.
TEST(MemoryBitmap, RunsAgreeWithABitByBitScan) {
    std::vector<std::string> patterns = {
        "",
        "1",
        "0",
        std::string(31, '1') + "0",
        std::string(32, '1') + "0" + std::string(40, '1'),
        std::string(70, '0'),
        std::string(70, '1'),
        "0110" + std::string(60, '1') + "00000" + std::string(27, '1') + "1",
        std::string(33, '0') + "1" + std::string(64, '0') + "10",
        std::string(100, '1') + std::string(37, '0'),
    };
    for (const std::string& p : patterns) {
        std::vector<uint8_t> bytes = bitsOf(p);
        // Bits and bytes past the last bit are never looked at, whatever they hold.
        for (size_t i = p.size(); i < bytes.size() * 8; ++i) bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | (1u << (i % 8)));
        bytes.push_back(0xA5);
        MemoryBitmap map(bytes.data(), static_cast<int64_t>(p.size()));
        int64_t ones = 0;
        for (char c : p) ones += c == '1';
        EXPECT_EQ(map.getSetCount(), ones) << p;
        // Starts one below the first bit and runs one past the end, so positions outside the map
        // are tried as well.
        for (int64_t from = -1; from <= static_cast<int64_t>(p.size()) + 1; ++from) {
            for (int64_t wanted : {int64_t(-1), int64_t(0), int64_t(1), int64_t(5), int64_t(33)}) {
                int64_t s1, s2;
                EXPECT_EQ(map.findNextSetRun(from, s1, wanted), slowRun(p, from, s2, wanted, '1')) << p << " " << from;
                EXPECT_EQ(s1, s2) << p << " " << from << " " << wanted;
                EXPECT_EQ(map.findNextClearRun(from, s1, wanted), slowRun(p, from, s2, wanted, '0')) << p << " " << from;
                EXPECT_EQ(s1, s2) << p << " " << from << " " << wanted;
            }
            int64_t s;
            // A limit of 1 is enough, as only the start of the run is compared.
            int64_t n = slowRun(p, from, s, 1, '0');
            EXPECT_EQ(map.findFirstClear(from), n ? s : -1) << p << " " << from;
        }
    }
}

TEST(MemoryBitmap, SetAndTestKeepTheCount) {
    std::vector<uint8_t> bytes(5, 0);
    // 36 bits in 5 bytes leave bits 36 to 39 in storage but outside the map, so a write to 36
    // would be visible in the last byte.
    MemoryBitmap map(bytes.data(), 36);
    map.setBit(0);
    map.setBit(35);
    map.setBit(35);
    map.setBit(36);  // outside: ignored
    map.setBit(-1);
    // Setting bit 35 twice counts once.
    EXPECT_EQ(map.getSetCount(), 2);
    EXPECT_TRUE(map.testBit(35));
    EXPECT_FALSE(map.testBit(36));
    // Bit 35 is bit 3 of byte 4, hence 0x08; a stray bit 36 would have made it 0x18.
    EXPECT_EQ(bytes[4], 0x08);
    EXPECT_EQ(map.findFirstClear(0), 1);
    map.clearBit(0);
    EXPECT_EQ(map.getSetCount(), 1);
    EXPECT_EQ(map.findFirstClear(0), 0);
}

}  // namespace
