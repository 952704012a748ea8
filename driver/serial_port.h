// One serial line: its open device, its line settings and time-outs, and the lock under which
// one request/reply exchange at a time uses it.
//
// The port speaks in the terms of the system the server was designed for: a DCB image (line
// settings) and a COMMTIMEOUTS image (time-outs), each edited between a begin and an end call
// that may nest; the outermost end applies the image to the line, and only when a setter changed
// a value. On this platform the line is a POSIX terminal device:
//
// - The DCB is applied with tcsetattr and read back; a setting the line does not take (a baud rate
//   without termios speed, 1.5 stop bits, a parity or byte size the device refuses, handshakes
//   termios has no form for) fails the end of the edit and leaves the line as it was. Flags and
//   characters without a termios form (XonLim, XoffLim, ErrorChar, EofChar, EvtChar,
//   TXContinueOnXoff) are kept in the image and have no effect. DTR and RTS are raised or dropped
//   where the device has modem lines.
// - The time-outs are the port's own record, applied by read and write, which wait with ppoll()
//   in real time and are retried on EINTR:
//     ReadIntervalTimeout        the longest pause between two bytes once one has arrived
//                                (0: not used);
//     ReadTotalTimeoutMultiplier x bytes asked + ReadTotalTimeoutConstant: the whole read;
//     WriteTotalTimeoutMultiplier x bytes + WriteTotalTimeoutConstant: the whole write.
//   ReadIntervalTimeout MAXDWORD with both read totals 0 returns at once with what is waiting;
//   with ReadTotalTimeoutMultiplier MAXDWORD and a constant between 0 and MAXDWORD it waits up to
//   the constant for the first byte. A read or write that times out succeeds with the bytes
//   transferred so far.
// - A read or write whose total time-out is 0 would wait for ever for a silent PLC while holding
//   the port lock and stall every device on the line; such a read waits at most
//   kMinimumTotalTimeoutMs for its first byte (and, without an interval time-out, for the whole
//   read), such a write at most kMinimumTotalTimeoutMs.
// - A read takes what the line has waiting into a small buffer of the port in one system call
//   and hands it out as asked, so a caller that reads a reply byte by byte costs one system call
//   per arrival, not per byte; purge empties the buffer and input_queue counts it.
// - No operation waits behind another's wait on the line: reads and writes wait without the
//   port's state mutex, so getters, setters, purge and close answer at once. A close wakes a read
//   or write in progress (which then fails with ECANCELED) and closes the descriptor only after
//   it has left.
// - The open takes the line exclusively (TIOCEXCL and an exclusive flock), puts it in raw mode,
//   and the close restores the terminal settings found at the open.
// - The last error is the errno of the last system call the port made (0 when it succeeded);
//   a name that maps to no device gives ENOENT, a line held by someone else EBUSY.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/types.h"
#include "driver/frames.h"
#include "platform/com/unknown.h"
#include "platform/sync/lock_check.h"
#include "platform/sync/sync.h"

struct termios;

inline constexpr DWORD MAXDWORD = 0xFFFFFFFF;

// DtrControl and RtsControl values.
inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_TOGGLE = 3;

// Parity codes.
inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;

// StopBits codes.
inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;

// Purge flags.
inline constexpr DWORD PURGE_TXABORT = 0x1;
inline constexpr DWORD PURGE_RXABORT = 0x2;
inline constexpr DWORD PURGE_TXCLEAR = 0x4;
inline constexpr DWORD PURGE_RXCLEAR = 0x8;

// The length the DCB image is given before it is applied.
inline constexpr DWORD kDcbLength = 28;

// See the file comment.
inline constexpr DWORD kMinimumTotalTimeoutMs = 1000;
// The port's receive buffer: at least one reply of a typical block arrives in one system call.
inline constexpr std::size_t kReceiveBufferSize = 256;

// The total time-out constant a port gets for a device's ReadTimeout or WriteTimeout
// (milliseconds). A negative value means no time-out that makes sense and would become about
// 49.7 days as a DWORD; it is taken as 0, which waits at most kMinimumTotalTimeoutMs.
constexpr DWORD total_timeout_ms(LONG configured_ms) {
    return configured_ms < 0 ? 0 : static_cast<DWORD>(configured_ms);
}

// Line settings. Flags hold 0 or 1; DtrControl 0 to 2 and RtsControl 0 to 3.
struct DCB {
    DWORD DCBlength = 0;
    DWORD BaudRate = 0;
    DWORD fBinary = 0;
    DWORD fParity = 0;
    DWORD fOutxCtsFlow = 0;
    DWORD fOutxDsrFlow = 0;
    DWORD fDtrControl = 0;
    DWORD fDsrSensitivity = 0;
    DWORD fTXContinueOnXoff = 0;
    DWORD fOutX = 0;
    DWORD fInX = 0;
    DWORD fErrorChar = 0;
    DWORD fNull = 0;
    DWORD fRtsControl = 0;
    DWORD fAbortOnError = 0;
    WORD XonLim = 0;
    WORD XoffLim = 0;
    BYTE ByteSize = 0;
    BYTE Parity = 0;
    BYTE StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;

    friend bool operator==(const DCB&, const DCB&) = default;
};

// Time-outs in milliseconds (meaning in the file comment).
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout = 0;
    DWORD ReadTotalTimeoutMultiplier = 0;
    DWORD ReadTotalTimeoutConstant = 0;
    DWORD WriteTotalTimeoutMultiplier = 0;
    DWORD WriteTotalTimeoutConstant = 0;

    friend bool operator==(const COMMTIMEOUTS&, const COMMTIMEOUTS&) = default;
};

// What the line can do: the 17 fields of the system's communication properties.
struct COMMPROP {
    WORD wPacketLength = 0;
    WORD wPacketVersion = 0;
    DWORD dwServiceMask = 0;
    DWORD dwReserved1 = 0;
    DWORD dwMaxTxQueue = 0;  // 0: no maximum
    DWORD dwMaxRxQueue = 0;
    DWORD dwMaxBaud = 0;
    DWORD dwProvSubType = 0;
    DWORD dwProvCapabilities = 0;
    DWORD dwSettableParams = 0;
    DWORD dwSettableBaud = 0;
    WORD wSettableData = 0;
    WORD wSettableStopParity = 0;
    DWORD dwCurrentTxQueue = 0;
    DWORD dwCurrentRxQueue = 0;
    DWORD dwProvSpec1 = 0;
    DWORD dwProvSpec2 = 0;
};

// The serial port's operations in the order of its interface. Every operation answers S_OK or
// E_FAIL (the reason in last_error) unless noted; null out-pointers give E_POINTER.
struct ISerialPort : IUnknown {
    static constexpr IID kIID = make_guid("{5B0C3E71-8A2D-4F6B-9C1E-3D7A4B2E8F10}");

    // Closes the line; a read or write waiting on it is woken and fails (ECANCELED), and the
    // descriptor is closed once it has left. E_FAIL (EBADF) when not open.
    CALVEX_NODISCARD virtual HRESULT close() = 0;
    // Opens the line named by `device_name` (see driver/port_names.h) exclusively; the name is
    // kept only when the open succeeds. E_FAIL while the port is already open.
    CALVEX_NODISCARD virtual HRESULT open(std::u16string_view device_name) = 0;
    CALVEX_NODISCARD virtual HRESULT last_error(DWORD* error) = 0;
    // At depth 0 the image is read from the line (failure: E_FAIL, depth unchanged) and the
    // changed flag cleared; then the depth goes up by one.
    CALVEX_NODISCARD virtual HRESULT begin_state_edit() = 0;
    CALVEX_NODISCARD virtual HRESULT begin_timeout_edit() = 0;
    // Reads up to `count` bytes within the time-outs; *read = bytes stored (0 on time-out). A
    // close during the read ends it with E_FAIL (ECANCELED), *read = the bytes stored before.
    CALVEX_NODISCARD virtual HRESULT read(BYTE* buffer, DWORD count, DWORD* read) = 0;
    CALVEX_NODISCARD virtual HRESULT unlock() = 0;
    // Waits for the port lock without time limit.
    CALVEX_NODISCARD virtual HRESULT lock() = 0;

    // Setters: store into the image, mark it changed only when the value differs; no system
    // call. Boolean flags take any non-zero value as 1.
    CALVEX_NODISCARD virtual HRESULT set_abort_on_error(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_baud_rate(DWORD baud) = 0;
    CALVEX_NODISCARD virtual HRESULT set_binary(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_byte_size(BYTE bits) = 0;
    CALVEX_NODISCARD virtual HRESULT set_dsr_sensitivity(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_dtr_control(DWORD control) = 0;
    CALVEX_NODISCARD virtual HRESULT set_eof_char(char c) = 0;
    CALVEX_NODISCARD virtual HRESULT set_error_char_flag(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_error_char(char c) = 0;
    CALVEX_NODISCARD virtual HRESULT set_evt_char(char c) = 0;
    CALVEX_NODISCARD virtual HRESULT set_in_x(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_null(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_out_x(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_outx_cts_flow(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_outx_dsr_flow(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_parity_flag(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_parity(BYTE parity) = 0;
    CALVEX_NODISCARD virtual HRESULT set_read_interval_timeout(DWORD ms) = 0;
    CALVEX_NODISCARD virtual HRESULT set_read_total_timeout_constant(DWORD ms) = 0;
    CALVEX_NODISCARD virtual HRESULT set_read_total_timeout_multiplier(DWORD ms) = 0;
    CALVEX_NODISCARD virtual HRESULT set_rts_control(DWORD control) = 0;
    CALVEX_NODISCARD virtual HRESULT set_stop_bits(BYTE code) = 0;
    CALVEX_NODISCARD virtual HRESULT set_tx_continue_on_xoff(DWORD on) = 0;
    CALVEX_NODISCARD virtual HRESULT set_write_total_timeout_constant(DWORD ms) = 0;
    CALVEX_NODISCARD virtual HRESULT set_write_total_timeout_multiplier(DWORD ms) = 0;
    CALVEX_NODISCARD virtual HRESULT set_xoff_char(char c) = 0;
    CALVEX_NODISCARD virtual HRESULT set_xoff_lim(WORD limit) = 0;
    CALVEX_NODISCARD virtual HRESULT set_xon_char(char c) = 0;
    CALVEX_NODISCARD virtual HRESULT set_xon_lim(WORD limit) = 0;

    // The depth goes down by one; at 0, a changed image is applied to the line (failure: E_FAIL,
    // the edit is over all the same and the next begin reads the line again). E_FAIL without
    // effect when no edit is open.
    CALVEX_NODISCARD virtual HRESULT end_state_edit() = 0;
    CALVEX_NODISCARD virtual HRESULT end_timeout_edit() = 0;
    // Writes `count` bytes within the write time-outs; *written = bytes handed to the line.
    CALVEX_NODISCARD virtual HRESULT write(DWORD count, const BYTE* buffer, DWORD* written) = 0;
    // The device name of the last successful open.
    CALVEX_NODISCARD virtual HRESULT name(std::u16string* device_name) = 0;
    // PURGE_RXCLEAR and PURGE_TXCLEAR discard what waits in the line's buffers (the port's receive
    // buffer included); the abort flags have nothing to abort (reads and writes are synchronous).
    // Unknown flags: E_FAIL, EINVAL.
    CALVEX_NODISCARD virtual HRESULT purge(DWORD flags) = 0;
    // From the DCB image.
    CALVEX_NODISCARD virtual HRESULT parity(BYTE* parity) = 0;
    CALVEX_NODISCARD virtual HRESULT byte_size(BYTE* bits) = 0;
    CALVEX_NODISCARD virtual HRESULT stop_bits(BYTE* code) = 0;
    CALVEX_NODISCARD virtual HRESULT baud_rate(DWORD* baud) = 0;
    CALVEX_NODISCARD virtual HRESULT properties(COMMPROP* properties) = 0;
    // Bytes received and not yet read: the line's input queue and the port's receive buffer.
    CALVEX_NODISCARD virtual HRESULT input_queue(DWORD* count) = 0;

  protected:
    ~ISerialPort() = default;
};

// The driver's view of a line: the serial port's operations, the frame receiver's (a reply is
// read from it) and whether the line is open. Transactions and the port table work on this;
// SerialPort is the line of a terminal device, and unit tests give the driver a scripted line
// (tests/driver/fake_line.h).
struct ISerialLine : ISerialPort, IByteSource {
    static constexpr IID kIID = make_guid("{8E4A2C19-5D3B-4B7E-A061-2F9C7D1B3E54}");

    using ISerialPort::read;
    virtual bool is_open() const = 0;

  protected:
    ~ISerialLine() = default;
};

class SerialPort final : public ComObject<ISerialLine> {
  public:
    SerialPort();

    CALVEX_NODISCARD HRESULT close() override;
    CALVEX_NODISCARD HRESULT open(std::u16string_view device_name) override;
    CALVEX_NODISCARD HRESULT last_error(DWORD* error) override;
    CALVEX_NODISCARD HRESULT begin_state_edit() override;
    CALVEX_NODISCARD HRESULT begin_timeout_edit() override;
    CALVEX_NODISCARD HRESULT read(BYTE* buffer, DWORD count, DWORD* read) override;
    CALVEX_NODISCARD HRESULT unlock() override;
    CALVEX_NODISCARD HRESULT lock() override;
    CALVEX_NODISCARD HRESULT set_abort_on_error(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_baud_rate(DWORD baud) override;
    CALVEX_NODISCARD HRESULT set_binary(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_byte_size(BYTE bits) override;
    CALVEX_NODISCARD HRESULT set_dsr_sensitivity(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_dtr_control(DWORD control) override;
    CALVEX_NODISCARD HRESULT set_eof_char(char c) override;
    CALVEX_NODISCARD HRESULT set_error_char_flag(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_error_char(char c) override;
    CALVEX_NODISCARD HRESULT set_evt_char(char c) override;
    CALVEX_NODISCARD HRESULT set_in_x(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_null(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_out_x(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_outx_cts_flow(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_outx_dsr_flow(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_parity_flag(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_parity(BYTE parity) override;
    CALVEX_NODISCARD HRESULT set_read_interval_timeout(DWORD ms) override;
    CALVEX_NODISCARD HRESULT set_read_total_timeout_constant(DWORD ms) override;
    CALVEX_NODISCARD HRESULT set_read_total_timeout_multiplier(DWORD ms) override;
    CALVEX_NODISCARD HRESULT set_rts_control(DWORD control) override;
    CALVEX_NODISCARD HRESULT set_stop_bits(BYTE code) override;
    CALVEX_NODISCARD HRESULT set_tx_continue_on_xoff(DWORD on) override;
    CALVEX_NODISCARD HRESULT set_write_total_timeout_constant(DWORD ms) override;
    CALVEX_NODISCARD HRESULT set_write_total_timeout_multiplier(DWORD ms) override;
    CALVEX_NODISCARD HRESULT set_xoff_char(char c) override;
    CALVEX_NODISCARD HRESULT set_xoff_lim(WORD limit) override;
    CALVEX_NODISCARD HRESULT set_xon_char(char c) override;
    CALVEX_NODISCARD HRESULT set_xon_lim(WORD limit) override;
    CALVEX_NODISCARD HRESULT end_state_edit() override;
    CALVEX_NODISCARD HRESULT end_timeout_edit() override;
    CALVEX_NODISCARD HRESULT write(DWORD count, const BYTE* buffer, DWORD* written) override;
    CALVEX_NODISCARD HRESULT name(std::u16string* device_name) override;
    CALVEX_NODISCARD HRESULT purge(DWORD flags) override;
    CALVEX_NODISCARD HRESULT parity(BYTE* parity) override;
    CALVEX_NODISCARD HRESULT byte_size(BYTE* bits) override;
    CALVEX_NODISCARD HRESULT stop_bits(BYTE* code) override;
    CALVEX_NODISCARD HRESULT baud_rate(DWORD* baud) override;
    CALVEX_NODISCARD HRESULT properties(COMMPROP* properties) override;
    CALVEX_NODISCARD HRESULT input_queue(DWORD* count) override;

    // The frame receiver's view of the port (driver/frames.h).
    std::u16string_view device_name() const override { return name_; }

    bool is_open() const override;
    // The device path the open line was found at ("" while closed).
    std::string device_path() const;

    // Whether the port lock is an entry of the process-wide counted-lock table (else the port
    // has a lock of its own: the table was full when the port was made).
    bool uses_counted_lock() const { return lock_.from_table(); }

    // The time-outs the line's reads and writes use now.
    COMMTIMEOUTS timeouts_in_force() const;

    // Reads and writes in progress now (for tests that need one to be waiting).
    int transfers_in_progress() const;

    // How often the line settings or the time-outs were applied (attempts, failed ones
    // included) since the port was made: the outermost end of an edit with a changed image.
    unsigned long applied_state_count() const { return applied_state_count_.load(); }
    unsigned long applied_timeouts_count() const { return applied_timeouts_count_.load(); }

  protected:
    ~SerialPort() override;
    // The port answers ISerialPort too, the interface its line is a kind of.
    void* query_extra(REFIID riid) override;

  private:
    CALVEX_NODISCARD HRESULT fail(int error);
    CALVEX_NODISCARD HRESULT succeed();
    CALVEX_NODISCARD HRESULT get_comm_state(DCB* dcb);
    CALVEX_NODISCARD HRESULT set_comm_state(DCB* dcb);
    CALVEX_NODISCARD HRESULT get_comm_timeouts(COMMTIMEOUTS* timeouts);
    CALVEX_NODISCARD HRESULT set_comm_timeouts(const COMMTIMEOUTS& timeouts);
    void close_line();
    // The start of a read or write on the open line (mutex_ held): E_FAIL (EBADF) while closed
    // or closing; otherwise the transfer counts until end_transfer, and close waits for it.
    CALVEX_NODISCARD HRESULT begin_transfer();
    void end_transfer();
    // Moves up to `count` bytes of the receive buffer to `buffer` (mutex_ held); how many.
    DWORD take_received(BYTE* buffer, DWORD count);
    template <class Field, class Value>
    CALVEX_NODISCARD HRESULT set_dcb(Field DCB::*field, Value value);
    CALVEX_NODISCARD HRESULT set_timeout(DWORD COMMTIMEOUTS::*field, DWORD value);

    // Lock order: the port lock (lock_, a counted lock taken by a transaction around its whole
    // exchange and never inside the port), then read_mutex_ or write_mutex_, then mutex_. No wait
    // on the line happens under mutex_, so getters, setters, purge and close never wait for a
    // byte. The helpers marked "mutex_ held" assert it (CALVEX_ASSERT_HELD).
    std::mutex read_mutex_;   // one read at a time; held for the whole read, its waits included
    std::mutex write_mutex_;  // one write at a time, likewise

    // Guards everything below but the lock and the counters; held only briefly.
    mutable std::mutex mutex_;
    int fd_ = -1;
    // An eventfd in the poll set of every read and write: close signals it to end their waits.
    int wake_fd_ = -1;
    // Reads and writes between their start and their end; the descriptors are closed only when
    // none is left, so their numbers are never reused under a read.
    int transfers_ = 0;
    bool closing_ = false;
    std::condition_variable_any transfers_changed_;  // transfers_ or closing_ changed
    std::u16string name_;
    std::string path_;
    DWORD last_error_ = 0;
    std::unique_ptr<termios> original_;  // found at the open, restored at the close

    // Bytes taken from the line and not yet read: a read takes what is waiting in one system
    // call and hands it out as asked. Emptied by purge and close, counted by input_queue.
    std::array<BYTE, kReceiveBufferSize> received_{};
    std::size_t received_begin_ = 0;
    std::size_t received_end_ = 0;

    DCB dcb_;
    int dcb_depth_ = 0;
    bool dcb_changed_ = false;
    DCB line_dcb_;  // the settings last applied: what termios cannot hold is kept here

    COMMTIMEOUTS timeouts_;
    int timeouts_depth_ = 0;
    bool timeouts_changed_ = false;
    COMMTIMEOUTS line_timeouts_;  // the time-outs in force

    // The port lock: an entry of the process-wide counted-lock table while one is free, else a
    // lock of the port's own (a port must always be able to keep its exchanges apart). Lock
    // order: a device lock, then this, then the port's mutexes above; the port table's mutex only
    // after this (PortTable::discard).
    OneOwnerLock lock_;
    std::atomic<unsigned long> applied_state_count_{0};
    std::atomic<unsigned long> applied_timeouts_count_{0};
};
