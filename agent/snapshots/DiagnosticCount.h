#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vln {
namespace agent {

// One distinct way an error occurred within one request: the name the snapshot files the
// message under (empty: the diagnostic's name), the redacted message and the detail text.
struct ErrorDetail {
    // The error as the application reported it, kept only when the diagnostic it is counted
    // under stands in for a registration limit: its name and its stack trace's text (empty
    // without one).
    struct Reported {
        std::string name;
        std::string stackTrace;

        bool operator==(const Reported& other) const { return name == other.name && stackTrace == other.stackTrace; }
    };

    ErrorDetail(std::string detailName, std::string message, std::string detailText, Reported reported = {});

    bool matches(const std::string& name, const std::string& msg, const std::string& text, const Reported& error) const;

    std::string detailName;
    std::string message;
    std::string detailText;
    Reported reported;
};

// The occurrences of one diagnostic within one request and their distinct details, in the
// order they first occurred. Belongs to the request that counts, then to its snapshot.
struct DiagnosticCount {
    // Counts one occurrence; keeps its details unless an entry matches all of them.
    void addErrorDetail(const std::string& detailName, const std::string& message, const std::string& detailText,
                        ErrorDetail::Reported reported = {});

    std::uint32_t count = 0;
    std::vector<ErrorDetail> errorDetails;
};

}  // namespace agent
}  // namespace vln
