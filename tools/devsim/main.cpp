// morvalin-devsim: a simulated EtherNet/IP adapter for tests, demos and benchmarks.
// See README.md in this folder for the options, the control commands and the data pattern.
#include <cstdio>
#include <exception>
#include <string>

#include "device.h"

int main(int argc, char** argv) {
    std::string error;
    auto options = devsim::parseOptions(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "morvalin-devsim: %s\n", error.c_str());
        return 2;
    }
    try {
        devsim::Device device(*options);
        device.listen();
        return device.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "morvalin-devsim: %s\n", e.what());
        return 1;
    }
}
