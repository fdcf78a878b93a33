#pragma once

// Pieces shared by the transport tests: a request that records its outcome, a response
// delegate that completes requests the way the SDK layer does, and client settings pointing
// at a controller stand-in.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/HTTPDelegate.h"
#include "agent/core/Request.h"
#include "agent/http/ResponsePayload.h"
#include "tests/support/ControllerStandIn.h"

namespace vln {
namespace test {

// The outcome as a request saw it.
struct Outcome {
    agent::http::Request::ResponseType type;
    int status;
    std::string body;
};

class RecordingRequest : public agent::http::Request {
public:
    RecordingRequest(std::string name, int receiver, std::string path, std::string body = "abc",
                     std::string contentType = "application/x-protobuf", std::string method = "POST")
        : name_(std::move(name)),
          receiver_(receiver),
          method_(std::move(method)),
          path_(std::move(path)),
          contentType_(std::move(contentType)),
          body_(std::move(body)) {}

    const std::string& name() const override { return name_; }
    int receiver() const override { return receiver_; }
    const std::string& method() const override { return method_; }
    const std::string& path() const override { return path_; }
    const std::string& contentType() const override { return contentType_; }
    std::size_t postDataSize() const override { return body_.size(); }
    void writePostData(unsigned char* buffer) const override {
        body_.copy(reinterpret_cast<char*>(buffer), body_.size());
    }
    void onComplete(ResponseType type, int status, agent::http::ResponseBody& body) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back(Outcome{type, status, body.text()});
    }

    std::vector<Outcome> outcomes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomes_;
    }

private:
    const std::string name_;
    const int receiver_;
    const std::string method_;
    const std::string path_;
    const std::string contentType_;
    const std::string body_;
    mutable std::mutex mutex_;
    mutable std::vector<Outcome> outcomes_;
};

// Completes every delivered exchange under one lock, as the SDK layer does under its agent
// lock, and counts the deliveries.
class CompletingDelegate : public agent::http::ResponseDelegate {
public:
    void responseReceived(const std::shared_ptr<agent::http::ResponsePayload>& payload) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        payload->onComplete();
        ++deliveries_;
        delivered_.notify_all();
    }

    std::size_t deliveries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return deliveries_;
    }

    bool waitForDeliveries(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return delivered_.wait_for(lock, timeout, [&] { return deliveries_ >= count; });
    }

    // The lock under which completions run.
    std::mutex& lock() const { return mutex_; }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable delivered_;
    mutable std::size_t deliveries_ = 0;
};

inline constexpr char kAccount[] = "ACCT";
inline constexpr char kAccessKey[] = "KEY-s3cr3t";
inline constexpr char kMetricDataPath[] = "/controller/instance/0/metrics_PB_2";
inline constexpr char kAnalyticsPath[] = "/v1/sinks/bt/";
// Where the tests' manual clocks stand, in milliseconds since the epoch.
inline constexpr std::int64_t kNow = 1700000000000;

inline agent::ControllerInfo controllerAt(const ControllerStandIn& standIn) {
    agent::ControllerInfo info;
    info.host = standIn.host();
    info.port = standIn.port();
    info.useSsl = standIn.usesTls();
    info.account = kAccount;
    info.accessKey = kAccessKey;
    return info;
}

inline agent::AnalyticsInfo analyticsAt(const ControllerStandIn& standIn) {
    agent::AnalyticsInfo info;
    info.host = standIn.host();
    info.port = standIn.port();
    info.useSsl = standIn.usesTls();
    info.enabled = true;
    return info;
}

inline std::shared_ptr<RecordingRequest> metricDataRequest(std::string body = "abc") {
    return std::make_shared<RecordingRequest>("Metric data", 0, kMetricDataPath, std::move(body));
}

// Sends the request and waits until its exchange has been delivered; returns what the request
// was told.
inline Outcome exchangeOnce(const agent::HTTPDelegate& client, const std::shared_ptr<RecordingRequest>& request) {
    const Outcome nothing{agent::http::Request::RESPONSE_ERROR, -1, {}};
    std::unique_ptr<agent::http::PendingRequest> pending = client.sendRequest(request);
    if (!pending) {
        ADD_FAILURE() << "the request was not sent";
        return nothing;
    }
    pending->doWait();
    const std::vector<Outcome> outcomes = request->outcomes();
    EXPECT_EQ(outcomes.size(), 1u);
    return outcomes.empty() ? nothing : outcomes.back();
}

}  // namespace test
}  // namespace vln
