// End to end: the serial port talks to calvex-plcsim, a simulated PLC on a pseudo-terminal,
// with the driver's own request builder and reply receiver.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "driver/areas.h"
#include "driver/byte_buffer.h"
#include "driver/frames.h"
#include "driver/serial_port.h"
#include "tests/driver/serial_test_support.h"

extern char** environ;

namespace {

using serial_test::TempDir;

// calvex-plcsim as a child with its control channel (standard input and output) on pipes.
class Simulator {
  public:
    explicit Simulator(std::vector<std::string> args) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        args.insert(args.begin(), CALVEX_PLCSIM_EXE);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc =
            ::posix_spawn(&pid_, CALVEX_PLCSIM_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_sim_ = in[1];
        from_sim_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << CALVEX_PLCSIM_EXE;
        }
    }
    ~Simulator() {
        if (to_sim_ >= 0) {
            ::close(to_sim_);  // end of input: the simulator exits
        }
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (i == 99) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                }
            }
        }
        if (from_sim_ >= 0) {
            ::close(from_sim_);
        }
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // One line of the simulator's standard output, "" when none comes within 10 s.
    std::string line() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            const auto nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return l;
            }
            pollfd p{from_sim_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[512];
            const ssize_t n = ::read(from_sim_, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            buffered_.append(buf, static_cast<std::size_t>(n));
        }
        return {};
    }

    // Sends a control command and returns its answer.
    std::string command(const std::string& text) {
        const std::string l = text + "\n";
        EXPECT_EQ(::write(to_sim_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        return line();
    }

  private:
    pid_t pid_ = -1;
    int to_sim_ = -1;
    int from_sim_ = -1;
    std::string buffered_;
};

class SerialPlcsimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = sim_.line();
        ASSERT_FALSE(path_.empty()) << "the simulator named no line";
        SerialSettings s;
        s.file_name = utf8_to_utf16(path_);
        s.baud_rate = 9600;
        s.byte_size = 8;
        s.framing_mode = 0;
        ASSERT_EQ(create_serial_port(s, &port_), S_OK);
        // What a transaction does before it sends: its total time-outs.
        ASSERT_EQ(port_->begin_timeout_edit(), S_OK);
        port_->set_read_total_timeout_multiplier(0);
        port_->set_read_total_timeout_constant(2000);
        port_->set_write_total_timeout_multiplier(0);
        port_->set_write_total_timeout_constant(2000);
        ASSERT_EQ(port_->end_timeout_edit(), S_OK);
    }

    // One exchange as a transaction makes it: lock, purge, write the frame, receive the reply.
    HRESULT exchange(const ByteBuffer& request, ByteBuffer* reply, ReplyStatus* status) {
        EXPECT_EQ(port_->lock(), S_OK);
        EXPECT_EQ(port_->purge(PURGE_RXCLEAR), S_OK);
        DWORD written = 0;
        EXPECT_EQ(port_->write(static_cast<DWORD>(request.size()), request.data(), &written), S_OK);
        EXPECT_EQ(written, request.size());
        DWORD system_error = 0;
        const HRESULT hr = receive_reply(*port_, *reply, &system_error, status);
        EXPECT_EQ(port_->unlock(), S_OK);
        return hr;
    }

    TempDir dir_;
    Simulator sim_{{"--station", "1:2"}};
    std::string path_;
    ComPtr<SerialPort> port_;
};

TEST_F(SerialPlcsimTest, AReadRequestGetsTheRegistersOfThePlc) {
    ASSERT_EQ(sim_.command("set 1 D 100 1234 ABCD").substr(0, 2), "ok");
    const BlockAddress block{kAreaD, 100, 2};
    ByteBuffer request;
    ASSERT_EQ(build_read_request(block, StationAddress{1, 2}, &request), S_OK);
    EXPECT_EQ(request.text().substr(0, 12), "(A01DRD0100,");

    ByteBuffer reply;
    ReplyStatus status = ReplyStatus::kReadFailed;
    ASSERT_EQ(exchange(request, &reply, &status), S_OK) << reply_status_text(status);
    EXPECT_EQ(status, ReplyStatus::kData);
    std::array<WORD, 2> values{};
    ASSERT_EQ(decode_words(block, reply.bytes(), 100, values), S_OK);
    EXPECT_EQ(values[0], 0x1234);
    EXPECT_EQ(values[1], 0xABCD);

    // A second exchange on the same port sees the PLC's new values.
    ASSERT_EQ(sim_.command("set 1 D 101 0042").substr(0, 2), "ok");
    ASSERT_EQ(exchange(request, &reply, &status), S_OK) << reply_status_text(status);
    ASSERT_EQ(decode_words(block, reply.bytes(), 100, values), S_OK);
    EXPECT_EQ(values[1], 0x0042);
}

TEST_F(SerialPlcsimTest, AReplySplitWithPausesIsStillReceivedWhole) {
    ASSERT_EQ(sim_.command("set 1 D 0 BEEF").substr(0, 2), "ok");
    // Pauses well below the one-second inter-character time-out of framing mode 0.
    ASSERT_EQ(sim_.command("fault 1 split 3 100").substr(0, 2), "ok");
    const BlockAddress block{kAreaD, 0, 1};
    ByteBuffer request;
    ASSERT_EQ(build_read_request(block, StationAddress{1, 2}, &request), S_OK);
    ByteBuffer reply;
    ReplyStatus status = ReplyStatus::kReadFailed;
    ASSERT_EQ(exchange(request, &reply, &status), S_OK) << reply_status_text(status);
    std::array<WORD, 1> value{};
    ASSERT_EQ(decode_words(block, reply.bytes(), 0, value), S_OK);
    EXPECT_EQ(value[0], 0xBEEF);
}

TEST_F(SerialPlcsimTest, AStationThatDoesNotAnswerEndsInATimeoutNotASystemError) {
    ASSERT_EQ(port_->begin_timeout_edit(), S_OK);
    port_->set_read_total_timeout_constant(300);
    ASSERT_EQ(port_->end_timeout_edit(), S_OK);
    ByteBuffer request;
    ASSERT_EQ(build_read_request(BlockAddress{kAreaD, 0, 1}, StationAddress{7, 2}, &request), S_OK);
    ByteBuffer reply;
    ReplyStatus status = ReplyStatus::kData;
    EXPECT_EQ(exchange(request, &reply, &status), E_FAIL);
    EXPECT_EQ(status, ReplyStatus::kTimedOut);
    DWORD error = 1;
    EXPECT_EQ(port_->last_error(&error), S_OK);
    EXPECT_EQ(error, 0u);
}

}  // namespace
