/*
 * Checks bytes for well-formed UTF-8 with a table-driven automaton and builds a string type on
 * that check. Bytes from outside pass through requireValid before an object holds them, while
 * joining two checked strings needs no second check. A refusal is a std::invalid_argument.
 * Comparison, order and hash work on the raw bytes, so two spellings of one accented letter are
 * different texts.
 */
#include "agent/core/Utf8String.h"

#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include <boost/functional/hash.hpp>

namespace vln {
namespace agent {
namespace utf8 {

namespace {

const char* const kInvalidString = "The provided string contains invalid UTF-8 characters.";
const char* const kInvalidSingleByte = "The provided character is not a valid UTF-8 single byte.";

// Byte classes of the validating automaton:
// 0: 00..7F  1: 80..8F  2: 90..9F  3: A0..BF  4: C0..C1, F5..FF  5: C2..DF
// 6: E0      7: E1..EC, EE..EF     8: ED      9: F0   10: F1..F3  11: F4
constexpr std::uint8_t byteClass(unsigned b) {
    // The order of the tests matters: ED is picked out before the range up to EF. In class 7 it
    // would admit the surrogates, such as ED A0 80, which class 8 sends to state 3, where A0 is
    // rejected.
    return b <= 0x7F   ? 0
           : b <= 0x8F ? 1
           : b <= 0x9F ? 2
           : b <= 0xBF ? 3
           : b <= 0xC1 ? 4
           : b <= 0xDF ? 5
           : b == 0xE0 ? 6
           : b == 0xED ? 8
           : b <= 0xEF ? 7
           : b == 0xF0 ? 9
           : b <= 0xF3 ? 10
           : b == 0xF4 ? 11
                       : 4;
}

struct ClassTable {
    std::uint8_t entries[256];
    constexpr ClassTable() : entries() {
        for (unsigned b = 0; b < 256; ++b) {
            entries[b] = byteClass(b);
        }
    }
};

// Computed at compile time, so the check also works while other static objects are still being
// constructed.
constexpr ClassTable kClasses;

constexpr std::uint8_t kAccept = 0;
constexpr std::uint8_t kReject = 1;

// States: 0 accept, 1 reject, 2 after E0, 3 after ED, 4 after F4, 5 after F0, 6 after F1..F3,
// 7 two continuation bytes missing, 8 one continuation byte missing.
constexpr std::uint8_t kTransitions[9][12] = {
    //  0  1  2  3  4  5  6  7  8  9 10 11
    {0, 1, 1, 1, 1, 8, 2, 7, 3, 5, 6, 4},  // 0
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // 1
    {1, 1, 1, 8, 1, 1, 1, 1, 1, 1, 1, 1},  // 2
    {1, 8, 8, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // 3
    {1, 7, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // 4
    {1, 1, 7, 7, 1, 1, 1, 1, 1, 1, 1, 1},  // 5
    {1, 7, 7, 7, 1, 1, 1, 1, 1, 1, 1, 1},  // 6
    {1, 8, 8, 8, 1, 1, 1, 1, 1, 1, 1, 1},  // 7
    {1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},  // 8
};

constexpr std::size_t kWordBytes = sizeof(std::uint64_t);
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool isAsciiWord(const char* bytes) noexcept {
    std::uint64_t word;
    // Copied because the bytes may lie at any alignment; the mask is the same in each byte, so
    // byte order plays no part.
    std::memcpy(&word, bytes, kWordBytes);
    return (word & kHighBits) == 0;
}

// Names, types and headers are nearly always ASCII: between characters the automaton skips
// eight bytes at a time while none has its high bit set.
bool isValidText(const char* bytes, std::size_t size) noexcept {
    std::uint8_t state = kAccept;
    std::size_t next = 0;
    while (next < size) {
        // Skipping is allowed only between characters: inside one, an ASCII byte is an error that
        // the automaton has to see.
        if (state == kAccept) {
            while (size - next >= kWordBytes && isAsciiWord(bytes + next)) {
                next += kWordBytes;
            }
            // The skip may have used up the text, and bytes[next] would then lie past its end.
            if (next == size) {
                break;
            }
        }
        // E2 82 AC has the classes 7, 1 and 3 and goes through the states 7 and 8 back to 0; the
        // overlong C0 80 is refused at its first byte.
        state = kTransitions[state][kClasses.entries[static_cast<unsigned char>(bytes[next])]];
        if (state == kReject) {
            return false;
        }
        ++next;
    }
    // A text that stops inside a character, such as E2 82, ends in state 8 and is refused; an
    // empty one is accepted.
    return state == kAccept;
}

const std::string& validated(const std::string& bytes) {
    requireValid(bytes);
    return bytes;
}

// Moves only after the check, so a refused text is still intact in the caller's string.
std::string validated(std::string&& bytes) {
    requireValid(bytes);
    return std::move(bytes);
}

}  // namespace

std::string truncate(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    // text[cut] is the first byte dropped; while it is a continuation byte, the cut would split a
    // character. With 61 E2 82 AC and a limit of 3, cut goes from 3 to 1 and only 61 remains.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut);
}

bool isValid(const std::string& bytes) noexcept { return isValidText(bytes.data(), bytes.size()); }

void requireValid(const std::string& bytes) {
    if (!isValid(bytes)) {
        throw std::invalid_argument(kInvalidString);
    }
}

// Checked before copied: a refused text costs no copy, an accepted one a single one.
string::string(const std::string& bytes) : bytes_(validated(bytes)) {}

string::string(std::string&& bytes) : bytes_(validated(std::move(bytes))) {}

string::string(const char* bytes) : bytes_(bytes) { requireValid(bytes_); }

string& string::operator+=(const string& other) {
    bytes_ += other.bytes_;
    return *this;
}

string& string::operator+=(char c) {
    // A byte from 80 up is never a whole character; the cast is needed where char is signed.
    if (static_cast<unsigned char>(c) >= 0x80) {
        throw std::invalid_argument(kInvalidSingleByte);
    }
    bytes_ += c;
    return *this;
}

string operator+(const string& lhs, char rhs) { return string(lhs.data() + rhs); }

string operator+(char lhs, const string& rhs) { return string(lhs + rhs.data()); }

string operator+(const string& lhs, const char* rhs) { return string(lhs.data() + rhs); }

string operator+(const char* lhs, const string& rhs) { return string(lhs + rhs.data()); }

string operator+(const string& lhs, std::string&& rhs) {
    // Reuses the buffer of rhs and then checks the whole joined text, so rhs is already changed
    // when the check throws.
    rhs.insert(0, lhs.data());
    return string(std::move(rhs));
}

string operator+(std::string&& lhs, const string& rhs) {
    lhs += rhs.data();
    return string(std::move(lhs));
}

string operator+(const string& lhs, const string& rhs) {
    string result(lhs);
    result += rhs;
    return result;
}

bool operator==(const string& lhs, const string& rhs) { return lhs.data() == rhs.data(); }

bool operator==(const string& lhs, const std::string& rhs) { return lhs.data() == rhs; }

bool operator==(const std::string& lhs, const string& rhs) { return lhs == rhs.data(); }

// Compares up to the terminating zero of rhs, so a text that contains a zero byte equals no C
// string.
bool operator==(const string& lhs, const char* rhs) { return lhs.data() == rhs; }

bool operator==(const char* lhs, const string& rhs) { return lhs == rhs.data(); }

bool operator<(const string& lhs, const string& rhs) {
    // std::string compares through char_traits<char>, which orders bytes as unsigned.
    return lhs.data() < rhs.data();
}

std::ostream& operator<<(std::ostream& os, const string& s) { return os << s.data(); }

std::size_t hash_value(const string& s) { return boost::hash_range(s.data().begin(), s.data().end()); }

}  // namespace utf8
}  // namespace agent
}  // namespace vln
