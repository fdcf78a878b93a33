#pragma once

#include <memory>
#include <string>

namespace vln {
namespace agent {

class AppAgentState;
class BusinessTransactionContext;
class CorrelationHeader;

// Makes the context of each request. The agent state owns one; another factory may be put in
// its place, so that the contexts a registry starts can be of another kind.
class BusinessTransactionFactory {
public:
    BusinessTransactionFactory() = default;
    BusinessTransactionFactory(const BusinessTransactionFactory&) = delete;
    BusinessTransactionFactory& operator=(const BusinessTransactionFactory&) = delete;
    virtual ~BusinessTransactionFactory();

    // A new context made of exactly these arguments; the header and the reference to the state
    // pass to it.
    virtual std::shared_ptr<BusinessTransactionContext> createBusinessTransactionContext(
        std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentState> state, const std::string& threadName);
};

}  // namespace agent
}  // namespace vln
