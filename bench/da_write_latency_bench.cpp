// Write latency through the Data Access server: the time from a client's synchronous Write to
// the first byte of its frame on the line, against the inter-frame delay the protocol mandates
// before every frame (the target is that delay plus 1 ms).
//
// The server runs in this process (as `calvex-opc --inproc` runs it) on a configuration of one
// port and one station of calvex-plcsim. The port is a pseudo-terminal of this benchmark, which
// relays every byte to and from the simulator's line and notes when each request frame's first
// byte arrives. The line is idle between writes (no group is active), so a write never waits for
// a poll.
//
//   calvex_bench_da_write [--baud B] [--writes N]
// Prints one JSON line: baud, frame_length, inter_frame_delay_ms, writes, failed, latency_ms
// (min, median, p95, max) and target_ms.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/plcsim_process.h"
#include "driver/transaction.h"
#include "opcda/opcda.h"
#include "platform/com/task_memory.h"
#include "platform/com/variant.h"
#include "tools/opc/inproc.h"

namespace {

using bench_support::arg_value;
using bench_support::print_help;
using SteadyClock = std::chrono::steady_clock;

// The relay between the server's port (our pseudo-terminal) and the simulator's line.
class LineTap {
  public:
    // Sets up the pseudo-terminal, the simulator's line and the stop pipe, then starts the relay.
    // On failure it returns false and leaves whatever is already open to the destructor.
    bool open(const std::string& simulator_line) {
        // The other side of a new pseudo-terminal can be opened only after grantpt and unlockpt,
        // so both must succeed before its name is given out.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            return false;
        }
        // ptsname returns a buffer that a later call may overwrite, hence the copy into
        // port_path_.
        const char* name = ::ptsname(master_);
        if (name == nullptr) {
            return false;
        }
        port_path_ = name;
        // Raw on both sides, so no byte is changed or held back on the way.
        termios t{};
        if (::tcgetattr(master_, &t) == 0) {
            ::cfmakeraw(&t);
            (void)::tcsetattr(master_, TCSANOW, &t);
        }
        line_ = ::open(simulator_line.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (line_ < 0) {
            return false;
        }
        if (::tcgetattr(line_, &t) == 0) {
            ::cfmakeraw(&t);
            (void)::tcsetattr(line_, TCSANOW, &t);
        }
        // The relay waits in poll without a time limit, so it needs a descriptor of its own that
        // can wake it for shutdown.
        if (::pipe2(stop_, O_CLOEXEC) != 0) {
            return false;
        }
        // Started last: run() reads the descriptors without the lock, which works because they no
        // longer change once the thread exists.
        relay_ = std::thread([this] { run(); });
        return true;
    }
    ~LineTap() {
        // Joinable only if open() got as far as starting the thread. The byte in the pipe wakes
        // poll, and the join must finish before the descriptors are closed, or the relay could use
        // a closed one.
        if (relay_.joinable()) {
            (void)::write(stop_[1], "x", 1);
            relay_.join();
        }
        // Members still at -1 were never opened.
        for (int fd : {master_, line_, stop_[0], stop_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Empty until open() has succeeded in naming the terminal; main writes it into the
    // configuration as the port's file name.
    const std::string& port_path() const { return port_path_; }

    // The first byte of the next request frame: when it arrived, and the frame's length once
    // its carriage return has passed.
    void arm() {
        // The relay thread updates the same fields in note(), so the previous measurement is
        // cleared in one step under the lock.
        std::lock_guard<std::mutex> guard(lock_);
        armed_ = true;
        first_ = {};
        length_ = 0;
        complete_ = false;
    }
    bool wait_frame(SteadyClock::time_point* first, std::size_t* length) {
        // Gives up after 5 seconds. The 200 microsecond polling does not blur the result, because
        // the arrival time was already recorded by the relay thread in note().
        const auto until = SteadyClock::now() + std::chrono::seconds(5);
        while (SteadyClock::now() < until) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (complete_) {
                    *first = first_;
                    *length = length_;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

  private:
    void run() {
        char buffer[512];
        while (true) {
            pollfd p[3] = {{master_, POLLIN, 0}, {line_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // Waits for traffic in either direction or the stop byte; a failed poll ends the
            // relay.
            if (::poll(p, 3, -1) < 0) {
                return;
            }
            // Checked before the data, so a busy line cannot put off the shutdown.
            if (p[2].revents != 0) {
                return;
            }
            // Requests from the server. The bytes are noted before they are passed on, so the time
            // of forwarding them is not part of the latency. Replies, handled below, are forwarded
            // without being noted.
            if ((p[0].revents & POLLIN) != 0) {
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) {
                    note(buffer, static_cast<std::size_t>(n));
                    (void)!::write(line_, buffer, static_cast<std::size_t>(n));
                }
            }
            if ((p[1].revents & POLLIN) != 0) {
                const ssize_t n = ::read(line_, buffer, sizeof buffer);
                if (n > 0) {
                    (void)!::write(master_, buffer, static_cast<std::size_t>(n));
                }
            }
        }
    }
    void note(const char* bytes, std::size_t n) {
        // Taken before the lock, so that waiting for it cannot make the byte look later than it
        // was.
        const auto now = SteadyClock::now();
        std::lock_guard<std::mutex> guard(lock_);
        // Between measurements, requests are relayed but not recorded.
        if (!armed_) {
            return;
        }
        // A length of zero marks the first piece since arm(). A frame may arrive in several reads:
        // pieces of 5 and 12 bytes give a length of 17 and keep the time of the first piece.
        if (length_ == 0) {
            first_ = now;
        }
        length_ += n;
        // The carriage return completes the frame. Disarming here keeps later requests from
        // changing the result before wait_frame() has read it.
        if (std::memchr(bytes, '\r', n) != nullptr) {
            complete_ = true;
            armed_ = false;
        }
    }

    int master_ = -1;
    int line_ = -1;
    int stop_[2] = {-1, -1};
    std::string port_path_;
    std::thread relay_;
    std::mutex lock_;
    // From here down, the fields are shared by the relay thread and the caller and are accessed
    // under lock_.
    bool armed_ = false;
    bool complete_ = false;
    SteadyClock::time_point first_{};
    std::size_t length_ = 0;
};

// One port on `port` at `baud`, station 1 (PlcType 2), and one Signed16 item at D100.
std::string plant(const std::string& port, long baud) {
    std::string out;
    const auto section = [&out](const char* name, const char* header, const std::string& rows) {
        out += std::string(name) + "\r\n" + header + "\r\n" + rows;
    };
    section("#CONVERSIONS", "ID", "");
    section("#SIMULATIONSIGNALS", "ID", "");
    // These sections carry no rows but are still written, each with its name and a header line.
    for (const char* name :
         {"#DIGITALALARMDEFINITIONS", "#LIMITALARMDEFINITIONS", "#DEVICEPARAMETERS",
          "#TEMPLATE1FOLDERSROOT", "#TEMPLATE1FOLDERS", "#TEMPLATE1DATAITEMSROOT",
          "#TEMPLATE1DATAITEMS", "#TEMPLATE2FOLDERSROOT", "#TEMPLATE2FOLDERS",
          "#TEMPLATE2DATAITEMSROOT", "#TEMPLATE2DATAITEMS", "#FOLDERS", "#DATAITEMS"}) {
        section(name, "ID", "");
    }
    // The relay's terminal takes the place of a serial device, and the baud rate is the one the
    // simulator was started with.
    section("#PORTS", "ID,Unused,Name,NodeNumber,Simulate,FramingMode,FileName,BaudRate",
            "1,0,Line1,0,0,0," + port + "," + std::to_string(baud) + ",8,0,0,0,1,0\r\n");
    section("#DEVICES", "ID,PortID,Name,NodeNumber,Simulate,StationNumber,PlcType",
            "1,1,Plc1,0,0,1,2,0,200,200,0,0,0,0,0,0,0,0,0\r\n");
    // ParentID 1 ties the item to the device row above. Counted against the header, the row holds
    // AreaCode 7, RegisterAddress 100 and DataType 3.
    section("#DATAITEMSROOT",
            "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,"
            "ArrayLowerBound,ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,"
            "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,"
            "AreaCode,RegisterAddress,BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,"
            "StringLength,UseAlarms,ItemText,DigitalAlarmID,LimitAlarmID,AccessMode",
            "1,1,D100,0,0,0,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,7,100,0,0,0,3,0,0,,0,0,0\r\n");
    return out;
}

// Returns the exit code, so that main can report and leave in a single return statement.
int failed_to(const char* what) {
    std::fprintf(stderr, "error: %s failed\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (print_help(argc, argv,
                   "calvex_bench_da_write [--baud B] [--writes N]\n"
                   "  N synchronous Writes (50) of one item through the in-process Data Access\n"
                   "  server to a calvex-plcsim station at B baud (9600); measures each Write's\n"
                   "  start to the first byte of its frame on the line. Prints one JSON line.\n")) {
        return 0;
    }
    const long baud = arg_value(argc, argv, "--baud", 9600);
    const long writes = arg_value(argc, argv, "--writes", 50);
    if (baud <= 0 || writes <= 0) {
        std::fputs("calvex_bench_da_write: --baud and --writes must be positive\n", stderr);
        return 2;
    }

    // The process id in the name keeps runs at the same time apart. The directory holds the
    // configuration, and the trace and registry variables are pointed into it before the server
    // starts.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("calvex_bench_da_write_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("CALVEX_TRACE_DIR", dir.c_str(), 1);
    ::setenv("CALVEX_REGISTRY", (dir / "settings.reg").c_str(), 1);

    // The order of set-up is fixed by what each step needs: the relay opens the simulator's line,
    // the configuration names the relay's terminal, and the server loads the configuration.
    // Destruction runs in reverse.
    bench_support::Simulator simulator(baud);
    if (simulator.path().empty()) {
        return failed_to("starting calvex-plcsim");
    }
    LineTap tap;
    if (!tap.open(simulator.path())) {
        return failed_to("the line relay");
    }
    const std::filesystem::path config = dir / "Plant.txt";
    std::ofstream(config, std::ios::binary) << plant(tap.port_path(), baud);

    std::vector<double> latencies;
    std::size_t frame_length = 0;
    long failed = 0;
    {
        opc_tool::InProcessServer inproc;
        ComPtr<IOPCServer> server;
        if (FAILED(inproc.start(config.string())) || FAILED(inproc.create(&server))) {
            return failed_to("the in-process server");
        }
        OPCHANDLE group_handle = 0;
        DWORD revised = 0;
        ComPtr<IOPCItemMgt> items;
        // Added inactive, which keeps the line free of polls.
        if (FAILED(server->AddGroup(u"Writes", 0, 1000, 1, nullptr, nullptr, 0, &group_handle,
                                    &revised, IOPCItemMgt::kIID,
                                    reinterpret_cast<IUnknown**>(items.put())))) {
            return failed_to("AddGroup");
        }
        // The path is made of the names in the configuration rows: port Line1, station Plc1, item
        // D100. Renaming one there means changing it here.
        std::u16string id = u"Line1.Plc1.D100";
        OPCITEMDEF def{nullptr, id.data(), 1, 1, 0, nullptr, VT_EMPTY, 0};
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        const HRESULT added = items->AddItems(1, &def, &results, &errors);
        // AddItems can succeed as a call while refusing the item, so the item's own error is
        // checked too. The handle is copied before the arrays are freed, and 0 stands for failure.
        const OPCHANDLE item = SUCCEEDED(added) && errors[0] == S_OK ? results[0].hServer : 0;
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        ComPtr<IOPCSyncIO> io;
        if (item == 0 || FAILED(items.as(&io))) {
            return failed_to("AddItems");
        }
        OPCHANDLE handles[] = {item};
        for (long i = 0; i < writes; ++i) {
            // Idle long enough for any reply of the last write to be done with.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // A new value for each pass, narrowed to the item's 16 bits.
            Variant value(static_cast<std::int16_t>(i));
            VARIANT values[] = {value.get()};
            HRESULT* write_errors = nullptr;
            // Must come before Write: the call is synchronous, so the frame has normally passed
            // the relay by the time it returns.
            tap.arm();
            const auto start = SteadyClock::now();
            const HRESULT hr = io->Write(1, handles, values, &write_errors);
            // Only a plain S_OK counts, since S_FALSE would mean that an item was refused. The
            // error array is read here, before it is freed.
            const bool ok = hr == S_OK && write_errors != nullptr && write_errors[0] == S_OK;
            CoTaskMemFree(write_errors);
            SteadyClock::time_point first{};
            std::size_t length = 0;
            // A refused Write skips the wait, so it does not cost the 5 second limit. Failures are
            // counted but add no latency sample.
            if (!ok || !tap.wait_frame(&first, &length)) {
                ++failed;
                continue;
            }
            frame_length = length;
            // Both times come from the same steady clock, so they can be subtracted although two
            // threads took them.
            latencies.push_back(std::chrono::duration<double, std::milli>(first - start).count());
        }
    }
    // Done after the block above, when the in-process server is gone and no longer uses the
    // directory.
    std::filesystem::remove_all(dir);
    // Without a sample, front(), back() and the size() - 1 in `at` would be invalid.
    if (latencies.empty()) {
        return failed_to("every Write");
    }
    std::sort(latencies.begin(), latencies.end());
    // Picks the sample nearest to the quantile in the sorted list, without interpolating. With 50
    // samples, 0.5 gives 0.5 * 49 + 0.5 = 25, so index 25, and 0.95 gives 47.05, so index 47.
    const auto at = [&](double q) {
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<std::size_t>(q * (latencies.size() - 1) + 0.5))];
    };
    // Computed from the length seen on the line in the last successful pass, so the target follows
    // the frame really sent.
    const DWORD delay = inter_frame_delay_ms(frame_length, static_cast<DWORD>(baud));
    std::printf(
        "{\"baud\":%ld,\"frame_length\":%zu,\"inter_frame_delay_ms\":%u,\"writes\":%zu,"
        "\"failed\":%ld,\"latency_ms\":{\"min\":%.3f,\"median\":%.3f,\"p95\":%.3f,\"max\":%.3f},"
        "\"target_ms\":%u}\n",
        baud, frame_length, static_cast<unsigned>(delay), latencies.size(), failed,
        latencies.front(), at(0.5), at(0.95), latencies.back(), static_cast<unsigned>(delay + 1));
    // One failed Write is enough for a non-zero exit code, although the figures for the others are
    // still printed.
    return failed == 0 ? 0 : 1;
}
