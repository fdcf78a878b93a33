#pragma once

#include <string>

namespace vln::test {

// A fresh directory under the system's temporary directory, removed with everything in
// it when the object is destroyed. Throws std::runtime_error if it cannot be created.
class TempDirectory {
public:
    explicit TempDirectory(std::string const& namePrefix = "vln-test");
    ~TempDirectory();

    TempDirectory(TempDirectory const&) = delete;
    TempDirectory& operator=(TempDirectory const&) = delete;

    std::string const& path() const { return path_; }

    // path() + "/" + name.
    std::string file(std::string const& name) const;

private:
    std::string path_;
};

}  // namespace vln::test
