// A plant as a configuration file, for end-to-end tests of the driver through the real loader:
// ports on calvex-plcsim lines, devices, data items and device parameters, every other table
// present and empty.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/strings.h"
#include "config/configuration_database.h"

namespace link_test {

// Values for one data item row, written unquoted by item(): a comma in name or static_value would
// begin a new column and shift the rest. The defaults give a plain Signed16 at address 0 of area
// 7, the D area.
struct ItemRow {
    std::string name;
    int area = 7;
    int address = 0;
    int data_type = 3;  // Signed16
    int string_length = 0;
    bool bit_field = false;
    int bit_start = 0;
    int bit_width = 0;
    bool is_array = false;
    int lower_bound = 0;
    int element_count = 0;
    bool simulate = false;
    // The ID of a record added with signal(). The caller picks that number, so both places must
    // agree.
    int signal = 0;
    bool use_static = false;
    std::string static_value;
    int access_mode = 0;  // 1: read-only
};

struct DeviceRow {
    std::string name;
    int station = 1;
    int plc_type = 2;
    // The ID passed to parameters(). The default 0 matches no record unless one is added under
    // that number.
    int parameters_id = 0;
    // Fills the ReadTimeout and the WriteTimeout column alike, so the two cannot differ.
    int read_timeout = 300;
    int failure_limit = 0;
    int offline_time = 0;
};

// Gathers rows in memory and touches no disk before load(). Calls follow the references: a port
// first, devices with the ID it returned, items with the device's ID, and load() last, since rows
// added later are not in the file it wrote. The file goes when this object does.
class PlantFile {
  public:
    // A port on `path` (9600 baud 8N1 unless said otherwise); answers its ID.
    int port(const std::string& name, const std::string& path, int baud = 9600) {
        // IDs count up from 1 in the order of the calls.
        const int id = ++ports_;
        // Must match the #PORTS header in text() column by column. After the baud rate come 8 data
        // bits, three zeros for CTS flow and parity, RtsControl 1, and StopBits 0, which stands
        // for one stop bit.
        port_rows_.push_back(std::to_string(id) + ",0," + name + ",0,0,0," + path + "," +
                             std::to_string(baud) + ",8,0,0,0,1,0");
        return id;
    }
    // A device on the port; answers its ID.
    int device(int port_id, const DeviceRow& d) {
        const int id = ++devices_;
        // The seven closing zeros are the two read gaps, both template switches with their IDs,
        // and the base address. The device therefore uses no template and adds no address offset.
        device_rows_.push_back(
            std::to_string(id) + "," + std::to_string(port_id) + "," + d.name + ",0,0," +
            std::to_string(d.station) + "," + std::to_string(d.plc_type) + "," +
            std::to_string(d.parameters_id) + "," + std::to_string(d.read_timeout) + "," +
            std::to_string(d.read_timeout) + "," + std::to_string(d.failure_limit) + "," +
            std::to_string(d.offline_time) + ",0,0,0,0,0,0,0");
        return id;
    }
    // A DeviceParameters record: block limits and the word-order flags.
    void parameters(int id, int read_max_words, bool swap_words, bool reverse_bits,
                    int write_max_words = 32) {
        // ReadMaxBits is fixed at 512 and WriteMaxBits at 32; just the word limits can be chosen.
        // The caller's ID is used as it is, for devices to name in parameters_id.
        std::string row = std::to_string(id) + ",0,,0,512,0," + std::to_string(read_max_words) +
                          ",0,0,0,0,0,32," + std::to_string(write_max_words) + ",0,0";
        // Fills the columns E1 to E21, so that the two flags land in SwapWords and ReverseBits.
        // With one zero fewer, the swap flag would end up in E21.
        for (int i = 0; i < 21; ++i) {
            row += ",0";
        }
        row += swap_words ? ",True" : ",0";
        row += reverse_bits ? ",True" : ",0";
        parameter_rows_.push_back(row);
    }
    // A counter signal (SignalType 2 steps by one a second, period 5).
    void signal(int id, int type = 2) {
        // After the type come offset 0, amplitude 1 and period 5, then zeros for phase, duty and
        // steps.
        signal_rows_.push_back(std::to_string(id) + ",0,,0," + std::to_string(type) +
                               ",0,1,5,0,0,0");
    }
    // Adds an item directly under a device. Its ID comes from a counter and is not returned, as no
    // other row refers to it. The row has 38 columns, twelve of them unused ones between
    // ConversionID and AreaCode, so a new value must replace its placeholder and not be inserted
    // beside it.
    void item(int device_id, const ItemRow& i) {
        // Returns a std::string so that + joins text in the chain below; two string literals could
        // not be added.
        const auto b = [](bool v) { return std::string(v ? "True" : "0"); };
        item_rows_.push_back(std::to_string(++items_) + "," + std::to_string(device_id) + "," +
                             i.name + ",0,0," + b(i.simulate) + "," + std::to_string(i.signal) +
                             "," + b(i.is_array) + "," + std::to_string(i.lower_bound) + "," +
                             std::to_string(i.element_count) + "," + b(i.use_static) + "," +
                             i.static_value + ",0,0,,,,,,0,0,0,,,,," + std::to_string(i.area) +
                             "," + std::to_string(i.address) + "," + b(i.bit_field) + "," +
                             std::to_string(i.bit_start) + "," + std::to_string(i.bit_width) + "," +
                             std::to_string(i.data_type) + "," + std::to_string(i.string_length) +
                             ",0,,0,0," + std::to_string(i.access_mode));
    }

    // Builds the complete file anew from the stored rows and changes nothing, so repeated calls
    // give the same text until a row is added.
    std::string text() const {
        std::string t;
        const auto section = [&t](const char* line, const char* header,
                                  const std::vector<std::string>& rows) {
            // A table is its marker line, its header line and then its rows in the order they were
            // added, all ended by CR LF. An empty row list still leaves marker and header.
            t += std::string(line) + "\r\n" + header + "\r\n";
            for (const std::string& r : rows) {
                t += r + "\r\n";
            }
        };
        section("#CONVERSIONS",
                "ID,Unused,Name,Unused,ConversionKind,EuLow,EuHigh,RawLow,RawHigh,ClampMode,"
                "ClampLow,ClampHigh",
                {});
        section("#SIMULATIONSIGNALS",
                "ID,Unused,Name,Unused,SignalType,Offset,Amplitude,Period,Phase,Duty,Steps",
                signal_rows_);
        section("#DIGITALALARMDEFINITIONS",
                "ID,Unused,Name,Unused,UpdatePeriod,DefinitionFlag,DefinitionNote,Enabled,"
                "AlarmState,ActiveText,ActiveSeverity,AckRequired",
                {});
        section("#LIMITALARMDEFINITIONS",
                "ID,Unused,Name,Unused,UpdatePeriod,DefinitionFlag,DefinitionNote,Deadband,"
                "LoLoEnabled,LoLoLimit,LoLoText,LoLoSeverity,LoLoAck,LoEnabled,LoLimit,LoText,"
                "LoSeverity,LoAck,HiEnabled,HiLimit,HiText,HiSeverity,HiAck,HiHiEnabled,HiHiLimit,"
                "HiHiText,HiHiSeverity,HiHiAck",
                {});
        section("#DEVICEPARAMETERS",
                "ID,Unused,Name,Unused,ReadMaxBits,V2,ReadMaxWords,V4,V5,V6,V7,V8,WriteMaxBits,"
                "WriteMaxWords,V11,V12,E1,E2,E3,E4,E5,E6,E7,E8,E9,E10,E11,E12,E13,E14,E15,E16,E17,"
                "E18,E19,E20,E21,SwapWords,ReverseBits",
                parameter_rows_);
        // The template tables stay without rows, in keeping with device(), which switches both
        // templates off.
        section("#TEMPLATE1FOLDERSROOT", "ID,Unused,Name,NodeNumber,Unused", {});
        section("#TEMPLATE1FOLDERS", "ID,TemplateRootID,ParentFolderID,Name,NodeNumber,Simulate",
                {});
        section(
            "#TEMPLATE1DATAITEMSROOT",
            "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,"
            "ArrayLowerBound,ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,"
            "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,"
            "AreaCode,RegisterAddress,BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,"
            "StringLength,UseAlarms,ItemText,DigitalAlarmID,LimitAlarmID,AccessMode",
            {});
        section(
            "#TEMPLATE1DATAITEMS",
            "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,"
            "ArrayLowerBound,ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,"
            "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,"
            "AreaCode,RegisterAddress,BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,"
            "StringLength,UseAlarms,ItemText,DigitalAlarmID,LimitAlarmID,AccessMode",
            {});
        section("#TEMPLATE2FOLDERSROOT", "ID,Unused,Name,NodeNumber,Unused", {});
        section("#TEMPLATE2FOLDERS", "ID,TemplateRootID,ParentFolderID,Name,NodeNumber,Simulate",
                {});
        section(
            "#TEMPLATE2DATAITEMSROOT",
            "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,"
            "ArrayLowerBound,ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,"
            "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,"
            "AreaCode,RegisterAddress,BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,"
            "StringLength,UseAlarms,ItemText,DigitalAlarmID,LimitAlarmID,AccessMode",
            {});
        section(
            "#TEMPLATE2DATAITEMS",
            "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,"
            "ArrayLowerBound,ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,"
            "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,"
            "AreaCode,RegisterAddress,BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,"
            "StringLength,UseAlarms,ItemText,DigitalAlarmID,LimitAlarmID,AccessMode",
            {});
        section("#PORTS",
                "ID,Unused,Name,NodeNumber,Simulate,FramingMode,FileName,BaudRate,ByteSize,"
                "OutxCtsFlow,ParityChecking,ParityScheme,RtsControl,StopBits",
                port_rows_);
        section("#DEVICES",
                "ID,PortID,Name,NodeNumber,Simulate,StationNumber,PlcType,DeviceParametersID,"
                "ReadTimeout,WriteTimeout,FailureLimit,OfflineTime,ReadBitGap,ReadWordGap,"
                "UseTemplate1,Template1ID,UseTemplate2,Template2ID,BaseAddress",
                device_rows_);
        // No folders are offered, so items go into #DATAITEMSROOT with the device's ID as
        // ParentID, and #DATAITEMS stays empty.
        section("#FOLDERS",
                "ID,DeviceID,ParentFolderID,Name,NodeNumber,Simulate,UseTemplate1,Template1ID,"
                "UseTemplate2,Template2ID,BaseAddress",
                {});
        section(
            "#DATAITEMSROOT",
            "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,"
            "ArrayLowerBound,ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,"
            "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,"
            "AreaCode,RegisterAddress,BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,"
            "StringLength,UseAlarms,ItemText,DigitalAlarmID,LimitAlarmID,AccessMode",
            item_rows_);
        section(
            "#DATAITEMS",
            "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,"
            "ArrayLowerBound,ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,"
            "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,"
            "AreaCode,RegisterAddress,BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,"
            "StringLength,UseAlarms,ItemText,DigitalAlarmID,LimitAlarmID,AccessMode",
            {});
        return t;
    }

    // Writes the file (name-PID.txt in the temporary directory) and loads it; the database's
    // diagnostic tells why a load failed.
    HRESULT load(ConfigurationDatabase& db, const std::string& name) {
        // The process ID keeps test processes running side by side from overwriting each other's
        // file: name plant in process 1234 gives plant-1234.txt.
        path_ = std::filesystem::temp_directory_path() /
                (name + "-" + std::to_string(::getpid()) + ".txt");
        // Binary mode keeps the CR LF pairs as they are. The stream is a temporary, closed at the
        // end of this statement, so the text is flushed before load() opens the file.
        std::ofstream(path_, std::ios::binary) << text();
        return db.load(utf8_to_utf16(path_.string()));
    }
    // The error_code overload reports failure without throwing, which a destructor must not do. It
    // also covers an object that was never loaded, whose path is still empty.
    ~PlantFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

  private:
    // The counters hold the last ID given out; 0 means none yet.
    int ports_ = 0;
    int devices_ = 0;
    int items_ = 0;
    std::vector<std::string> port_rows_, device_rows_, item_rows_, parameter_rows_, signal_rows_;
    std::filesystem::path path_;
};

}  // namespace link_test
