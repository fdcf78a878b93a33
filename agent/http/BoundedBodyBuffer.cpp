#include "agent/http/BoundedBodyBuffer.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include <pthread.h>

namespace vln {
namespace agent {
namespace http {

namespace {
const char* const kBodyTooLarge = "response body exceeds the size limit of ";
const char* const kBytes = " bytes";
const char* const kBodyRefused = "response body refused: the exchange was aborted";
const char* const kLargeBodyHeld = "response body exceeds ";
const char* const kWhileAnotherIsHeld = " bytes while another large body is held";

// Whether a buffer of the process holds a body larger than its small size.
std::atomic<bool> largeBodyHeld{false};
// A forked child holds no body: one its parent held belongs to an exchange that never ends there.
[[maybe_unused]] const int largeBodyAfterFork = ::pthread_atfork(nullptr, nullptr, [] { largeBodyHeld.store(false); });
}  // namespace

BoundedBodyBuffer::BoundedBodyBuffer(std::size_t limit, std::size_t smallSize)
    : streambuf_state_manager<std::uint8_t>(std::ios_base::out), limit_(limit), smallSize_(smallSize) {}

BoundedBodyBuffer::~BoundedBodyBuffer() {
    // Completes any operation still queued on the buffer before it goes.
    this->_close_write();
    if (holdsLargeBody_) {
        largeBodyHeld.store(false, std::memory_order_release);
    }
}

bool BoundedBodyBuffer::acquire(std::uint8_t*& ptr, std::size_t& count) {
    ptr = nullptr;
    count = 0;
    return false;
}

pplx::task<void> BoundedBodyBuffer::close(std::ios_base::openmode mode, std::exception_ptr failure) {
    if (m_currentException == nullptr) {
        m_currentException = std::move(failure);
    }
    if (mode & std::ios_base::out) {
        m_stream_can_write = false;
    }
    return pplx::task_from_result();
}

pplx::task<BoundedBodyBuffer::int_type> BoundedBodyBuffer::_putc(std::uint8_t ch) {
    if (!append(&ch, 1)) {
        return pplx::task_from_exception<int_type>(overLimit());
    }
    return pplx::task_from_result<int_type>(ch);
}

pplx::task<std::size_t> BoundedBodyBuffer::_putn(const std::uint8_t* ptr, std::size_t count) {
    // Failing the task (not throwing) lets the HTTP library end the exchange with this error.
    if (!append(ptr, count)) {
        return pplx::task_from_exception<std::size_t>(overLimit());
    }
    return pplx::task_from_result(count);
}

std::length_error BoundedBodyBuffer::overLimit() const {
    if (refused_.load()) {
        return std::length_error(kBodyRefused);
    }
    if (refusedForAnother_) {
        return std::length_error(kLargeBodyHeld + std::to_string(smallSize_) + kWhileAnotherIsHeld);
    }
    return std::length_error(kBodyTooLarge + std::to_string(limit_) + kBytes);
}

bool BoundedBodyBuffer::mayGrowTo(std::size_t size) {
    if (size > limit_) {
        return false;
    }
    if (size <= smallSize_ || holdsLargeBody_) {
        return true;
    }
    holdsLargeBody_ = !largeBodyHeld.exchange(true, std::memory_order_acq_rel);
    refusedForAnother_ = !holdsLargeBody_;
    return holdsLargeBody_;
}

bool BoundedBodyBuffer::append(const std::uint8_t* ptr, std::size_t count) {
    if (refused_.load() || count > limit_ - body_.size() || !mayGrowTo(body_.size() + count)) {
        // The exchange ends here: what came so far is of no use and goes at once.
        body_.clear();
        return false;
    }
    body_.append(ptr, count);
    return true;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
