#include "bridge/nats/Connection.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/UrlMask.h"
#include "utils/Logger.h"

namespace bridge::nats {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

namespace {

constexpr int64_t kConnectTimeoutMs = 5000;

// The client gives up reconnecting after 60 attempts by default (about two minutes
// with nothing listening); from then on every publish fails with "Connection
// Closed" while the bridge keeps running. A negative limit means: never give up.
constexpr int kReconnectForever = -1;

// "tls://..." asks for TLS. This client reads the scheme (the text before the first
// "://", after leading white space) but does not act on it, so the bridge makes the
// connection secure itself.
bool asksForTls(std::string_view url) {
    const size_t begin = url.find_first_not_of(" \t\r\n");
    const size_t sep = url.find("://");
    if (begin == std::string_view::npos || sep == std::string_view::npos || sep < begin) {
        return false;
    }
    const std::string_view scheme = url.substr(begin, sep - begin);
    return scheme.size() == 3 && (scheme[0] | 0x20) == 't' && (scheme[1] | 0x20) == 'l' &&
           (scheme[2] | 0x20) == 's';
}

// The status alone says "SSL Error"; the client keeps the reason (OpenSSL's
// verification result and the certificate's names) as its last error text, on this
// thread.
void logTlsFailure() {
    constexpr std::string_view kHandshake = "SSL handshake error: ";
    const char* last = nats_GetLastError(nullptr);
    std::string_view reason = last != nullptr ? last : "";
    if (const size_t at = reason.find(kHandshake); at != std::string_view::npos) {
        reason.remove_prefix(at + kHandshake.size());
    } else if (const size_t end = reason.find("): "); end != std::string_view::npos) {
        reason.remove_prefix(end + 3);  // "(conn.c:733): "
    }
    Logger(LogLevel::ERROR) << "NATS TLS failed: " << reason
                            << " - the server's certificate must verify against the system's "
                               "trust store and name the host of the URL (a private CA: set "
                               "SSL_CERT_FILE or SSL_CERT_DIR for the process)";
}

}  // namespace

const char* statusText(natsStatus status) noexcept {
    const char* text = natsStatus_GetText(status);
    return text != nullptr ? text : "";
}

natsStatus roundTrip(natsConnection* connection, int64_t timeoutMs) noexcept {
    // A successful call leaves the thread's last error as it was: mark it first, with a
    // call that only checks its argument (no connection, no I/O).
    const natsStatus mark = natsOptions_SetTimeout(nullptr, 0);
    const natsStatus status = natsConnection_FlushTimeout(connection, timeoutMs);
    if (status != NATS_OK) {
        return status;
    }
    natsStatus recorded = NATS_OK;
    (void)nats_GetLastError(&recorded);
    return recorded == mark || recorded == NATS_OK ? NATS_OK : recorded;
}

// The closure of the client's callbacks. The client calls them on its own thread, and
// can do so after natsConnection_Destroy has returned (each queued callback holds the
// connection). So this object is owned jointly: by the Connection, and by the client
// until its closed callback, which is its last one for a connection, has run. The
// listener is reached under `mutex`, and detach() cuts it off.
struct Connection::Callbacks {
    std::mutex mutex;
    ConnectionListener* listener = nullptr;
    std::atomic<int> owners{2};

    void release() noexcept {
        if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;  // NOLINT(cppcoreguidelines-owning-memory): joint ownership ends here
        }
    }

    // The client keeps only its last error text, in a buffer its read thread may rewrite
    // at any moment (this version has no other way to get it): copied at once.
    static std::string copyLastError(natsConnection* nc) {
        const char* text = nullptr;
        (void)natsConnection_GetLastError(nc, &text);
        return text != nullptr ? std::string(text) : std::string();
    }

    // The text of this error: the client hands it to its callback thread as that thread's
    // last error. The connection's last error is the fallback, which the client's reader
    // may have rewritten meanwhile (measured: now and then empty).
    static std::string errorText(natsConnection* nc, natsStatus status) {
        natsStatus own = NATS_OK;
        const char* text = nats_GetLastError(&own);
        if (own == status && text != nullptr && *text != '\0') {
            return std::string(text);
        }
        return copyLastError(nc);
    }

    static void onError(natsConnection* nc, natsSubscription* /*sub*/, natsStatus status,
                        void* closure) {
        auto* self = static_cast<Callbacks*>(closure);
        const std::string text = errorText(nc, status);
        const std::lock_guard<std::mutex> lock(self->mutex);
        if (self->listener != nullptr) {
            self->listener->onAsyncError(status, text);
        }
    }
    static void onDisconnected(natsConnection* /*nc*/, void* closure) {
        auto* self = static_cast<Callbacks*>(closure);
        const std::lock_guard<std::mutex> lock(self->mutex);
        if (self->listener != nullptr) {
            self->listener->onDisconnected();
        }
    }
    static void onReconnected(natsConnection* /*nc*/, void* closure) {
        auto* self = static_cast<Callbacks*>(closure);
        const std::lock_guard<std::mutex> lock(self->mutex);
        if (self->listener != nullptr) {
            self->listener->onReconnected();
        }
    }
    static void onClosed(natsConnection* nc, void* closure) {
        auto* self = static_cast<Callbacks*>(closure);
        const std::string text = copyLastError(nc);
        {
            const std::lock_guard<std::mutex> lock(self->mutex);
            if (self->listener != nullptr) {
                self->listener->onClosed(text);
            }
        }
        self->release();
    }
};

std::unique_ptr<Connection> Connection::open(const std::string& url, ConnectionListener& listener,
                                             bool verbose, std::string* failure, bool sendAsap) {
    const auto fail = [&](const char* prefix, natsStatus status) {
        if (verbose) {
            Logger(LogLevel::ERROR) << prefix << statusText(status);
        }
        if (failure != nullptr) {
            *failure = statusText(status);
        }
    };
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    if (status != NATS_OK) {
        fail("Error creating NATS options: ", status);
        return nullptr;
    }
    auto* callbacks = new Callbacks;  // NOLINT(cppcoreguidelines-owning-memory): see Callbacks
    callbacks->listener = &listener;
    const auto giveUp = [&] {
        natsOptions_Destroy(options);
        delete callbacks;  // NOLINT(cppcoreguidelines-owning-memory): never given to the client
    };
    status = natsOptions_SetURL(options, url.c_str());
    if (status != NATS_OK) {
        fail("Error setting NATS URL: ", status);
        giveUp();
        return nullptr;
    }
    status = natsOptions_SetTimeout(options, kConnectTimeoutMs);
    if (status != NATS_OK) {
        fail("Error setting NATS timeout: ", status);
        giveUp();
        return nullptr;
    }
    struct Setting {
        const char* prefix;
        natsStatus status;
    };
    // Secure: TLS required (a server without TLS is refused before anything is sent
    // in clear) and the server's certificate verified against the system's trust
    // store (OpenSSL's default paths; SSL_CERT_FILE / SSL_CERT_DIR move them).
    const Setting settings[] = {
        {"Error setting NATS reconnection: ",
         natsOptions_SetMaxReconnect(options, kReconnectForever)},
        {"Error setting NATS TLS: ",
         asksForTls(url) ? natsOptions_SetSecure(options, true) : NATS_OK},
        {"Error setting NATS send mode: ",
         sendAsap ? natsOptions_SetSendAsap(options, true) : NATS_OK},
        {"Error setting NATS callbacks: ",
         natsOptions_SetErrorHandler(options, &Callbacks::onError, callbacks)},
        {"Error setting NATS callbacks: ",
         natsOptions_SetDisconnectedCB(options, &Callbacks::onDisconnected, callbacks)},
        {"Error setting NATS callbacks: ",
         natsOptions_SetReconnectedCB(options, &Callbacks::onReconnected, callbacks)},
        {"Error setting NATS callbacks: ",
         natsOptions_SetClosedCB(options, &Callbacks::onClosed, callbacks)},
    };
    for (const Setting& setting : settings) {
        if (setting.status != NATS_OK) {
            fail(setting.prefix, setting.status);
            giveUp();
            return nullptr;
        }
    }
    natsStatistics* statistics = nullptr;
    status = natsStatistics_Create(&statistics);
    if (status != NATS_OK) {
        fail("Error creating NATS statistics: ", status);
        giveUp();
        return nullptr;
    }
    natsConnection* connection = nullptr;
    status = natsConnection_Connect(&connection, options);
    if (status != NATS_OK) {
        fail("Error connecting to NATS: ", status);
        if (status == NATS_SSL_ERROR && verbose) {
            logTlsFailure();
        }
        natsStatistics_Destroy(statistics);
        giveUp();  // a connect that failed makes no callbacks
        return nullptr;
    }
    if (verbose) {
        Logger(LogLevel::INFO) << "Connected to NATS successfully";
    }
    return std::unique_ptr<Connection>(new Connection(options, connection, callbacks, statistics));
}

Connection::Connection(natsOptions* options, natsConnection* connection, Callbacks* callbacks,
                       natsStatistics* statistics) noexcept
    : options_(options), connection_(connection), callbacks_(callbacks), statistics_(statistics) {}

Connection::~Connection() {
    detach();
    natsConnection_Destroy(connection_);  // the connection before its options
    natsOptions_Destroy(options_);
    natsStatistics_Destroy(statistics_);
    callbacks_->release();
}

void Connection::detach() noexcept {
    const std::lock_guard<std::mutex> lock(callbacks_->mutex);
    callbacks_->listener = nullptr;
}

uint64_t Connection::reconnects() const noexcept {
    uint64_t reconnects = 0;
    if (natsConnection_GetStats(connection_, statistics_) == NATS_OK) {
        (void)natsStatistics_GetCounts(statistics_, nullptr, nullptr, nullptr, nullptr,
                                       &reconnects);
    }
    return reconnects;
}

natsStatus Connection::lastError() const noexcept {
    const char* text = nullptr;
    return natsConnection_GetLastError(connection_, &text);
}

}  // namespace bridge::nats
