// Ports and devices for the block tests, made from configuration records as the loader makes
// them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/strings.h"
#include "config/nodes.h"
#include "config/parameters.h"
#include "config/records.h"
#include "driver/blocks.h"

namespace blocks_test {

// A device row with the fields the driver reads; everything else as a configuration leaves it.
struct DeviceRow {
    BYTE station = 1;
    LONG plc_type = 2;
    LONG parameters_id = 0;
    LONG read_timeout = 1000;
    LONG write_timeout = 1000;
    LONG failure_limit = 0;
    LONG offline_time = 0;
    WORD read_bit_gap = 0;
    WORD read_word_gap = 0;
};

// A DeviceParameters row: the four block limits and the word-order flags.
inline DeviceParametersRecord parameters_record(LONG id, LONG read_max_bits, LONG read_max_words,
                                                LONG write_max_bits, LONG write_max_words,
                                                bool swap = false, bool reverse = false) {
    DeviceParametersRecord r;
    r.ID = id;
    r.SetValues[0] = read_max_bits;
    r.SetValues[2] = read_max_words;
    r.SetValues[8] = write_max_bits;
    r.SetValues[9] = write_max_words;
    r.SwapWords = swap;
    r.ReverseBits = reverse;
    return r;
}

// A port with its devices. The tree is cleared when the object goes.
class TestPort {
  public:
    explicit TestPort(const std::string& file_name = "/dev/null", LONG baud = 9600,
                      const std::u16string& name = u"Port") {
        PortRecord r;
        r.ID = 1;
        r.Name = name;
        r.FileName = utf8_to_utf16(file_name);
        r.BaudRate = baud;
        r.ByteSize = 8;
        r.RtsControl = 1;
        port_ = make_com<PortNode>(name);
        EXPECT_EQ(port_->apply(r, ConfigContext{}), S_OK);
    }
    ~TestPort() { port_->clear(); }
    TestPort(const TestPort&) = delete;
    TestPort& operator=(const TestPort&) = delete;

    ParameterTables& parameters() { return parameters_; }
    const ComPtr<PortNode>& port() const { return port_; }

    ComPtr<DeviceNode> add_device(const DeviceRow& wanted) {
        DeviceRecord r;
        r.ID = static_cast<LONG>(++devices_);
        r.PortID = 1;
        r.Name = u"Device" + utf8_to_utf16(std::to_string(devices_));
        r.StationNumber = wanted.station;
        r.PlcType = wanted.plc_type;
        r.DeviceParametersID = wanted.parameters_id;
        r.ReadTimeout = wanted.read_timeout;
        r.WriteTimeout = wanted.write_timeout;
        r.FailureLimit = wanted.failure_limit;
        r.OfflineTime = wanted.offline_time;
        r.ReadBitGap = wanted.read_bit_gap;
        r.ReadWordGap = wanted.read_word_gap;
        ComPtr<DeviceNode> device = make_com<DeviceNode>(std::u16string(r.Name));
        EXPECT_EQ(device->apply(r, ConfigContext{&parameters_, nullptr}), S_OK);
        EXPECT_EQ(port_->add_child(device), S_OK);
        return device;
    }

  private:
    ComPtr<PortNode> port_;
    ParameterTables parameters_;
    int devices_ = 0;
};

// A block as "area first count" text, for readable expectations.
struct BlockText {
    DWORD area;
    WORD first;
    WORD count;
    friend bool operator==(const BlockText&, const BlockText&) = default;
    friend std::ostream& operator<<(std::ostream& os, const BlockText& b) {
        return os << "{" << b.area << ", " << b.first << ", " << b.count << "}";
    }
};

inline std::vector<BlockText> blocks_of(const BlockPlan& plan, const DeviceNode& device) {
    std::vector<BlockText> out;
    if (const BlockPlan::DeviceBlocks* d = plan.find_device(device)) {
        for (const RegisterBlock& b : d->blocks) {
            out.push_back({b.area, b.first, b.count});
        }
    }
    return out;
}

// The request texts of a device's blocks without the sum check: "(A01DRD0100,11&".
inline std::vector<std::string> requests_of(const BlockPlan& plan, const DeviceNode& device) {
    std::vector<std::string> out;
    if (const BlockPlan::DeviceBlocks* d = plan.find_device(device)) {
        for (const RegisterBlock& b : d->blocks) {
            const std::string_view t = b.request.text();
            out.emplace_back(t.substr(0, t.find('&') + 1));
        }
    }
    return out;
}

// The states of a device's block results, in block order (none when the device has no results).
inline std::vector<BlockState> states_of(const BlockResults& results, const DeviceNode& device) {
    std::vector<BlockState> out;
    if (const auto* list = results.find_device(device)) {
        for (const BlockResult& r : *list) {
            out.push_back(r.state);
        }
    }
    return out;
}

}  // namespace blocks_test
