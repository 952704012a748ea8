// The configuration the calvex-poll --config and calvex-opc end-to-end tests write (one port,
// one device, a few items), and the JSON lines those tools print for it.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/driver/plcsim_support.h"

namespace config_plant {

// One data item row under device 1 (Line1.Plc1): the columns the tests vary, the rest empty.
struct Item {
    const char* name;
    int data_type = 3;  // Signed16
    int address = 0;
    const char* static_value = nullptr;  // UseStaticValue with this text
    bool simulated = false;              // on signal 1, a counter
    int access_mode = 0;
    int string_length = 0;
    int limit_alarm = 0;  // UseAlarms with this limit definition (ItemText "Tank level")
};

inline std::string item_row(int id, const Item& i) {
    const std::string alarms =
        i.limit_alarm != 0 ? "1,Tank level,0," + std::to_string(i.limit_alarm) : "0,,0,0";
    return std::to_string(id) + ",1," + i.name + ",0,0," + (i.simulated ? "1,1" : "0,0") +
           ",0,0,0," + (i.static_value != nullptr ? std::string("1,") + i.static_value : "0,") +
           ",0,0,,,,,,0,0,0,,,,,7," + std::to_string(i.address) + ",0,0,0," +
           std::to_string(i.data_type) + "," + std::to_string(i.string_length) + "," + alarms +
           "," + std::to_string(i.access_mode);
}

// The columns of the limit alarm definitions; a row gives them all.
inline const char* const kLimitAlarmHeader =
    "ID,Unused,Name,Unused,UpdatePeriod,DefinitionFlag,DefinitionNote,Deadband,LoLoEnabled,"
    "LoLoLimit,LoLoText,LoLoSeverity,LoLoAck,LoEnabled,LoLimit,LoText,LoSeverity,LoAck,"
    "HiEnabled,HiLimit,HiText,HiSeverity,HiAck,HiHiEnabled,HiHiLimit,HiHiText,HiHiSeverity,"
    "HiHiAck";

// The items of the tests: deterministic values without a line.
inline const std::vector<Item> kItems = {
    {"Counter", 4, 0, nullptr, true},
    {"Level", 10, 0, "12.5"},
    {"Label", 16, 0, "North \"1\"", false, 0, 20},
    {"Fixed", 3, 0, "7", false, 1},
    {"D100", 3, 100},
    {"D101", 7, 101},
};

// A plant of one port (the line given) with one device (station 1, PlcType 2), its items
// (IDs from 1 in order) and the rows of its limit alarm definitions.
inline std::string plant_text(const std::string& line, bool with_ports,
                              const std::vector<Item>& plant_items,
                              const std::string& limit_alarm_rows = {}) {
    const std::string item_header =
        "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,ArrayLowerBound,"
        "ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,Unused,Unused,Unused,"
        "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,AreaCode,RegisterAddress,"
        "BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,StringLength,UseAlarms,ItemText,"
        "DigitalAlarmID,LimitAlarmID,AccessMode";
    std::string items;
    for (std::size_t i = 0; i < plant_items.size(); ++i) {
        // The static text is quoted: it may hold commas and quotes.
        Item quoted = plant_items[i];
        std::string text;
        if (quoted.static_value != nullptr) {
            text = "\"";
            for (const char* p = quoted.static_value; *p != '\0'; ++p) {
                text += *p == '"' ? std::string("\"\"") : std::string(1, *p);
            }
            text += "\"";
            quoted.static_value = text.c_str();
        }
        items += item_row(static_cast<int>(i) + 1, quoted) + "\r\n";
    }
    std::string out;
    const auto section = [&out](const std::string& name, const std::string& header,
                                const std::string& rows) {
        out += name + "\r\n" + header + "\r\n" + rows;
    };
    section("#CONVERSIONS", "ID", "");
    section("#SIMULATIONSIGNALS", "ID,Unused,Name,Unused,SignalType,Offset,Amplitude,Period",
            "1,0,,0,0,0,0,0,0,0,0\r\n");
    section("#DIGITALALARMDEFINITIONS", "ID", "");
    section("#LIMITALARMDEFINITIONS", limit_alarm_rows.empty() ? "ID" : kLimitAlarmHeader,
            limit_alarm_rows);
    for (const char* name :
         {"#DEVICEPARAMETERS", "#TEMPLATE1FOLDERSROOT", "#TEMPLATE1FOLDERS",
          "#TEMPLATE1DATAITEMSROOT", "#TEMPLATE1DATAITEMS", "#TEMPLATE2FOLDERSROOT",
          "#TEMPLATE2FOLDERS", "#TEMPLATE2DATAITEMSROOT", "#TEMPLATE2DATAITEMS", "#FOLDERS",
          "#DATAITEMS"}) {
        section(name, "ID", "");
    }
    if (with_ports) {
        section("#PORTS", "ID,Unused,Name,NodeNumber,Simulate,FramingMode,FileName,BaudRate",
                "1,0,Line1,0,0,0," + line + ",9600,8,0,0,0,1,0\r\n");
    }
    section("#DEVICES", "ID,PortID,Name,NodeNumber,Simulate,StationNumber,PlcType",
            "1,1,Plc1,0,0,1,2,0,200,200,0,0,0,0,0,0,0,0,0\r\n");
    section("#DATAITEMSROOT", item_header, items);
    return out;
}

// The plant with kItems.
inline std::string plant_text(const std::string& line, bool with_ports = true) {
    return plant_text(line, with_ports, kItems);
}

// Whether text is "YYYY-MM-DDTHH:MM:SS.fffZ".
inline bool is_timestamp(const std::string& text) {
    const std::string form = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != form.size()) {
        return false;
    }
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool ok = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                       : text[i] == form[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The lines with every timestamp of the right form replaced by T.
inline std::vector<std::string> stamped(const plcsim_test::ToolRun& run) {
    const std::string key = "\"timestamp\":\"";
    std::vector<std::string> lines;
    for (std::string l : run.out_lines()) {
        const std::size_t at = l.find(key);
        if (at != std::string::npos && at + key.size() + 25 <= l.size() &&
            l[at + key.size() + 24] == '"' && is_timestamp(l.substr(at + key.size(), 24))) {
            l.replace(at + key.size() - 1, 26, "T");
        }
        lines.push_back(l);
    }
    return lines;
}

inline std::string read_line(const std::string& item, int vt, const std::string& value, int quality,
                             const std::string& result = "0x00000000") {
    return "{\"item\":\"Line1.Plc1." + item + "\",\"vt\":" + std::to_string(vt) +
           ",\"value\":" + value + ",\"quality\":" + std::to_string(quality) +
           ",\"timestamp\":T,\"result\":\"" + result + "\"}";
}
inline std::string result_line(const std::string& item, const std::string& result) {
    return "{\"item\":\"" + item + "\",\"result\":\"" + result + "\"}";
}

}  // namespace config_plant
