// The extension module `morvalin`: binds bridge::Morvalin and the device presets.
// Every call runs with the GIL held; the bridge never calls back into Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Bindings.h"
#include "bridge/Morvalin.h"
#include "bridge/UrlMask.h"
#include "bridge/devices/Presets.h"
#include "utils/Logger.h"

namespace py = pybind11;

namespace {

constexpr const char* kConstructorDoc = R"doc(Bridge constructor

Args:
    plc_address (str): PLC IP address (e.g. '192.168.1.10')
    nats_url (str): NATS server URL (e.g. 'nats://192.168.1.5:4222')
    nats_subject (str): NATS subject/topic (e.g. 'plc.data')
    use_binary_format (bool): True for binary, False for JSON (default: True)
    config_assembly (int): Configuration assembly instance (default: 4)
    o2t_assembly (int): O2T data assembly instance (default: 2)
    t2o_assembly (int): T2O data assembly instance (default: 1)
    t2o_size (int): T2O connection size in bytes (default: 0)
    rpi (int): Requested Packet Interval in microseconds, applied to both O2T and T2O (default: 2000)
    port (int): Local UDP port for receiving implicit I/O data (default: 2222). Use different ports for parallel bridges
    connection_timeout_multiplier (int): CIP connection timeout multiplier (0-7). Timeout = (4 << value) x RPI (default: 5))doc";

constexpr const char* kStartDoc =
    R"doc(Start the bridge: connect to NATS, open EIP connection and start the thread

Returns:
    bool: True if started successfully, False on error)doc";

constexpr const char* kStopDoc =
    "Stop the bridge: close EIP connection, disconnect from NATS and stop the thread";

constexpr const char* kIsRunningDoc = R"doc(Check if the bridge is running

Returns:
    bool: True if active, False if stopped)doc";

constexpr const char* kPublishedDoc = R"doc(Get the number of messages published to NATS

Returns:
    int: Count of sent messages)doc";

constexpr const char* kReceivedDoc = R"doc(Get the number of messages received from the PLC

Returns:
    int: Count of received messages)doc";

constexpr const char* kReconnectDoc = R"doc(Get the number of automatic reconnections

Returns:
    int: Count of reconnections)doc";

std::string statusText(const bridge::Morvalin& self) {
    const uint64_t reconnects = self.getReconnectCount();
    const uint64_t published = self.getPublishedCount();
    const uint64_t received = self.getReceivedCount();
    const bool running = self.isRunning();
    return "<Morvalin running=" + std::string(running ? "True" : "False") +
           " received=" + std::to_string(received) + " published=" + std::to_string(published) +
           " reconnects=" + std::to_string(reconnects) + ">";
}

template <typename Preset>
void bindPreset(py::module_& devices, const char* name, const char* doc) {
    py::class_<Preset>(devices, name, doc)
        .def_property_readonly_static("CONFIG_ASSEMBLY",
                                      [](const py::object&) { return Preset::CONFIG_ASSEMBLY; })
        .def_property_readonly_static("O2T_ASSEMBLY",
                                      [](const py::object&) { return Preset::O2T_ASSEMBLY; })
        .def_property_readonly_static("T2O_ASSEMBLY",
                                      [](const py::object&) { return Preset::T2O_ASSEMBLY; });
}

// The repr() of `url` with its credentials masked as in the log (bridge/UrlMask.h), for a
// str (its UTF-8, surrogates passed through) or a bytes-like URL; nothing for other types.
std::optional<std::pair<std::string, std::string>> urlReprs(const py::handle& url) {
    py::object masked;
    if (py::isinstance<py::str>(url)) {
        const py::bytes raw = url.attr("encode")("utf-8", "surrogatepass");
        masked = py::bytes(bridge::maskUrlCredentials(std::string_view(raw)))
                     .attr("decode")("utf-8", "surrogatepass");
    } else if (py::isinstance<py::bytes>(url) || py::isinstance<py::bytearray>(url)) {
        const py::bytes raw = py::reinterpret_steal<py::object>(PyBytes_FromObject(url.ptr()));
        masked = py::bytes(bridge::maskUrlCredentials(std::string_view(raw)));
        if (py::isinstance<py::bytearray>(url)) {
            masked = py::bytearray(py::cast<std::string>(masked));
        }
    } else {
        return std::nullopt;
    }
    return std::pair<std::string, std::string>(py::repr(url), py::repr(masked));
}

}  // namespace

// pybind11's TypeError for refused constructor arguments ends with "Invoked with: ..." and
// the repr() of every argument, the NATS URL and its password included. The constructor
// is wrapped so that the URL in that text is masked as in the log; the exception's type
// and the rest of its text stay as they are. The wrapper keeps the constructor's
// docstring (pybind11's signature line first) and its place in the class.
void morvalin_python::maskUrlInConstructorErrors(const py::object& cls, size_t urlArgument) {
    py::object original = cls.attr("__init__");
    const std::string doc = py::str(original.attr("__doc__"));
    py::options options;
    options.disable_function_signatures();
    py::cpp_function wrapper(
        [original, urlArgument](const py::args& args, const py::kwargs& kwargs) -> py::object {
            try {
                return original(*args, **kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) {
                    throw;
                }
                std::string text = py::str(e.value());
                std::vector<py::handle> urls;
                if (args.size() > urlArgument) {
                    urls.push_back(args[urlArgument]);
                }
                if (kwargs.contains("nats_url")) {
                    urls.push_back(kwargs["nats_url"]);
                }
                bool changed = false;
                for (const py::handle& url : urls) {
                    const auto reprs = urlReprs(url);
                    if (!reprs || reprs->first == reprs->second) {
                        continue;
                    }
                    for (size_t at = text.find(reprs->first); at != std::string::npos;
                         at = text.find(reprs->first, at + reprs->second.size())) {
                        text.replace(at, reprs->first.size(), reprs->second);
                        changed = true;
                    }
                }
                if (!changed) {
                    throw;
                }
                // A new exception with no link to the original, which holds the secret.
                throw py::type_error(text);
            }
        },
        py::name("__init__"), py::is_method(cls), py::doc(doc.c_str()));
    cls.attr("__init__") = wrapper;
}

namespace {

// MORVALIN_LOG_LEVEL (error, warning, info, debug, off) sets the log threshold once,
// when the module is imported; unset or empty keeps the default (info).
void applyLogLevelFromEnvironment() {
    using eipScanner::utils::Logger;
    using eipScanner::utils::LogLevel;
    const char* value = std::getenv("MORVALIN_LOG_LEVEL");  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr || *value == '\0') {
        return;
    }
    if (const auto level = eipScanner::utils::parseLogLevel(value)) {
        Logger::setLogLevel(*level);
        return;
    }
    Logger(LogLevel::WARNING) << "Unknown MORVALIN_LOG_LEVEL '" << std::string_view(value)
                              << "' (use error, warning, info, debug or off); keeping "
                              << "the threshold at "
                              << eipScanner::utils::logLevelName(Logger::getLogLevel());
}

}  // namespace

PYBIND11_MODULE(morvalin, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Morvalin - Bridge between EtherNet/IP and NATS";
    applyLogLevelFromEnvironment();

    py::class_<bridge::Morvalin> morvalin(m, "Morvalin");
    morvalin
        .def(py::init<const std::string&, const std::string&, const std::string&, bool, uint8_t,
                      uint8_t, uint8_t, uint16_t, uint32_t, uint16_t, uint8_t>(),
             py::arg("plc_address"), py::arg("nats_url"), py::arg("nats_subject"),
             py::arg("use_binary_format") = true, py::arg("config_assembly") = 4,
             py::arg("o2t_assembly") = 2, py::arg("t2o_assembly") = 1, py::arg("t2o_size") = 0,
             py::arg("rpi") = 2000, py::arg("port") = 2222,
             py::arg("connection_timeout_multiplier") = 5, kConstructorDoc)
        .def("start", &bridge::Morvalin::start, kStartDoc)
        .def("stop", &bridge::Morvalin::stop, kStopDoc)
        .def("is_running", &bridge::Morvalin::isRunning, kIsRunningDoc)
        .def("get_published_count", &bridge::Morvalin::getPublishedCount, kPublishedDoc)
        .def("get_received_count", &bridge::Morvalin::getReceivedCount, kReceivedDoc)
        .def("get_reconnect_count", &bridge::Morvalin::getReconnectCount, kReconnectDoc)
        .def("__repr__", &statusText);
    morvalin_python::maskUrlInConstructorErrors(morvalin, 2);  // self, plc_address, nats_url

    py::module_ devices = m.def_submodule("devices", "Assembly presets for known EIP devices");
    bindPreset<bridge::devices::TR62K>(devices, "TR62K", "Assembly presets for the TR62K device");
    bindPreset<bridge::devices::ClipX>(devices, "ClipX",
                                       "Assembly presets for the HBK ClipX device");

    m.attr("__version__") = MORVALIN_VERSION;
    m.attr("__author__") = "The morvalin authors";

    morvalin_python::bindPlant(m);
}
