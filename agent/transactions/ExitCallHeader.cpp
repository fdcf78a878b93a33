/*
 * Lets exit calls that differ only in their sequence number share one correlation header. The
 * constructor writes the header out once and notes where its exit GUID ends; later calls get that
 * text, or a copy with another number spliced in. A small per-thread ring remembers recent headers
 * by the hop they were made for: find looks for a matching entry and keep stores a new one over
 * the oldest.
 */
#include "agent/transactions/ExitCallHeader.h"

#include <utility>

#include "agent/backends/Backend.h"

namespace vln {
namespace agent {

namespace {

// Counts characters, so a minus sign is included: -1 has length 2.
std::size_t decimalLength(std::int32_t number) { return std::to_string(number).size(); }

}  // namespace

ExitCallHeader::ExitCallHeader(CorrelationHeader header, std::int32_t sequence, bool carriesSequence)
    : header_(std::move(header)),
      sequence_(sequence),
      carriesSequence_(carriesSequence),
      sequenceLength_(decimalLength(sequence)) {
    // The header's readers cache what they read: read it all here, before other threads share it.
    header_.getExitCallSequence();
    header_.getOriginTimestamp();
    header_.isDebugEnabled();
    // Also sets exitGuidEnd_, the offset just past the exit GUID, which textFor needs for
    // splicing.
    text_ = header_.toString(exitGuidEnd_);
}

// Replaces the `length` characters that end at `end` with the new number, which may be longer or
// shorter. With "ab|12;x", end 5, length 2 and sequence 7, the cut begins at 3 and the result is
// "ab|7;x". `end` must not be less than `length`, or the unsigned start would wrap.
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
    // Without an exit GUID in the text there is no number to replace, so the same text serves any
    // sequence.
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
    // The number is the tail of the sub-header's value, so the cut ends at the value's own end
    // rather than at the offset in the full text.
    return spliced(written, written.size(), sequenceLength_, sequence);
}

std::unique_ptr<CorrelationHeader> ExitCallHeader::headerFor(std::int32_t sequence) const {
    // Works on a copy, as header_ is shared by other calls and must keep its own sequence.
    auto header = std::make_unique<CorrelationHeader>(header_);
    if (!isOwnHeaderOf(sequence)) {
        header->addSubHeader(CorrelationHeader::EXIT_POINT_GUID, exitCallSequenceFor(sequence));
    }
    return header;
}

// One ring per thread, so find and keep need no lock. The headers in it may still be shared with
// other threads.
RecentExitCallHeaders& RecentExitCallHeaders::ofThisThread() {
    thread_local RecentExitCallHeaders headers;
    return headers;
}

std::shared_ptr<const ExitCallHeader> RecentExitCallHeaders::find(const ExitCallHop& hop) const {
    for (const Entry& entry : entries_) {
        if (entry.original != hop.original || entry.kind != hop.kind) {
            continue;
        }
        // Must return before the backend is read: for a disabled hop, original and kind are the
        // whole key, and keep stores no other details for it.
        if (hop.kind == CorrelationHeader::HOP_DISABLED) {
            return entry.header;
        }
        // The backend's liveness last: an entry of a backend that went may name a new one at the
        // same address, and while the entry's backend lives no other has its address.
        if (entry.backend == hop.backend->get() && entry.backendChanges == hop.backendChanges &&
            entry.addId == hop.addId && entry.resolutionDisabled == hop.resolutionDisabled &&
            entry.threadAddIdChain == hop.threadAddIdChain && entry.type == *hop.type &&
            entry.subType == *hop.subType && !entry.liveBackend.expired()) {
            return entry.header;
        }
    }
    return nullptr;
}

void RecentExitCallHeaders::keep(const ExitCallHop& hop, std::shared_ptr<const ExitCallHeader> header) {
    Entry& entry = entries_[next_];
    // Moves round the ring, so a full ring loses its oldest entry. No check is made for an equal
    // entry already present.
    next_ = (next_ + 1) % kEntries;
    entry.header = std::move(header);
    entry.original = hop.original;
    entry.kind = hop.kind;
    // The fields not reset here keep values of the slot's former entry, which does no harm because
    // find does not compare them for a disabled hop.
    if (hop.kind == CorrelationHeader::HOP_DISABLED) {
        entry.backend = nullptr;
        entry.liveBackend.reset();
        return;
    }
    entry.backend = hop.backend->get();
    // Does not keep the backend alive; it only lets find notice that the backend is gone.
    entry.liveBackend = *hop.backend;
    entry.backendChanges = hop.backendChanges;
    entry.type = *hop.type;
    entry.subType = *hop.subType;
    entry.addId = hop.addId;
    entry.resolutionDisabled = hop.resolutionDisabled;
    entry.threadAddIdChain = hop.threadAddIdChain;
}

}  // namespace agent
}  // namespace vln
