// Calls across the process boundary of the local server.
//
// Transport (a forked server process, one connection over a socket pair, the descriptions and
// proxies every interface uses):
//  - round_trip_us: one call of a method without arguments and its reply;
//  - on_data_change_ms: one IOPCDataCallback::OnDataChange of 10,000 Float32 items (handles,
//    VT_R4 values, qualities, timestamps, errors) from the server process, timed from the
//    server's call to the client's callback returning (both sides read CLOCK_MONOTONIC);
//    on_data_change_call_ms is the server's whole call, the reply included.
// The real server (VantrelCalvexRun registered in a temporary registry and runtime directory,
// started by the activation as any client starts it, simulated items on a line that is absent):
//  - read_cache_ms, read_device_ms: IOPCSyncIO::Read of 1,000 items from OPC_DS_CACHE and
//    OPC_DS_DEVICE;
//  - refresh_ms: IOPCAsyncIO2::Refresh2 of a group of 10,000 items from the cache, from
//    the client's call to its OnDataChange returning (the server's work of the refresh
//    included).
// Each is given as min, median, p95 and max over the repetitions, in one JSON line.
//
//   calvex_bench_local_server [--calls N] [--changes N] [--reads N] [--items-read N]
//                             [--items-change N]
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcda/opcda_remote.h"
#include "platform/com/connection.h"
#include "platform/com/task_memory.h"
#include "platform/com/variant.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/interfaces.h"
#include "server/server_manager.h"
#include "tools/opc/local.h"

#include "bench/bench_support.h"

// Takes two measurements in sequence and prints them as one JSON line. First the process forks:
// parent and child talk over a socket pair, the child's object calls back into the parent's sink,
// and the parent subtracts the child's start time from the sink's end time. Then a plant file and
// a registry file are written, the server program is registered and activated, and its reads and
// refreshes are timed. The fork must come before threads exist, so the transport part runs first.
// One sink type serves both parts, keeping its counts and times under a mutex for the measuring
// thread.
extern char** environ;

namespace {

using namespace bench_support;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: the same in both processes

// A plain integer, so that the child's start time can travel back as an out argument of Fire and
// be subtracted from a time the parent read.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The benchmark's own interface, served by the forked process.
struct IBenchCalls : IUnknown {
    static constexpr IID kIID = make_guid("{6D2F1A90-3B5C-4E7D-8A11-0C9E4B7F2A01}");
    // Nothing: the round trip alone.
    virtual HRESULT Ping() = 0;
    virtual HRESULT Advise(IOPCDataCallback* sink) = 0;
    // One OnDataChange of `count` items to the advised sink: when the server called it and how
    // long the call took (reply included), and its result.
    virtual HRESULT Fire(DWORD count, std::int64_t* call_start_ns, std::int64_t* call_ns,
                         HRESULT* result) = 0;

  protected:
    ~IBenchCalls() = default;
};

namespace bench_desc {
using namespace rpc;
using Ping = Method<&IBenchCalls::Ping>;
using Advise = Method<&IBenchCalls::Advise, In>;
using Fire = Method<&IBenchCalls::Fire, In, Out, Out, Out>;
using Desc = InterfaceDesc<IBenchCalls, Ping, Advise, Fire>;
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    // The qualified name is needed: inside this class, plain Ping is the member function and hides
    // the description of the same name.
    HRESULT Ping() override { return call<bench_desc::Ping>(); }
    HRESULT Advise(IOPCDataCallback* sink) override { return call<bench_desc::Advise>(sink); }
    HRESULT Fire(DWORD count, std::int64_t* call_start_ns, std::int64_t* call_ns,
                 HRESULT* result) override {
        return call<bench_desc::Fire>(count, call_start_ns, call_ns, result);
    }
};
}  // namespace bench_desc

// The forked process's object: what the server's group would hand the callback, made once.
class BenchCalls final : public ComObject<IBenchCalls> {
  public:
    HRESULT Ping() override { return S_OK; }
    HRESULT Advise(IOPCDataCallback* sink) override {
        std::lock_guard lock(mutex_);
        // Replaces the sink of an earlier call. A null pointer clears it, after which Fire returns
        // E_FAIL; the client does this before it closes the connection.
        sink_ = ComPtr<IOPCDataCallback>(sink);
        return S_OK;
    }
    HRESULT Fire(DWORD count, std::int64_t* call_start_ns, std::int64_t* call_ns,
                 HRESULT* result) override {
        ComPtr<IOPCDataCallback> sink;
        {
            // The sink is copied under the lock and called after the lock is released, so an
            // Advise arriving during a long OnDataChange is not blocked, and the local reference
            // keeps the sink alive until the call returns.
            std::lock_guard lock(mutex_);
            sink = sink_;
        }
        if (!sink) {
            return E_FAIL;
        }
        // The arrays are built when the count changes and reused otherwise, before the clock is
        // read, so filling them is not part of the measured call. Item 3, for example, gets handle
        // 4 and value 1.5.
        if (handles_.size() != count) {
            handles_.resize(count);
            values_.assign(count, VARIANT{});
            qualities_.assign(count, WORD{0xC0});
            times_.assign(count, FILETIME{133000000000000000ULL});
            errors_.assign(count, S_OK);
            for (DWORD i = 0; i < count; ++i) {
                handles_[i] = i + 1;
                values_[i].vt = VT_R4;
                values_[i].fltVal = static_cast<float>(i) * 0.5F;
            }
        }
        *call_start_ns = now_ns();
        *result = sink->OnDataChange(0, 1, S_OK, S_OK, count, handles_.data(), values_.data(),
                                     qualities_.data(), times_.data(), errors_.data());
        *call_ns = now_ns() - *call_start_ns;
        return S_OK;
    }

  private:
    std::mutex mutex_;
    ComPtr<IOPCDataCallback> sink_;
    std::vector<OPCHANDLE> handles_;
    std::vector<VARIANT> values_;  // VT_R4 only: nothing to free
    std::vector<WORD> qualities_;
    std::vector<FILETIME> times_;
    std::vector<HRESULT> errors_;
};

// A client's sink: looks at every value (as a client would) and notes when it returned and
// which transaction it answered.
class TimingSink final : public ComObject<IOPCDataCallback> {
  public:
    // Counts the good items and touches each handle, value, quality and error before taking the
    // end time, so the time measured includes a client's pass over the data.
    HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount,
                         OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities, FILETIME*,
                         HRESULT* pErrors) override {
        double sum = 0;
        DWORD good = 0;
        for (DWORD i = 0; i < dwCount; ++i) {
            sum += pvValues[i].vt == VT_R4 ? pvValues[i].fltVal : 0.0;
            // An item is good when both top quality bits are set and its error is S_OK: 0xC0
            // counts, 0x40 (uncertain) does not.
            good += (pwQualities[i] & 0xC0) == 0xC0 && pErrors[i] == S_OK ? 1 : 0;
            sum += static_cast<double>(phClientItems[i] & 1);
        }
        std::lock_guard lock(mutex_);
        checksum_ = sum;
        last_count_ = dwCount;
        last_good_ = good;
        // Read before the function returns, so the reply's way back to the server is left out of
        // this time; the server's own call_ns includes it.
        last_end_ns_ = now_ns();
        // Transaction 0 marks a callback that answers no refresh, such as those Fire sends;
        // run_server therefore numbers its refreshes from 1.
        if (dwTransid != 0) {  // a refresh's answer, kept apart from the updates
            refresh_ = {dwTransid, dwCount, good, last_end_ns_};
        }
        cv_.notify_all();
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                           FILETIME*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    std::int64_t last_end_ns() {
        std::lock_guard lock(mutex_);
        return last_end_ns_;
    }
    DWORD last_count() {
        std::lock_guard lock(mutex_);
        return last_count_;
    }
    DWORD last_good() {
        std::lock_guard lock(mutex_);
        return last_good_;
    }
    // Waits (up to 20 s) for the answer of refresh `transid` with `count` items: when it
    // returned and how many of its items were good.
    bool wait_for(DWORD transid, DWORD count, std::int64_t* end_ns, DWORD* good) {
        std::unique_lock lock(mutex_);
        const bool got = cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return refresh_.transid == transid && refresh_.count == count;
        });
        *end_ns = refresh_.end_ns;
        *good = refresh_.good;
        return got;
    }

  private:
    // Guards all the fields below: the callbacks write them while the measuring thread reads them.
    std::mutex mutex_;
    std::condition_variable cv_;
    double checksum_ = 0;
    DWORD last_count_ = 0;
    DWORD last_good_ = 0;
    std::int64_t last_end_ns_ = 0;
    // Written as a whole under the mutex, so the end time and the good count belong to the
    // transaction number stored with them.
    struct {
        DWORD transid = 0;
        DWORD count = 0;
        DWORD good = 0;
        std::int64_t end_ns = 0;
    } refresh_;
};

struct Spread {
    double min = 0, median = 0, p95 = 0, max = 0;
};

// Takes the samples by value because it sorts them; the caller's vector keeps the order of
// measurement. No samples give four zeros.
Spread spread(std::vector<double> xs) {
    if (xs.empty()) {
        return {};
    }
    std::sort(xs.begin(), xs.end());
    // Picks the nearest rank without interpolating. With 50 samples the median is index 0.5 * 49 +
    // 0.5 = 25, the upper of the two middle ones, and p95 is index 47 (47.05 cut down). The min
    // keeps the index inside the vector.
    const auto at = [&](double q) {
        return xs[std::min(xs.size() - 1, static_cast<std::size_t>(q * (xs.size() - 1) + 0.5))];
    };
    return {xs.front(), at(0.5), at(0.95), xs.back()};
}

// Gives one "name":{...} member without a comma or outer braces; the format string in main
// supplies those. The name is written as it is, without escaping.
std::string json(const char* name, const Spread& s) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "\"%s\":{\"min\":%.3f,\"median\":%.3f,\"p95\":%.3f,\"max\":%.3f}", name, s.min,
                  s.median, s.p95, s.max);
    return text;
}

// ---- The transport against a forked process ---------------------------------------------------

struct TransportResult {
    std::vector<double> round_trip_us;
    std::vector<double> on_data_change_ms;
    std::vector<double> on_data_change_call_ms;
    // Stays false on the early returns, so main can tell a transport that was never set up from
    // one that was measured.
    bool ok = false;
};

// The child: serves a BenchCalls on `fd` until the parent closes the connection.
[[noreturn]] void serve_child(int fd) {
    {
        auto connection = Connection::start(fd, make_com<BenchCalls>(), "bench-server");
        if (connection) {
            // wait_ended is asked again each second until it reports the end, so the child lives
            // as long as the connection does, however long the parent measures.
            while (!connection->wait_ended(1000)) {
            }
        }
    }
    (void)rpc::wait_for_threads(5000);
    // Ends the child without running exit handlers or static destructors, and without flushing
    // stdio buffers copied from the parent at the fork. It must not return either, or the child
    // would go on into the parent's code.
    std::_Exit(0);
}

TransportResult run_transport(long calls, long changes, DWORD items) {
    TransportResult out;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return out;
    }
    // Forked before this process starts any thread.
    const pid_t child = ::fork();
    if (child < 0) {
        return out;
    }
    // Each process closes the end it does not use. If the child kept fds[0] open, the parent
    // closing its own copy would not by itself bring the end of the stream to the child, and the
    // waitpid below could wait for good.
    if (child == 0) {
        ::close(fds[0]);
        serve_child(fds[1]);
    }
    ::close(fds[1]);
    {
        // The client offers no root object of its own. The sink reaches the server as the argument
        // of Advise, and its calls come back over this same connection.
        auto connection = Connection::start(fds[0], nullptr, "bench-client");
        ComPtr<IBenchCalls> calls_proxy;
        if (!connection || FAILED(connection->root(IBenchCalls::kIID, calls_proxy.put_void()))) {
            if (connection) {
                connection->close();  // the child sees the end of its socket and goes
            }
            ::waitpid(child, nullptr, 0);
            return out;
        }
        for (long i = 0; i < 2000; ++i) {  // warm: workers started, caches filled
            (void)calls_proxy->Ping();
        }
        // Room for every sample up front, so that the vector does not grow and copy itself between
        // the timed calls.
        out.round_trip_us.reserve(static_cast<std::size_t>(calls));
        bool ok = true;
        for (long i = 0; i < calls; ++i) {
            const auto start = Clock::now();
            // The call stands before "&& ok" so that it is made in every repetition, even after a
            // failure; the other way round, a failed Ping would make the remaining samples time
            // nothing.
            ok = calls_proxy->Ping() == S_OK && ok;
            out.round_trip_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        ComPtr<TimingSink> sink = make_com<TimingSink>();
        ok = ok && calls_proxy->Advise(sink.get()) == S_OK;
        // Counts from -3 so that the warming calls leave no sample: 50 changes make 53 calls and
        // 50 samples. The first of them also pays for building the server's arrays. The loop stops
        // at the first failure.
        for (long i = -3; ok && i < changes; ++i) {  // three to warm
            std::int64_t start_ns = 0;
            std::int64_t call_ns = 0;
            HRESULT result = E_FAIL;
            // Two results are checked: Fire's own, and the one the sink returned to the server.
            // Fire replies after OnDataChange has returned, so the counts read from the sink here
            // belong to this call.
            ok = calls_proxy->Fire(items, &start_ns, &call_ns, &result) == S_OK && result == S_OK &&
                 sink->last_count() == items && sink->last_good() == items;
            if (i >= 0) {
                // The start was read in the child and the end in the parent; the difference has a
                // meaning because both use the same monotonic clock.
                out.on_data_change_ms.push_back(
                    static_cast<double>(sink->last_end_ns() - start_ns) / 1e6);
                out.on_data_change_call_ms.push_back(static_cast<double>(call_ns) / 1e6);
            }
        }
        (void)calls_proxy->Advise(nullptr);
        out.ok = ok;
        // The proxy is released while the connection is still open; closing the connection then
        // ends the child's waiting loop, which lets waitpid return.
        calls_proxy = nullptr;
        connection->close();
        (void)connection->wait_ended(5000);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    (void)rpc::wait_for_threads(5000);
    return out;
}

// ---- The real server --------------------------------------------------------------------------

// One port on a line that is not there, one device, `items` simulated Float32 items I0...
std::string plant(long items) {
    std::string out;
    // Writes the section name, its header line and then the rows as given. The rows must bring
    // their own line ends, and an empty string leaves a section with a header alone.
    const auto section = [&out](const char* name, const char* header, const std::string& rows) {
        out += std::string(name) + "\r\n" + header + "\r\n" + rows;
    };
    section("#CONVERSIONS", "ID", "");
    section("#SIMULATIONSIGNALS", "ID,Unused,Name,Unused,SignalType,Offset,Amplitude,Period",
            "1,0,,0,0,0,0,0,0,0,0\r\n");
    for (const char* name :
         {"#DIGITALALARMDEFINITIONS", "#LIMITALARMDEFINITIONS", "#DEVICEPARAMETERS",
          "#TEMPLATE1FOLDERSROOT", "#TEMPLATE1FOLDERS", "#TEMPLATE1DATAITEMSROOT",
          "#TEMPLATE1DATAITEMS", "#TEMPLATE2FOLDERSROOT", "#TEMPLATE2FOLDERS",
          "#TEMPLATE2DATAITEMSROOT", "#TEMPLATE2DATAITEMS", "#FOLDERS", "#DATAITEMS"}) {
        section(name, "ID", "");
    }
    section("#PORTS", "ID,Unused,Name,NodeNumber,Simulate,FramingMode,FileName,BaudRate",
            "1,0,Line1,0,0,0,/dev/calvex-no-such-line,9600,8,0,0,0,1,0\r\n");
    section("#DEVICES", "ID,PortID,Name,NodeNumber,Simulate,StationNumber,PlcType",
            "1,1,Plc1,0,0,1,2,0,200,200,0,0,0,0,0,0,0,0,0\r\n");
    std::string rows;
    for (long i = 0; i < items; ++i) {
        // IDs count from 1 and names from 0, so the first row is ID 1, name I0. Simulate is 1 and
        // the signal ID is 1, the one row of the signals section. The register address wraps at
        // 8000: I8000 has address 0 again, like I0, while its ID and name stay unique.
        rows += std::to_string(i + 1) + ",1,I" + std::to_string(i) +
                ",0,0,1,1,0,0,0,0,,0,0,,,,,,0,0,0,,,,,7," + std::to_string(i % 8000) +
                ",0,0,0,10,0,0,,0,0,0\r\n";
    }
    section("#DATAITEMSROOT",
            "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,"
            "ArrayLowerBound,ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,"
            "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,"
            "AreaCode,RegisterAddress,BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,"
            "StringLength,UseAlarms,ItemText,DigitalAlarmID,LimitAlarmID,AccessMode",
            rows);
    return out;
}

// Gives the program's exit code, or -1 when it could not be started or did not exit normally, for
// example when a signal ended it. The first argument must be a path, since posix_spawn does not
// search PATH.
int run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        // The pointers refer to the strings in args, which outlive the spawn. The cast is there
        // because the parameter type wants char*; the strings are not changed.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Passing environ hands the child the CALVEX_ variables that main has set, so the registration
    // goes to the temporary registry.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the server has ended (its endpoint lock is free), waiting up to 20 s.
bool server_ended(const std::filesystem::path& runtime_dir) {
    const std::filesystem::path lock = runtime_dir / "{8A1DB1E0-11CD-416F-B147-D01D337A08ED}.lock";
    for (int i = 0; i < 200; ++i) {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        // A lock file that cannot be opened, as when none was made, counts as ended.
        if (fd < 0) {
            return true;
        }
        // Tries the lock without blocking. The attempt fails while another process holds it; if it
        // succeeds, closing the descriptor gives the lock back at once.
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct ServerResult {
    std::vector<double> read_cache_ms;
    std::vector<double> read_device_ms;
    std::vector<double> refresh_ms;
    // Null when every step succeeded, otherwise a literal naming the step that failed. The vectors
    // may then be partly filled, so main looks at this first.
    const char* failed = nullptr;
};

// A group of `count` items I0... of the plant (client handles 1...): its item management and
// server handles.
const char* add_group(IOPCServer* server, const char16_t* name, DWORD rate, DWORD count,
                      ComPtr<IOPCItemMgt>* items, std::vector<OPCHANDLE>* handles) {
    OPCHANDLE group = 0;
    DWORD revised = 0;
    if (FAILED(server->AddGroup(name, 1, rate, 1, nullptr, nullptr, 0, &group, &revised,
                                IOPCItemMgt::kIID, reinterpret_cast<IUnknown**>(items->put())))) {
        return "AddGroup";
    }
    // The item definitions point into these strings, so the vector must keep its size and stay
    // alive until AddItems has returned.
    std::vector<std::u16string> ids(count);
    std::vector<OPCITEMDEF> defs(count);
    for (DWORD i = 0; i < count; ++i) {
        ids[i] = number_name(u"Line1.Plc1.I", static_cast<int>(i));
        // VT_EMPTY requests no particular type, which leaves each item in its native one. The
        // client handle is the index plus 1.
        defs[i] = OPCITEMDEF{nullptr, ids[i].data(), 1, i + 1, 0, nullptr, VT_EMPTY, 0};
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = (*items)->AddItems(count, defs.data(), &results, &errors);
    // S_FALSE, meaning that some items were refused, is a failure here too: a group with fewer
    // items would make the times incomparable.
    if (hr != S_OK) {
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return "AddItems";
    }
    handles->resize(count);
    for (DWORD i = 0; i < count; ++i) {
        (*handles)[i] = results[i].hServer;
        CoTaskMemFree(results[i].pBlob);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return nullptr;
}

// Each value is cleared before the array goes, since a VARIANT can own memory of its own. The
// count must be that of the Read which gave the array; a null array is accepted.
void free_states(OPCITEMSTATE* states, DWORD count) {
    if (states != nullptr) {
        for (DWORD i = 0; i < count; ++i) {
            (void)VariantClear(&states[i].vDataValue);
        }
    }
    CoTaskMemFree(states);
}

ServerResult run_server(long reads, long changes, DWORD read_items, DWORD change_items) {
    ServerResult out;
    // Declared before the server pointer, so that it is destroyed after it: the interface is
    // released while the client is still there.
    opc_tool::LocalServerClient client;
    ComPtr<IOPCServer> server;
    if (FAILED(client.start()) || FAILED(client.create(&server))) {
        out.failed = "activating VantrelCalvexRun";
        return out;
    }
    {
        ComPtr<IOPCItemMgt> items;
        std::vector<OPCHANDLE> handles;
        // The assignment inside the condition is meant: add_group returns null on success, and
        // otherwise the name of the failed step, which is passed on as it is.
        if ((out.failed = add_group(server.get(), u"Read", 1000, read_items, &items, &handles))) {
            return out;
        }
        ComPtr<IOPCSyncIO> io;
        if (FAILED(items.as(&io))) {
            out.failed = "IOPCSyncIO";
            return out;
        }
        // The cache holds a value once the scan has been through each item.
        for (int i = 0;; ++i) {
            OPCITEMSTATE* states = nullptr;
            HRESULT* errors = nullptr;
            const HRESULT hr = io->Read(OPC_DS_CACHE, read_items, handles.data(), &states, &errors);
            free_states(states, read_items);
            CoTaskMemFree(errors);
            // S_OK means that no item reported an error; S_FALSE sends the loop round again. It
            // gives up after 201 reads with 200 pauses of 100 ms, at least 20 seconds.
            if (hr == S_OK) {
                break;
            }
            if (i == 200) {
                out.failed = "a cache with every value";
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The cache is measured first, then the device, with the same group, handles and count, so
        // that the source is what differs.
        for (OPCDATASOURCE source : {OPC_DS_CACHE, OPC_DS_DEVICE}) {
            for (long i = -3; i < reads; ++i) {  // three to warm
                OPCITEMSTATE* states = nullptr;
                HRESULT* errors = nullptr;
                const auto start = Clock::now();
                const HRESULT hr = io->Read(source, read_items, handles.data(), &states, &errors);
                // The time is taken before the result is checked and the memory is freed, so
                // neither is part of the sample.
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (hr != S_OK) {
                    out.failed = source == OPC_DS_CACHE ? "Read (cache)" : "Read (device)";
                    return out;
                }
                free_states(states, read_items);
                CoTaskMemFree(errors);
                if (i >= 0) {
                    (source == OPC_DS_CACHE ? out.read_cache_ms : out.read_device_ms).push_back(ms);
                }
            }
        }
    }
    {
        ComPtr<IOPCItemMgt> items;
        std::vector<OPCHANDLE> handles;
        if ((out.failed =
                 add_group(server.get(), u"Change", 1000, change_items, &items, &handles))) {
            return out;
        }
        ComPtr<TimingSink> sink = make_com<TimingSink>();
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        ComPtr<IOPCAsyncIO2> async;
        // The group object itself is the connection point container. The sink is advised before
        // the first Refresh2, because the refresh is answered through that callback and not
        // through the call's return.
        if (FAILED(items.as(&container)) ||
            FAILED(container->FindConnectionPoint(IOPCDataCallback::kIID, point.put())) ||
            FAILED(point->Advise(sink.get(), &cookie)) || FAILED(items.as(&async))) {
            out.failed = "advising the callback";
            return out;
        }
        // Timed once every item has its value in the cache.
        DWORD transid = 1;
        for (int i = 0;; ++i) {
            DWORD cancel = 0;
            std::int64_t end = 0;
            DWORD good = 0;
            // Each attempt has its own transaction number, so a late answer to an earlier one
            // cannot end this wait.
            if (FAILED(async->Refresh2(OPC_DS_CACHE, transid, &cancel)) ||
                !sink->wait_for(transid, change_items, &end, &good)) {
                out.failed = "Refresh2";
                return out;
            }
            ++transid;
            // A refresh can answer with the full count while some items are not yet good, so the
            // quality count decides whether the cache is filled.
            if (good == change_items) {
                break;
            }
            if (i == 200) {
                out.failed = "a cache with every value";
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Then a slow update rate: the refreshes, not the updates, carry the items.
        ComPtr<IOPCGroupStateMgt> state;
        // 600,000 ms is ten minutes, against the 1,000 ms the group was made with. The null
        // arguments of SetState leave the group's other settings as they are.
        DWORD slow = 600000;
        DWORD revised = 0;
        if (FAILED(items.as(&state)) ||
            FAILED(state->SetState(&slow, &revised, nullptr, nullptr, nullptr, nullptr, nullptr))) {
            out.failed = "SetState";
            return out;
        }
        // Transaction numbers go on from the filling loop instead of starting again, so the sink's
        // stored answer from that loop cannot match the first refresh here.
        for (long i = -3; i < changes; ++i, ++transid) {
            DWORD cancel = 0;
            const std::int64_t start = now_ns();
            std::int64_t end = 0;
            DWORD good = 0;
            // A refresh with even one item that is not good ends the run, so every sample stands
            // for the same amount of data.
            if (FAILED(async->Refresh2(OPC_DS_CACHE, transid, &cancel)) ||
                !sink->wait_for(transid, change_items, &end, &good) || good != change_items) {
                out.failed = "Refresh2";
                return out;
            }
            if (i >= 0) {
                out.refresh_ms.push_back(static_cast<double>(end - start) / 1e6);
            }
        }
        (void)point->Unadvise(cookie);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (print_help(argc, argv,
                   "calvex_bench_local_server [--calls N] [--changes N] [--reads N]\n"
                   "                          [--items-read N] [--items-change N]\n"
                   "  Calls across processes: N round trips of a call without arguments (20000)\n"
                   "  and N OnDataChange of --items-change items (10000) from a forked server\n"
                   "  process; N synchronous Reads (50) of --items-read items (1000) from the\n"
                   "  cache and the device, and N Refresh2 of the changed items, against\n"
                   "  VantrelCalvexRun. Prints one JSON line (microseconds and milliseconds).\n")) {
        return 0;
    }
    const long calls = arg_value(argc, argv, "--calls", 20000);
    const long changes = arg_value(argc, argv, "--changes", 50);
    const long reads = arg_value(argc, argv, "--reads", 50);
    const long read_items = arg_value(argc, argv, "--items-read", 1000);
    const long change_items = arg_value(argc, argv, "--items-change", 10000);
    // Checked while still signed: in the casts to DWORD below, -1 would become 4294967295 items.
    if (calls <= 0 || changes <= 0 || reads <= 0 || read_items <= 0 || change_items <= 0) {
        std::fputs("calvex_bench_local_server: every count must be positive\n", stderr);
        return 2;
    }
    // Registered before run_transport forks, so that the child inherits the same descriptions and
    // both ends can marshal the calls.
    register_opcda_interfaces();
    rpc::register_interface(bench_desc::Proxy::info("IBenchCalls"));

    const TransportResult transport =
        run_transport(calls, changes, static_cast<DWORD>(change_items));
    if (!transport.ok) {
        return fail("the calls to the forked server");
    }

    // The process ID in the name keeps runs at the same time apart. The variables that follow
    // point the server and this client to the same registry and runtime directory, so they must be
    // set before the registration and the activation.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("calvex_bench_local_server_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("CALVEX_TRACE_DIR", dir.c_str(), 1);
    ::setenv("CALVEX_REGISTRY", (dir / "registry.reg").c_str(), 1);
    ::setenv("CALVEX_RUNTIME_DIR", (dir / "run").c_str(), 1);
    // One plant serves both groups, so it takes the larger count: with 1,000 and 10,000 it holds
    // I0 to I9999. The temporary stream is closed at the end of the statement, so the file is
    // complete before the server program starts.
    std::ofstream(dir / "Plant.txt", std::ios::binary) << plant(std::max(read_items, change_items));
    std::ofstream(dir / "registry.reg", std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration]"
           "\r\n\"FileName\"=\""
        << (dir / "Plant.txt").string() << "\"\r\n";
    if (run_program({CALVEX_SERVER_EXE, "-RegServer"}) != 0) {
        return fail("VantrelCalvexRun -RegServer");
    }
    const ServerResult real = run_server(reads, changes, static_cast<DWORD>(read_items),
                                         static_cast<DWORD>(change_items));
    // Asked after run_server has released its client and interfaces, and before the directory is
    // removed: with the lock file gone, the server would count as ended whether it had or not.
    const bool ended = server_ended(dir / "run");
    std::error_code ec;
    // The error code overload does not throw on a file system error, so a leftover file does not
    // cost the results.
    std::filesystem::remove_all(dir, ec);
    if (real.failed != nullptr) {
        return fail(real.failed);
    }
    // The two targets are printed next to the measurements for the reader; nothing here compares
    // them. The count "changes" applies to the refreshes as well as to the OnDataChange calls.
    std::printf(
        "{\"calls\":%ld,%s,\"changes\":%ld,\"items_change\":%ld,%s,%s,\"reads\":%ld,"
        "\"items_read\":%ld,%s,%s,%s,\"target_round_trip_us\":30,"
        "\"target_on_data_change_ms\":10}\n",
        calls, json("round_trip_us", spread(transport.round_trip_us)).c_str(), changes,
        change_items, json("on_data_change_ms", spread(transport.on_data_change_ms)).c_str(),
        json("on_data_change_call_ms", spread(transport.on_data_change_call_ms)).c_str(), reads,
        read_items, json("read_cache_ms", spread(real.read_cache_ms)).c_str(),
        json("read_device_ms", spread(real.read_device_ms)).c_str(),
        json("refresh_ms", spread(real.refresh_ms)).c_str());
    // The measurements are already printed at this point, so a server that stays alive changes the
    // exit code but does not lose the line.
    return ended ? 0 : fail("the server did not end");
}
