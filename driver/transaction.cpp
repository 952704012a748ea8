#include "driver/transaction.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "driver/port_opening.h"
#include "driver/port_trace.h"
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

HRESULT set_total_timeouts(SerialPort& port, const DeviceNode& device) {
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

// What the receive of `device`'s reply waits for: its station, and its read time-out plus the
// wire time of the most a receive takes in at the port's line settings.
ReplyExpectation reply_expectation(SerialPort& port, const DeviceNode& device) {
    DWORD baud = 0;
    BYTE byte_size = 0;
    BYTE parity = 0;
    BYTE stop_bits = 0;
    port.baud_rate(&baud);
    port.byte_size(&byte_size);
    port.parity(&parity);
    port.stop_bits(&stop_bits);
    // A read time-out of 0 (a negative one counts as 0) makes the port wait its minimum for the
    // first byte instead.
    const DWORD configured = total_timeout_ms(device.read_timeout());
    const DWORD read_timeout = configured != 0 ? configured : kMinimumTotalTimeoutMs;
    ReplyExpectation expected;
    expected.station = device.station_number();
    expected.time_limit_ms = reply_time_limit_ms(
        read_timeout, character_time_seconds(baud, byte_size, parity, stop_bits));
    return expected;
}

// Whether the port's last error says its device is gone (a USB adapter unplugged, the far end of
// a pseudo-terminal closed): the descriptor will not work again and must be opened anew.
bool port_device_gone(SerialPort& port) {
    DWORD error = 0;
    port.last_error(&error);
    return is_device_gone_error(error);
}

}  // namespace

bool is_device_gone_error(DWORD error) {
    return error == EIO || error == ENODEV || error == ENXIO;
}

HRESULT run_block_transaction(RegisterBlock& block, const ComPtr<DeviceNode>& device,
                              SerialPort& port, DeviceStateTable& states, BlockResult* result,
                              bool* device_gone) {
    if (!device || result == nullptr) {
        return E_INVALIDARG;
    }
    bool gone = false;
    if (device_gone != nullptr) {
        *device_gone = false;
    }
    // 1. The frame to send: a write frame as the items left it.
    if (block.kind == OperationKind::Write || block.send.empty()) {
        const HRESULT hr = block.send.assign(block.request);
        if (FAILED(hr)) {
            return hr;
        }
    }

    // 2. The result.
    BlockResult r;
    r.kind = block.kind;
    r.area = block.area;
    r.first = block.first;
    r.count = block.count;
    r.state = BlockState::Success;
    r.station = device->station_number();
    r.request_time = current_clock().now();

    // 3. Inter-frame delay.
    DWORD baud = 0;
    port.baud_rate(&baud);
    current_clock().sleep_ms(inter_frame_delay_ms(block.send.size(), baud));

    // 4. Device lock.
    ComPtr<DeviceState> state;
    HRESULT hr = states.get(device, &state);
    if (FAILED(hr)) {
        return hr;
    }
    hr = state->lock();
    if (FAILED(hr)) {
        return hr;
    }

    // 5. Availability.
    if (!state->available()) {
        state->unlock();
        r.state = BlockState::Offline;
        *result = std::move(r);
        return S_OK;
    }

    // 6. Port lock.
    hr = port.lock();
    if (FAILED(hr)) {
        state->unlock();
        return hr;
    }

    // 7. Time-outs of this device.
    const HRESULT timeouts = set_total_timeouts(port, *device);
    if (FAILED(timeouts)) {
        gone = port_device_gone(port);
    }
    bool failed = false;
    DWORD system_error = 0;
    ByteBuffer reply;
    HRESULT memory = S_OK;
    if (SUCCEEDED(timeouts)) {
        // 8. Send.
        port.purge(PURGE_RXCLEAR);
        DWORD written = 0;
        const HRESULT sent =
            port.write(static_cast<DWORD>(block.send.size()), block.send.data(), &written);
        if (FAILED(sent)) {
            port.last_error(&system_error);
            gone = is_device_gone_error(system_error);
        }
        if (FAILED(sent) || written == 0) {
            failed = true;
            trace_port_message(port.device_name(), "send error");
        } else {
            // 9. Receive.
            memory = reply.reserve(kMaxReplyLength);
            if (SUCCEEDED(memory)) {
                DWORD receive_error = 0;
                ReplyStatus status = ReplyStatus::kData;
                if (FAILED(receive_reply(port, reply_expectation(port, *device), reply,
                                         &receive_error, &status))) {
                    failed = true;
                    reply.clear();
                    gone = status == ReplyStatus::kReadFailed && port_device_gone(port);
                    trace_port_message(port.device_name(), "recv error");
                }
            }
        }
    }

    // 10. Port lock off.
    port.unlock();
    if (device_gone != nullptr) {
        *device_gone = gone;
    }

    // 11. Time-outs that could not be set end the block with that error.
    if (FAILED(timeouts)) {
        state->unlock();
        return timeouts;
    }
    if (FAILED(memory)) {
        state->unlock();
        return memory;
    }

    // 12. The outcome counts for the device.
    if (failed) {
        state->report_failure();
    } else {
        state->report_success();
    }

    // 13. A system error of the send.
    if (system_error != 0) {
        r.state = BlockState::SystemError;
        r.system_error = system_error;
    }

    // 14. Device lock off.
    state->unlock();

    // 15. The reply.
    if (r.state == BlockState::Success) {
        if (reply.empty()) {
            r.state = BlockState::NoReply;
            r.detail = 1;
        } else {
            r.reply = std::move(reply);
        }
    }
    *result = std::move(r);
    return S_OK;
}

HRESULT run_port_work(BlockPlan::PortBlocks& port, DriverTables& tables,
                      std::vector<BlockResults::DeviceResults>* results) {
    if (results == nullptr) {
        return E_INVALIDARG;
    }
    ComPtr<SerialPort> serial;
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
            HRESULT hr =
                run_block_transaction(block, device.device, *serial, tables.devices, &r, &gone);
            if (gone && tables.ports.discard(*port.port, *serial) == S_OK) {
                trace_port_message(serial->device_name(), "closed after line error");
            }
            if (SUCCEEDED(hr)) {
                try {
                    list.push_back(std::move(r));
                } catch (const std::bad_alloc&) {
                    hr = E_OUTOFMEMORY;
                }
            }
            if (FAILED(hr)) {
                overall = S_FALSE;
            }
        }
        if (!list.empty()) {
            try {
                results->push_back({device.device, std::move(list)});
            } catch (const std::bad_alloc&) {
                overall = S_FALSE;
            }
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
    try {
        jobs.resize(ports.size());
        completion = std::make_shared<Completion>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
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
