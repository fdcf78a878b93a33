/*
 * Unpacks a gzip string held in memory through a Boost.Iostreams chain.
 */
#include "tests/support/Gunzip.h"

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

namespace vln {
namespace test {

std::string gunzip(const std::string& compressed) {
    namespace io = boost::iostreams;
    // The filter is pushed before the source, since pushing a device completes the chain; the
    // source only refers to the bytes of compressed.
    io::filtering_istream in;
    in.push(io::gzip_decompressor());
    in.push(io::array_source(compressed.data(), compressed.size()));
    std::string result;
    io::copy(in, io::back_inserter(result));
    return result;
}

}  // namespace test
}  // namespace vln
