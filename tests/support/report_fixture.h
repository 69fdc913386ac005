// A small event database for the report's tests: every class, direct-SMTP rows, a row
// outside the default range, and sender-controlled texts that try to inject markup.
#pragma once

#include <string>

#include "platform/clock.h"

namespace mw::testing {

// The hostile texts stored in the fixture.
inline constexpr const char* kHostileSender = "\"><img src=x onerror=alert(1)>@evil.example";
inline constexpr const char* kHostileSubject = "<script>document.title='pwned'</script>";
// A login with a right-to-left override and more than a cell's 200 characters.
inline constexpr const char* kHostileLogin =
    "dovecot_login:\xe2\x80\xae"
    "gpj.exe@evil.example-"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "-end";

// Stacked bars the fixture gives the hourly chart with --since 7d: one per hour and class
// with findings.
inline constexpr int kFixtureBars = 6;
// Rows within the last 7 days (one more row is 8 days old).
inline constexpr int kFixtureRowsIn7Days = 9;

// Creates the database at `path` (the service's table) with rows timed back from `now`.
void WriteReportFixture(const std::string& path, WallTime now);

}  // namespace mw::testing
