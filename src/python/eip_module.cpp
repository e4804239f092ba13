// The extension module `morvalin_eip`: codecs of the EtherNet/IP library for the Python
// tools (the gateway's discover command). Bindings only; it opens no socket. Kept apart
// from `morvalin`, whose surface is the bridge class and its presets alone.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdio>
#include <string>

#include "codec/ListIdentity.h"

namespace py = pybind11;
using namespace eipScanner::codec;

namespace {

constexpr const char* kRequestDoc = R"(ListIdentity request (encapsulation command 0x0063)

Args:
    max_delay_ms (int): the longest a device may wait before it answers (0 to 65535),
        carried in the first two bytes of the sender context

Returns:
    bytes: the 24-byte message, for UDP (broadcast or unicast) or TCP)";

constexpr const char* kDecodeDoc = R"(Decodes one ListIdentity reply (header and data)

Args:
    message (bytes): one UDP datagram, or one whole message read from TCP

Returns:
    list[dict]: one dict per CIP Identity item (0x0C): protocol_version, socket_address
    (dotted IPv4 text), socket_port, vendor_id, device_type, product_code, revision
    (major, minor), status, serial_number, product_name (bytes as sent), state, extra_bytes

Raises:
    ValueError: the reply is truncated or malformed; the message names what)";

std::string dotted(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFFU,
                  (address >> 8) & 0xFFU, address & 0xFFU);
    return text;
}

py::bytes listIdentityRequest(uint16_t maxDelayMs) {
    const auto message = encodeListIdentityRequest(maxDelayMs);
    return {reinterpret_cast<const char*>(message.data()), message.size()};
}

py::list decodeListIdentity(const py::bytes& message) {
    const std::string bytes = message;
    ListIdentityReply reply;
    const DecodeResult result = decodeListIdentityReply(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), reply);
    if (!result.ok()) {
        throw py::value_error(result.reason);
    }
    py::list identities;
    for (const CipIdentity& id : reply.identities) {
        py::dict entry;
        entry["protocol_version"] = id.protocolVersion;
        entry["socket_address"] = dotted(id.socketAddress.address);
        entry["socket_port"] = id.socketAddress.port;
        entry["vendor_id"] = id.vendorId;
        entry["device_type"] = id.deviceType;
        entry["product_code"] = id.productCode;
        entry["revision"] = py::make_tuple(id.revisionMajor, id.revisionMinor);
        entry["status"] = id.status;
        entry["serial_number"] = id.serialNumber;
        entry["product_name"] = py::bytes(id.productName);
        entry["state"] = id.state;
        entry["extra_bytes"] = id.extraBytes;
        identities.append(entry);
    }
    return identities;
}

}  // namespace

PYBIND11_MODULE(morvalin_eip, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Codecs of morvalin's EtherNet/IP library for Python tools";
    m.def("list_identity_request", &listIdentityRequest, py::arg("max_delay_ms"), kRequestDoc);
    m.def("decode_list_identity_reply", &decodeListIdentity, py::arg("message"), kDecodeDoc);
    m.attr("ENCAPSULATION_PORT") = kEncapsulationPort;
}
