// A scripted serial line for unit tests of the driver: each request the driver writes is checked
// against the script, and the line then holds the scripted answer (a reply, garbage, part of a
// reply, or nothing). Reads hand out what the line holds at once; a read that finds nothing waits
// its read time-out on current_clock(), so a test on a ManualClock passes time-outs by advancing
// the clock (ManualClock::await_deadline tells when the read waits).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "driver/port_table.h"
#include "driver/serial_port.h"

namespace fake_line {

// One request and what the line does with it.
struct Step {
    std::string request;    // the bytes the driver must write
    std::string reply;      // what the line then holds ("" for silence)
    DWORD write_error = 0;  // an errno: the write fails with it and nothing goes out
    DWORD read_error = 0;   // an errno: the read after the reply bytes fails with it
};

// What the line saw of a request.
struct Request {
    std::string bytes;
    std::uint64_t tick = 0;  // current_clock().tick_ms() at the write
};

class FakeLine final : public ComObject<ISerialLine> {
  public:
    explicit FakeLine(std::u16string name = u"FAKE", DWORD baud = 9600);

    // Appends to the script.
    void script(Step step);
    // Every request written, in order; those that did not match the script (answered with
    // silence), and the steps not yet used.
    std::vector<Request> requests() const;
    std::vector<std::string> unexpected() const;
    std::size_t steps_left() const;

    // ISerialLine.
    bool is_open() const override;
    std::u16string_view device_name() const override { return name_; }
    HRESULT read(BYTE* buffer, DWORD count, DWORD* read) override;
    HRESULT write(DWORD count, const BYTE* buffer, DWORD* written) override;
    HRESULT close() override;
    HRESULT open(std::u16string_view device_name) override;
    HRESULT last_error(DWORD* error) override;
    HRESULT lock() override;
    HRESULT unlock() override;
    HRESULT purge(DWORD flags) override;
    HRESULT name(std::u16string* device_name) override;
    HRESULT begin_state_edit() override { return S_OK; }
    HRESULT end_state_edit() override { return S_OK; }
    HRESULT begin_timeout_edit() override { return S_OK; }
    HRESULT end_timeout_edit() override { return S_OK; }
    HRESULT set_read_interval_timeout(DWORD ms) override;
    HRESULT set_read_total_timeout_constant(DWORD ms) override;
    HRESULT set_read_total_timeout_multiplier(DWORD ms) override;
    HRESULT set_write_total_timeout_constant(DWORD ms) override;
    HRESULT set_write_total_timeout_multiplier(DWORD ms) override;
    HRESULT set_baud_rate(DWORD baud) override;
    HRESULT set_byte_size(BYTE bits) override;
    HRESULT set_parity(BYTE parity) override;
    HRESULT set_stop_bits(BYTE code) override;
    HRESULT baud_rate(DWORD* baud) override;
    HRESULT byte_size(BYTE* bits) override;
    HRESULT parity(BYTE* parity) override;
    HRESULT stop_bits(BYTE* code) override;
    HRESULT input_queue(DWORD* count) override;
    HRESULT properties(COMMPROP* properties) override;
    // Settings the driver's transactions do not use: taken and forgotten.
    HRESULT set_abort_on_error(DWORD) override { return S_OK; }
    HRESULT set_binary(DWORD) override { return S_OK; }
    HRESULT set_dsr_sensitivity(DWORD) override { return S_OK; }
    HRESULT set_dtr_control(DWORD) override { return S_OK; }
    HRESULT set_eof_char(char) override { return S_OK; }
    HRESULT set_error_char_flag(DWORD) override { return S_OK; }
    HRESULT set_error_char(char) override { return S_OK; }
    HRESULT set_evt_char(char) override { return S_OK; }
    HRESULT set_in_x(DWORD) override { return S_OK; }
    HRESULT set_null(DWORD) override { return S_OK; }
    HRESULT set_out_x(DWORD) override { return S_OK; }
    HRESULT set_outx_cts_flow(DWORD) override { return S_OK; }
    HRESULT set_outx_dsr_flow(DWORD) override { return S_OK; }
    HRESULT set_parity_flag(DWORD) override { return S_OK; }
    HRESULT set_rts_control(DWORD) override { return S_OK; }
    HRESULT set_tx_continue_on_xoff(DWORD) override { return S_OK; }
    HRESULT set_xoff_char(char) override { return S_OK; }
    HRESULT set_xoff_lim(WORD) override { return S_OK; }
    HRESULT set_xon_char(char) override { return S_OK; }
    HRESULT set_xon_lim(WORD) override { return S_OK; }

  private:
    ~FakeLine() override = default;
    HRESULT fail(DWORD error);

    const std::u16string name_;
    mutable std::mutex mutex_;  // everything below
    std::condition_variable changed_;
    bool open_ = true;
    bool held_ = false;  // the port lock
    DWORD last_error_ = 0;
    DCB dcb_;
    COMMTIMEOUTS timeouts_;
    std::deque<Step> script_;
    std::string waiting_;   // what the line holds for reads
    DWORD read_error_ = 0;  // after `waiting_` is read
    std::vector<Request> requests_;
    std::vector<std::string> unexpected_;
};

// An opener for driver tables whose every port is `line`, opened again when the table had
// closed it.
inline PortTable::Opener opener_of(const ComPtr<FakeLine>& line) {
    return [line](const PortNode&, ComPtr<ISerialLine>* made) {
        if (!line->is_open() && FAILED(line->open(line->device_name()))) {
            return E_FAIL;
        }
        *made = line;
        return S_OK;
    };
}

}  // namespace fake_line
