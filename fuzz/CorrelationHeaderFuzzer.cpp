// A correlation header as another tier sends it: parsing stays within its bounds, a refused
// header keeps nothing of the text, and the text this tier builds from a header reads back as
// the same header.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/backends/ComponentLink.h"
#include "agent/backends/CorrelationHeader.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/CapturingLogger.h"

namespace {

using vln::agent::CorrelationHeader;
using vln::fuzz::check;

constexpr std::int64_t kOwnComponentId = 9;

// The same path of hops: each hop's ends, exit types and thread add ids.
bool sameHops(const CorrelationHeader& one, const CorrelationHeader& other) {
    const auto& links = one.getComponentLinks();
    const auto& otherLinks = other.getComponentLinks();
    return std::equal(links.begin(), links.end(), otherLinks.begin(), otherLinks.end(),
                      [](const vln::agent::ComponentLink& link, const vln::agent::ComponentLink& otherLink) {
                          return link.getFromComponent() == otherLink.getFromComponent() &&
                                 link.getToComponent() == otherLink.getToComponent() &&
                                 link.getExitType() == otherLink.getExitType() &&
                                 link.getExitSubtype() == otherLink.getExitSubtype() &&
                                 link.getThreadAddIds() == otherLink.getThreadAddIds();
                      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vln::test::CapturingLogger logger;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CorrelationHeader header(text, kOwnComponentId, logger);

    if (text.size() > CorrelationHeader::kMaxHeaderLength) {
        check(header.isRejected(), "a text over the length bound is refused");
    }
    if (header.isRejected()) {
        check(header.getSubHeaders().empty() && header.getComponentLinks().empty(),
              "a refused header keeps nothing of the text");
        check(!header.isValidContinuingHeader(), "a refused header is no continuing header");
    }
    check(header.getComponentLinks().size() <= CorrelationHeader::kMaxHops + 1,
          "the component links stay within the hop bound");
    for (const auto& item :
         CorrelationHeader::parseSubHeader(header.getSubHeader(CorrelationHeader::COMPONENT_ID_TO))) {
        check(item.size() <= CorrelationHeader::kMaxHeaderLength, "a hop is no longer than the header");
    }

    // What this tier sends on is read by the next tier as the same header: building, parsing
    // and building again gives the same text. A tier that may not resolve itself adds its own
    // hop as it reads, so only other headers read back unchanged; and an empty "tcip" marks a
    // header in-process without being written on, so the next tier reads it as another kind.
    const std::string built = header.toString();
    const bool emptyInProcessMark =
        header.getInProcess() && header.getSubHeader(CorrelationHeader::THREAD_CALL_CHAIN_FOR_IN_PROCESS).empty();
    if (built.size() <= CorrelationHeader::kMaxHeaderLength && !header.getDoNotSelfResolve() && !emptyInProcessMark) {
        const CorrelationHeader reread(built, kOwnComponentId, logger);
        check(!reread.isRejected(), "a header this tier builds is never refused");
        check(reread.toString() == built, "a built header reads back as itself");
        check(reread.isDisabled() == header.isDisabled(), "the disabled flag survives the round trip");
        // A disabled header carries only that it is disabled.
        check(header.isDisabled() || (reread.getBTId() == header.getBTId() && reread.getAppId() == header.getAppId()),
              "the transaction and application survive the round trip");
        check(header.isDisabled() || sameHops(header, reread), "the path of hops survives the round trip");
    }
    return 0;
}
