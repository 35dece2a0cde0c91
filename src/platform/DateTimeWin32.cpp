/*
 * Converts between tick counts, broken-down fields and DOS date and time words, with FILETIME and
 * SYSTEMTIME as the steps in between. Nothing is kept from one call to the next. fieldConstructor
 * and getFields form the core: they shift month and day between the 0-based fields and the 1-based
 * system structure, and carry the digits below a millisecond, for which SYSTEMTIME has no room.
 * The DOS conversions go through them and apply no time zone, so the caller chooses UTC or local
 * time beforehand.
 */
#include "platform/DateTimeWin32.h"

#include <cerrno>
#include <cstdlib>

#include "core/TraceStack.h"
#include "os/win32api.h"

namespace Varno {
namespace Win32 {

namespace {
const uint64_t kTicksPerMillisecond = 10000;

uint64_t fromFileTime(const FILETIME& time) {
    // The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is
    // undefined.
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME toFileTime(uint64_t value) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(value);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
}
}  // namespace

DateTimeWin32::Value DateTimeWin32::getCurrentTimeUtc() {
    VARNO_TRACE("DateTimeWin32", "getCurrentTimeUtc");
    // SOURCE_DATE_EPOCH (seconds since 1970) fixes the clock of new entries, so that the same
    // inputs give the same image on every host.
    if (const char* fixed = std::getenv("SOURCE_DATE_EPOCH")) {
        char* end = nullptr;
        // strtoll reports overflow through errno and leaves it alone on success, so a stale value
        // would reject a good number.
        errno = 0;
        const long long seconds = std::strtoll(fixed, &end, 10);
        // An empty, negative, overflowing or partly numeric value falls through to the system
        // clock. The constant is the number of seconds from 1601 to 1970, so "0" gives
        // 116444736000000000.
        if (*fixed && !*end && !errno && seconds >= 0)
            return (static_cast<uint64_t>(seconds) + 11644473600ull) * 1000 * kTicksPerMillisecond;
    }
    FILETIME now = {0, 0};
    GetSystemTimeAsFileTime(&now);
    return fromFileTime(now);
}

DateTimeWin32::Value DateTimeWin32::getCurrentTimeLocal() {
    VARNO_TRACE("DateTimeWin32", "getCurrentTimeLocal");
    return toLocalTime(getCurrentTimeUtc());
}

DateTimeWin32::Value DateTimeWin32::toLocalTime(Value utc) {
    VARNO_TRACE("DateTimeWin32", "toLocalTime");
    FILETIME in = toFileTime(utc);
    // Starting from zero makes the result 0 when the call fails without writing to it.
    FILETIME out = {0, 0};
    FileTimeToLocalFileTime(&in, &out);
    return fromFileTime(out);
}

DateTimeWin32::Value DateTimeWin32::toUtcTime(Value local) {
    VARNO_TRACE("DateTimeWin32", "toUtcTime");
    FILETIME in = toFileTime(local);
    FILETIME out = {0, 0};
    LocalFileTimeToFileTime(&in, &out);
    return fromFileTime(out);
}

DateTimeWin32::Value DateTimeWin32::fieldConstructor(int32_t year, int32_t month, int32_t day, int32_t hour,
                                                     int32_t minute, int32_t second, int32_t millisecond,
                                                     int32_t microsecond, int32_t nanosecond) {
    VARNO_TRACE("DateTimeWin32", "fieldConstructor");
    SYSTEMTIME system;
    system.wYear = static_cast<WORD>(year);
    system.wMonth = static_cast<WORD>(month + 1);
    system.wDayOfWeek = 0;
    system.wDay = static_cast<WORD>(day + 1);
    system.wHour = static_cast<WORD>(hour);
    system.wMinute = static_cast<WORD>(minute);
    system.wSecond = static_cast<WORD>(second);
    system.wMilliseconds = static_cast<WORD>(millisecond);
    FILETIME file = {0, 0};
    SystemTimeToFileTime(&system, &file);
    // SYSTEMTIME ends at milliseconds, so the rest is added as ticks: 123 microseconds and 400
    // nanoseconds add 1230 + 4 = 1234.
    return fromFileTime(file) + static_cast<uint64_t>(static_cast<int64_t>(microsecond) * 10 + nanosecond / 100);
}

DateTimeWin32::Value DateTimeWin32::fieldConstructor(const Fields& f) {
    return fieldConstructor(f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond, f.microsecond,
                            f.nanosecond);
}

DateTimeWin32::Fields DateTimeWin32::getFields(Value value) {
    VARNO_TRACE("DateTimeWin32", "getFields");
    FILETIME file = toFileTime(value);
    SYSTEMTIME system = {};
    FileTimeToSystemTime(&file, &system);
    Fields fields;
    fields.year = system.wYear;
    fields.month = static_cast<int32_t>(system.wMonth) - 1;
    fields.day = static_cast<int32_t>(system.wDay) - 1;
    fields.hour = system.wHour;
    fields.minute = system.wMinute;
    fields.second = system.wSecond;
    fields.millisecond = system.wMilliseconds;
    // The inverse of the sum in fieldConstructor: a remainder of 1234 ticks gives 123 microseconds
    // and 400 nanoseconds.
    uint64_t withinMillisecond = value % kTicksPerMillisecond;
    fields.microsecond = static_cast<int32_t>(withinMillisecond / 10);
    fields.nanosecond = static_cast<int32_t>(withinMillisecond % 10) * 100;
    return fields;
}

DateTimeWin32::Value DateTimeWin32::fromDosDateTime(uint16_t date, uint16_t time) {
    VARNO_TRACE("DateTimeWin32", "fromDosDateTime");
    // The date word holds the year since 1980 in bits 9 to 15, the month in bits 5 to 8 and the
    // day in bits 0 to 4, both from 1: 0x5821 is 1 January 2024.
    int32_t month = (date >> 5) & 0x0F;
    int32_t day = date & 0x1F;
    if (month == 0) month = 1;
    if (day == 0) day = 1;
    return fieldConstructor((date >> 9) + 1980, month - 1, day - 1, time >> 11, (time >> 5) & 0x3F,
                            (time & 0x1F) * 2, 0, 0, 0);
}

void DateTimeWin32::toDosDateTime(Value value, uint16_t& date, uint16_t& time) {
    VARNO_TRACE("DateTimeWin32", "toDosDateTime");
    Fields f = getFields(value);
    if (f.year < 1980) {
        date = 0x21;
        time = 0;
        return;
    }
    // The year has seven bits, so 2107 is the last one stored as itself.
    date = static_cast<uint16_t>((((f.year - 1980) % 128) << 9) | (((f.month + 1) & 0x0F) << 5) | ((f.day + 1) & 0x1F));
    // Halving drops an odd second: 31 is stored as 15 and reads back as 30.
    time = static_cast<uint16_t>(((f.hour & 0x1F) << 11) | ((f.minute & 0x3F) << 5) | ((f.second / 2) & 0x1F));
}

}  // namespace Win32
}  // namespace Varno
