// Writes a large configuration file at run time (too big to keep in the repository): ports,
// devices per port, folders per device and data items per folder, plus a template that every
// device links and one row in each parameter table. Used by the loader tests and the benchmark.
#pragma once

#include <cstdio>
#include <string>

namespace config_test {

// The counts are per parent, so the totals multiply down the tree: the defaults give 10 * 10 * 10
// * 100 = 100,000 items.
struct LargeConfigShape {
    int ports = 10;
    int devices_per_port = 10;
    int folders_per_device = 10;
    int items_per_folder = 100;

    int devices() const { return ports * devices_per_port; }
    int folders() const { return devices() * folders_per_device; }
    int items() const { return folders() * items_per_folder; }
};

// Writes the file; false when it cannot be written.
inline bool write_large_config(const std::string& path, const LargeConfigShape& s) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    // The stream is binary, so the CR LF ending has to be written out here.
    auto line = [f](const std::string& l) {
        std::fwrite(l.data(), 1, l.size(), f);
        std::fwrite("\r\n", 1, 2, f);
    };
    auto section = [&](const char* name) {
        line(std::string("#") + name);
        line("header line");
    };
    // A data item row: 38 columns.
    auto item = [](int id, int parent, const std::string& name, int area, int address, int type,
                   const char* extra_text) {
        char buf[512];
        // The id fills both the first and the fourth column. The extra text goes in verbatim, so a
        // text with a comma must bring its own quotes. A row longer than the buffer would be cut
        // at 511 characters.
        std::snprintf(buf, sizeof buf,
                      "%d,%d,%s,%d,0,0,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,%d,%d,0,0,0,%d,0,0,%s,0,0,0",
                      id, parent, name.c_str(), id, area, address, type, extra_text);
        return std::string(buf);
    };

    section("CONVERSIONS");
    line("1,0,,0,1,0,100,0,4095,1,0,0");
    section("SIMULATIONSIGNALS");
    line("1,0,,0,4,10,5,60,0,0,0");
    section("DIGITALALARMDEFINITIONS");
    line("1,0,Fault,0,1,0,,True,True,Fault,500,True");
    section("LIMITALARMDEFINITIONS");
    line(
        "1,0,Level,0,1,0,,0.5,True,5,LL,800,True,True,10,L,500,False,True,80,H,500,False,True,"
        "95,HH,800,True");
    section("DEVICEPARAMETERS");
    line("2,0,,0,128,0,64,0,0,0,0,0,16,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
    section("TEMPLATE1FOLDERSROOT");
    // The trailing comma supplies the fifth, empty field.
    line("1,0,Drive,0,");
    section("TEMPLATE1FOLDERS");
    section("TEMPLATE1DATAITEMSROOT");
    // T1 to T5 hang under root row 1 and get addresses 901 to 905; the loader test looks for T5 at
    // 905.
    for (int i = 1; i <= 5; ++i) {
        line(item(i, 1, "T" + std::to_string(i), 7, 900 + i, 3, "template"));
    }
    section("TEMPLATE1DATAITEMS");
    section("TEMPLATE2FOLDERSROOT");
    section("TEMPLATE2FOLDERS");
    section("TEMPLATE2DATAITEMSROOT");
    section("TEMPLATE2DATAITEMS");

    section("PORTS");
    for (int p = 1; p <= s.ports; ++p) {
        line(std::to_string(p) + ",0,Line" + std::to_string(p) + ",0,0,0,COM" + std::to_string(p) +
             ",9600,7,0,1,2,1,0");
    }
    section("DEVICES");
    for (int d = 1; d <= s.devices(); ++d) {
        // Devices are numbered through across the ports, so device 27 falls to port 26 / 10 + 1 =
        // 3.
        const int port = (d - 1) / s.devices_per_port + 1;
        // The station number wraps at 32, so device 32 gets 0. "True,1" near the end links
        // template 1, the Drive row above.
        line(std::to_string(d) + "," + std::to_string(port) + ",Station" + std::to_string(d) +
             ",0,0," + std::to_string(d % 32) + ",1,0,1000,1000,3,5000,0,0,True,1,0,0,0");
    }
    section("FOLDERS");
    for (int f2 = 1; f2 <= s.folders(); ++f2) {
        const int device = (f2 - 1) / s.folders_per_device + 1;
        line(std::to_string(f2) + "," + std::to_string(device) + ",0,Folder" + std::to_string(f2) +
             ",0,0,0,0,0,0,0");
    }
    section("DATAITEMSROOT");
    section("DATAITEMS");
    for (int i = 1; i <= s.items(); ++i) {
        // Item 100,000 falls to folder 99,999 / 100 + 1 = 1000, which is under device 100.
        const int folder = (i - 1) / s.items_per_folder + 1;
        // The remainder keeps addresses within 0 to 9999, inside a 16-bit column.
        line(item(i, folder, "Item" + std::to_string(i), 7, i % 10000, 3, "\"Item, text\""));
    }
    // The error flag is read before the stream is closed, since it cannot be read afterwards. The
    // close runs either way, and a failed last flush counts as failure too.
    const bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace config_test
