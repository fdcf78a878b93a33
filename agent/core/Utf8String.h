#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

namespace vln {
namespace agent {
namespace utf8 {

// True when the bytes form well-formed UTF-8 (RFC 3629). Never throws.
bool isValid(const std::string& bytes) noexcept;
// Throws std::invalid_argument when the bytes are not well-formed UTF-8.
void requireValid(const std::string& bytes);

// The longest prefix of well-formed text that fits in maxBytes and ends on a whole character,
// so that shortening a name never leaves half a character behind.
std::string truncate(const std::string& text, std::size_t maxBytes);

// A byte string that always holds well-formed UTF-8. Every constructor and concatenation
// validates and throws std::invalid_argument when the bytes are not well-formed.
class string {
public:
    string() = default;
    string(const std::string& bytes);
    string(std::string&& bytes);
    string(const char* bytes);

    bool empty() const { return bytes_.empty(); }
    const std::string& data() const { return bytes_; }
    const char* c_str() const { return bytes_.c_str(); }

    string& operator+=(const string& other);
    // Only single-byte (ASCII) characters can be appended on their own.
    string& operator+=(char c);

private:
    std::string bytes_;
};

string operator+(const string& lhs, char rhs);
string operator+(char lhs, const string& rhs);
string operator+(const string& lhs, const char* rhs);
string operator+(const char* lhs, const string& rhs);
string operator+(const string& lhs, std::string&& rhs);
string operator+(std::string&& lhs, const string& rhs);
string operator+(const string& lhs, const string& rhs);

bool operator==(const string& lhs, const string& rhs);
bool operator==(const string& lhs, const std::string& rhs);
bool operator==(const std::string& lhs, const string& rhs);
bool operator==(const string& lhs, const char* rhs);
bool operator==(const char* lhs, const string& rhs);

// Byte-wise order, bytes compared as unsigned.
bool operator<(const string& lhs, const string& rhs);

std::ostream& operator<<(std::ostream& os, const string& s);

// Hash for boost's unordered containers.
std::size_t hash_value(const string& s);

}  // namespace utf8
}  // namespace agent
}  // namespace vln

namespace std {
template <>
struct hash<vln::agent::utf8::string> {
    std::size_t operator()(const vln::agent::utf8::string& s) const noexcept {
        return std::hash<std::string>()(s.data());
    }
};
}  // namespace std
