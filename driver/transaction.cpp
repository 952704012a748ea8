#include "driver/transaction.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "common/allocation.h"
#include "driver/port_opening.h"
#include "driver/port_trace.h"
#include "driver/scoped_lock.h"
#include "engine/task_scheduler.h"
#include "platform/sync/clock.h"

DWORD inter_frame_delay_ms(std::size_t frame_length, DWORD baud_rate) {
    const bool short_frame = frame_length < 10;
    if (baud_rate <= 9600) {
        return short_frame ? 10 : 15;
    }
    if (baud_rate < 19200) {
        return 10;
    }
    return short_frame ? 5 : 10;
}

namespace {

CALVEX_NODISCARD HRESULT set_total_timeouts(ISerialLine& port, const DeviceNode& device) {
    HRESULT hr = port.begin_timeout_edit();
    if (FAILED(hr)) {
        return hr;
    }
    const HRESULT steps[] = {
        port.set_read_total_timeout_multiplier(0),
        port.set_read_total_timeout_constant(total_timeout_ms(device.read_timeout())),
        port.set_write_total_timeout_multiplier(0),
        port.set_write_total_timeout_constant(total_timeout_ms(device.write_timeout())),
    };
    // The edit is ended even after a failed setter, so that its depth never stays open.
    const HRESULT end = port.end_timeout_edit();
    for (const HRESULT step : steps) {
        if (FAILED(step)) {
            return step;
        }
    }
    return end;
}

// What the receive of `device`'s reply to a block of `kind` waits for: its station, the reply of
// that kind, and its read time-out plus the wire time of the most a receive takes in at the
// port's line settings.
ReplyExpectation reply_expectation(ISerialLine& port, const DeviceNode& device,
                                   OperationKind kind) {
    DWORD baud = 0;
    BYTE byte_size = 0;
    BYTE parity = 0;
    BYTE stop_bits = 0;
    // Settings the line cannot tell leave only the read time-out (a character time of 0).
    const bool known = SUCCEEDED(port.baud_rate(&baud)) && SUCCEEDED(port.byte_size(&byte_size)) &&
                       SUCCEEDED(port.parity(&parity)) && SUCCEEDED(port.stop_bits(&stop_bits));
    if (!known) {
        baud = 0;
    }
    // A read time-out of 0 (a negative one counts as 0) makes the port wait its minimum for the
    // first byte instead.
    const DWORD configured = total_timeout_ms(device.read_timeout());
    const DWORD read_timeout = configured != 0 ? configured : kMinimumTotalTimeoutMs;
    ReplyExpectation expected;
    expected.station = device.station_number();
    expected.reply = kind == OperationKind::Write ? ExpectedReply::kStatus : ExpectedReply::kData;
    expected.time_limit_ms = reply_time_limit_ms(
        read_timeout, character_time_seconds(baud, byte_size, parity, stop_bits));
    return expected;
}

// Whether the port's last error says its device is gone (a USB adapter unplugged, the far end of
// a pseudo-terminal closed): the descriptor will not work again and must be opened anew.
bool port_device_gone(ISerialLine& port) {
    DWORD error = 0;
    (void)port.last_error(&error);  // fails only without an output; error stays 0
    return is_device_gone_error(error);
}

}  // namespace

bool is_device_gone_error(DWORD error) {
    return error == EIO || error == ENODEV || error == ENXIO;
}

namespace {

// What one exchange on the line left behind.
struct LineExchange {
    bool failed = false;     // no valid reply: counts against the device
    DWORD system_error = 0;  // the errno of a failed send
    bool gone = false;       // the port's device is gone (is_device_gone_error)
    bool sent = false;       // the frame went out
    LineFault fault = LineFault::kNone;
    ByteBuffer reply;
};

// A new result of `block` for `device`, stamped with the request time.
BlockResult new_result(const RegisterBlock& block, const DeviceNode& device) {
    BlockResult r;
    r.kind = block.kind;
    r.area = block.area;
    r.first = block.first;
    r.count = block.count;
    r.state = BlockState::Success;
    r.station = device.station_number();
    r.request_time = current_clock().now();
    return r;
}

// Empties the receive buffer and writes the frame. false when it did not go out ("send error").
bool send_request(ISerialLine& port, const RegisterBlock& block, LineExchange* x) {
    // Deliberately ignored: a purge that fails leaves at most stale bytes, which the receive
    // skips as noise or as another station's reply.
    (void)port.purge(PURGE_RXCLEAR);
    DWORD written = 0;
    const HRESULT sent =
        port.write(static_cast<DWORD>(block.send.size()), block.send.data(), &written);
    if (FAILED(sent)) {
        (void)port.last_error(&x->system_error);  // fails only without an output
        x->gone = is_device_gone_error(x->system_error);
    }
    if (FAILED(sent) || written == 0) {
        x->failed = true;
        x->fault = LineFault::kSendError;
        trace_port_message(port.device_name(), "send error");
        return false;
    }
    x->sent = true;
    return true;
}

// Receives the reply of `device`'s station ("recv error" when there is none). Fails only when
// the reply buffer cannot be had.
CALVEX_NODISCARD HRESULT receive_response(ISerialLine& port, const DeviceNode& device,
                                          OperationKind kind, LineExchange* x) {
    const HRESULT memory = x->reply.reserve(kMaxReplyLength);
    if (FAILED(memory)) {
        x->fault = LineFault::kOutOfMemory;
        return memory;
    }
    DWORD receive_error = 0;
    ReplyStatus status = ReplyStatus::kData;
    if (FAILED(receive_reply(port, reply_expectation(port, device, kind), x->reply, &receive_error,
                             &status))) {
        x->failed = true;
        x->reply.clear();
        x->gone = status == ReplyStatus::kReadFailed && port_device_gone(port);
        x->fault = line_fault_of(status);
        trace_port_message(port.device_name(), "recv error");
    }
    return S_OK;
}

// Sets the device's time-outs, sends and receives, all under the port lock. Fails when the lock,
// the time-outs or memory cannot be had; a line failure is an outcome in *x.
CALVEX_NODISCARD HRESULT exchange_on_line(ISerialLine& port, const RegisterBlock& block,
                                          const DeviceNode& device, LineExchange* x) {
    const ScopedLock port_lock(port);
    if (FAILED(port_lock.result())) {
        return port_lock.result();
    }
    const HRESULT timeouts = set_total_timeouts(port, device);
    if (FAILED(timeouts)) {
        x->gone = port_device_gone(port);
        return timeouts;
    }
    if (!send_request(port, block, x)) {
        return S_OK;
    }
    return receive_response(port, device, block.kind, x);
}

// The block's state from the exchange: 2 for a system error of the send, 3 (detail 1) without a
// valid reply, else the reply's data.
void set_outcome(LineExchange& x, BlockResult* r) {
    r->fault = x.fault;
    if (x.system_error != 0) {
        r->state = BlockState::SystemError;
        r->system_error = x.system_error;
    } else if (x.reply.empty()) {
        r->state = BlockState::NoReply;
        r->detail = 1;
    } else {
        r->reply = std::move(x.reply);
    }
}

}  // namespace

HRESULT run_block_transaction(RegisterBlock& block, const ComPtr<DeviceNode>& device,
                              ISerialLine& port, DeviceStateTable& states, BlockResult* result,
                              bool* device_gone, LineStatistics* statistics) {
    if (!device || result == nullptr) {
        return E_INVALIDARG;
    }
    if (device_gone != nullptr) {
        *device_gone = false;
    }
    // A write goes out with the values the items put into its frame.
    if (block.kind == OperationKind::Write || block.send.empty()) {
        const HRESULT hr = block.send.assign(block.request);
        if (FAILED(hr)) {
            return hr;
        }
    }
    BlockResult r = new_result(block, *device);

    DWORD baud = 0;
    if (FAILED(port.baud_rate(&baud))) {
        baud = 0;  // a rate the line cannot tell gets the pause of the slowest lines
    }
    current_clock().sleep_ms(inter_frame_delay_ms(block.send.size(), baud));

    ComPtr<DeviceState> state;
    const HRESULT found = states.get(device, &state);
    if (FAILED(found)) {
        return found;
    }
    LineExchange x;
    {
        const ScopedLock device_lock(*state);
        if (FAILED(device_lock.result())) {
            return device_lock.result();
        }
        if (!state->available()) {
            r.state = BlockState::Offline;  // no traffic
            *result = std::move(r);
            return S_OK;
        }
        const HRESULT hr = exchange_on_line(port, block, *device, &x);
        if (device_gone != nullptr) {
            *device_gone = x.gone;
        }
        if (statistics != nullptr && (x.sent || x.fault != LineFault::kNone)) {
            statistics->record(device, x.sent, x.fault);
        }
        if (FAILED(hr)) {
            return hr;
        }
        if (x.failed) {
            state->report_failure();
        } else {
            state->report_success();
        }
    }
    set_outcome(x, &r);
    *result = std::move(r);
    return S_OK;
}

HRESULT run_port_work(BlockPlan::PortBlocks& port, DriverTables& tables,
                      std::vector<BlockResults::DeviceResults>* results) {
    if (results == nullptr) {
        return E_INVALIDARG;
    }
    ComPtr<ISerialLine> serial;
    if (FAILED(tables.ports.get(port.port, &serial))) {
        return S_FALSE;
    }
    HRESULT overall = S_OK;
    bool gone = false;
    for (BlockPlan::DeviceBlocks& device : port.devices) {
        std::vector<BlockResult> list;
        for (RegisterBlock& block : device.blocks) {
            if (gone) {
                // The port was closed after a line error: the rest of the plan waits for the
                // next poll, which opens the line again.
                overall = S_FALSE;
                continue;
            }
            BlockResult r;
            HRESULT hr = run_block_transaction(block, device.device, *serial, tables.devices, &r,
                                               &gone, &tables.statistics);
            if (gone && tables.ports.discard(*port.port, *serial) == S_OK) {
                trace_port_message(serial->device_name(), "closed after line error");
            }
            if (SUCCEEDED(hr)) {
                hr = guard_allocation([&] { list.push_back(std::move(r)); });
            }
            if (FAILED(hr)) {
                overall = S_FALSE;
            }
        }
        if (!list.empty() && !try_allocation([&] {
                results->push_back({device.device, std::move(list)});
            })) {
            overall = S_FALSE;
        }
    }
    return overall;
}

namespace {

// What the caller of a multi-port execution waits on: one count per port task.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t left = 0;

    void done() {
        std::lock_guard guard(mutex);
        --left;
        cv.notify_all();
    }
};

struct PortJob {
    BlockPlan::PortBlocks* port = nullptr;
    DriverTables* tables = nullptr;
    std::vector<BlockResults::DeviceResults> results;
    HRESULT hr = S_OK;
    bool ran = false;
};

void port_task(void* context) {
    auto* job = static_cast<PortJob*>(context);
    job->ran = true;
    job->hr = run_port_work(*job->port, *job->tables, &job->results);
}

// The owner of a port task: the scheduler releases it when the task is gone, whether it ran or
// was dropped (a scheduler that stopped frees its queued tasks), so the caller never waits for a
// task that no longer exists.
class PortTaskOwner final : public ComObject<IUnknown> {
  public:
    explicit PortTaskOwner(std::shared_ptr<Completion> completion)
        : completion_(std::move(completion)) {}

  private:
    ~PortTaskOwner() override { completion_->done(); }
    std::shared_ptr<Completion> completion_;
};

}  // namespace

HRESULT execute_plan(BlockPlan& plan, DriverTables& tables, TaskScheduler* general,
                     BlockResults* results) {
    if (results == nullptr) {
        return E_INVALIDARG;
    }
    results->clear();
    std::vector<BlockPlan::PortBlocks>& ports = plan.ports();
    if (ports.empty()) {
        return S_OK;
    }

    std::vector<PortJob> jobs;
    std::shared_ptr<Completion> completion;
    const HRESULT made = guard_allocation([&] {
        jobs.resize(ports.size());
        completion = std::make_shared<Completion>();
    });
    if (FAILED(made)) {
        return made;
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        jobs[i].port = &ports[i];
        jobs[i].tables = &tables;
    }

    const bool parallel =
        ports.size() > 1 && general != nullptr && !general->is_own_worker_thread();
    if (parallel) {
        for (PortJob& job : jobs) {
            {
                std::lock_guard guard(completion->mutex);
                ++completion->left;
            }
            ComPtr<IUnknown> owner = make_com<PortTaskOwner>(completion);
            if (!owner) {
                completion->done();
                continue;  // runs in this thread below
            }
            general->Schedule(&port_task, &job, FILETIME{}, 0, nullptr, std::move(owner));
        }
        std::unique_lock guard(completion->mutex);
        completion->cv.wait(guard, [&] { return completion->left == 0; });
    }
    // Ports not run by a task (one port, no scheduler, or a task that could not be had).
    for (PortJob& job : jobs) {
        if (!job.ran) {
            port_task(&job);
        }
    }

    HRESULT overall = S_OK;
    for (PortJob& job : jobs) {
        if (job.hr != S_OK) {
            overall = S_FALSE;
        }
        for (BlockResults::DeviceResults& d : job.results) {
            if (FAILED(results->append(d.device, std::move(d.results)))) {
                overall = S_FALSE;
            }
        }
    }
    return overall;
}
