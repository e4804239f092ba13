// The plant engine in `morvalin`: classes Plant (bridge::plant::Plant on the NATS side's
// NatsBus) and DeviceStats (one device's counters and state). Every call that waits on
// the network, on a servicing thread or on NATS releases the GIL; the engine never calls
// back into Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Bindings.h"
#include "bridge/nats/Publisher.h"
#include "bridge/nats/StreamCounters.h"
#include "bridge/plant/NatsBus.h"
#include "bridge/plant/Plant.h"

namespace py = pybind11;

namespace {

using bridge::plant::DeviceSettings;
using bridge::plant::DeviceStats;
using bridge::plant::Plant;

// As a bridge's NATS side: stop waits this long at most for the server to confirm what
// the client still holds, and half a second while the server is unreachable.
constexpr std::chrono::milliseconds kStopWait{3000};
constexpr std::chrono::milliseconds kStopWaitDisconnected{500};

// The names lost_by_reason gives the reasons of nats::Loss, in its order.
constexpr std::array kLossKeys = {
    "hand_off_full",      "no_connection",        "reconnect_buffer_full", "refused_by_client",
    "rejected_by_server", "unconfirmed_at_break", "unsent_at_stop",        "unconfirmed_at_stop",
    "backlog_full",       "spool_full",           "spool_error",           "pending_at_stop",
    "unhanded_at_stop",
};
static_assert(kLossKeys.size() == bridge::nats::kLossReasons,
              "every reason of nats::Loss needs its key in lost_by_reason");
// The plant's own reason: T->O packets that came before the Forward Open reply and could
// not be held (DeviceStats::lostBeforeOpen).
constexpr const char* kBeforeOpenKey = "before_open";

constexpr const char* kPlantDoc =
    R"doc(A plant engine: many devices, each with the behaviour of a Morvalin bridge
(its own Forward Open, subject, counters, reconnection and log lines with its name),
on a few servicing threads, with one NATS connection and one shared local UDP port.)doc";

constexpr const char* kInitDoc = R"doc(Plant constructor; opens nothing

Args:
    nats_url (str): NATS server URL (e.g. 'nats://192.168.1.5:4222')
    threads (int): Servicing threads; 0: one per 50,000 T2O packets a second and at least one per 128 devices, of the devices added before open(), at most the cores (default: 0)
    port (int): Local UDP port every device shares for its implicit I/O data; 0: one the system picks (default: 2222)
    delivery (str): 'core' (published once the server has it) or 'jetstream' (published once a JetStream stream acknowledged it) (default: 'core')
    spool_dir (str): With 'jetstream': where each device spools what JetStream has not acknowledged; empty: no spool (default: '')
    spool_max_mb (int): With a spool: each device's spool at most this many MiB; 0: no bound (default: 0)
    backlog_kb (int): With 'jetstream': unacknowledged messages each device keeps in memory, in KiB (default: 1024))doc";

constexpr const char* kOpenDoc =
    R"doc(Open the plant: connect to NATS, bind the shared port and start the servicing threads

Returns:
    bool: True if opened, False on error (the reason is in the log))doc";

constexpr const char* kCloseDoc =
    "Close the plant: Forward Close for every running device, end the threads, disconnect "
    "from NATS";

constexpr const char* kAddDoc = R"doc(Add a device, stopped

Args:
    name (str): The device's name, unique in the plant; its log lines begin with it
    plc_address (str): PLC IP address or host name (e.g. '192.168.1.10')
    nats_subject (str): NATS subject/topic (e.g. 'plc.data')
    use_binary_format (bool): True for binary, False for JSON (default: True)
    config_assembly (int): Configuration assembly instance (default: 4)
    o2t_assembly (int): O2T data assembly instance (default: 2)
    t2o_assembly (int): T2O data assembly instance (default: 1)
    t2o_size (int): T2O connection size in bytes (default: 0)
    rpi (int): Requested Packet Interval in microseconds, applied to both O2T and T2O (default: 2000)
    port (int): Local UDP port for this device's implicit I/O data; 0 or the plant's port: the shared port (default: 0)
    connection_timeout_multiplier (int): CIP connection timeout multiplier (0-7). Timeout = (4 << value) x RPI (default: 5)

Raises:
    ValueError: an empty or taken name, or a subject NATS would not take)doc";

constexpr const char* kRemoveDoc =
    R"doc(Stop a device if it runs (Forward Close), then forget it and its counters

Returns:
    bool: True if removed, False for an unknown name)doc";

constexpr const char* kStartDevicesDoc = R"doc(Start devices by name, all at once

Args:
    names (list[str]): The devices to start
    wait (bool): Wait for each one's first attempt (default: True)
    quiet (bool): Write the lines of these first attempts at debug level, for a caller that retries failed starts and reports last_error itself (default: False)

Returns:
    list[bool]: With wait, True where the connection opened; without, True where a start was begun (its state then tells: starting, then running or failed))doc";

constexpr const char* kStartDeviceDoc = R"doc(Start one device

Returns:
    bool: As start_devices for this one device)doc";

constexpr const char* kStopDevicesDoc =
    "Stop devices by name, all at once (Forward Close for each), and wait for them";

constexpr const char* kStatsDoc =
    R"doc(Every device's counters and state, in the order they were added

Returns:
    list[DeviceStats]: One snapshot per device)doc";

// Every device's delivery, from the constructor's arguments.
bridge::nats::StreamDelivery streamDelivery(const std::string& delivery,
                                            const std::string& spoolDir, uint64_t spoolMaxMb,
                                            uint64_t backlogKb) {
    if (delivery != "core" && delivery != "jetstream") {
        throw py::value_error("delivery must be 'core' or 'jetstream' (got '" + delivery + "')");
    }
    if (delivery == "core" && !spoolDir.empty()) {
        throw py::value_error("spool_dir needs delivery='jetstream'");
    }
    bridge::nats::StreamDelivery out;
    out.jetStream = delivery == "jetstream";
    out.spoolDir = spoolDir;
    out.spoolMaxBytes = spoolMaxMb << 20;
    out.backlogBytes = static_cast<size_t>(backlogKb) << 10;
    return out;
}

// The Python object: the engine on its NATS side. Closing waits for the servicing
// threads and NATS, so it runs without the GIL, also when the object goes away.
class PythonPlant {
public:
    PythonPlant(const std::string& natsUrl, unsigned threads, uint16_t port,
                const std::string& delivery, const std::string& spoolDir, uint64_t spoolMaxMb,
                uint64_t backlogKb)
        : plant_(std::make_unique<Plant>(
              bridge::plant::PlantSettings{threads, port},
              std::make_unique<bridge::plant::NatsBus>(
                  bridge::nats::PublisherSettings{natsUrl, kStopWait, kStopWaitDisconnected},
                  streamDelivery(delivery, spoolDir, spoolMaxMb, backlogKb)))) {}
    ~PythonPlant() {
        if (!plant_->isOpen()) {
            return;
        }
        if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
            const py::gil_scoped_release released;
            plant_.reset();
        } else {
            plant_.reset();
        }
    }
    PythonPlant(const PythonPlant&) = delete;
    PythonPlant& operator=(const PythonPlant&) = delete;
    PythonPlant(PythonPlant&&) = delete;
    PythonPlant& operator=(PythonPlant&&) = delete;

    Plant& plant() { return *plant_; }

private:
    std::unique_ptr<Plant> plant_;
};

std::string plantRepr(PythonPlant& self) {
    Plant& plant = self.plant();
    const bool open = plant.isOpen();
    std::string text = "<Plant open=" + std::string(open ? "True" : "False") +
                       " devices=" + std::to_string(plant.stats().size());
    if (open) {
        text += " threads=" + std::to_string(plant.threadCount()) +
                " port=" + std::to_string(plant.port());
    }
    return text + ">";
}

py::object ageOrNone(double age) {
    return age < 0 ? py::none() : py::object(py::float_(age));
}

std::string statsRepr(const DeviceStats& s) {
    return "<DeviceStats " + s.name + " state=" + bridge::plant::deviceStateName(s.state) +
           " received=" + std::to_string(s.received) + " published=" + std::to_string(s.published) +
           " pending=" + std::to_string(s.pending) + " lost=" + std::to_string(s.lost) +
           " reconnects=" + std::to_string(s.reconnects) + ">";
}

}  // namespace

void morvalin_python::bindPlant(py::module_& m) {
    using Release = py::call_guard<py::gil_scoped_release>;

    py::class_<DeviceStats>(m, "DeviceStats", "One device of a plant: its counters and state")
        .def_readonly("name", &DeviceStats::name)
        .def_readonly("subject", &DeviceStats::subject)
        .def_property_readonly(
            "state", [](const DeviceStats& s) { return bridge::plant::deviceStateName(s.state); })
        .def_readonly("received", &DeviceStats::received)
        .def_readonly("published", &DeviceStats::published)
        .def_readonly("pending", &DeviceStats::pending)
        .def_readonly("lost", &DeviceStats::lost)
        .def_property_readonly("lost_by_reason",
                               [](const DeviceStats& s) {
                                   py::dict out;
                                   for (size_t i = 0; i < bridge::nats::kLossReasons; ++i) {
                                       out[kLossKeys[i]] = s.lostBy[i];
                                   }
                                   out[kBeforeOpenKey] = s.lostBeforeOpen;
                                   return out;
                               })
        .def_readonly("reconnects", &DeviceStats::reconnects)
        .def_readonly("forward_opens", &DeviceStats::forwardOpens)
        .def_readonly("start_failures", &DeviceStats::startFailures)
        .def_property_readonly("last_packet_age",
                               [](const DeviceStats& s) { return ageOrNone(s.lastPacketAge); })
        .def_readonly("last_error", &DeviceStats::lastError)
        .def_property_readonly("last_error_age",
                               [](const DeviceStats& s) { return ageOrNone(s.lastErrorAge); })
        .def_readonly("thread", &DeviceStats::thread)
        .def("__repr__", &statsRepr);

    py::class_<PythonPlant> plant(m, "Plant", kPlantDoc);
    plant
        .def(py::init<const std::string&, unsigned, uint16_t, const std::string&,
                      const std::string&, uint64_t, uint64_t>(),
             py::arg("nats_url"), py::arg("threads") = 0, py::arg("port") = 2222,
             py::arg("delivery") = "core", py::arg("spool_dir") = "", py::arg("spool_max_mb") = 0,
             py::arg("backlog_kb") = 1024, kInitDoc)
        .def(
            "open", [](PythonPlant& self) { return self.plant().open(); }, Release(), kOpenDoc)
        .def(
            "close", [](PythonPlant& self) { self.plant().close(); }, Release(), kCloseDoc)
        .def(
            "is_open", [](PythonPlant& self) { return self.plant().isOpen(); },
            "Whether the plant is open")
        .def(
            "thread_count", [](PythonPlant& self) { return self.plant().threadCount(); },
            "The servicing threads of the open plant")
        .def(
            "port", [](PythonPlant& self) { return self.plant().port(); },
            "The shared local UDP port (as bound, once open)")
        .def(
            "add_device",
            [](PythonPlant& self, const std::string& name, const std::string& plcAddress,
               const std::string& natsSubject, bool useBinaryFormat, uint8_t configAssembly,
               uint8_t o2tAssembly, uint8_t t2oAssembly, uint16_t t2oSize, uint32_t rpi,
               uint16_t port, uint8_t timeoutMultiplier) {
                self.plant().addDevice(DeviceSettings{
                    name, plcAddress, natsSubject, useBinaryFormat, configAssembly, o2tAssembly,
                    t2oAssembly, t2oSize, rpi, port, timeoutMultiplier});
            },
            Release(), py::arg("name"), py::arg("plc_address"), py::arg("nats_subject"),
            py::arg("use_binary_format") = true, py::arg("config_assembly") = 4,
            py::arg("o2t_assembly") = 2, py::arg("t2o_assembly") = 1, py::arg("t2o_size") = 0,
            py::arg("rpi") = 2000, py::arg("port") = 0,
            py::arg("connection_timeout_multiplier") = 5, kAddDoc)
        .def(
            "remove_device",
            [](PythonPlant& self, const std::string& name) {
                return self.plant().removeDevice(name);
            },
            Release(), py::arg("name"), kRemoveDoc)
        .def(
            "start_devices",
            [](PythonPlant& self, const std::vector<std::string>& names, bool wait, bool quiet) {
                return self.plant().startDevices(names, wait, quiet);
            },
            Release(), py::arg("names"), py::arg("wait") = true, py::arg("quiet") = false,
            kStartDevicesDoc)
        .def(
            "start_device",
            [](PythonPlant& self, const std::string& name, bool wait, bool quiet) {
                return self.plant().startDevice(name, wait, quiet);
            },
            Release(), py::arg("name"), py::arg("wait") = true, py::arg("quiet") = false,
            kStartDeviceDoc)
        .def(
            "stop_devices",
            [](PythonPlant& self, const std::vector<std::string>& names) {
                self.plant().stopDevices(names);
            },
            Release(), py::arg("names"), kStopDevicesDoc)
        .def(
            "stop_device",
            [](PythonPlant& self, const std::string& name) { self.plant().stopDevice(name); },
            Release(), py::arg("name"), "Stop one device (Forward Close) and wait for it")
        .def(
            "device_stats", [](PythonPlant& self) { return self.plant().stats(); }, Release(),
            kStatsDoc)
        .def(
            "unmatched_datagrams",
            [](PythonPlant& self) { return self.plant().unmatchedDatagrams(); },
            "Datagrams on the shared port that named no connection of the plant")
        .def("__repr__", &plantRepr);
    maskUrlInConstructorErrors(plant, 1);  // self, nats_url
}
