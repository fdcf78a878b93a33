#pragma once

#include <string>

namespace vln::test {

// A fresh directory under the system's temporary directory, removed with everything in
// it when the object is destroyed. Throws std::runtime_error if it cannot be created.
class TempDirectory {
public:
    explicit TempDirectory(const std::string& namePrefix = "vln-test");
    ~TempDirectory();

    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }

    // path() + "/" + name.
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace vln::test
