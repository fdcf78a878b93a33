#pragma once

#include <string>
#include <vector>

namespace vln {
namespace agent {

// A method the host offers for instrumentation, as the host describes it.
class InstrumentationMethodBase {
public:
    virtual ~InstrumentationMethodBase() = default;

    virtual const std::string& getClassName() const = 0;
    virtual const std::string& getMethodName() const = 0;
    virtual const std::vector<std::string> getInterfaces() const = 0;
    virtual const std::vector<std::string> getSuperClasses() const = 0;
    virtual const std::vector<std::string> getAnnotations() const = 0;
};

}  // namespace agent
}  // namespace vln
