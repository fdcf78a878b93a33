#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "TransactionMonitor.pb.h"

namespace vln {
namespace agent {

class DiagnosticData;
class Logger;
struct DiagnosticCount;

// What one snapshot collects from the settled diagnostics of its transaction's errors until it
// is queued for upload: the registered ids in the order they came, and texts by the name the
// snapshot shows them under.
struct DiagnosticErrorDetails {
    using RequestSegmentData = com::orrisant::ee::dto::pb::RequestSegmentData;

    DiagnosticErrorDetails() : errorTexts(10) {}

    // Writes the first errorIdsLimit ids (logging the ids left out), the texts as name-value
    // pairs (several texts of one name numbered "1. name", "2. name", ...), the partial-error
    // property and the controller-limit mark of the summary.
    void populateRSD(RequestSegmentData& rsd, std::uint64_t errorIdsLimit, bool partialErrorInfo,
                     bool controllerLimitReached, const Logger& logger) const;

    std::vector<std::int64_t> errorIds;
    std::unordered_map<std::string, std::vector<std::string>> errorTexts;
};

// Applies a diagnostic that has its controller record (registered, refused or controller-
// limited) with its occurrences in the transaction to the snapshot and its collection.
// stackTracesSupported: the controller takes stack-trace records.
void applyProcessedDiagnostic(DiagnosticErrorDetails::RequestSegmentData& rsd, const DiagnosticData& diagnostic,
                              const DiagnosticCount& count, DiagnosticErrorDetails& details, bool stackTracesSupported);
// Extends the snapshot's summary with an error's texts.
void updateErrorSummary(DiagnosticErrorDetails::RequestSegmentData& rsd, const DiagnosticData& diagnostic,
                        const DiagnosticCount& count);

}  // namespace agent
}  // namespace vln
