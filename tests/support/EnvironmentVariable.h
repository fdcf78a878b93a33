#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vln {
namespace test {

// Sets an environment variable for the object's lifetime; the value it had, or its absence,
// comes back after.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentVariable() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace test
}  // namespace vln
