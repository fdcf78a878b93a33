#pragma once

#include <sstream>
#include <string>

namespace vln {
namespace agent {

class CorrelationHeader;

// Writes a header's pairs in the fixed order every tier reads: only the disabled flag (with the
// debug flag) for a header whose "notxdetect" is true, else the application and account, the
// transaction, the match criteria, the flags, the request and the path of hops. Lives for one
// serialisation.
class CorrelationHeaderBuilder {
public:
    explicit CorrelationHeaderBuilder(const CorrelationHeader& header);

    void build();
    // The key with the header's value, unless that value is empty or absent.
    void append(const std::string& key);
    // The pair as given, also with an empty value.
    void append(const std::string& key, const std::string& value);

    std::string text() const { return out_.str(); }

private:
    const CorrelationHeader& header_;
    std::ostringstream out_;
    bool empty_ = true;
};

}  // namespace agent
}  // namespace vln
