#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/backends/CorrelationHeader.h"
#include "agent/concurrency/ThreadMemo.h"

namespace vln {
namespace agent {

class Backend;

// The header one exit call wrote over its request's header, and its text. Immutable once made,
// so that the later calls of the request that write the same hop share it: a call that does
// not correlate has the same header as every other such call; a call to the same backend
// differs only in its own sequence number, which its hop wrote as the last item of "exitguid",
// and which each call puts in when its text or header is read.
class ExitCallHeader {
public:
    // The header as written for the call of the sequence; `carriesSequence` when the hop wrote
    // the sequence into it.
    ExitCallHeader(CorrelationHeader header, std::int32_t sequence, bool carriesSequence);
    ExitCallHeader(const ExitCallHeader&) = delete;
    ExitCallHeader& operator=(const ExitCallHeader&) = delete;

    // The header of the call of the sequence, which is this one's own.
    bool isOwnHeaderOf(std::int32_t sequence) const { return !carriesSequence_ || sequence == sequence_; }
    const CorrelationHeader& header() const { return header_; }
    // The text for the call of the sequence.
    std::string textFor(std::int32_t sequence) const;
    // The "exitguid" path for the call of the sequence.
    std::string exitCallSequenceFor(std::int32_t sequence) const;
    // A copy of the header for the call of another sequence.
    std::unique_ptr<CorrelationHeader> headerFor(std::int32_t sequence) const;

private:
    // The text with the sequence in place of the one it was written for.
    static std::string spliced(const std::string& text, std::size_t end, std::size_t length, std::int32_t sequence);

    const CorrelationHeader header_;
    const std::int32_t sequence_;
    const bool carriesSequence_;
    // In the gap after the flag: one size class of the allocator less for every exit call's header.
    const std::uint8_t sequenceLength_;
    // Read once here: the header's own reading caches what it read, which a shared header must not.
    std::size_t exitGuidEnd_ = std::string::npos;
    std::string text_;
};

// What the hop of an exit call is written from, beyond its sequence: the request's shared
// header and the kind of hop; for a hop to a backend also the backend as it is at its change
// count, the call's texts, thread add id and resolution flag, and whether thread add ids are
// chained.
struct ExitCallHop {
    const CorrelationHeader* original = nullptr;
    CorrelationHeader::HopKind kind = CorrelationHeader::HOP_DISABLED;
    const std::shared_ptr<Backend>* backend = nullptr;
    std::uint64_t backendChanges = 0;
    const std::string* type = nullptr;
    const std::string* subType = nullptr;
    std::int64_t addId = 0;
    bool resolutionDisabled = false;
    bool threadAddIdChain = false;
};

// A header the thread wrote, with what it was written from, so that the calls of a request that
// write the same hop build their header once: each thread keeps a few (RecentExitCallHeaders),
// owned by the request's shared header and kept at the backend's change count. An entry holds
// the request's shared header, never the backend, which is known by a weak reference: an entry of
// a backend or request that went no longer matches anything.
struct RecentExitCallHeader {
    RecentExitCallHeader() = default;
    RecentExitCallHeader(const ExitCallHop& hop, std::shared_ptr<const ExitCallHeader> written);

    // The bits that pick the hop's slot.
    static std::uint64_t pickOf(const ExitCallHop& hop);
    // The owner of the hop's entry: its request's shared header, which the entry holds.
    static std::uint64_t ownerOf(const ExitCallHop& hop) { return reinterpret_cast<std::uintptr_t>(hop.original); }

    // Whether the header was written for the hop, whose owner and backend change count are the entry's.
    bool isFor(const ExitCallHop& hop) const;

    std::shared_ptr<const ExitCallHeader> header;
    CorrelationHeader::HopKind kind = CorrelationHeader::HOP_DISABLED;
    const Backend* backend = nullptr;
    std::weak_ptr<const Backend> liveBackend;
    std::string type;
    std::string subType;
    std::int64_t addId = 0;
    bool resolutionDisabled = false;
    bool threadAddIdChain = false;
};

// Each thread's own: none is shared, nothing is locked.
using RecentExitCallHeaders = ThreadMemo<RecentExitCallHeader, 8>;

}  // namespace agent
}  // namespace vln
