#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include <google/protobuf/io/zero_copy_stream.h>

namespace vln {
namespace agent {
namespace http {

// The body of an answer, kept as it arrives in blocks that never move: a body that grows is
// never copied, and a reader gives each block back once it has moved past it. A configuration
// answer can be tens of megabytes and parses into about as much; read through a
// ResponseBodyReader, the body goes while its parse grows, so the two are never held whole
// together. Not thread-safe; the transport fills it, then hands it on.
class ResponseBody {
public:
    ResponseBody() = default;
    explicit ResponseBody(const std::string& bytes);
    ResponseBody(ResponseBody&&) = default;
    ResponseBody& operator=(ResponseBody&&) = default;
    ResponseBody(const ResponseBody&) = delete;
    ResponseBody& operator=(const ResponseBody&) = delete;

    // The caller bounds the size; memory is taken a block at a time.
    void append(const unsigned char* bytes, std::size_t count);
    // The bytes not yet read.
    std::size_t size() const { return size_; }
    // The bytes its blocks take, read or not.
    std::size_t capacity() const;
    // Lets go of every block at once.
    void clear();
    // The unread bytes in one piece: a copy, for the small bodies that are read as text.
    std::string text() const;

private:
    friend class ResponseBodyReader;

    // The memory of one block. The largest blocks are mapped from the system and unmapped as
    // they go: once the allocator has seen large blocks freed it serves them from its arenas,
    // where freed pages stay resident, so a body read away during its parse would still take
    // its room beside the answer it parses into.
    class BlockMemory {
    public:
        explicit BlockMemory(std::size_t capacity);
        ~BlockMemory();
        BlockMemory(BlockMemory&& other) noexcept;
        BlockMemory& operator=(BlockMemory&& other) noexcept;
        BlockMemory(const BlockMemory&) = delete;
        BlockMemory& operator=(const BlockMemory&) = delete;

        unsigned char* get() const { return bytes_; }
        std::size_t capacity() const { return capacity_; }

    private:
        void release();

        // Null once moved from.
        unsigned char* bytes_;
        std::size_t capacity_;
    };

    struct Block {
        BlockMemory bytes;
        std::size_t size;
    };

    // Blocks double from the smallest, so that a short answer takes little, up to the largest,
    // which bounds what a reader holds beyond what it has read.
    static constexpr std::size_t kSmallestBlockBytes = 4096;
    static constexpr std::size_t kLargestBlockBytes = 1 << 20;

    std::deque<Block> blocks_;
    // Read bytes at the front of the first block.
    std::size_t readOffset_ = 0;
    std::size_t size_ = 0;
};

// Reads a body for a protobuf parser, emptying it as it goes: each block is freed when the
// parser asks for the next one (the stream's contract lets a parser read only the last block it
// was handed, and back up only within it).
class ResponseBodyReader : public google::protobuf::io::ZeroCopyInputStream {
public:
    explicit ResponseBodyReader(ResponseBody& body) : body_(body) {}
    ResponseBodyReader(const ResponseBodyReader&) = delete;
    ResponseBodyReader& operator=(const ResponseBodyReader&) = delete;
    // What the parser was handed last and did not back up counts as read.
    ~ResponseBodyReader() override { dropReadBlock(); }

    bool Next(const void** data, int* size) override;
    void BackUp(int count) override;
    bool Skip(int count) override;
    std::int64_t ByteCount() const override { return read_; }

private:
    // Frees the block the parser was last handed, once wholly read.
    void dropReadBlock();

    ResponseBody& body_;
    // Bytes handed out of the first block and not backed up.
    std::size_t handed_ = 0;
    std::int64_t read_ = 0;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
