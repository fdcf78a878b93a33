/*
 * Finds the first accepting match while testing few of them. Construction files matches under
 * four-byte pieces of their required texts; firstMatch() slides a four-byte window over the value,
 * asks the bitmap and then the map, and tests the candidates in list order. Both sides rely on
 * pieceAt() and filterBit() giving the same result for the same bytes.
 */
#include "agent/core/CompiledStringMatchList.h"

#include <algorithm>
#include <cstring>

namespace vln {
namespace agent {
namespace naming {

CompiledStringMatchList::CompiledStringMatchList(std::vector<std::unique_ptr<const CompiledStringMatch>> matches)
    : matches_(std::move(matches)), filter_(kFilterBits / 64, 0) {
    fileUnderRarestPieces();
}

// Needs four readable bytes at the address, which may be unaligned, hence the copy. The number
// depends on the machine's byte order, which is harmless as it is only compared within the
// process.
std::uint32_t CompiledStringMatchList::pieceAt(const char* at) {
    std::uint32_t piece = 0;
    std::memcpy(&piece, at, kPieceLength);
    return piece;
}

// The product wraps at 32 bits and its top 16 bits give 0 to 65535, exactly the range of
// kFilterBits. Piece 1 gives 0x9E37, or 40503: bit 55 of word 632.
std::size_t CompiledStringMatchList::filterBit(std::uint32_t piece) {
    return static_cast<std::size_t>((piece * 0x9E3779B1U) >> 16U);
}

void CompiledStringMatchList::fileUnderRarestPieces() {
    // How many of the list's texts hold each piece, each text counted once per piece.
    std::unordered_map<std::uint32_t, std::uint32_t> holders;
    std::vector<std::uint32_t> pieces;
    const auto distinctPieces = [&pieces](const std::string& text) {
        pieces.clear();
        for (std::size_t at = 0; at + kPieceLength <= text.size(); ++at) {
            pieces.push_back(pieceAt(text.data() + at));
        }
        std::sort(pieces.begin(), pieces.end());
        pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    };
    // All texts are counted before any is filed, since rarity depends on the whole list.
    for (const auto& match : matches_) {
        distinctPieces(match->requiredText());
        for (const std::uint32_t piece : pieces) {
            ++holders[piece];
        }
    }
    for (std::uint32_t position = 0; position < matches_.size(); ++position) {
        distinctPieces(matches_[position]->requiredText());
        // A text shorter than four bytes, or an empty one, has no piece to file under.
        if (pieces.empty()) {
            unfiled_.push_back(position);
            continue;
        }
        std::uint32_t rarest = pieces.front();
        for (const std::uint32_t piece : pieces) {
            // With "/shop/a" and "/shop/b", the piece "op/a" has one holder and "shop" two, so the
            // first text goes under "op/a". On a tie the numerically smallest piece stays.
            if (holders[piece] < holders[rarest]) {
                rarest = piece;
            }
        }
        filed_[rarest].push_back(position);
        const std::size_t bit = filterBit(rarest);
        filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
}

std::optional<std::size_t> CompiledStringMatchList::firstMatch(const std::string& value) const {
    if (matches_.empty()) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> candidates(unfiled_);
    if (!filed_.empty()) {
        // A piece may occur many times in the value: each match is taken once.
        std::vector<bool> taken;
        for (std::size_t at = 0; at + kPieceLength <= value.size(); ++at) {
            const std::uint32_t piece = pieceAt(value.data() + at);
            const std::size_t bit = filterBit(piece);
            // A clear bit proves that nothing is filed under the piece; a set bit may come from
            // another piece with the same hash, so the map decides.
            if ((filter_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) {
                continue;
            }
            const auto filed = filed_.find(piece);
            if (filed == filed_.end()) {
                continue;
            }
            if (taken.empty()) {
                taken.assign(matches_.size(), false);
            }
            for (const std::uint32_t position : filed->second) {
                if (!taken[position]) {
                    taken[position] = true;
                    candidates.push_back(position);
                }
            }
        }
        // Pieces turn up in the value's order, not the list's: unfiled 2 followed by filed 0 must
        // become 0, 2 for the first match to win.
        std::sort(candidates.begin(), candidates.end());
    }
    for (const std::uint32_t position : candidates) {
        if (matches_[position]->matches(value)) {
            return position;
        }
    }
    return std::nullopt;
}

}  // namespace naming
}  // namespace agent
}  // namespace vln
