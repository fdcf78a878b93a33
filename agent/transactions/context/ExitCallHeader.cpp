/*
 * Serialises a correlation header once and lets calls that differ only in their sequence number
 * reuse the result. The constructor keeps the text, the place where the number ends and its
 * length; the methods that serve another sequence replace just those digits in a copy. The second
 * type pairs such a header with the hop it was written for, so that a later call can test whether
 * its own hop matches.
 */
#include "agent/transactions/context/ExitCallHeader.h"

#include <utility>

#include "agent/backends/Backend.h"

namespace vln {
namespace agent {

namespace {

// At most 11 characters: a sign and ten digits.
std::uint8_t decimalLength(std::int32_t number) { return static_cast<std::uint8_t>(std::to_string(number).size()); }

}  // namespace

// The length counts characters of the number as written, sign included: 12 and -1 both give 2. It
// must match the digits in the header, since that many are cut out for other sequences.
ExitCallHeader::ExitCallHeader(CorrelationHeader header, std::int32_t sequence, bool carriesSequence)
    : header_(std::move(header)),
      sequence_(sequence),
      carriesSequence_(carriesSequence),
      sequenceLength_(decimalLength(sequence)) {
    // The header's reading of the debug flag caches what it read: read it here, before other
    // threads share it.
    header_.isDebugEnabled();
    // Also yields the offset just past the sequence number in the text, which textFor passes to
    // spliced.
    text_ = header_.toString(exitGuidEnd_);
}

// Replaces the length characters that stop before end. With text "A|9|B", end 3, length 1 and
// sequence 10, begin is 2 and the result is "A|10|B". The end must be a real offset no smaller
// than length, or the unsigned subtraction wraps.
std::string ExitCallHeader::spliced(const std::string& text, std::size_t end, std::size_t length,
                                    std::int32_t sequence) {
    const std::string number = std::to_string(sequence);
    const std::size_t begin = end - length;
    std::string out;
    out.reserve(text.size() - length + number.size());
    out.append(text, 0, begin);
    out += number;
    out.append(text, end, std::string::npos);
    return out;
}

std::string ExitCallHeader::textFor(std::int32_t sequence) const {
    // The npos test has to come before the splice: without an offset there is no number to
    // replace, and the text serves any sequence.
    if (isOwnHeaderOf(sequence) || exitGuidEnd_ == std::string::npos) {
        return text_;
    }
    return spliced(text_, exitGuidEnd_, sequenceLength_, sequence);
}

std::string ExitCallHeader::exitCallSequenceFor(std::int32_t sequence) const {
    const std::string& written = header_.getSubHeader(CorrelationHeader::EXIT_POINT_GUID);
    if (isOwnHeaderOf(sequence)) {
        return written;
    }
    // The number is the last part of this value, so its end is the value's size: "x12" becomes
    // "x7" for sequence 7.
    return spliced(written, written.size(), sequenceLength_, sequence);
}

// Works on a new copy that the caller owns, because header_ is shared between threads and must not
// change.
std::unique_ptr<CorrelationHeader> ExitCallHeader::headerFor(std::int32_t sequence) const {
    auto header = std::make_unique<CorrelationHeader>(header_);
    if (!isOwnHeaderOf(sequence)) {
        header->addSubHeader(CorrelationHeader::EXIT_POINT_GUID, exitCallSequenceFor(sequence));
    }
    return header;
}

RecentExitCallHeader::RecentExitCallHeader(const ExitCallHop& hop, std::shared_ptr<const ExitCallHeader> written)
    : header(std::move(written)), kind(hop.kind) {
    // A disabled hop is told by its kind alone, so its pointers are not followed here, nor in
    // pickOf and isFor.
    if (hop.kind == CorrelationHeader::HOP_DISABLED) {
        return;
    }
    backend = hop.backend->get();
    // Held weakly, so a remembered header does not keep its backend alive.
    liveBackend = *hop.backend;
    type = *hop.type;
    subType = *hop.subType;
    addId = hop.addId;
    resolutionDisabled = hop.resolutionDisabled;
    threadAddIdChain = hop.threadAddIdChain;
}

// Equal hops give equal values, but different hops may share one, so a pick does not prove a
// match.
std::uint64_t RecentExitCallHeader::pickOf(const ExitCallHop& hop) {
    const Backend* const backend = hop.kind == CorrelationHeader::HOP_DISABLED ? nullptr : hop.backend->get();
    return reinterpret_cast<std::uintptr_t>(hop.original) ^ reinterpret_cast<std::uintptr_t>(backend) ^
           static_cast<std::uint64_t>(hop.kind);
}

bool RecentExitCallHeader::isFor(const ExitCallHop& hop) const {
    if (kind != hop.kind) {
        return false;
    }
    if (hop.kind == CorrelationHeader::HOP_DISABLED) {
        return true;
    }
    // The backend's liveness last: an entry of a backend that went may name a new one at the
    // same address, and while the entry's backend lives no other has its address.
    return backend == hop.backend->get() && addId == hop.addId && resolutionDisabled == hop.resolutionDisabled &&
           threadAddIdChain == hop.threadAddIdChain && type == *hop.type && subType == *hop.subType &&
           !liveBackend.expired();
}

}  // namespace agent
}  // namespace vln
