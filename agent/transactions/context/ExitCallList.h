#pragma once

#include <cstddef>
#include <iterator>
#include <memory>

#include "agent/transactions/context/ExitCall.h"

namespace vln {
namespace agent {

// The exit calls of one transaction context, newest first, each owning the next: a call costs
// no list node of its own, so adding one takes no allocation besides the call. Not thread-safe:
// the context guards it.
class ExitCallList {
public:
    // Walks the calls newest first; yields each call's owning reference.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::unique_ptr<ExitCall>;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return *link_; }
        pointer operator->() const { return link_; }
        const_iterator& operator++() {
            link_ = endOf(&ExitCallList::nextOf(**link_));
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return link_ == other.link_; }
        bool operator!=(const const_iterator& other) const { return link_ != other.link_; }

    private:
        friend class ExitCallList;
        explicit const_iterator(pointer link) : link_(endOf(link)) {}
        // An empty link is the end, wherever it is.
        static pointer endOf(pointer link) { return *link ? link : nullptr; }

        pointer link_ = nullptr;
    };

    ExitCallList() = default;
    ExitCallList(const ExitCallList&) = delete;
    ExitCallList& operator=(const ExitCallList&) = delete;
    // One call at a time: a request with many calls must not free them by a recursion as deep.
    ~ExitCallList() {
        while (head_) {
            std::unique_ptr<ExitCall> next = std::move(nextOf(*head_));
            head_ = std::move(next);
        }
    }

    void push_front(std::unique_ptr<ExitCall> exitCall) {
        nextOf(*exitCall) = std::move(head_);
        head_ = std::move(exitCall);
    }

    const_iterator begin() const { return const_iterator(&head_); }
    const_iterator end() const { return const_iterator(); }

private:
    static std::unique_ptr<ExitCall>& nextOf(ExitCall& exitCall) { return exitCall.nextInContext_; }
    static const std::unique_ptr<ExitCall>& nextOf(const ExitCall& exitCall) { return exitCall.nextInContext_; }

    std::unique_ptr<ExitCall> head_;
};

}  // namespace agent
}  // namespace vln
