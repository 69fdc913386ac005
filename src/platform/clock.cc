/*
 * Turns wall-clock times into local date text or numbers and back, and blocks a thread until a
 * monotonic deadline. Both parsers check shape and ranges through ReadStampFields, then part ways:
 * one leaves the conversion to mktime and so depends on the process's time zone, the other counts
 * UTC seconds from DaysFromCivil and does not. The remaining functions break a time down with
 * localtime_r.
 */
#include "platform/clock.h"

#include <cstdint>
#include <ctime>
#include <thread>

namespace mw {

void SystemClock::SleepUntil(MonoTime deadline) { std::this_thread::sleep_until(deadline); }

namespace {

std::string FormatLocal(WallTime t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Both formats in use give 19 characters for a four-digit year; strftime returns 0 when the
  // result does not fit, which yields an empty string.
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

namespace {

// The six fields of "YYYY-MM-DD HH:MM:SS" when the text has that shape and the fields
// are in range.
bool ReadStampFields(std::string_view text, int (&fields)[6]) {
  if (text.size() != 19) return false;
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  int field = 0;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    if (kShape[i] != 'd') {
      if (c != kShape[i]) return false;
      ++field;
      continue;
    }
    if (c < '0' || c > '9') return false;
    // Accumulates decimal digits, so the caller must pass the array zeroed.
    fields[field] = fields[field] * 10 + (c - '0');
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Only digits got this far, so no field is negative and hours, minutes and seconds need just an
  // upper bound. Second 60, a leap second, is accepted. February 29 passes here and is settled by
  // the leap-year test below.
  if (fields[1] < 1 || fields[1] > 12 || fields[2] < 1 || fields[2] > kDays[fields[1] - 1] ||
      fields[3] > 23 || fields[4] > 59 || fields[5] > 60) {
    return false;
  }
  const bool leap = fields[0] % 4 == 0 && (fields[0] % 100 != 0 || fields[0] % 400 == 0);
  return !(fields[1] == 2 && fields[2] == 29 && !leap);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, which puts the leap day last. 1970-01-01 becomes year 1969, era 4,
  // yoe 369, doy 306, doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<WallTime> ParseEximStamp(std::string_view text) {
  int fields[6] = {};
  if (!ReadStampFields(text, fields)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = fields[0] - 1900;
  tm.tm_mon = fields[1] - 1;
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  // Negative makes mktime work out whether summer time applies.
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

std::optional<WallTime> ParseEximStampWithOffset(std::string_view text, std::string_view offset) {
  int fields[6] = {};
  if (!ReadStampFields(text, fields) || offset.size() != 5 ||
      (offset[0] != '+' && offset[0] != '-')) {
    return std::nullopt;
  }
  int minutes = 0;
  for (size_t i = 1; i < 5; ++i) {
    if (offset[i] < '0' || offset[i] > '9') return std::nullopt;
  }
  const int hh = (offset[1] - '0') * 10 + (offset[2] - '0');
  const int mm = (offset[3] - '0') * 10 + (offset[4] - '0');
  if (hh > 23 || mm > 59) return std::nullopt;
  minutes = hh * 60 + mm;
  if (offset[0] == '-') minutes = -minutes;
  const int64_t days = DaysFromCivil(fields[0], fields[1], fields[2]);
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 13:45:10 +0100 is
  // 12:45:10 UTC.
  const int64_t secs =
      days * 86400 + fields[3] * 3600 + fields[4] * 60 + fields[5] - int64_t{minutes} * 60;
  return WallTime(std::chrono::seconds(secs));
}

int LocalDateNumber(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

std::optional<WallTime> StartOfNextLocalDay(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return std::nullopt;
  // mktime normalises the 32nd and the like; the hour is 0 whatever summer time does.
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // localtime_r set this flag for `t`; the next midnight may lie across a clock change.
  tm.tm_isdst = -1;
  const std::time_t next = std::mktime(&tm);
  if (next == static_cast<std::time_t>(-1) || next <= secs) return std::nullopt;
  return std::chrono::system_clock::from_time_t(next);
}

std::string FormatLogStamp(WallTime t) { return FormatLocal(t, "%Y/%m/%d %H:%M:%S"); }
std::string FormatEximStamp(WallTime t) { return FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

}  // namespace mw
