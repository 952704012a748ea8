// What the plant-size benchmarks share: their options, their measures of the process, and a
// plant of simulated items.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/data_types.h"
#include "config/nodes.h"

namespace bench_support {

// The number after option `name`, or `fallback`.
inline long arg_value(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::strtol(argv[i + 1], nullptr, 10);
        }
    }
    return fallback;
}

// Prints `usage` and answers true when -h or --help was given.
inline bool print_help(int argc, char** argv, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return true;
        }
    }
    return false;
}

inline int fail(const char* what) {
    std::fprintf(stderr, "error: %s\n", what);
    return 1;
}

// Process CPU time of all threads, in seconds.
inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// VmRSS of /proc/self/status in MB (-1: not found).
inline double vm_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return -1;
}

inline std::u16string number_name(const char16_t* prefix, int i) {
    std::u16string name = prefix;
    for (char c : std::to_string(i)) {
        name.push_back(static_cast<char16_t>(c));
    }
    return name;
}

// A loaded plant of simulated Float32 items on sine signals (periods of about a minute, so
// values change every second): port P, a device per 1000 items, item IDs "P.Dn.Im".
struct SimulatedPlant {
    SimulatedPlant() { context.parameters = &params; }
    SimulatedPlant(const SimulatedPlant&) = delete;
    SimulatedPlant& operator=(const SimulatedPlant&) = delete;
    ~SimulatedPlant() { space.clear(); }

    // A failure names what could not be made.
    const char* build(int items, int signals) {
        for (int s = 1; s <= signals; ++s) {
            SimulationSignalRecord r;
            r.ID = s;
            r.SignalType = SimulationSignal::kSine;
            r.Amplitude = 100.0;
            r.Period = 60.0 + s;
            if (FAILED(params.signals.apply(r))) {
                return "signal";
            }
        }
        auto port = make_com<PortNode>(u"P");
        PortRecord port_record;
        port_record.Name = u"P";
        if (FAILED(port->apply(port_record, context)) || FAILED(space.root()->add_child(port))) {
            return "port";
        }
        ids.reserve(static_cast<std::size_t>(items));
        ComPtr<DeviceNode> device;
        for (int i = 0; i < items; ++i) {
            if (i % 1000 == 0) {
                device = make_com<DeviceNode>(number_name(u"D", i / 1000));
                DeviceRecord d;
                d.Name = device->name();
                if (FAILED(device->apply(d, context)) || FAILED(port->add_child(device))) {
                    return "device";
                }
            }
            auto item = DataItemNode::make(ConfigTable::DataItems, number_name(u"I", i));
            DataItemRecord r;
            r.AreaCode = 7;
            r.RegisterAddress = static_cast<WORD>(i);
            r.DataType = kDataTypeFloat32;
            r.Simulate = true;
            r.SimulationSignalID = 1 + i % signals;
            if (!item || FAILED(item->apply(r, context)) || FAILED(device->add_child(item))) {
                return "item";
            }
            ids.push_back(u"P." + std::u16string(device->name()) + u"." + item->name());
        }
        return nullptr;
    }

    ParameterTables params;
    ConfigContext context;
    AddressSpace space;
    std::vector<std::u16string> ids;
};

}  // namespace bench_support
