// Clock and calendar. SOURCE_DATE_EPOCH, when set, fixes the clock, so that the same inputs
// give the same images.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emulation/EmulatedPc.h"

using namespace Varno::Emulation;

namespace {

// Keeps time as a count of 100 ns ticks since 1601-01-01 UTC, the unit of FILETIME, and converts
// it to and from calendar fields. The wall clock functions draw on nowTicks, and toSystemTime and
// daysFromCivil do the calendar work. Local time adds localOffsetMinutes, taken from the
// configured machine or else from the host. GetTickCount stands apart and reads the monotonic
// clock, which SOURCE_DATE_EPOCH does not affect.
const uint64_t kTicksPerSecond = 10000000ULL;
// Seconds from 1601-01-01 to 1970-01-01: 134774 days of 86400 seconds.
const int64_t kEpochDifference = 11644473600LL;

uint64_t ticksOf(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME fileTimeOfTicks(uint64_t ticks) {
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ticks);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return t;
}

// With a valid SOURCE_DATE_EPOCH the clock stands still, so each call gives the same tick count.
uint64_t nowTicks() {
    const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
    if (fixed && *fixed) {
        char* end = nullptr;
        errno = 0;
        long long seconds = std::strtoll(fixed, &end, 10);
        // Trailing characters, overflow or a negative number make the setting invalid, and the
        // host clock is used instead. A value of 0 gives 116444736000000000 ticks.
        if (!*end && !errno && seconds >= 0) return static_cast<uint64_t>(seconds + kEpochDifference) * kTicksPerSecond;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec + kEpochDifference) * kTicksPerSecond +
           static_cast<uint64_t>(now.tv_nsec) / 100;
}

// Days since 1601-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year with 1 March as 0. The factor 153 / 5 spreads the 30 and 31 day months:
    // January is month 10, so 1 January gives 1532 / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1601-01-01 the era is 4 and doe 306, so the sum is exactly 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468 + 134774;  // 1970 -> 1601 offset
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z -= 134774;
    z += 719468;
    // The adjustment makes the division round down for negative values as well.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. Without the last term, the final day of an
    // era, 146096, would land in year 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Minutes to add to UTC for local time, now.
int64_t localOffsetMinutes() {
    const Machine& m = machine();
    // A Windows bias is what is added to local time to get UTC, hence the sign change: a bias of
    // -60 means 60 minutes ahead.
    if (m.timeZoneSet) return -m.timeZoneBias;
    // The offset is the one in force now. The file time conversions apply it to any date, so a
    // summer time converted in winter gets the winter offset.
    time_t now = static_cast<time_t>(static_cast<int64_t>(nowTicks() / kTicksPerSecond) - kEpochDifference);
    struct tm local;
    localtime_r(&now, &local);
    return local.tm_gmtoff / 60;
}

void toSystemTime(uint64_t ticks, SYSTEMTIME* s) {
    uint64_t seconds = ticks / kTicksPerSecond;
    int64_t days = static_cast<int64_t>(seconds / 86400);
    uint64_t rest = seconds % 86400;
    int64_t y;
    unsigned mo, d;
    civilFromDays(days, &y, &mo, &d);
    s->wYear = static_cast<WORD>(y);
    s->wMonth = static_cast<WORD>(mo);
    s->wDay = static_cast<WORD>(d);
    s->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    s->wHour = static_cast<WORD>(rest / 3600);
    s->wMinute = static_cast<WORD>(rest / 60 % 60);
    s->wSecond = static_cast<WORD>(rest % 60);
    // Ticks below a millisecond are dropped, so a round trip through SYSTEMTIME can lose them.
    s->wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10000);
}

void putName(WCHAR* target, const std::string& name) {
    // The name fields hold 32 units, so 31 leave room for the terminator.
    std::u16string wide = utf8ToUtf16(name).substr(0, 31);
    for (size_t i = 0; i < wide.size(); ++i) target[i] = static_cast<WCHAR>(wide[i]);
    target[wide.size()] = 0;
}

}  // namespace

void GetSystemTimeAsFileTime(LPFILETIME time) {
    if (time) *time = fileTimeOfTicks(nowTicks());
}

void GetSystemTime(LPSYSTEMTIME time) {
    if (time) toSystemTime(nowTicks(), time);
}

void GetLocalTime(LPSYSTEMTIME time) {
    if (time) toSystemTime(static_cast<uint64_t>(static_cast<int64_t>(nowTicks()) + localOffsetMinutes() * 60 *
                                                                                    static_cast<int64_t>(kTicksPerSecond)),
                           time);
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
    if (!utc || !local) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t shifted = static_cast<int64_t>(ticksOf(*utc)) + localOffsetMinutes() * 60 * static_cast<int64_t>(kTicksPerSecond);
    // Times close to 1601 can fall before the epoch once shifted, and FILETIME cannot express
    // that.
    if (shifted < 0) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *local = fileTimeOfTicks(static_cast<uint64_t>(shifted));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc) {
    if (!utc || !local) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Undoes FileTimeToLocalFileTime as long as the offset has not changed between the two calls.
    int64_t shifted = static_cast<int64_t>(ticksOf(*local)) - localOffsetMinutes() * 60 * static_cast<int64_t>(kTicksPerSecond);
    if (shifted < 0) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *utc = fileTimeOfTicks(static_cast<uint64_t>(shifted));
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* s, LPFILETIME file) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes kDays, so the order of these conditions matters.
    // wDayOfWeek is ignored.
    if (!s || !file || s->wYear < 1601 || s->wYear > 30827 || s->wMonth < 1 || s->wMonth > 12 || s->wDay < 1 ||
        s->wDay > kDays[s->wMonth - 1] + ((s->wMonth == 2 && leap(s->wYear)) ? 1 : 0) || s->wHour > 23 ||
        s->wMinute > 59 || s->wSecond > 59 || s->wMilliseconds > 999) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t days = daysFromCivil(s->wYear, s->wMonth, s->wDay);
    uint64_t seconds = static_cast<uint64_t>(days) * 86400 + s->wHour * 3600u + s->wMinute * 60u + s->wSecond;
    *file = fileTimeOfTicks(seconds * kTicksPerSecond + s->wMilliseconds * 10000ULL);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* file, LPSYSTEMTIME system) {
    // Values with the top bit set are refused, which keeps ticks within the signed 64-bit range.
    if (!file || !system || (file->dwHighDateTime & 0x80000000u)) {
        setError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    toSystemTime(ticksOf(*file), system);
    return TRUE;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
    if (!info) {
        setError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    std::memset(info, 0, sizeof *info);
    const Machine& m = machine();
    // A configured zone has no daylight time: both names are the same, and the cleared structure
    // leaves the transition dates at zero.
    if (m.timeZoneSet) {
        info->Bias = m.timeZoneBias;
        putName(info->StandardName, m.timeZoneName);
        putName(info->DaylightName, m.timeZoneName);
        return TIME_ZONE_ID_UNKNOWN;
    }
    // Sets timezone, tzname and daylight, which are read below; localtime_r need not do so.
    tzset();
    time_t now = static_cast<time_t>(static_cast<int64_t>(nowTicks() / kTicksPerSecond) - kEpochDifference);
    struct tm local;
    localtime_r(&now, &local);
    // timezone counts seconds west of UTC, so it already has the sign of Bias.
    info->Bias = static_cast<LONG>(timezone / 60);
    putName(info->StandardName, tzname[0] ? tzname[0] : "");
    putName(info->DaylightName, tzname[1] ? tzname[1] : "");
    // daylight says only that the zone has such rules; tm_isdst says whether they apply now. For a
    // zone one hour east in summer, (7200 - 3600) / 60 gives a DaylightBias of -60.
    if (!daylight) return TIME_ZONE_ID_UNKNOWN;
    // The host does not say when its daylight time starts, only how far it moves the clock.
    info->DaylightBias = static_cast<LONG>(-(local.tm_isdst > 0 ? (local.tm_gmtoff + timezone) / 60 : 60));
    return local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

// The cast wraps the count to 0 after 2^32 ms, about 49.7 days, so callers should compare by
// unsigned difference.
DWORD GetTickCount() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
}
