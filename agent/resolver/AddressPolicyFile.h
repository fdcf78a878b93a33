#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "agent/resolver/AddressPolicy.h"

namespace vln {
namespace agent {
namespace resolver {

// gai.conf as the C library's getaddrinfo keeps it: read at the first sort of several addresses,
// then kept for the life of the process; read again before a sort only while the reload setting
// (the last "reload" line read, kept when a reading has none) says yes, and then only when the
// file's modification time changed or it cannot be found. A file that cannot be opened gives
// the built-in tables and keeps the reload setting and the time last seen. At most kMostBytes
// of it are read (the C library reads any length; a device could be endless), holding what
// AddressPolicyReader holds, and never waiting on a FIFO.
class AddressPolicyFile {
public:
    static constexpr std::size_t kMostBytes = 64 * 1024 * 1024;

    // The tables, reload setting and modification time of a reading.
    struct Reading {
        std::shared_ptr<const AddressPolicy> policy;
        bool reload = false;
        timespec modified{};
    };

    // With lastReading, each reading is published there before it is used, so that a child
    // forked at any instant finds there a whole one, which its parent's memory keeps (nothing
    // of it is freed in the child); one found there at the start is used as the first reading
    // (a child's, inherited from its parent's, as the C library's tables are).
    explicit AddressPolicyFile(std::string path, std::atomic<const Reading*>* lastReading = nullptr);

    // The tables for a sort that starts now.
    std::shared_ptr<const AddressPolicy> current();

private:
    void readFile();

    const std::string path_;
    std::atomic<const Reading*>* const lastReading_;
    // Guards reading_; held while the file is read, a leaf.
    std::mutex mutex_;
    // None before the first sort.
    std::shared_ptr<const Reading> reading_;
};

// The machine's gai.conf, /etc/gai.conf, for the library's sorts: kept per process, a forked
// child starting from the reading its parent used when it forked.
std::shared_ptr<const AddressPolicy> machineAddressPolicy();

}  // namespace resolver
}  // namespace agent
}  // namespace vln
