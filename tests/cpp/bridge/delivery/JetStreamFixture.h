// A nats-server with JetStream in a temporary store, a stream capturing "t.>", a
// connection for the delivery (replaced when it closes) and a reader of what the stream
// stored.
#pragma once

#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NatsServer.h"
#include "bridge/delivery/JetStreamDelivery.h"
#include "bridge/nats/wire/WireConnection.h"

namespace testsupport {

// The run against a server binary that is not installed here is skipped (ctest's
// SKIP_RETURN_CODE, given as MORVALIN_SKIP_MISSING_SERVER), not failed: the newest server
// comes with `make install`. Registered once in each test binary that includes this.
class ServerInstalled : public ::testing::Environment {
public:
    void SetUp() override {
        const char* skip = std::getenv("MORVALIN_SKIP_MISSING_SERVER");
        const std::string binary = natsServerBinary();
        if (skip != nullptr && ::access(binary.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "skipped: %s is not installed (make install)\n", binary.c_str());
            std::_Exit(std::atoi(skip));
        }
    }
};
inline const auto* const kServerInstalled =
    ::testing::AddGlobalTestEnvironment(new ServerInstalled);  // gtest owns it

// A directory of its own under the system's temporary one, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvalin-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What a stream stored, per subject: the packet numbers (payload bytes 0..3) and the
// message IDs, in stream order.
struct Stored {
    std::map<std::string, std::vector<uint32_t>> numbers;
    std::vector<std::string> ids;
    size_t total = 0;
};

inline uint32_t packetNumber(const uint8_t* data, int size) {
    uint32_t k = 0;
    for (int i = 0; i < 4 && i < size; ++i) {
        k |= static_cast<uint32_t>(data[i]) << (8 * i);
    }
    return k;
}

class JetStreamFixture {
public:
    JetStreamFixture() : server_(NatsServer::Options{store_.path(), {}}) {
        natsConnection* admin = connect();
        admin_.reset(admin);
        if (natsConnection_JetStream(&adminJs_, admin, nullptr) != NATS_OK) {
            throw std::runtime_error("no JetStream context");
        }
        addStream();
        connection_ = connectDelivery();
        if (!connection_) {
            throw std::runtime_error("cannot connect the delivery to nats-server");
        }
    }

    // The stream "T" capturing "t.>" (file storage, the default duplicate window).
    void addStream() { addStream("T", "t.>", std::chrono::nanoseconds(0)); }

    // Another stream; `duplicates` 0: the server's default window; `maxMessageSize` 0: none.
    void addStream(const char* name, const char* subject, std::chrono::nanoseconds duplicates,
                   int32_t maxMessageSize = 0) {
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        if (maxMessageSize > 0) {
            cfg.MaxMsgSize = maxMessageSize;
        }
        cfg.Name = name;
        const char* subjects[] = {subject};
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.Duplicates = duplicates.count();
        jsStreamInfo* info = nullptr;
        jsErrCode code{};
        // The server answers JetStream requests a moment after it greets.
        natsStatus s = NATS_ERR;
        for (int i = 0; i < 100 && s != NATS_OK; ++i) {
            s = js_AddStream(&info, adminJs_, &cfg, nullptr, &code);
            if (s != NATS_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (s != NATS_OK) {
            throw std::runtime_error("cannot add the stream");
        }
        jsStreamInfo_Destroy(info);
    }

    // Without it, every publish on "t.>" is answered "no responders", as during a
    // stream leader election.
    void deleteStream() {
        jsErrCode code{};
        if (js_DeleteStream(adminJs_, "T", nullptr, &code) != NATS_OK) {
            throw std::runtime_error("cannot delete the stream");
        }
    }

    ~JetStreamFixture() {
        if (adminJs_ != nullptr) {
            jsCtx_Destroy(adminJs_);
        }
    }
    JetStreamFixture(const JetStreamFixture&) = delete;
    JetStreamFixture& operator=(const JetStreamFixture&) = delete;
    JetStreamFixture(JetStreamFixture&&) = delete;
    JetStreamFixture& operator=(JetStreamFixture&&) = delete;

    bridge::nats::wire::WireConnection* connection() { return connection_.get(); }

    // What the delivery's owner does: when the connection has closed, a new one (tried
    // every 100 ms) is handed to the delivery, and the old one goes.
    void reconnectIfClosed(bridge::delivery::JetStreamDelivery& d) {
        if (!connection_->closed() || std::chrono::steady_clock::now() < nextAttempt_) {
            return;
        }
        d.connectionLost();
        nextAttempt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        std::unique_ptr<bridge::nats::wire::WireConnection> fresh = connectDelivery();
        if (!fresh) {
            return;
        }
        std::string error;
        if (!d.replaceConnection(fresh.get(), error)) {
            throw std::runtime_error(error);
        }
        connection_ = std::move(fresh);
    }
    NatsServer& server() { return server_; }

    // Everything the stream holds, read by an ordered consumer of the test's own.
    Stored stored() {
        Stored result;
        jsStreamInfo* info = nullptr;
        jsErrCode code{};
        for (int i = 0; i < 100; ++i) {
            if (js_GetStreamInfo(&info, adminJs_, "T", nullptr, &code) == NATS_OK) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (info == nullptr) {
            throw std::runtime_error("no stream info");
        }
        const auto total = static_cast<size_t>(info->State.Msgs);
        jsStreamInfo_Destroy(info);
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Ordered = true;
        natsSubscription* sub = nullptr;
        if (js_SubscribeSync(&sub, adminJs_, "t.>", nullptr, &so, &code) != NATS_OK) {
            throw std::runtime_error("cannot subscribe to the stream");
        }
        while (result.total < total) {
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, sub, 5000) != NATS_OK) {
                break;
            }
            result.numbers[natsMsg_GetSubject(msg)].push_back(
                packetNumber(reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)),
                             natsMsg_GetDataLength(msg)));
            const char* id = nullptr;
            if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK) {
                result.ids.emplace_back(id);
            }
            ++result.total;
            natsMsg_Destroy(msg);
        }
        natsSubscription_Destroy(sub);
        return result;
    }

private:
    struct ConnectionDeleter {
        void operator()(natsConnection* c) const noexcept { natsConnection_Destroy(c); }
    };

    std::unique_ptr<bridge::nats::wire::WireConnection> connectDelivery() {
        std::string error;
        const std::vector<bridge::nats::wire::ServerUrl> servers = {
            *bridge::nats::wire::parseServerUrl(server_.url(), error)};
        bridge::nats::wire::WireConnection::Options o;
        o.timeout = std::chrono::milliseconds(1000);
        return bridge::nats::wire::WireConnection::open(servers, o, error);
    }

    natsConnection* connect() {
        natsOptions* o = nullptr;
        natsOptions_Create(&o);
        natsOptions_SetURL(o, server_.url().c_str());
        natsOptions_SetTimeout(o, 1000);
        natsOptions_SetMaxReconnect(o, -1);
        natsOptions_SetReconnectWait(o, 100);
        natsConnection* c = nullptr;
        const natsStatus s = natsConnection_Connect(&c, o);
        natsOptions_Destroy(o);
        if (s != NATS_OK) {
            throw std::runtime_error("cannot connect to nats-server");
        }
        return c;
    }

    TempDir store_;
    NatsServer server_;
    std::chrono::steady_clock::time_point nextAttempt_{};
    std::unique_ptr<natsConnection, ConnectionDeleter> admin_;
    jsCtx* adminJs_ = nullptr;
    std::unique_ptr<bridge::nats::wire::WireConnection> connection_;
};

}  // namespace testsupport
