// SerialPort over a real pseudo-terminal: open and close, the line settings and their edits,
// time-outs, purge, input queue and the port lock.
#include "driver/serial_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/com/unknown.h"
#include "tests/driver/serial_test_support.h"
#include "tests/support/blocked_wait_probe.h"

namespace {

using serial_test::elapsed_ms;
using serial_test::Pty;
using serial_test::TempDir;

DWORD last_error_of(SerialPort& port) {
    DWORD e = 0xDEAD;
    EXPECT_EQ(port.last_error(&e), S_OK);
    return e;
}

class SerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = make_com<SerialPort>();
        ASSERT_TRUE(port_);
        ASSERT_FALSE(pty_.path().empty());
    }

    void open_port() { ASSERT_EQ(port_->open(pty_.name()), S_OK) << last_error_of(*port_); }

    void set_timeouts(DWORD interval, DWORD multiplier, DWORD constant) {
        ASSERT_EQ(port_->begin_timeout_edit(), S_OK);
        EXPECT_EQ(port_->set_read_interval_timeout(interval), S_OK);
        EXPECT_EQ(port_->set_read_total_timeout_multiplier(multiplier), S_OK);
        EXPECT_EQ(port_->set_read_total_timeout_constant(constant), S_OK);
        ASSERT_EQ(port_->end_timeout_edit(), S_OK);
    }

    std::string read_text(DWORD count, HRESULT* hr = nullptr) {
        std::string buf(count, '\0');
        DWORD got = 0;
        const HRESULT r = port_->read(reinterpret_cast<BYTE*>(buf.data()), count, &got);
        if (hr != nullptr) {
            *hr = r;
        } else {
            EXPECT_EQ(r, S_OK) << last_error_of(*port_);
        }
        buf.resize(got);
        return buf;
    }

    // Waits (real time, bounded) until the port has `n` bytes waiting. The kernel hands what the
    // master wrote to the slave on its own time and nothing signals the arrival, so this polls
    // for a condition that must come true; no assertion rests on the time it takes.
    bool await_input(DWORD n) {
        for (int i = 0; i < 500; ++i) {
            DWORD waiting = 0;
            if (port_->input_queue(&waiting) == S_OK && waiting >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Whether everything that arrived has gone to a read (nothing waits in the port or the line).
    bool await_input_taken() {
        for (int i = 0; i < 1000; ++i) {
            DWORD waiting = 1;
            if (port_->input_queue(&waiting) == S_OK && waiting == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir dir_;
    Pty pty_;
    ComPtr<SerialPort> port_;
};

// --- Open and close ---------------------------------------------------------------------------

TEST_F(SerialPortTest, FreshPortIsClosedWithNoErrorAndNoName) {
    DWORD e = 1;
    EXPECT_EQ(port_->last_error(&e), S_OK);
    EXPECT_EQ(e, 0u);
    EXPECT_FALSE(port_->is_open());
    std::u16string name = u"x";
    EXPECT_EQ(port_->name(&name), S_OK);
    EXPECT_EQ(name, u"");
}

TEST_F(SerialPortTest, OpenKeepsTheNameAndCloseReleasesTheLine) {
    open_port();
    EXPECT_TRUE(port_->is_open());
    EXPECT_EQ(port_->device_path(), pty_.path());
    std::u16string name;
    EXPECT_EQ(port_->name(&name), S_OK);
    EXPECT_EQ(name, pty_.name());
    EXPECT_EQ(port_->device_name(), pty_.name());

    EXPECT_EQ(port_->close(), S_OK);
    EXPECT_FALSE(port_->is_open());
    // Closing twice fails like closing an invalid handle.
    EXPECT_EQ(port_->close(), E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(EBADF));
    // The name stays that of the last open.
    EXPECT_EQ(port_->name(&name), S_OK);
    EXPECT_EQ(name, pty_.name());
}

TEST_F(SerialPortTest, MissingDeviceFailsWithTheSystemErrorAndKeepsNoName) {
    EXPECT_EQ(port_->open(u"/dev/calvex-no-such-line"), E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(ENOENT));
    std::u16string name = u"x";
    EXPECT_EQ(port_->name(&name), S_OK);
    EXPECT_EQ(name, u"");
}

TEST_F(SerialPortTest, NameMappingToNothingFailsWithNoSuchFile) {
    EXPECT_EQ(port_->open(u"LPT1:"), E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(ENOENT));
}

TEST_F(SerialPortTest, AFileThatIsNoTerminalIsRefused) {
    dir_.write_file("plain", "not a line");
    EXPECT_EQ(port_->open(utf8_to_utf16((dir_.path() / "plain").string())), E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(ENOTTY));
}

TEST_F(SerialPortTest, OpenWhileOpenFailsAndKeepsTheLine) {
    open_port();
    EXPECT_EQ(port_->open(pty_.name()), E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(EBUSY));
    EXPECT_TRUE(port_->is_open());
    pty_.send("k");
    set_timeouts(0, 0, 2000);
    EXPECT_EQ(read_text(1), "k");
}

TEST_F(SerialPortTest, TheLineIsTakenExclusively) {
    open_port();
    ComPtr<SerialPort> second = make_com<SerialPort>();
    EXPECT_EQ(second->open(pty_.name()), E_FAIL);
    EXPECT_EQ(last_error_of(*second), static_cast<DWORD>(EBUSY));
    EXPECT_FALSE(second->is_open());

    ASSERT_EQ(port_->close(), S_OK);
    EXPECT_EQ(second->open(pty_.name()), S_OK) << last_error_of(*second);
}

TEST_F(SerialPortTest, ReleasingThePortObjectClosesTheLine) {
    open_port();
    port_.reset();
    ComPtr<SerialPort> again = make_com<SerialPort>();
    EXPECT_EQ(again->open(pty_.name()), S_OK) << last_error_of(*again);
}

TEST_F(SerialPortTest, TheLineIsRawWhileOpenAndItsSettingsAreRestoredAtClose) {
    // The settings an operator's tool might have left on the line.
    termios found = pty_.line();
    found.c_iflag |= ICRNL;
    found.c_lflag |= ICANON | ECHO;
    cfsetospeed(&found, B4800);
    cfsetispeed(&found, B4800);
    ASSERT_EQ(::tcsetattr(pty_.master(), TCSANOW, &found), 0);
    found = pty_.line();

    open_port();
    const termios raw = pty_.line();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(raw.c_iflag & ICRNL, 0u);
    // A carriage return ends every reply: it must arrive as it was sent.
    pty_.send("(\r");
    set_timeouts(0, 0, 2000);
    EXPECT_EQ(read_text(2), "(\r");

    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    EXPECT_EQ(port_->set_baud_rate(19200), S_OK);
    ASSERT_EQ(port_->end_state_edit(), S_OK);
    const termios configured = pty_.line();
    EXPECT_EQ(cfgetospeed(&configured), static_cast<speed_t>(B19200));

    ASSERT_EQ(port_->close(), S_OK);
    const termios back = pty_.line();
    EXPECT_EQ(back.c_iflag, found.c_iflag);
    EXPECT_EQ(back.c_oflag, found.c_oflag);
    EXPECT_EQ(back.c_lflag, found.c_lflag);
    EXPECT_EQ(back.c_cflag, found.c_cflag);
    EXPECT_EQ(cfgetospeed(&back), static_cast<speed_t>(B4800));
}

TEST_F(SerialPortTest, OperationsOnAClosedPortFailWithBadHandle) {
    BYTE b = 0;
    DWORD n = 7;
    COMMPROP props;
    EXPECT_EQ(port_->read(&b, 1, &n), E_FAIL);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port_->write(1, &b, &n), E_FAIL);
    EXPECT_EQ(port_->purge(PURGE_RXCLEAR), E_FAIL);
    EXPECT_EQ(port_->input_queue(&n), E_FAIL);
    EXPECT_EQ(port_->properties(&props), E_FAIL);
    EXPECT_EQ(port_->begin_state_edit(), E_FAIL);
    EXPECT_EQ(port_->begin_timeout_edit(), E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(EBADF));
    // A failed begin leaves the depth at 0: there is no edit to end.
    EXPECT_EQ(port_->end_state_edit(), E_FAIL);
    EXPECT_EQ(port_->end_timeout_edit(), E_FAIL);
}

// --- Line settings ----------------------------------------------------------------------------

TEST_F(SerialPortTest, TheImageIsReadFromTheLineAtTheFirstBegin) {
    termios t = pty_.line();
    cfsetospeed(&t, B2400);
    cfsetispeed(&t, B2400);
    t.c_cflag |= CSTOPB;
    ASSERT_EQ(::tcsetattr(pty_.master(), TCSANOW, &t), 0);
    open_port();
    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    DWORD baud = 0;
    BYTE bits = 0, stop = 9, parity = 9;
    EXPECT_EQ(port_->baud_rate(&baud), S_OK);
    EXPECT_EQ(port_->byte_size(&bits), S_OK);
    EXPECT_EQ(port_->stop_bits(&stop), S_OK);
    EXPECT_EQ(port_->parity(&parity), S_OK);
    EXPECT_EQ(baud, 2400u);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(stop, TWOSTOPBITS);
    EXPECT_EQ(parity, NOPARITY);
    EXPECT_EQ(port_->end_state_edit(), S_OK);
}

TEST_F(SerialPortTest, NestedEditsApplyOnceAtTheOutermostEnd) {
    open_port();
    const unsigned long before = port_->applied_state_count();
    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    EXPECT_EQ(port_->set_baud_rate(115200), S_OK);
    EXPECT_EQ(port_->set_stop_bits(TWOSTOPBITS), S_OK);
    ASSERT_EQ(port_->end_state_edit(), S_OK);
    EXPECT_EQ(port_->applied_state_count(), before);
    const termios inner = pty_.line();
    EXPECT_NE(cfgetospeed(&inner), static_cast<speed_t>(B115200));
    ASSERT_EQ(port_->end_state_edit(), S_OK);
    EXPECT_EQ(port_->applied_state_count(), before + 1);
    const termios t = pty_.line();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    // Ending an edit that is not open is refused and applies nothing.
    EXPECT_EQ(port_->end_state_edit(), E_FAIL);
    EXPECT_EQ(port_->applied_state_count(), before + 1);
}

TEST_F(SerialPortTest, NothingChangedAppliesNothing) {
    open_port();
    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    DWORD baud = 0;
    BYTE bits = 0, stop = 0, parity = 0;
    EXPECT_EQ(port_->baud_rate(&baud), S_OK);
    EXPECT_EQ(port_->byte_size(&bits), S_OK);
    EXPECT_EQ(port_->stop_bits(&stop), S_OK);
    EXPECT_EQ(port_->parity(&parity), S_OK);
    // The values the image already holds, a true flag given as -1 included.
    EXPECT_EQ(port_->set_baud_rate(baud), S_OK);
    EXPECT_EQ(port_->set_byte_size(bits), S_OK);
    EXPECT_EQ(port_->set_stop_bits(stop), S_OK);
    EXPECT_EQ(port_->set_parity(parity), S_OK);
    EXPECT_EQ(port_->set_binary(0xFFFFFFFF), S_OK);
    EXPECT_EQ(port_->set_dtr_control(DTR_CONTROL_ENABLE), S_OK);
    EXPECT_EQ(port_->set_rts_control(RTS_CONTROL_ENABLE), S_OK);
    EXPECT_EQ(port_->set_null(0), S_OK);
    EXPECT_EQ(port_->set_outx_cts_flow(0), S_OK);
    const unsigned long before = port_->applied_state_count();
    EXPECT_EQ(port_->end_state_edit(), S_OK);
    EXPECT_EQ(port_->applied_state_count(), before);
}

TEST_F(SerialPortTest, AValueSetAndSetBackStillCountsAsChanged) {
    open_port();
    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    DWORD baud = 0;
    EXPECT_EQ(port_->baud_rate(&baud), S_OK);
    EXPECT_EQ(port_->set_baud_rate(baud == 9600 ? 19200 : 9600), S_OK);
    EXPECT_EQ(port_->set_baud_rate(baud), S_OK);
    const unsigned long before = port_->applied_state_count();
    EXPECT_EQ(port_->end_state_edit(), S_OK);
    EXPECT_EQ(port_->applied_state_count(), before + 1);
}

TEST_F(SerialPortTest, SettingsTheLineTakesReachTheTerminalAndReadBack) {
    open_port();
    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    EXPECT_EQ(port_->set_baud_rate(38400), S_OK);
    EXPECT_EQ(port_->set_stop_bits(TWOSTOPBITS), S_OK);
    EXPECT_EQ(port_->set_outx_cts_flow(1), S_OK);
    EXPECT_EQ(port_->set_parity_flag(1), S_OK);
    EXPECT_EQ(port_->set_out_x(1), S_OK);
    EXPECT_EQ(port_->set_in_x(1), S_OK);
    EXPECT_EQ(port_->set_xon_char(0x05), S_OK);
    EXPECT_EQ(port_->set_xoff_char(0x06), S_OK);
    EXPECT_EQ(port_->set_xon_lim(100), S_OK);
    EXPECT_EQ(port_->set_eof_char('Z'), S_OK);
    ASSERT_EQ(port_->end_state_edit(), S_OK) << last_error_of(*port_);

    const termios t = pty_.line();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(t.c_iflag & INPCK, 0u);
    EXPECT_NE(t.c_iflag & IXON, 0u);
    EXPECT_NE(t.c_iflag & IXOFF, 0u);
    EXPECT_EQ(t.c_cc[VSTART], 0x05);
    EXPECT_EQ(t.c_cc[VSTOP], 0x06);

    // Read back from the line, the same values mark nothing changed.
    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    EXPECT_EQ(port_->set_baud_rate(38400), S_OK);
    EXPECT_EQ(port_->set_stop_bits(TWOSTOPBITS), S_OK);
    EXPECT_EQ(port_->set_outx_cts_flow(1), S_OK);
    EXPECT_EQ(port_->set_parity_flag(1), S_OK);
    EXPECT_EQ(port_->set_out_x(1), S_OK);
    EXPECT_EQ(port_->set_in_x(1), S_OK);
    EXPECT_EQ(port_->set_xon_char(0x05), S_OK);
    EXPECT_EQ(port_->set_xoff_char(0x06), S_OK);
    EXPECT_EQ(port_->set_xon_lim(100), S_OK);
    EXPECT_EQ(port_->set_eof_char('Z'), S_OK);
    const unsigned long before = port_->applied_state_count();
    ASSERT_EQ(port_->end_state_edit(), S_OK);
    EXPECT_EQ(port_->applied_state_count(), before);
}

struct Refused {
    const char* what;
    HRESULT (*set)(SerialPort&);
};

class RefusedSettingTest : public SerialPortTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedSettingTest, FailsTheEditAndLeavesTheLineAsItWas) {
    open_port();
    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    EXPECT_EQ(port_->set_baud_rate(19200), S_OK);
    ASSERT_EQ(port_->end_state_edit(), S_OK);
    const termios before = pty_.line();

    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    EXPECT_EQ(port_->set_baud_rate(9600), S_OK);
    EXPECT_EQ(GetParam().set(*port_), S_OK);  // refused at the end of the edit, not here
    EXPECT_EQ(port_->end_state_edit(), E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(EINVAL));
    const termios after = pty_.line();
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B19200));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);

    // The failed end closed the edit: the next one reads the line again and works.
    ASSERT_EQ(port_->begin_state_edit(), S_OK);
    DWORD baud = 0;
    EXPECT_EQ(port_->baud_rate(&baud), S_OK);
    EXPECT_EQ(baud, 19200u);
    EXPECT_EQ(port_->set_baud_rate(4800), S_OK);
    EXPECT_EQ(port_->end_state_edit(), S_OK);
    const termios changed = pty_.line();
    EXPECT_EQ(cfgetospeed(&changed), static_cast<speed_t>(B4800));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedSettingTest,
    ::testing::Values(
        Refused{"baud_without_speed", [](SerialPort& p) { return p.set_baud_rate(12345); }},
        Refused{"baud_zero", [](SerialPort& p) { return p.set_baud_rate(0); }},
        Refused{"one_and_a_half_stop_bits",
                [](SerialPort& p) { return p.set_stop_bits(ONE5STOPBITS); }},
        Refused{"stop_bit_code_3", [](SerialPort& p) { return p.set_stop_bits(3); }},
        Refused{"parity_code_5", [](SerialPort& p) { return p.set_parity(5); }},
        Refused{"byte_size_9", [](SerialPort& p) { return p.set_byte_size(9); }},
        Refused{"byte_size_4", [](SerialPort& p) { return p.set_byte_size(4); }},
        // A pseudo-terminal carries 8 data bits without parity only; a line that does not keep
        // a setting refuses it.
        Refused{"byte_size_7_on_a_pty", [](SerialPort& p) { return p.set_byte_size(7); }},
        Refused{"even_parity_on_a_pty", [](SerialPort& p) { return p.set_parity(EVENPARITY); }},
        Refused{"dtr_handshake",
                [](SerialPort& p) { return p.set_dtr_control(DTR_CONTROL_HANDSHAKE); }},
        Refused{"rts_toggle", [](SerialPort& p) { return p.set_rts_control(RTS_CONTROL_TOGGLE); }},
        Refused{"dsr_flow", [](SerialPort& p) { return p.set_outx_dsr_flow(1); }},
        Refused{"dsr_sensitivity", [](SerialPort& p) { return p.set_dsr_sensitivity(1); }},
        Refused{"null_stripping", [](SerialPort& p) { return p.set_null(1); }},
        Refused{"error_char_replacement", [](SerialPort& p) { return p.set_error_char_flag(1); }},
        Refused{"abort_on_error", [](SerialPort& p) { return p.set_abort_on_error(1); }},
        Refused{"not_binary", [](SerialPort& p) { return p.set_binary(0); }}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.what); });

// --- Time-outs --------------------------------------------------------------------------------

TEST_F(SerialPortTest, NestedTimeoutEditsApplyOnceAndOnlyWhenChanged) {
    open_port();
    const unsigned long before = port_->applied_timeouts_count();
    ASSERT_EQ(port_->begin_timeout_edit(), S_OK);
    ASSERT_EQ(port_->begin_timeout_edit(), S_OK);
    EXPECT_EQ(port_->set_read_total_timeout_constant(700), S_OK);
    EXPECT_EQ(port_->set_write_total_timeout_constant(300), S_OK);
    ASSERT_EQ(port_->end_timeout_edit(), S_OK);
    EXPECT_EQ(port_->applied_timeouts_count(), before);
    EXPECT_EQ(port_->timeouts_in_force().ReadTotalTimeoutConstant, 0u);
    ASSERT_EQ(port_->end_timeout_edit(), S_OK);
    EXPECT_EQ(port_->applied_timeouts_count(), before + 1);
    const COMMTIMEOUTS now = port_->timeouts_in_force();
    EXPECT_EQ(now.ReadTotalTimeoutConstant, 700u);
    EXPECT_EQ(now.WriteTotalTimeoutConstant, 300u);

    ASSERT_EQ(port_->begin_timeout_edit(), S_OK);
    EXPECT_EQ(port_->set_read_total_timeout_constant(700), S_OK);
    EXPECT_EQ(port_->set_read_interval_timeout(0), S_OK);
    ASSERT_EQ(port_->end_timeout_edit(), S_OK);
    EXPECT_EQ(port_->applied_timeouts_count(), before + 1);
}

// A read of 10 bytes from a silent peer ends empty after its time-out, never before it.
struct SilentRead {
    const char* what;
    DWORD interval;
    DWORD multiplier;
    DWORD constant;
    long long at_least_ms;  // the time-out, less a little for the clock's granularity
    long long below_ms;     // a generous bound: the read ended, it did not hang
    friend void PrintTo(const SilentRead& c, std::ostream* os) { *os << c.what; }
};

class SilentPeerTimeoutTest : public SerialPortTest,
                              public ::testing::WithParamInterface<SilentRead> {};

TEST_P(SilentPeerTimeoutTest, TheReadEndsEmptyAfterItsTimeout) {
    const SilentRead& c = GetParam();
    open_port();
    set_timeouts(c.interval, c.multiplier, c.constant);
    std::string got = "x";
    const long long ms = elapsed_ms([&] { got = read_text(10); });
    EXPECT_EQ(got, "");
    EXPECT_GE(ms, c.at_least_ms);
    EXPECT_LT(ms, c.below_ms);
}

constexpr long long kMinimumMs = static_cast<long long>(kMinimumTotalTimeoutMs);

INSTANTIATE_TEST_SUITE_P(
    Timeouts, SilentPeerTimeoutTest,
    ::testing::Values(
        SilentRead{"the_total_timeout", 0, 0, 300, 295, 10000},
        // The multiplier lengthens the total per byte: 100 + 10 x 50 = 600 ms for 10 bytes.
        SilentRead{"the_multiplier_per_byte", 0, 50, 100, 595, 10000},
        // A zero total waits the minimum instead of for ever.
        SilentRead{"the_minimum_for_a_zero_total", 0, 0, 0, kMinimumMs - 5, 20000},
        // An interval without a total waits the minimum for the first byte.
        SilentRead{"the_minimum_for_an_interval_without_total", 100, 0, 0, kMinimumMs - 5, 20000}),
    [](const ::testing::TestParamInfo<SilentRead>& info) { return std::string(info.param.what); });

TEST_F(SerialPortTest, APauseLongerThanTheIntervalEndsTheRead) {
    open_port();
    // A total time-out far beyond the test's patience: only the interval can end the read.
    set_timeouts(100, 0, 60000);
    std::promise<void> read_done;
    std::thread peer([&] {
        pty_.send("AB");
        // The rest of the reply comes only after the read has returned.
        read_done.get_future().wait();
        pty_.send("CD\r");
    });
    std::string first;
    const long long ms = elapsed_ms([&] { first = read_text(10); });
    read_done.set_value();
    peer.join();
    EXPECT_EQ(first, "AB");
    EXPECT_LT(ms, 60000);
    EXPECT_EQ(read_text(3), "CD\r");
}

TEST_F(SerialPortTest, AReadEndsAsSoonAsItHasAllItAskedFor) {
    open_port();
    set_timeouts(0, 0, 60000);
    pty_.send("(A01DR0001&C5)\r");
    EXPECT_EQ(read_text(5), "(A01D");
    EXPECT_EQ(read_text(10), "R0001&C5)\r");
}

TEST_F(SerialPortTest, IntervalMaxWithoutTotalsReturnsWhatIsWaitingAtOnce) {
    open_port();
    set_timeouts(MAXDWORD, 0, 0);
    std::string got = "x";
    const long long ms = elapsed_ms([&] { got = read_text(8); });
    EXPECT_EQ(got, "");
    EXPECT_LT(ms, static_cast<long long>(kMinimumTotalTimeoutMs));
    pty_.send("XYZ");
    ASSERT_TRUE(await_input(3));
    EXPECT_EQ(read_text(8), "XYZ");
}

TEST_F(SerialPortTest, IntervalAndMultiplierMaxWaitForTheFirstByteOnly) {
    open_port();
    set_timeouts(MAXDWORD, MAXDWORD, 300);
    const long long ms = elapsed_ms([&] { EXPECT_EQ(read_text(8), ""); });
    EXPECT_GE(ms, 295);
    EXPECT_LT(ms, 10000);

    set_timeouts(MAXDWORD, MAXDWORD, 60000);
    std::promise<void> read_done;
    std::thread peer([&] {
        pty_.send("Q");
        read_done.get_future().wait();
    });
    EXPECT_EQ(read_text(8), "Q");
    read_done.set_value();
    peer.join();
}

TEST_F(SerialPortTest, TheImpossibleTimeoutCombinationIsRefused) {
    open_port();
    ASSERT_EQ(port_->begin_timeout_edit(), S_OK);
    EXPECT_EQ(port_->set_read_interval_timeout(MAXDWORD), S_OK);
    EXPECT_EQ(port_->set_read_total_timeout_multiplier(MAXDWORD), S_OK);
    EXPECT_EQ(port_->set_read_total_timeout_constant(MAXDWORD), S_OK);
    EXPECT_EQ(port_->end_timeout_edit(), E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(EINVAL));
    EXPECT_EQ(port_->timeouts_in_force(), COMMTIMEOUTS{});
}

TEST_F(SerialPortTest, AHungUpLineFailsTheReadWithASystemError) {
    open_port();
    set_timeouts(0, 0, 5000);
    pty_.close_master();
    HRESULT hr = S_OK;
    EXPECT_EQ(read_text(4, &hr), "");
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(EIO));
}

// --- Write, purge, input queue ----------------------------------------------------------------

TEST_F(SerialPortTest, WriteHandsEveryByteToTheLine) {
    open_port();
    const std::string frame = "(A01DRD0100,02&19)\r";
    DWORD written = 0;
    EXPECT_EQ(port_->write(static_cast<DWORD>(frame.size()),
                           reinterpret_cast<const BYTE*>(frame.data()), &written),
              S_OK);
    EXPECT_EQ(written, frame.size());
    EXPECT_EQ(last_error_of(*port_), 0u);
    EXPECT_EQ(pty_.receive(frame.size()), frame);
}

TEST_F(SerialPortTest, AWriteThatCannotFinishEndsAtItsTotalTimeout) {
    open_port();
    ASSERT_EQ(port_->begin_timeout_edit(), S_OK);
    EXPECT_EQ(port_->set_write_total_timeout_constant(300), S_OK);
    ASSERT_EQ(port_->end_timeout_edit(), S_OK);
    // Nobody reads the other side: the terminal's buffers fill and the write must stop.
    const std::string big(4 * 1024 * 1024, 'w');
    DWORD written = 0;
    HRESULT hr = E_FAIL;
    const long long ms = elapsed_ms([&] {
        hr = port_->write(static_cast<DWORD>(big.size()), reinterpret_cast<const BYTE*>(big.data()),
                          &written);
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_GE(ms, 295);
    EXPECT_LT(ms, 10000);
}

TEST_F(SerialPortTest, PurgeDiscardsWhatWaitsAndInputQueueCountsIt) {
    open_port();
    DWORD waiting = 9;
    EXPECT_EQ(port_->input_queue(&waiting), S_OK);
    EXPECT_EQ(waiting, 0u);
    pty_.send("stale reply");
    ASSERT_TRUE(await_input(11));
    EXPECT_EQ(port_->input_queue(&waiting), S_OK);
    EXPECT_EQ(waiting, 11u);

    EXPECT_EQ(port_->purge(PURGE_RXCLEAR), S_OK);
    EXPECT_EQ(port_->input_queue(&waiting), S_OK);
    EXPECT_EQ(waiting, 0u);
    set_timeouts(MAXDWORD, 0, 0);
    EXPECT_EQ(read_text(16), "");

    pty_.send("new");
    ASSERT_TRUE(await_input(3));
    EXPECT_EQ(port_->purge(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR), S_OK);
    EXPECT_EQ(port_->input_queue(&waiting), S_OK);
    EXPECT_EQ(waiting, 3u);
}

// Read system calls of the calling thread so far; -1 when the kernel does not account them.
long thread_read_calls() {
    std::ifstream in("/proc/thread-self/io");
    for (std::string key; in >> key;) {
        long value = 0;
        in >> value;
        if (key == "syscr:") {
            return value;
        }
    }
    return -1;
}

TEST_F(SerialPortTest, AReplyReadByteByByteCostsOneSystemReadPerArrivalNotPerByte) {
    open_port();
    set_timeouts(0, 0, 2000);
    std::string reply = "(A01DR";
    reply += std::string(128, '0');
    reply += "&C5)\r";  // 139 bytes, as a 32-register read reply
    ASSERT_EQ(reply.size(), 139u);
    pty_.send(reply);
    ASSERT_TRUE(await_input(static_cast<DWORD>(reply.size())));
    const long before = thread_read_calls();
    if (before < 0) {
        GTEST_SKIP() << "the kernel does not count read system calls";
    }
    std::string got;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        got += read_text(1);
    }
    const long calls = thread_read_calls() - before;
    EXPECT_EQ(got, reply);
    // The reply was waiting whole: a few calls (the buffer's size at a time), never one a byte.
    EXPECT_LE(calls, static_cast<long>(reply.size() / kReceiveBufferSize + 2));
}

TEST_F(SerialPortTest, WhatTheReceiveBufferHoldsIsCountedPurgedAndReadInOrder) {
    open_port();
    set_timeouts(0, 0, 2000);
    pty_.send("stale reply");
    ASSERT_TRUE(await_input(11));
    EXPECT_EQ(read_text(1), "s");
    DWORD waiting = 0;
    EXPECT_EQ(port_->input_queue(&waiting), S_OK);
    EXPECT_EQ(waiting, 10u);
    EXPECT_EQ(read_text(5), "tale ");

    // A purge of the output only keeps what was received.
    EXPECT_EQ(port_->purge(PURGE_TXCLEAR), S_OK);
    EXPECT_EQ(port_->input_queue(&waiting), S_OK);
    EXPECT_EQ(waiting, 5u);

    EXPECT_EQ(port_->purge(PURGE_RXCLEAR), S_OK);
    EXPECT_EQ(port_->input_queue(&waiting), S_OK);
    EXPECT_EQ(waiting, 0u);
    set_timeouts(MAXDWORD, 0, 0);
    EXPECT_EQ(read_text(16), "");

    // What is in the buffer and what arrives later come out in order, across reads.
    set_timeouts(0, 0, 2000);
    pty_.send("AB");
    ASSERT_TRUE(await_input(2));
    EXPECT_EQ(read_text(1), "A");
    pty_.send("CD");
    EXPECT_EQ(read_text(3), "BCD");
}

TEST_F(SerialPortTest, UnknownPurgeFlagsAreRefused) {
    open_port();
    EXPECT_EQ(port_->purge(0x10), E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(EINVAL));
}

TEST_F(SerialPortTest, PropertiesDescribeWhatTheLineCanTake) {
    open_port();
    COMMPROP p;
    ASSERT_EQ(port_->properties(&p), S_OK);
    EXPECT_EQ(p.dwServiceMask, 1u);
    EXPECT_NE(p.dwSettableBaud & 0x00000800u, 0u);   // 9600
    EXPECT_NE(p.dwSettableBaud & 0x00002000u, 0u);   // 19200
    EXPECT_EQ(p.dwSettableBaud & 0x00000400u, 0u);   // 7200: termios has no such speed
    EXPECT_EQ(p.wSettableData, 0x000Fu);             // 5 to 8 data bits
    EXPECT_EQ(p.wSettableStopParity & 0x0002u, 0u);  // no 1.5 stop bits
    EXPECT_NE(p.dwProvCapabilities & 0x0080u, 0u);   // interval time-outs
}

// --- Operations beside a waiting read or write --------------------------------------------------

// Waits (real time, bounded) until the port has a read or write in progress. The port signals no
// start, so this polls for a condition that must come true; no assertion rests on its timing.
bool await_transfer(SerialPort& port) {
    for (int i = 0; i < 1000; ++i) {
        if (port.transfers_in_progress() > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether `f` finished within `limit` (it runs on its own thread either way).
template <class F>
bool finishes_within(std::chrono::seconds limit, std::future<F>& f) {
    return f.wait_for(limit) == std::future_status::ready;
}

// A read or write with a 30 s time-out waits on a silent (or full) line; everything else answers
// meanwhile, and a close wakes it long before its time-out.
TEST_F(SerialPortTest, GettersAndCloseDoNotWaitForAReadOrWriteOnTheLine) {
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        ComPtr<SerialPort> port = make_com<SerialPort>();
        ASSERT_EQ(port->open(pty_.name()), S_OK);
        ASSERT_EQ(port->begin_timeout_edit(), S_OK);
        EXPECT_EQ(port->set_read_total_timeout_constant(30000), S_OK);
        EXPECT_EQ(port->set_write_total_timeout_constant(30000), S_OK);
        ASSERT_EQ(port->end_timeout_edit(), S_OK);

        // Nobody reads the other side of the write: the terminal's buffers fill.
        const std::string big(4 * 1024 * 1024, 'w');
        std::string in(16, '\0');
        DWORD moved = 0;
        HRESULT transfer_hr = S_OK;
        const auto started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration took{};
        // Joined when the scope ends, also when an assertion leaves it early.
        std::jthread transfer([&] {
            transfer_hr = reading ? port->read(reinterpret_cast<BYTE*>(in.data()), 16, &moved)
                                  : port->write(static_cast<DWORD>(big.size()),
                                                reinterpret_cast<const BYTE*>(big.data()), &moved);
            took = std::chrono::steady_clock::now() - started;
        });
        ASSERT_TRUE(await_transfer(*port));

        auto getters = std::async(std::launch::async, [&] {
            DWORD baud = 0;
            BYTE bits = 0;
            std::u16string name;
            DWORD error = 0;
            DWORD waiting = 0;
            return port->baud_rate(&baud) == S_OK && port->byte_size(&bits) == S_OK &&
                   port->name(&name) == S_OK && port->last_error(&error) == S_OK &&
                   port->input_queue(&waiting) == S_OK && port->is_open() &&
                   port->timeouts_in_force().ReadTotalTimeoutConstant == 30000;
        });
        EXPECT_TRUE(finishes_within(std::chrono::seconds(10), getters)) << "a getter waited";
        EXPECT_TRUE(getters.get());

        auto closed = std::async(std::launch::async, [&] { return port->close(); });
        EXPECT_TRUE(finishes_within(std::chrono::seconds(10), closed)) << "close waited";
        EXPECT_EQ(closed.get(), S_OK);
        transfer.join();
        // Woken by the close, not ended by its time-out.
        EXPECT_LT(took, std::chrono::seconds(25));
        EXPECT_EQ(transfer_hr, E_FAIL);
        EXPECT_FALSE(port->is_open());
        EXPECT_EQ(port->transfers_in_progress(), 0);
        // The line is free again for another open.
        ASSERT_EQ(port->open(pty_.name()), S_OK);
        EXPECT_EQ(port->close(), S_OK);
        // What the write left in the terminal goes with the next test's pseudo-terminal.
    }
}

TEST_F(SerialPortTest, AReadWokenByCloseKeepsWhatItHadAndTheNextReadFindsThePortClosed) {
    open_port();
    set_timeouts(0, 0, 30000);
    pty_.send("AB");
    ASSERT_TRUE(await_input(2));
    std::string got(8, '\0');
    DWORD n = 0;
    HRESULT hr = S_OK;
    std::thread reader([&] { hr = port_->read(reinterpret_cast<BYTE*>(got.data()), 8, &n); });
    ASSERT_TRUE(await_transfer(*port_));
    // The close comes once the read holds "AB" and waits for more, not before it took them.
    ASSERT_TRUE(await_input_taken());
    EXPECT_EQ(port_->close(), S_OK);
    reader.join();
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(got.substr(0, n), "AB");
    EXPECT_EQ(read_text(1, &hr), "");
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(last_error_of(*port_), static_cast<DWORD>(EBADF));
}

// --- The port lock ----------------------------------------------------------------------------

// The port lock held here keeps a second taker waiting until another thread releases it; a free
// lock cannot be released again.
void expect_a_second_taker_waits_until_any_thread_releases(SerialPort& port) {
    ASSERT_EQ(port.lock(), S_OK);
    test_support::BlockedWaitProbe probe;
    std::atomic<bool> taken{false};
    std::thread other([&] {
        EXPECT_EQ(port.lock(), S_OK);
        taken = true;
    });
    // The other thread found the lock taken and waits for it.
    EXPECT_TRUE(probe.await_blocked(other.get_id())) << "the second taker did not wait";
    EXPECT_FALSE(taken.load());
    std::thread releaser([&] { EXPECT_EQ(port.unlock(), S_OK); });
    releaser.join();
    other.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(port.unlock(), S_OK);
    EXPECT_EQ(port.unlock(), E_FAIL);
}

TEST_F(SerialPortTest, TheLockKeepsASecondTakerWaitingAndAnyThreadMayReleaseIt) {
    expect_a_second_taker_waits_until_any_thread_releases(*port_);
}

TEST_F(SerialPortTest, EachPortDrawsItsLockFromTheCountedLockTable) {
    const int in_use = CountedLockTable::instance().in_use();
    {
        ComPtr<SerialPort> more = make_com<SerialPort>();
        EXPECT_TRUE(more->uses_counted_lock());
        EXPECT_EQ(CountedLockTable::instance().in_use(), in_use + 1);
    }
    EXPECT_EQ(CountedLockTable::instance().in_use(), in_use);
}

TEST_F(SerialPortTest, APortMadeWithTheTableFullOpensAndLocksWithALockOfItsOwn) {
    std::vector<int> hoarded;
    for (int id; (id = CountedLockTable::instance().create(1, 1)) != 0;) {
        hoarded.push_back(id);
    }
    ComPtr<SerialPort> late = make_com<SerialPort>();
    EXPECT_FALSE(late->uses_counted_lock());
    EXPECT_EQ(late->open(pty_.name()), S_OK) << last_error_of(*late);
    expect_a_second_taker_waits_until_any_thread_releases(*late);
    for (const int id : hoarded) {
        CountedLockTable::instance().destroy(id);
    }
}

}  // namespace
