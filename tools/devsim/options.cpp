// Command line options and the small helpers the device parts share.
#include "device.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "internal.h"

namespace devsim {

std::string hex(uint32_t v, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", width, v);
    return text;
}

std::string hexBytes(wire::Bytes b) {
    std::string s;
    char text[4];
    for (uint8_t byte : b) {
        std::snprintf(text, sizeof text, "%02x", byte);
        s += text;
    }
    return s;
}

std::string endpoint(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + errnoText(errno));
}

std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--close-session-after-open") {
            o.closeSessionAfterOpen = true;
            continue;
        }
        if (name == "--uncounted-item") {
            o.uncountedItem = true;
            continue;
        }
        if (name == "--no-large-forward-open") {
            o.noLargeForwardOpen = true;
            continue;
        }
        if (name == "--no-udp-identity") {
            o.noUdpIdentity = true;
            continue;
        }
        if (name == "--identity-delay-latest") {
            o.identityDelayLatest = true;
            continue;
        }
        if (i + 1 >= argc) {
            error = "missing value for " + name;
            return std::nullopt;
        }
        std::string value = argv[++i];
        auto number = [&](uint64_t max) {
            auto v = parseNumber(value, max);
            if (!v) {
                error.assign("invalid value for ").append(name).append(": ").append(value);
            }
            return v;
        };
        if (name == "--address") {
            if (inet_pton(AF_INET, value.c_str(), &o.address) != 1) {
                error = "invalid IPv4 address: " + value;
                return std::nullopt;
            }
        } else if (name == "--tcp-port" || name == "--io-port" || name == "--udp-port") {
            auto v = number(0xFFFF);
            if (!v) {
                return std::nullopt;
            }
            (name == "--tcp-port"  ? o.tcpPort
             : name == "--io-port" ? o.ioPort
                                   : o.udpPort) = static_cast<uint16_t>(*v);
            o.udpPortGiven = o.udpPortGiven || name == "--udp-port";
        } else if (name == "--broadcast") {
            in_addr a{};
            if (inet_pton(AF_INET, value.c_str(), &a) != 1) {
                error = "invalid IPv4 address: " + value;
                return std::nullopt;
            }
            o.broadcast = a;
        } else if (name == "--vendor-id" || name == "--device-type" || name == "--product-code" ||
                   name == "--status") {
            auto v = number(0xFFFF);
            if (!v) {
                return std::nullopt;
            }
            (name == "--vendor-id"      ? o.identity.vendor
             : name == "--device-type"  ? o.identity.deviceType
             : name == "--product-code" ? o.identity.productCode
                                        : o.identity.status) = static_cast<uint16_t>(*v);
        } else if (name == "--serial") {
            auto v = number(0xFFFFFFFF);
            if (!v) {
                return std::nullopt;
            }
            o.identity.serial = static_cast<uint32_t>(*v);
            o.serialGiven = true;
        } else if (name == "--state") {
            auto v = number(0xFF);
            if (!v) {
                return std::nullopt;
            }
            o.identity.state = static_cast<uint8_t>(*v);
        } else if (name == "--revision") {
            const size_t dot = value.find('.');
            auto major = parseNumber(value.substr(0, dot), 0xFF);
            auto minor =
                dot == std::string::npos ? std::nullopt : parseNumber(value.substr(dot + 1), 0xFF);
            if (!major || !minor) {
                error = "invalid value for --revision (MAJOR.MINOR): " + value;
                return std::nullopt;
            }
            o.identity.major = static_cast<uint8_t>(*major);
            o.identity.minor = static_cast<uint8_t>(*minor);
        } else if (name == "--product-name") {
            if (value.size() > 32) {
                error = "--product-name is longer than 32 bytes";
                return std::nullopt;
            }
            o.identity.name = value;
        } else if (name == "--identity-delay-ms") {
            auto v = number(60000);
            if (!v) {
                return std::nullopt;
            }
            o.identityDelay = std::chrono::milliseconds(*v);
        } else if (name == "--config-assembly" || name == "--o2t-assembly" ||
                   name == "--t2o-assembly") {
            auto v = number(0xFFFFFFFF);
            if (!v) {
                return std::nullopt;
            }
            auto& field = name == "--config-assembly" ? o.configAssembly
                          : name == "--o2t-assembly"  ? o.o2tAssembly
                                                      : o.t2oAssembly;
            field = static_cast<uint32_t>(*v);
        } else if (name == "--t2o-size") {
            auto v = number(wire::kMaxT2oData);
            if (!v) {
                return std::nullopt;
            }
            o.t2oSize = static_cast<uint16_t>(*v);
        } else if (name == "--o2t-size") {
            auto v = number(0x1FF - 6);
            if (!v) {
                return std::nullopt;
            }
            o.o2tSize = static_cast<uint16_t>(*v);
        } else if (name == "--refuse") {
            auto v = number(0xFFFF);
            if (!v) {
                return std::nullopt;
            }
            o.refuse = static_cast<uint16_t>(*v);
        } else if (name == "--inactivity-timeout") {
            auto v = number(3600);  // seconds, as attribute 13
            if (!v) {
                return std::nullopt;
            }
            o.inactivityTimeout = std::chrono::seconds(*v);
        } else if (name == "--produce-for-ms") {
            auto v = number(uint64_t{3600} * 1000);
            if (!v) {
                return std::nullopt;
            }
            o.produceFor = std::chrono::milliseconds(*v);
        } else if (name == "--api-us") {
            auto v = number(0xFFFFFFFF);
            if (!v || *v == 0) {
                error = "invalid value for --api-us: " + value;
                return std::nullopt;
            }
            o.apiUs = static_cast<uint32_t>(*v);
        } else if (name == "--pattern") {
            if (value != "counter" && value != "stamped") {
                error = "invalid value for --pattern: " + value;
                return std::nullopt;
            }
            o.stamped = value == "stamped";
        } else {
            error = "unknown option " + name;
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace devsim
