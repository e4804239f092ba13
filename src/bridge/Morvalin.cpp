// Construction and configuration of the bridge.
#include "bridge/Morvalin.h"

#include "bridge/UrlMask.h"
#include "utils/Logger.h"

namespace bridge {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

Morvalin::Morvalin(const std::string& plc_address, const std::string& nats_url,
                   const std::string& nats_subject, bool use_binary_format, uint8_t config_assembly,
                   uint8_t o2t_assembly, uint8_t t2o_assembly, uint16_t t2o_size, uint32_t rpi,
                   uint16_t port, uint8_t connection_timeout_multiplier)
    : plcAddress_(plc_address),
      natsUrl_(nats_url),
      natsSubject_(nats_subject),
      useBinaryFormat_(use_binary_format),
      configAssembly_(config_assembly),
      o2tAssembly_(o2t_assembly),
      t2oAssembly_(t2o_assembly),
      t2oSize_(t2o_size),
      rpi_(rpi),
      port_(port),
      timeoutMultiplier_(connection_timeout_multiplier),
      ownerProcess_(currentProcessId()),
      natsCounters_(std::make_shared<nats::StreamCounters>()) {
    Logger(LogLevel::INFO) << "Morvalin created - PLC: " << plcAddress_
                           << " NATS: " << maskUrlCredentials(natsUrl_)
                           << " Subject: " << natsSubject_
                           << " Format: " << (useBinaryFormat_ ? "Binary" : "JSON")
                           << " Assemblies: config=" << static_cast<int>(configAssembly_)
                           << " o2t=" << static_cast<int>(o2tAssembly_)
                           << " t2o=" << static_cast<int>(t2oAssembly_) << " t2oSize=" << t2oSize_
                           << " rpi=" << rpi_ << " port=" << port_
                           << " timeoutMultiplier=" << static_cast<int>(timeoutMultiplier_);
}

}  // namespace bridge
