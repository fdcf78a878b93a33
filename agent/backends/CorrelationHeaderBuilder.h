#pragma once

#include <cstddef>
#include <string>

#include "agent/backends/CorrelationSubHeaders.h"

namespace vln {
namespace agent {

class CorrelationHeader;

// Writes a header's pairs in the fixed order every tier reads: only the disabled flag (with the
// debug flag) for a header whose "notxdetect" is true, else the application and account, the
// transaction, the match criteria, the flags, the request and the path of hops. Lives for one
// serialisation. Writes into a plain string: every exit call that asks for its header builds
// one, and a stream's set-up alone would cost more than the text. That string is the thread's
// scratch text, kept from one header to the next: the text handed out is copied from it at its
// own length, since an exit call keeps its text as long as it runs, and a text with room for a
// long header would keep that room too. A builder made after the thread's end destroyed that
// text writes into one of its own.
class CorrelationHeaderBuilder {
public:
    explicit CorrelationHeaderBuilder(const CorrelationHeader& header);

    void build();
    // The key with the header's value, unless that value is empty or absent.
    void append(const std::string& key);
    // The pair as given, also with an empty value.
    void append(const std::string& key, const std::string& value);
    void append(const std::string& key, const CorrelationSubHeaders::Value& value);

    // The text built, leaving the builder empty.
    std::string takeText();
    // Where the "exitguid" value ends in the text built; npos when the text has none.
    std::size_t exitGuidEnd() const { return exitGuidEnd_; }

private:
    const CorrelationHeader& header_;
    // Written only where the thread's scratch text is gone.
    std::string ownText_;
    // The thread's scratch text (one builder at a time on a thread), else ownText_.
    std::string& out_;
    std::size_t exitGuidEnd_ = std::string::npos;
};

}  // namespace agent
}  // namespace vln
