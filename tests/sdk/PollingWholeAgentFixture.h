#pragma once

// The whole agent on manual time, stepped from one configuration poll to the next, each answered
// as the test says; with the objects registrations the stand-in received and the destination an
// exit call's correlation header names.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "velanor.h"

namespace vln {
namespace test {

class PollingWholeAgentTest : public WholeAgentTest {
protected:
    // The next configuration poll, a minute after the last one, gets this answer; returns the
    // poll's request once answered.
    velanor::pb::Agent::AgentConfigRequest poll(const velanor::pb::Agent::AgentConfigResponse& answer) {
        standIn_.respondOnce(kConfigPath, StandInResponse::protobuf(answer));
        const std::size_t before = standIn_.requestCount();
        minutes_ += std::chrono::minutes(1);
        EXPECT_TRUE(passTo(minutes_ + std::chrono::seconds(1)));
        velanor::pb::Agent::AgentConfigRequest request;
        for (const auto& sent : requestsFrom(before)) {
            if (sent.path() == kConfigPath) {
                EXPECT_TRUE(sent.parseBody(request));
            }
        }
        return request;
    }

    // From now on objects registrations are answered by a controller that registers every
    // backend (ids from 41) and, while registerTransactions_ is set, every transaction (ids
    // from 7).
    void registerEverything() {
        standIn_.respondWith(kObjectsRegistrationPath, [this](const RecordedRequest& request) {
            velanor::pb::Agent::Objects::RegistrationRequest body;
            velanor::pb::Agent::Objects::RegistrationResponse answer;
            answer.set_issuccess(request.parseBody(body));
            const std::lock_guard<std::mutex> lock(idsMutex_);
            answer.set_btregistrationattempted(registerTransactions_.load());
            for (const auto& transaction : body.transactionstoregister()) {
                if (answer.btregistrationattempted()) {
                    auto* registered = answer.add_registeredtransactions();
                    *registered = transaction;
                    registered->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(
                        nextTransactionId_++);
                }
            }
            for (const auto& backend : body.backendstoregister()) {
                auto* registered = answer.add_registeredbackends();
                *registered = backend;
                registered->mutable_parent()->set_id(nextBackendId_++);
            }
            return StandInResponse::protobuf(answer);
        });
    }

    // The objects registrations the stand-in received, from the request index on.
    std::vector<velanor::pb::Agent::Objects::RegistrationRequest> objectsRegistrationsFrom(std::size_t first) const {
        std::vector<velanor::pb::Agent::Objects::RegistrationRequest> bodies;
        for (const auto& request : requestsFrom(first)) {
            velanor::pb::Agent::Objects::RegistrationRequest body;
            if (request.path() == kObjectsRegistrationPath) {
                EXPECT_TRUE(request.parseBody(body));
                bodies.push_back(body);
            }
        }
        return bodies;
    }

    // The header of one call to the backend from a new request of the transaction.
    static std::string outgoingHeader(const char* transaction, const char* backend) {
        vln_bt_handle bt = vln_bt_begin(transaction, nullptr);
        vln_exitcall_handle call = vln_exitcall_begin(bt, backend);
        const char* text = vln_exitcall_get_correlation_header(call);
        std::string header = text != nullptr ? text : "";
        vln_exitcall_end(call);
        vln_bt_end(bt);
        return header;
    }

    // The destination the header names for the called tier: the last pair's value.
    static std::string destinationIn(const std::string& header) {
        const std::string key = "*cidto=";
        const std::size_t at = header.rfind(key);
        return at == std::string::npos ? std::string() : header.substr(at + key.size());
    }

    // The time of the last poll, after the agent was switched on.
    std::chrono::milliseconds minutes_{0};
    std::atomic<bool> registerTransactions_{true};
    std::mutex idsMutex_;
    std::int64_t nextTransactionId_ = 7;
    std::int64_t nextBackendId_ = 41;
};

}  // namespace test
}  // namespace vln
