#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <ios>
#include <stdexcept>

#include <cpprest/astreambuf.h>

#include "agent/concurrency/Published.h"
#include "agent/core/ResponseBody.h"

namespace vln {
namespace agent {
namespace http {

// Write-only stream buffer that collects a response body in memory and refuses to grow
// beyond a limit. The HTTP library writes each piece of the body into it as it arrives and
// reads no more from the connection until the write has finished, so a refused write ends
// the download (with the exception this buffer fails the write with) and memory stays bounded,
// whatever framing the response uses.
//
// A body may grow past the small size only while no other buffer of the process does: of the
// bodies beyond it, one at a time is held, and any other is refused at that size. A refused
// body lets go of what it had received at once.
class BoundedBodyBuffer : public Concurrency::streams::details::streambuf_state_manager<std::uint8_t> {
public:
    BoundedBodyBuffer(std::size_t limit, std::size_t smallSize);
    ~BoundedBodyBuffer() override;

    // The bytes received so far; read once the body is complete.
    ResponseBody& body() { return body_; }

    // Refuses every later piece: the HTTP library then ends the exchange itself, on the thread
    // that reads it, at the next piece. Safe from any thread.
    void refuse() { refused_.store(true); }

    bool can_seek() const override { return false; }
    bool has_size() const override { return false; }
    std::size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(std::size_t, std::ios_base::openmode) override {}
    std::size_t in_avail() const override { return 0; }
    pos_type getpos(std::ios_base::openmode) const override { return traits::eof(); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return traits::eof(); }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return traits::eof(); }
    bool acquire(std::uint8_t*& ptr, std::size_t& count) override;
    void release(std::uint8_t*, std::size_t) override {}

    using streambuf_state_manager<std::uint8_t>::close;
    // Closes at once, on the calling thread. The HTTP library closes a buffer whose write failed
    // from a worker of its pool and waits there for the close; the inherited close finishes in a
    // task queued to that same pool, so workers all refusing bodies at once would wait forever.
    pplx::task<void> close(std::ios_base::openmode mode, std::exception_ptr failure) override;

protected:
    pplx::task<int_type> _putc(std::uint8_t ch) override;
    pplx::task<std::size_t> _putn(const std::uint8_t* ptr, std::size_t count) override;
    pplx::task<int_type> _bumpc() override { return pplx::task_from_result(traits::eof()); }
    int_type _sbumpc() override { return traits::eof(); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result(traits::eof()); }
    int_type _sgetc() override { return traits::eof(); }
    pplx::task<int_type> _nextc() override { return pplx::task_from_result(traits::eof()); }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result(traits::eof()); }
    pplx::task<std::size_t> _getn(std::uint8_t*, std::size_t) override {
        return pplx::task_from_result<std::size_t>(0);
    }
    std::size_t _scopy(std::uint8_t*, std::size_t) override { return 0; }
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
    std::uint8_t* _alloc(std::size_t) override { return nullptr; }
    void _commit(std::size_t) override {}

private:
    // False, and nothing kept, when the bytes would exceed the limit or would make this a second
    // large body.
    bool append(const std::uint8_t* ptr, std::size_t count);
    bool mayGrowTo(std::size_t size);
    std::length_error overLimit() const;

    const std::size_t limit_;
    const std::size_t smallSize_;
    bool holdsLargeBody_ = false;
    bool refusedForAnother_ = false;
    Published<bool> refused_;
    ResponseBody body_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
