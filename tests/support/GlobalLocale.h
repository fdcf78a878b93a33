#pragma once

#include <locale>
#include <string>

namespace vln {
namespace test {

// A decimal comma and digits grouped by threes with a dot, as several national locales write
// numbers: what the agent's texts must not follow.
struct DecimalCommaAndDottedThousands : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// Makes the locale the process's global one for the life of the object.
class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous_); }
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;

private:
    std::locale previous_;
};

}  // namespace test
}  // namespace vln
