#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/core/CompiledStringMatch.h"

namespace vln {
namespace agent {
namespace naming {

// Controller string matches tested in their order against one value, where usually none
// accepts it. Testing each one costs a regular-expression search apiece, so a list of a
// thousand would cost a thousand searches per value. Instead each match that names a text
// every accepted value contains is filed under one four-byte piece of that text (the piece
// fewest of the list's texts share), and a value is tested only against the matches filed
// under pieces it contains, with the matches that name no such text. The answer is the same
// as testing every match in order. Immutable once built; safe to test from any thread.
class CompiledStringMatchList {
public:
    explicit CompiledStringMatchList(std::vector<std::unique_ptr<const CompiledStringMatch>> matches);
    CompiledStringMatchList(const CompiledStringMatchList&) = delete;
    CompiledStringMatchList& operator=(const CompiledStringMatchList&) = delete;

    std::size_t size() const { return matches_.size(); }

    // The position of the first match that accepts the value, if any does.
    std::optional<std::size_t> firstMatch(const std::string& value) const;

private:
    static constexpr std::size_t kPieceLength = 4;
    static constexpr std::size_t kFilterBits = 1U << 16U;

    void fileUnderRarestPieces();
    static std::uint32_t pieceAt(const char* at);
    static std::size_t filterBit(std::uint32_t piece);

    std::vector<std::unique_ptr<const CompiledStringMatch>> matches_;
    // Positions in ascending order of the matches tested against every value.
    std::vector<std::uint32_t> unfiled_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> filed_;
    // One bit per hashed piece that files a match: most of a value's pieces are turned away here.
    std::vector<std::uint64_t> filter_;
};

}  // namespace naming
}  // namespace agent
}  // namespace vln
