// calvex-plcsim end to end: the real executable on a pseudo-terminal, driven through its control
// channel, with requests sent and replies read over the terminal like a master does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/oracles.h"

// Launches the simulator executable and works on it from two sides, as the master on its serial
// line and as the operator on its standard input, then compares replies, answers and log lines
// with exact strings. The process wrapper owns the child and the parent's pipe ends, and the
// fixture adds a log file and the opened terminal, so a fixture test has to call start before it
// sends anything. Replies and command answers both go through one polling reader with a deadline,
// which turns silence into a failed comparison. Before a running simulator's log is read, a ping
// has to be answered, because the file is written by another process.
extern char** environ;

namespace {

constexpr int kWaitMs = 5000;  // generous bound for anything the simulator should do "at once"

// The test's own sum check and frame builder (the shared oracle).
std::string frame_of(const std::string& head_and_body) {
    // The argument ends with the last body character; the ampersand, two sum digits, closing
    // parenthesis and CR are added, so (A01DRD0100,02 becomes (A01DRD0100,02&19)\r.
    return test_support::framed(head_and_body);
}

// How the log shows bytes: CR as \r, anything but printable ASCII other than space and
// backslash as \xHH.
std::string logged(const std::string& bytes) {
    std::string out;
    // The unsigned type matters from 0x80 up: a negative char would be printed as FFFFFF80, which
    // the five-byte buffer would cut to \xFF.
    for (unsigned char c : bytes) {
        char hex[5];
        if (c == '\r') {
            out += "\\r";
        } else if (c > ' ' && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

// Reads what is available on fd into buffer until pred(buffer) holds or the time is up.
template <typename Pred>
bool read_until(int fd, std::string& buffer, Pred pred, int timeout_ms = kWaitMs) {
    // One deadline covers the whole call. Each pass polls only for the time still left, so bytes
    // trickling in cannot extend the wait.
    const auto start = std::chrono::steady_clock::now();
    // The predicate is tested before reading, so bytes kept from an earlier call can satisfy it at
    // once. A predicate that never holds turns the call into a drain up to end of file or the time
    // limit.
    while (!pred(buffer)) {
        const auto left = timeout_ms - ms_since(start);
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        char chunk[512];
        const auto n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            // EAGAIN can come from the fixture's nonblocking terminal and leads back to poll. A
            // result of 0 is end of file and ends the wait.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            return false;
        }
        // A chunk may reach past what the predicate looks for, for instance into a second reply.
        // Callers that read piece by piece keep the surplus in their buffer.
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// The simulator as a child process with its standard streams on pipes.
class Simulator {
  public:
    // A child not yet collected is killed and reaped, so a test that stops at a failed assertion
    // leaves neither a running simulator nor a zombie. After wait_exit has collected it, pid_ is
    // -1 and no signal goes to a process id that may have been reused.
    ~Simulator() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // Connects three pipes to the child's standard streams and keeps the parent's ends. True means
    // only that the process was launched: one that rejects its options also gives true and reports
    // through wait_exit. Call it once per object, since pid and descriptors are overwritten.
    bool start(const std::vector<std::string>& args) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // File actions run in the order they were added, so the originals are closed only after
        // the duplicates are in place. If the child kept its copy of in[1], its standard input
        // would not end when close_input closes the parent's.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
        std::vector<std::string> all{CALVEX_PLCSIM_EXE};
        all.insert(all.end(), args.begin(), args.end());
        // These pointers lead into the strings of all, which must therefore be complete before the
        // first is taken and must outlive the spawn call.
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc =
            posix_spawn(&pid_, CALVEX_PLCSIM_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // If the parent kept the child's ends, its reads of standard output and error would not
        // see end of file after the child exits and would run into their time limits.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        // A failed spawn leaves the stored process id unspecified, and the destructor must not
        // signal it.
        if (rc != 0) {
            pid_ = -1;
        }
        return rc == 0;
    }

    // One line of standard output, without its newline.
    std::optional<std::string> line() {
        // No value means that no complete line came before the deadline or the end of the stream;
        // a partial line stays in the buffer.
        if (!read_until(out_, out_buffer_,
                        [](const std::string& b) { return b.find('\n') != std::string::npos; })) {
            return std::nullopt;
        }
        const auto nl = out_buffer_.find('\n');
        std::string l = out_buffer_.substr(0, nl);
        out_buffer_.erase(0, nl + 1);
        return l;
    }

    // Takes the next output line as the answer, so earlier lines, first of all the device path
    // printed at startup, must have been read. Failures come back as text in parentheses and show
    // up in the caller's comparison.
    std::string command(const std::string& text) {
        const std::string l = text + "\n";
        if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
            return "(write failed)";
        }
        return line().value_or("(no answer)");
    }

    // Gives the child end of file on its standard input. Resetting in_ keeps the destructor from
    // closing a number that may by then belong to another descriptor.
    void close_input() {
        close(in_);
        in_ = -1;
    }

    // Exit status, or -1 if the process did not end in time.
    int wait_exit(int timeout_ms = kWaitMs) {
        const auto start = std::chrono::steady_clock::now();
        while (ms_since(start) < timeout_ms) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                // Death by signal gives 128 plus the signal number, so an uncaught SIGTERM (15)
                // yields 143 and cannot pass for an exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Drains until end of file or for 200 ms. Once the child has exited, the rest of the pipe is
    // read without waiting out that time.
    std::string all_stderr() {
        std::string text;
        read_until(
            err_, text, [](const std::string&) { return false; }, 200);
        return text;
    }
    // Starts with out_buffer_, because line may have read ahead into text it has not returned yet.
    std::string rest_of_stdout() {
        std::string text = out_buffer_;
        read_until(
            out_, text, [](const std::string&) { return false; }, 200);
        return text;
    }

    // This is -1 before a start and after wait_exit has collected the child. Passed to kill, -1
    // would address every process the caller may signal.
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buffer_;
};

// A file name of this test process alone: the same tests may run in other processes at once.
std::string unique_path(const std::string& name) {
    return ::testing::TempDir() + "plcsim_e2e_" + std::to_string(getpid()) + "_" + name;
}

// The fields stand in file order. The station is "--" where none applies, bytes keeps its escapes,
// and the note is empty if the line ends after the bytes.
struct LogLine {
    double seconds = 0;
    std::string direction;
    std::string station;
    std::string bytes;
    std::string note;
};

// A file that cannot be opened gives an empty vector, so callers assert the size before indexing.
std::vector<LogLine> read_log(const std::string& path) {
    std::vector<LogLine> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') {
            continue;
        }
        std::istringstream fields(text);
        LogLine l;
        // Splitting at blanks works because the byte field holds none: a space in the data is
        // logged as \x20.
        fields >> l.seconds >> l.direction >> l.station >> l.bytes;
        // Without a note, ws reaches the end of the text, getline reads nothing and l.note stays
        // empty.
        std::getline(fields >> std::ws, l.note);
        lines.push_back(l);
    }
    return lines;
}

// Each test gets its own simulator, log and terminal, and passes its options to start. The
// simulator is still running in TearDown unless the test ended it; the member's destructor stops
// it afterwards.
class PlcsimEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        log_path = unique_path(std::string(info->name()) + ".log");
        std::remove(log_path.c_str());
    }
    void TearDown() override {
        if (pty >= 0) {
            close(pty);
        }
        std::remove(log_path.c_str());
    }

    // Starts the simulator with a log and opens its pseudo-terminal as a master does.
    void start(std::vector<std::string> args, speed_t speed = B9600) {
        args.push_back("--log");
        args.push_back(log_path);
        ASSERT_TRUE(sim.start(args));
        // The first output line names the terminal. Reading it here also keeps later answers
        // paired with their commands.
        const auto path = sim.line();
        ASSERT_TRUE(path.has_value()) << sim.all_stderr();
        ASSERT_EQ(path->rfind("/dev/", 0), 0U) << *path;
        // O_NOCTTY keeps this from becoming the test's controlling terminal; O_NONBLOCK makes a
        // read with nothing waiting return EAGAIN.
        pty = open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(pty, 0) << *path;
        termios t{};
        ASSERT_EQ(tcgetattr(pty, &t), 0);
        // Raw mode passes bytes unchanged. With ICRNL the CR of a reply would arrive as a newline
        // and receive would miss its end; with ECHO replies would travel back to the simulator.
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        ASSERT_EQ(tcsetattr(pty, TCSANOW, &t), 0);
    }

    void send(const std::string& bytes) {
        ASSERT_EQ(write(pty, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything up to and including the next CR.
    std::string receive() {
        // The result is left unchecked: after a timeout the caller gets whatever arrived, so a
        // missing reply appears as an empty or short string.
        read_until(pty, received,
                   [](const std::string& b) { return b.find('\r') != std::string::npos; });
        const auto cr = received.find('\r');
        const auto n = cr == std::string::npos ? received.size() : cr + 1;
        std::string reply = received.substr(0, n);
        received.erase(0, n);
        return reply;
    }

    // Returns the next reply on the line, so replies to earlier requests must have been taken
    // first.
    std::string transact(const std::string& request) {
        send(request);
        return receive();
    }

    // The log after every frame so far: the answer to a control command comes after the loop
    // has logged everything it sent before.
    std::vector<LogLine> synced_log() {
        EXPECT_EQ(sim.command("ping"), "ok");
        return read_log(log_path);
    }

    Simulator sim;
    int pty = -1;
    std::string received;  // bytes read from the line beyond the last reply taken
    std::string log_path;
};

TEST_F(PlcsimEndToEnd, ServesReadsAndWritesAndLogsTheExactBytes) {
    start({"--station", "1"});
    EXPECT_EQ(sim.command("set 1 D 100 1234 ABCD"), "ok");
    const auto read_request = frame_of("(A01DRD0100,02");
    // Pins the oracle to a literal: the characters from the parenthesis to the ampersand add up to
    // 793, or 0x319, and the low byte is 19.
    EXPECT_EQ(read_request, "(A01DRD0100,02&19)\r");
    EXPECT_EQ(transact(read_request), frame_of("(A01DR1234ABCD"));

    const auto write_request = frame_of("(A01DWD0102,2,0042,BEEF");
    EXPECT_EQ(transact(write_request), "(A01ST&97)\r");
    EXPECT_EQ(sim.command("get 1 D 102 2"), "ok 0042 BEEF");

    EXPECT_EQ(transact(frame_of("(A01DWT0003,1,0064,00")), "(A01ST&97)\r");
    EXPECT_EQ(transact(frame_of("(A01DWT0003,1,0001")), "(A01ST&97)\r");
    // Timers 3 and 4 give their values first, 0064 and 0000, then their statuses, 01 and 00.
    EXPECT_EQ(transact(frame_of("(A01DRT0003,02")), frame_of("(A01DR006400000100"));

    const auto log = synced_log();
    ASSERT_EQ(log.size(), 10U);
    EXPECT_EQ(log[0].direction, "rx");
    EXPECT_EQ(log[0].station, "01");
    EXPECT_EQ(log[0].bytes, "(A01DRD0100,02&19)\\r");
    EXPECT_EQ(log[1].direction, "tx");
    EXPECT_EQ(log[1].bytes, logged(frame_of("(A01DR1234ABCD")));
    EXPECT_EQ(log[2].bytes, logged(write_request));
    EXPECT_EQ(log[3].bytes, "(A01ST&97)\\r");
    for (std::size_t i = 1; i < log.size(); ++i) {
        EXPECT_GE(log[i].seconds, log[i - 1].seconds);
        EXPECT_EQ(log[i].direction, i % 2 == 0 ? "rx" : "tx");
        EXPECT_EQ(log[i].note, "");
    }
}

TEST_F(PlcsimEndToEnd, StationsNotServedStaySilentAndErrorsAreAnswered) {
    // The number after the colon is the PLC type. Type 0 offers ZW and type 2 does not, so the
    // same read succeeds on station 3 and fails on station 4.
    start({"--station", "3:0", "--station", "4:2"});
    EXPECT_EQ(sim.command("stations"), "ok 03:0 04:2");
    // Nothing comes back for station 9: the next bytes on the line are station 3's reply.
    send(frame_of("(A09DRD0000,01"));
    EXPECT_EQ(transact(frame_of("(A03DRZW0000,01")), frame_of("(A03DR0000"));
    EXPECT_EQ(transact(frame_of("(A04DRZW0000,01")), frame_of("(A04CE0004"));
    EXPECT_EQ(sim.command("errcmd 4 DW"), "ok DW");
    EXPECT_EQ(sim.command("errcode 4 range 0105"), "ok 0105");
    EXPECT_EQ(transact(frame_of("(A04DRD9999,02")), frame_of("(A04DW0105"));

    const auto log = synced_log();
    // One ignored request and three answered ones make 1 + 3 * 2 = 7 lines, with the replies at 2,
    // 4 and 6.
    ASSERT_EQ(log.size(), 7U);
    EXPECT_EQ(log[0].station, "09");
    EXPECT_EQ(log[0].note, "ignored=not-served");
    EXPECT_EQ(log[4].note, "error=designator");
    EXPECT_EQ(log[6].note, "error=range");
    EXPECT_EQ(sim.command("stats"), "ok rx=4 tx=3 ignored=1 discarded=0 pending=0");
}

TEST_F(PlcsimEndToEnd, NoiseFromTheMasterIsDiscardedAndLogged) {
    start({});
    send(std::string("xy \x01", 4));
    EXPECT_EQ(transact(frame_of("(A01DRD0000,01")), frame_of("(A01DR0000"));
    const auto log = synced_log();
    ASSERT_EQ(log.size(), 3U);
    EXPECT_EQ(log[0].station, "--");
    EXPECT_EQ(log[0].bytes, "xy\\x20\\x01");
    EXPECT_EQ(log[0].note, "discarded=noise");
}

TEST_F(PlcsimEndToEnd, LateReplyComesAtLeastTheTurnaroundAfterTheRequest) {
    start({});
    EXPECT_EQ(sim.command("fault 1 late 300").rfind("ok ", 0), 0U);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(transact(frame_of("(A01DRD0000,01")), frame_of("(A01DR0000"));
    EXPECT_GE(ms_since(sent), 300);
    const auto log = synced_log();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[1].note, "late=300");
    // Logged times are cut to microseconds, so a difference can come out almost one microsecond
    // short; the margin also covers floating-point rounding.
    EXPECT_GE(log[1].seconds - log[0].seconds, 0.300 - 1e-5);
}

TEST_F(PlcsimEndToEnd, ARequestBehindALateReplyIsAnsweredAfterIt) {
    start({"--station", "1", "--station", "2"});
    EXPECT_EQ(sim.command("fault 1 late 300").rfind("ok ", 0), 0U);
    EXPECT_EQ(sim.command("set 2 D 0 0002"), "ok");
    send(frame_of("(A01DRD0000,01"));
    send(frame_of("(A02DRD0000,01"));
    EXPECT_EQ(receive(), frame_of("(A01DR0000"));
    EXPECT_EQ(receive(), frame_of("(A02DR0002"));
    const auto log = synced_log();
    ASSERT_EQ(log.size(), 4U);
    EXPECT_EQ(log[2].station, "01");
    EXPECT_EQ(log[3].station, "02");
    // The second reply waits for the first, which is late by 300 ms after its request.
    EXPECT_GE(log[2].seconds - log[0].seconds, 0.300 - 1e-5);
    EXPECT_GE(log[3].seconds, log[2].seconds);
}

TEST_F(PlcsimEndToEnd, PacedReplyTakesTheCharacterTimeOfItsBaudRate) {
    start({"--baud", "1200", "--line", "8N1"}, B1200);
    EXPECT_EQ(sim.command("fault 1 pace on").rfind("ok ", 0), 0U);
    const auto reply = frame_of("(A01DR" + std::string(32, '0'));  // 43 characters
    EXPECT_EQ(transact(frame_of("(A01DRD0000,08")), reply);
    const auto log = synced_log();
    ASSERT_EQ(log.size(), 2U);
    // 10 bits a character at 1200 baud.
    const double bound = static_cast<double>(reply.size()) * 10.0 / 1200.0;
    // 43 * 10 / 1200 is about 0.358 s. This is a lower bound only, since scheduling can add to it.
    EXPECT_GE(log[1].seconds - log[0].seconds, bound - 1e-5);
    EXPECT_EQ(log[1].note, "pace");
}

TEST_F(PlcsimEndToEnd, SplitReplyArrivesWholeAfterItsPauses) {
    start({});
    EXPECT_EQ(sim.command("fault 1 split 3 100").rfind("ok ", 0), 0U);
    EXPECT_EQ(transact(frame_of("(A01DRD0000,02")), frame_of("(A01DR00000000"));
    const auto log = synced_log();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[1].note, "split=3/100");
    // Three pieces have two pauses of 100 ms between them.
    EXPECT_GE(log[1].seconds - log[0].seconds, 0.200 - 1e-5);
}

TEST_F(PlcsimEndToEnd, NoiseBeforeTheReplyHoldsNeitherParenthesisNorCr) {
    start({"--seed", "42"});
    EXPECT_EQ(sim.command("fault 1 noise 200").rfind("ok ", 0), 0U);
    const auto expected = frame_of("(A01DR0000");
    for (int i = 0; i < 5; ++i) {
        const auto bytes = transact(frame_of("(A01DRD0000,01"));
        ASSERT_EQ(bytes.size(), 200 + expected.size());
        EXPECT_EQ(bytes.substr(200), expected);
        EXPECT_EQ(bytes.substr(0, 200).find_first_of("(\r"), std::string::npos);
        const auto log = synced_log();
        ASSERT_EQ(log.size(), 2U * (i + 1));
        EXPECT_EQ(log.back().bytes, logged(bytes));
        EXPECT_EQ(log.back().note, "noise=200");
    }
}

TEST_F(PlcsimEndToEnd, FaultsSwitchAtRunTime) {
    start({});
    EXPECT_EQ(sim.command("set 1 D 0 0001"), "ok");
    const auto read = frame_of("(A01DRD0000,01");
    const auto good = frame_of("(A01DR0001");

    EXPECT_EQ(sim.command("fault 1 badsum on").rfind("ok ", 0), 0U);
    auto bad = good;
    const auto right = std::stoul(good.substr(good.size() - 4, 2), nullptr, 16);
    char wrong[3];
    // The mask makes FF wrap to 00, so the result always fits two digits.
    std::snprintf(wrong, sizeof wrong, "%02lX", (right + 1) & 0xFFUL);
    bad.replace(bad.size() - 4, 2, wrong);
    EXPECT_EQ(transact(read), bad);

    EXPECT_EQ(sim.command("fault 1 none").rfind("ok ", 0), 0U);
    EXPECT_EQ(sim.command("fault 1 error on").rfind("ok ", 0), 0U);
    EXPECT_EQ(transact(read), frame_of("(A01CE0006"));

    // No reply for the next request only.
    EXPECT_EQ(sim.command("fault 1 none").rfind("ok ", 0), 0U);
    EXPECT_EQ(sim.command("fault 1 noreply on"),
              "ok noreply=on late=0 badsum=off error=off noise=0 split=0/0 pace=off for=0");
    EXPECT_EQ(sim.command("fault 1 for 1").rfind("ok noreply=on", 0), 0U);
    send(read);
    // The first of the two identical requests stays unanswered, so this reply belongs to the
    // second.
    EXPECT_EQ(transact(read), good);
    EXPECT_EQ(sim.command("faults 1"),
              "ok noreply=off late=0 badsum=off error=off noise=0 split=0/0 pace=off for=0");

    const auto log = synced_log();
    ASSERT_EQ(log.size(), 7U);
    EXPECT_EQ(log[1].note, "badsum");
    EXPECT_EQ(log[3].note, "error=fault");
    EXPECT_EQ(log[4].note, "ignored=noreply");
    EXPECT_EQ(log[5].direction, "rx");
    EXPECT_EQ(log[6].bytes, logged(good));
}

TEST_F(PlcsimEndToEnd, LoadsTheRegisterImageAtStart) {
    const auto image = unique_path("image.txt");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the simulator starts.
    std::ofstream(image) << "# test image\n01 D 7 00FF 0100\n01 Y 18 1\n01 CS 2 1\n";
    start({"--image", image});
    EXPECT_EQ(transact(frame_of("(A01DRD0007,02")), frame_of("(A01DR00FF0100"));
    EXPECT_EQ(transact(frame_of("(A01DRYW0001,01")), frame_of("(A01DR0004"));
    EXPECT_EQ(transact(frame_of("(A01DRC0002,01")), frame_of("(A01DR000001"));
    std::remove(image.c_str());
}

TEST_F(PlcsimEndToEnd, EndOfInputEndsTheSimulator) {
    start({});
    sim.close_input();
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST_F(PlcsimEndToEnd, QuitEndsTheSimulatorAndLogsAnUnfinishedRequest) {
    start({});
    send("(A01DR");
    const auto start = std::chrono::steady_clock::now();
    std::string stats;
    // Terminal and control pipe have no common order, so stats is asked again until the six bytes
    // have arrived.
    while ((stats = sim.command("stats")).find("pending=6") == std::string::npos &&
           ms_since(start) < kWaitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(stats, "ok rx=0 tx=0 ignored=0 discarded=0 pending=6");
    EXPECT_EQ(sim.command("quit"), "ok bye");
    EXPECT_EQ(sim.wait_exit(), 0);
    const auto log = read_log(log_path);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].bytes, "(A01DR");
    EXPECT_EQ(log[0].note, "discarded=unfinished");
}

TEST_F(PlcsimEndToEnd, WithoutControlItServesUntilSigterm) {
    start({"--no-control"});
    // With control enabled this would end the simulator; the exchange below shows that it goes on
    // serving.
    sim.close_input();
    EXPECT_EQ(transact(frame_of("(A01DRD0000,01")), frame_of("(A01DR0000"));
    ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(PlcsimCommandLine, ServesAnExistingDeviceGivenByPath) {
    // A pseudo-terminal of the test's own stands in for a serial device; the test talks on
    // its other side.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string device = ptsname(master);
    Simulator sim;
    ASSERT_TRUE(sim.start({"--device", device, "--baud", "19200", "--line", "7E2"}));
    EXPECT_EQ(sim.line(), device);
    // The simulator has put the device into raw mode at the given speed.
    EXPECT_EQ(sim.command("ping"), "ok");
    const int slave = open(device.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    // (Linux pseudo-terminals keep 8 bits without parity whatever is set; a real device
    // takes the character format too.)
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0U);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0U);
    // The simulator keeps its own descriptor on the device, so closing this one does not hang up
    // the line.
    close(slave);

    const auto request = frame_of("(A01DWD0000,1,00AB");
    ASSERT_EQ(write(master, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    read_until(master, reply,
               [](const std::string& b) { return b.find('\r') != std::string::npos; });
    EXPECT_EQ(reply, "(A01ST&97)\r");
    EXPECT_EQ(sim.command("get 1 D 0"), "ok 00AB");
    EXPECT_EQ(sim.command("quit"), "ok bye");
    EXPECT_EQ(sim.wait_exit(), 0);
    close(master);
}

TEST(PlcsimCommandLine, ADeviceThatCannotBeOpenedExitsWithCodeOne) {
    Simulator sim;
    ASSERT_TRUE(sim.start({"--device", "/nonexistent/tty"}));
    EXPECT_EQ(sim.wait_exit(), 1);
    const auto err = sim.all_stderr();
    EXPECT_EQ(err.rfind("calvex-plcsim: /nonexistent/tty", 0), 0U) << err;
    EXPECT_EQ(sim.rest_of_stdout(), "");
}

TEST(PlcsimCommandLine, BadOptionsExitWithCodeTwoAndOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--baud", "12345"},
        {"--station", "100"},
        {"--image", "/nonexistent/plcsim-image"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        Simulator sim;
        ASSERT_TRUE(sim.start(args));
        EXPECT_EQ(sim.wait_exit(), 2);
        const auto err = sim.all_stderr();
        EXPECT_EQ(err.rfind("calvex-plcsim: ", 0), 0U) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(sim.rest_of_stdout(), "");
    }
}

TEST(PlcsimCommandLine, HelpExitsZero) {
    Simulator sim;
    ASSERT_TRUE(sim.start({"--help"}));
    const auto first = sim.line();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rfind("Usage: calvex-plcsim", 0), 0U);
    // Reading the text before waiting keeps the child from blocking on a full pipe.
    EXPECT_NE(sim.rest_of_stdout().find("fault N noreply on|off"), std::string::npos);
    EXPECT_EQ(sim.wait_exit(), 0);
}

}  // namespace
