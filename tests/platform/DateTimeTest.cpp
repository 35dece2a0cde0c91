/*
 * Checks the conversions between 100-ns tick values, broken-down date fields and packed DOS date
 * and time words. The tests build DOS words with two small packing helpers, convert them to ticks,
 * and compare both the fields and the words converted back. Further cases cover what the DOS
 * format cannot hold: odd seconds, dates before 1980 and fractions of a second. Where the emulated
 * PC is available, one more test checks the shift between UTC and local time.
 */
#include "platform/DateTimeWin32.h"
#include "platform/HostFixture.h"

namespace Varno {
namespace PlatformTest {
namespace {

using Win32::DateTimeWin32;

const uint64_t kTicksPerSecond = 10000000;
// 1 January 1980, 00:00, as 100-ns ticks since 1601: the Unix epoch's well-known value plus
// the 315,532,800 seconds of 1970 to 1979.
const uint64_t k1980 = 116444736000000000ull + 315532800ull * kTicksPerSecond;

class DateTimeTest : public HostTest {};

// The day takes bits 0 to 4, the month bits 5 to 8 and the years since 1980 the top seven bits, so
// 2107 is the last year. 1 January 1980 gives 1 << 5 | 1 = 0x21.
uint16_t dosDate(int year, int month, int day) { return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day); }
uint16_t dosTime(int hour, int minute, int second) {
    return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

TEST_F(DateTimeTest, DosWordsBothWays) {
    struct Case {
        const char* name;
        uint16_t date, time;
        int year, month, day, hour, minute, second;  // month and day from 1, as written
    } cases[] = {
        {"epoch", dosDate(1980, 1, 1), 0, 1980, 1, 1, 0, 0, 0},
        {"last representable", dosDate(2107, 12, 31), dosTime(23, 59, 58), 2107, 12, 31, 23, 59, 58},
        {"leap day", dosDate(2004, 2, 29), dosTime(12, 30, 10), 2004, 2, 29, 12, 30, 10},
        {"2100 is no leap year", dosDate(2100, 3, 1), 0, 2100, 3, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        DateTimeWin32::Value value = DateTimeWin32::fromDosDateTime(c.date, c.time);
        DateTimeWin32::Fields f = DateTimeWin32::getFields(value);
        EXPECT_EQ(f.year, c.year) << c.name;
        // Fields count month and day from 0, while the table has them as written: 29 February 2004
        // must come back as month 1, day 28.
        EXPECT_EQ(f.month, c.month - 1) << c.name;
        EXPECT_EQ(f.day, c.day - 1) << c.name;
        EXPECT_EQ(f.hour, c.hour) << c.name;
        EXPECT_EQ(f.minute, c.minute) << c.name;
        EXPECT_EQ(f.second, c.second) << c.name;
        uint16_t date = 0, time = 0;
        DateTimeWin32::toDosDateTime(value, date, time);
        EXPECT_EQ(date, c.date) << c.name;
        EXPECT_EQ(time, c.time) << c.name;
    }
    // The zero date word has month 0 and day 0, which is no calendar date. It must still read as
    // the first DOS day.
    EXPECT_EQ(DateTimeWin32::fromDosDateTime(0, 0), k1980);
    EXPECT_EQ(DateTimeWin32::fromDosDateTime(dosDate(1980, 1, 1), 0), k1980);
}

TEST_F(DateTimeTest, SecondsAreHalvedDownward) {
    // Month 5 and day 9 count from 0, so this is 10 June 2004, 13:45:59.999. The time word holds
    // 59 / 2 = 29, which reads back as 58 seconds.
    DateTimeWin32::Value value = DateTimeWin32::fieldConstructor(2004, 5, 9, 13, 45, 59, 999, 0, 0);
    uint16_t date = 0, time = 0;
    DateTimeWin32::toDosDateTime(value, date, time);
    EXPECT_EQ(time, 13 * 2048 + 45 * 32 + 29);
    EXPECT_EQ(date, dosDate(2004, 6, 10));
    DateTimeWin32::Fields back = DateTimeWin32::getFields(DateTimeWin32::fromDosDateTime(date, time));
    EXPECT_EQ(back.second, 58);
    EXPECT_EQ(back.millisecond, 0);
}

TEST_F(DateTimeTest, BeforeNineteenEightyGivesTheFirstDosDay) {
    // Both start nonzero so that an output left unwritten would not match the expected values.
    uint16_t date = 1, time = 1;
    DateTimeWin32::toDosDateTime(DateTimeWin32::fieldConstructor(1979, 11, 30, 23, 59, 59, 0, 0, 0), date, time);
    EXPECT_EQ(date, 0x21);
    EXPECT_EQ(time, 0);
    // Tick 0 is 1 January 1601, the far end of the range below 1980.
    DateTimeWin32::toDosDateTime(0, date, time);
    EXPECT_EQ(date, 0x21);
    EXPECT_EQ(time, 0);
}

TEST_F(DateTimeTest, SubMillisecondTicksSplitIntoMicroAndNanoseconds) {
    DateTimeWin32::Value whole = DateTimeWin32::fieldConstructor(2004, 0, 0, 0, 0, 0, 0, 0, 0);
    // 1,234,567 ticks are 0.1234567 s: 123 ms, 456 µs and 7 ticks of 100 ns.
    DateTimeWin32::Fields f = DateTimeWin32::getFields(whole + 1234567);
    EXPECT_EQ(f.second, 0);
    EXPECT_EQ(f.millisecond, 123);
    EXPECT_EQ(f.microsecond, 456);
    EXPECT_EQ(f.nanosecond, 700);
    EXPECT_EQ(DateTimeWin32::fieldConstructor(f), whole + 1234567);
    // Nanoseconds below the tick are dropped.
    EXPECT_EQ(DateTimeWin32::fieldConstructor(2004, 0, 0, 0, 0, 0, 123, 456, 799), whole + 1234567);
    EXPECT_EQ(DateTimeWin32::fieldConstructor(1980, 0, 0, 0, 0, 0, 0, 0, 0), k1980);
}

#ifdef VARNO_EMULATED_PC
TEST_F(DateTimeTest, LocalTimeFollowsTheTimeZone) {
    loadMachine("XP", "timezone_bias = -90");
    // Windows defines UTC as local time plus the bias, so a bias of -90 puts local time 90 minutes
    // ahead: 12:00 UTC becomes 13:30.
    DateTimeWin32::Value utc = DateTimeWin32::fieldConstructor(2004, 0, 14, 12, 0, 0, 0, 0, 0);
    EXPECT_EQ(DateTimeWin32::toLocalTime(utc), utc + 90 * 60 * kTicksPerSecond);
    EXPECT_EQ(DateTimeWin32::toUtcTime(DateTimeWin32::toLocalTime(utc)), utc);
    DateTimeWin32::Value now = DateTimeWin32::getCurrentTimeUtc();
    EXPECT_GT(now, DateTimeWin32::fieldConstructor(2020, 0, 0, 0, 0, 0, 0, 0, 0));
    DateTimeWin32::Value local = DateTimeWin32::getCurrentTimeLocal();
    // The clock is read twice, local after UTC, so the difference may exceed 90 minutes by the
    // time between the reads. The upper bound allows one minute.
    EXPECT_GE(local, now + 90 * 60 * kTicksPerSecond);
    EXPECT_LT(local, now + 91 * 60 * kTicksPerSecond);
}
#endif

}  // namespace
}  // namespace PlatformTest
}  // namespace Varno
