/*
 * Checks the exact text a cookie is built as, with the clock pinned to a chosen instant so that
 * the expiry in the expected strings is a fixed value. Table cases cover field order, length, path
 * and the Secure flag, and a second group calls the expiry writer alone around calendar edges. The
 * last two tests change the process-wide locales, and each proves that its change took effect
 * before it checks the cookie. They share a fixture whose teardown puts the locales back for
 * whatever runs next in the process.
 */
#include "sdk/EumCookie.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "tests/support/ManualClock.h"

namespace vln {
namespace sdk {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// timegm reads the fields as UTC, so the result does not depend on the machine's time zone. The
// year is stored from 1900 and the month from 0: July 2021 becomes 121 and 6.
TimePoint utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&calendar));
}

// A cookie whose clock stands still at the given time.
struct CookieAt {
    explicit CookieAt(TimePoint now)
        : clock(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()), cookie(clock) {}

    // Declared before the cookie because members are initialised in declaration order and the
    // cookie is constructed from the clock.
    test::ManualClock clock;
    EumCookie cookie;
};

// Deliberately not in alphabetical order: the expected texts keep i, e, g, so a build that sorted
// its fields would fail.
const EumCookie::Fields kFields = {{"i", "123"}, {"e", "45"}, {"g", "a-b-c"}};

struct BuildCase {
    const char* label;
    EumCookie::Fields fields;
    bool secure;
    // Only its size shows in the cookie: "seventeen-bytes!!" is written as R:17 and the empty text
    // as R:0.
    std::string lengthText;
    std::string path;
    std::string expected;
};

class EumCookieBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(EumCookieBuildTest, BuildsExactText) {
    const BuildCase& c = GetParam();
    // The 999 milliseconds must be cut off, not rounded: 10:15:00.999 plus thirty seconds is
    // expected as 10:15:30, where rounding would give 10:15:31.
    const CookieAt at(utc(2021, 7, 21, 10, 15, 0) + std::chrono::milliseconds(999));
    EXPECT_EQ(at.cookie.build(c.fields, c.secure, c.lengthText, c.path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EumCookieBuildTest,
    ::testing::Values(BuildCase{"NoFieldsGiveEmptyText", {}, true, "abc", "/shop", ""},
                      BuildCase{"EmptyPathAndLength", kFields, false, "", "",
                                "VLRUM_BTa=R:0|i:123|e:45|g:a-b-c;Path=/;Expires=Wed, 21-Jul-2021 10:15:30 GMT"},
                      BuildCase{"SecureFlagComesLast", kFields, true, "seventeen-bytes!!", "/shop",
                                "VLRUM_BTa=R:17|i:123|e:45|g:a-b-c;Path=/shop;"
                                "Expires=Wed, 21-Jul-2021 10:15:30 GMT;Secure"},
                      BuildCase{"LongNamesWrittenAsGiven",
                                {{"btId", "7"}, {"serverSnapshotType", "f"}},
                                false,
                                "x",
                                "/a b",
                                "VLRUM_BTa=R:1|btId:7|serverSnapshotType:f;Path=/a b;"
                                "Expires=Wed, 21-Jul-2021 10:15:30 GMT"}),
    [](const ::testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.label); });

struct ExpiryCase {
    TimePoint now;
    std::string expected;
};

TEST(EumCookieExpiryTest, ExpiresThirtySecondsAheadInUtc) {
    // The sums cross a year end (23:59:45 becomes 00:00:15 on 1 January) and land on a leap day
    // with one-digit parts that need padding. 1 January 2021 belongs to the last ISO week of 2020,
    // so a week-based year would print 2020 there.
    const ExpiryCase cases[] = {
        {utc(2021, 12, 31, 23, 59, 45), "Expires=Sat, 01-Jan-2022 00:00:15 GMT"},
        {utc(2021, 1, 1, 12, 0, 0), "Expires=Fri, 01-Jan-2021 12:00:30 GMT"},
        {utc(2024, 2, 29, 8, 5, 9), "Expires=Thu, 29-Feb-2024 08:05:39 GMT"},
        {utc(2020, 12, 27, 23, 59, 59), "Expires=Mon, 28-Dec-2020 00:00:29 GMT"},
    };
    for (const ExpiryCase& c : cases) {
        std::ostringstream out;
        CookieAt(c.now).cookie.appendExpiry(out);
        EXPECT_EQ(out.str(), c.expected);
    }
}

// Restores the process locales a test changes.
class HostLocaleTest : public ::testing::Test {
protected:
    void TearDown() override {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        // Empty in a test that never asked for a foreign locale; nothing was created then.
        if (!localeDir_.empty()) {
            boost::filesystem::remove_all(localeDir_);
        }
    }

    // A host process may run with a non-English time locale. Compile a tiny one (only its
    // time names) so the test does not depend on which locales the machine has generated.
    bool selectForeignTimeLocale() {
        localeDir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vln-locale-%%%%%%%%");
        boost::filesystem::create_directories(localeDir_);
        const boost::filesystem::path source = localeDir_ / "time.src";
        std::ofstream(source.string())
            << "LC_TIME\n"
               "abday \"So\";\"Mo\";\"Di\";\"Mi\";\"Do\";\"Fr\";\"Sa\"\n"
               "day \"Sonntag\";\"Montag\";\"Dienstag\";\"Mittwoch\";\"Donnerstag\";"
               "\"Freitag\";\"Samstag\"\n"
               "abmon \"Jan\";\"Feb\";\"Mrz\";\"Apr\";\"Mai\";\"Jun\";\"Jul\";\"Aug\";\"Sep\";"
               "\"Okt\";\"Nov\";\"Dez\"\n"
               "mon \"Januar\";\"Februar\";\"Maerz\";\"April\";\"Mai\";\"Juni\";\"Juli\";"
               "\"August\";\"September\";\"Oktober\";\"November\";\"Dezember\"\n"
               "d_t_fmt \"%a %d %b %Y %T\"\nd_fmt \"%d.%m.%Y\"\nt_fmt \"%T\"\n"
               "am_pm \"\";\"\"\nt_fmt_ampm \"\"\n"
               "END LC_TIME\n";
        // The output name contains a slash, so localedef writes into this directory and not among
        // the system's locales.
        const std::string command = "localedef -c -i '" + source.string() + "' -f ANSI_X3.4-1968 '" +
                                    (localeDir_ / "vln_TIME").string() + "' >/dev/null 2>&1";
        (void)std::system(command.c_str());
        setenv("LOCPATH", localeDir_.c_str(), 1);
        // The exit status of localedef is ignored; whether the locale can be selected is what
        // decides.
        if (std::setlocale(LC_TIME, "vln_TIME") != nullptr) {
            return true;
        }
        // With LOCPATH still set, the C library would search the temporary directory for the
        // installed locales tried next.
        unsetenv("LOCPATH");
        for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "de_DE"}) {
            if (std::setlocale(LC_TIME, name) != nullptr) {
                return true;
            }
        }
        return false;
    }

private:
    boost::filesystem::path localeDir_;
};

TEST_F(HostLocaleTest, DayAndMonthNamesStayEnglishUnderForeignTimeLocale) {
    if (!selectForeignTimeLocale()) {
        GTEST_SKIP() << "no non-English time locale can be selected on this machine";
    }
    const TimePoint now = utc(2021, 3, 4, 9, 0, 0);
    char localName[32];
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm calendar{};
    gmtime_r(&seconds, &calendar);
    // The same instant formatted by the C library shows the foreign names, "Do Mrz" with the
    // compiled locale, while the cookie must still say Thu and Mar.
    std::strftime(localName, sizeof localName, "%a %b", &calendar);
    ASSERT_NE(std::string(localName), "Thu Mar") << "the foreign locale did not take effect";

    EXPECT_EQ(CookieAt(now).cookie.build(kFields, false, "", "/"),
              "VLRUM_BTa=R:0|i:123|e:45|g:a-b-c;Path=/;Expires=Thu, 04-Mar-2021 09:00:30 GMT");
}

// A host that installs a global C++ locale with digit grouping must not turn the year or the
// length into "2,021" or "1,234".
struct EveryDigitGrouped : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The string holds one byte of value 1, a group size of one digit, and the last size repeats
    // for the rest of the number.
    std::string do_grouping() const override { return "\1"; }
};

TEST_F(HostLocaleTest, NumbersStayPlainUnderGroupingGlobalLocale) {
    // The locale takes ownership of the facet. Only streams constructed after this call pick up
    // the new global locale, so the probe has to come later.
    std::locale::global(std::locale(std::locale::classic(), new EveryDigitGrouped));
    std::ostringstream probe;
    probe << 2021;
    ASSERT_EQ(probe.str(), "2,0,2,1") << "the grouping locale did not take effect";

    EXPECT_EQ(CookieAt(utc(2021, 7, 21, 10, 15, 0)).cookie.build(kFields, true, std::string(1234, 'x'), ""),
              "VLRUM_BTa=R:1234|i:123|e:45|g:a-b-c;Path=/;"
              "Expires=Wed, 21-Jul-2021 10:15:30 GMT;Secure");
}

}  // namespace
}  // namespace sdk
}  // namespace vln
