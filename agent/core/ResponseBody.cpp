#include "agent/core/ResponseBody.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace vln {
namespace agent {
namespace http {

ResponseBody::BlockMemory::BlockMemory(std::size_t capacity) : bytes_(nullptr), capacity_(capacity) {
    if (capacity < kLargestBlockBytes) {
        bytes_ = new unsigned char[capacity];
        return;
    }
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    bytes_ = static_cast<unsigned char*>(mapped);
}

ResponseBody::BlockMemory::~BlockMemory() { release(); }

ResponseBody::BlockMemory::BlockMemory(BlockMemory&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

ResponseBody::BlockMemory& ResponseBody::BlockMemory::operator=(BlockMemory&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void ResponseBody::BlockMemory::release() {
    if (bytes_ == nullptr) {
        return;
    }
    if (capacity_ < kLargestBlockBytes) {
        delete[] bytes_;
    } else {
        ::munmap(bytes_, capacity_);
    }
    bytes_ = nullptr;
}

ResponseBody::ResponseBody(const std::string& bytes) {
    append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void ResponseBody::append(const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        if (blocks_.empty() || blocks_.back().size == blocks_.back().bytes.capacity()) {
            const std::size_t capacity = std::clamp(size_ + readOffset_, kSmallestBlockBytes, kLargestBlockBytes);
            // Left unset: only the bytes written are touched, so a block costs what it holds.
            blocks_.push_back(Block{BlockMemory(capacity), 0});
        }
        Block& last = blocks_.back();
        const std::size_t taken = std::min(count, last.bytes.capacity() - last.size);
        std::memcpy(last.bytes.get() + last.size, bytes, taken);
        last.size += taken;
        size_ += taken;
        bytes += taken;
        count -= taken;
    }
}

std::size_t ResponseBody::capacity() const {
    std::size_t total = 0;
    for (const Block& block : blocks_) {
        total += block.bytes.capacity();
    }
    return total;
}

void ResponseBody::clear() {
    blocks_.clear();
    readOffset_ = 0;
    size_ = 0;
}

std::string ResponseBody::text() const {
    std::string joined;
    joined.reserve(size_);
    std::size_t offset = readOffset_;
    for (const Block& block : blocks_) {
        joined.append(reinterpret_cast<const char*>(block.bytes.get()) + offset, block.size - offset);
        offset = 0;
    }
    return joined;
}

bool ResponseBodyReader::Next(const void** data, int* size) {
    dropReadBlock();
    if (body_.blocks_.empty()) {
        return false;
    }
    const ResponseBody::Block& first = body_.blocks_.front();
    handed_ = first.size - body_.readOffset_;
    read_ += static_cast<std::int64_t>(handed_);
    *data = first.bytes.get() + body_.readOffset_;
    *size = static_cast<int>(handed_);
    return true;
}

void ResponseBodyReader::BackUp(int count) {
    handed_ -= static_cast<std::size_t>(count);
    read_ -= count;
}

bool ResponseBodyReader::Skip(int count) {
    dropReadBlock();
    std::size_t left = static_cast<std::size_t>(count);
    while (left > 0 && !body_.blocks_.empty()) {
        const ResponseBody::Block& first = body_.blocks_.front();
        handed_ = std::min(left, first.size - body_.readOffset_);
        read_ += static_cast<std::int64_t>(handed_);
        left -= handed_;
        dropReadBlock();
    }
    return left == 0;
}

void ResponseBodyReader::dropReadBlock() {
    if (handed_ == 0) {
        return;
    }
    body_.readOffset_ += handed_;
    body_.size_ -= handed_;
    handed_ = 0;
    if (body_.readOffset_ == body_.blocks_.front().size) {
        body_.blocks_.pop_front();
        body_.readOffset_ = 0;
    }
}

}  // namespace http
}  // namespace agent
}  // namespace vln
