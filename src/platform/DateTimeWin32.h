// Date-time values: 100-nanosecond intervals since 1 January 1601, 00:00. Whether a value is UTC
// or local time is the caller's convention. Also the DOS date and time words of FAT.
#pragma once

#include <cstdint>

namespace Varno {
namespace Utilities {

typedef uint64_t DateTimeValue;

// Month and day count from 0; nanosecond is a multiple of 100.
struct DateTimeFields {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t millisecond;
    int32_t microsecond;
    int32_t nanosecond;
};

}  // namespace Utilities

namespace Win32 {

class DateTimeWin32 {
public:
    typedef Utilities::DateTimeValue Value;
    typedef Utilities::DateTimeFields Fields;

    static Value getCurrentTimeUtc();
    static Value getCurrentTimeLocal();
    static Value toLocalTime(Value utc);
    static Value toUtcTime(Value local);

    // Fields the system cannot convert (a 30th of February) give the value 0 plus the sub-millisecond parts.
    static Value fieldConstructor(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                                  int32_t second, int32_t millisecond, int32_t microsecond, int32_t nanosecond);
    static Value fieldConstructor(const Fields& fields);
    static Fields getFields(Value value);

    // Month or day 0 are taken as 1; seconds come in steps of two.
    static Value fromDosDateTime(uint16_t date, uint16_t time);
    // Before 1980: date 0x21 (1 January 1980) and time 0.
    static void toDosDateTime(Value value, uint16_t& date, uint16_t& time);
};

}  // namespace Win32
}  // namespace Varno
