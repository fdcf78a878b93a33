#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

namespace vln {
namespace agent {

// A text that many holders read and none changes, such as a GUID the controller gave this
// process, which every request's correlation header carries: a holder keeps a reference of one
// word instead of a copy. The last holder frees the text, so a request still open when the
// owner takes another text, or when the agent state goes, reads the one it took.
class SharedText {
public:
    // The empty text, which takes no block.
    SharedText() noexcept = default;
    explicit SharedText(const std::string& text);
    SharedText(const SharedText& other) noexcept : block_(other.block_) {
        if (block_ != nullptr) {
            block_->holders.fetch_add(1, std::memory_order_relaxed);
        }
    }
    SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    // Holding the same text already, as a request stamped again does, changes nothing.
    SharedText& operator=(const SharedText& other) noexcept {
        if (block_ != other.block_) {
            *this = SharedText(other);
        }
        return *this;
    }
    SharedText& operator=(SharedText&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    ~SharedText() { release(); }

    const std::string& text() const { return block_ != nullptr ? block_->text : emptyText(); }

private:
    struct Block {
        explicit Block(const std::string& text) : text(text) {}

        // Counted by every copy of the reference; atomic, as requests on any thread hold one.
        std::atomic<std::size_t> holders{1};
        const std::string text;
    };

    static const std::string& emptyText();
    // The last holder's release orders every reader's use of the text before the text goes.
    void release() noexcept {
        if (block_ != nullptr && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete block_;
        }
        block_ = nullptr;
    }

    Block* block_ = nullptr;
};

}  // namespace agent
}  // namespace vln
