#pragma once

#include <cstdint>

#include "agent/backends/CorrelationHeader.h"

namespace vln {
namespace agent {

class Backend;
class BusinessTransactionContext;
class ExitCall;

// The updates a request and each of its exit calls make to a header. They read transaction
// contexts, exit calls and backends, so they sit on the floor of the requests, apart from the
// parsing and serialising that everything reading a received header links; the header lets them
// write its pairs.
class CorrelationHeaderUpdate {
public:
    static CorrelationHeader::Stamp stampFor(const CorrelationHeader& header,
                                             const BusinessTransactionContext& context);
    // Stamps the context's transaction, request and account into the header; a header of
    // another application is reset first, keeping only its origin time.
    static void update(CorrelationHeader& header, const BusinessTransactionContext& context) {
        update(header, context, stampFor(header, context));
    }
    // The same with what was taken earlier by stampFor, for a stamp written only once a reader
    // needs it.
    static void update(CorrelationHeader& header, const BusinessTransactionContext& context,
                       const CorrelationHeader::Stamp& stamp);
    // The hop the exit call writes; logs why a call does not correlate. The caller holds the
    // backend registry's read lock (BackendRegistry::readLock), as for the update.
    static CorrelationHeader::HopKind hopOf(const CorrelationHeader& header, const ExitCall& exitCall);
    // Adds the exit call's hop of that kind, or marks the header disabled.
    static void update(CorrelationHeader& header, const ExitCall& exitCall, CorrelationHeader::HopKind kind);

private:
    static void addComponentIds(CorrelationHeader& header, const Backend& backend);
    static void addExitTypes(CorrelationHeader& header, const ExitCall& exitCall);
    static void addExitPointGUID(CorrelationHeader& header, const ExitCall& exitCall);
    static void updateResolutionFlag(CorrelationHeader& header, const ExitCall& exitCall);
    static void updateThreadCallChain(CorrelationHeader& header, const ExitCall& exitCall);
    static void updateOutProcessThreadCallChain(CorrelationHeader& header, bool support, std::int64_t addId);
    static void updateInProcessThreadCallChain(CorrelationHeader& header, bool support, std::int64_t addId);
};

}  // namespace agent
}  // namespace vln
