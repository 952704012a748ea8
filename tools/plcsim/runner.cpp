/*
 * Runs the simulator as one poll() loop over the line, a signal pipe and, if enabled, standard
 * input. Bytes from the line go through the framer; whole frames go to the Plc, and the chunks of
 * a reply are queued with absolute times. Each pass sends what is due before it polls, because the
 * head of queue_ and blocked_ then decide how long poll() may sleep and whether it waits for room
 * to write. stop_ ends the loop after a quit command or the end of input.
 */
#include "tools/plcsim/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plcsim {
namespace {

int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it does no more than write(), which is allowed there. errno is
// restored because the interrupted code may be about to read it. A failed write on a full pipe
// loses nothing: the bytes already in it wake poll().
extern "C" void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto n = write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

// Routes SIGTERM and SIGINT into a pipe that poll() watches, so a signal that arrives between
// two polls is not missed.
bool install_signal_pipe() {
    if (g_signal_pipe[0] < 0) {
        if (pipe(g_signal_pipe) != 0) {
            return false;
        }
        for (int fd : g_signal_pipe) {
            // Non-blocking, so the handler can never hang on a full pipe.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    // The handlers go in after the pipe is open, since on_signal() writes to it at once.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A reader of standard output that went away must not kill the simulator mid-frame.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Gives the log a station for bytes that never reach Plc::handle(), or -1 if the number is not
// readable.
int station_of(std::string_view bytes) {
    if (bytes.size() >= 4 && bytes[0] == '(' && bytes[1] == 'A' && bytes[2] >= '0' &&
        bytes[2] <= '9' && bytes[3] >= '0' && bytes[3] <= '9') {
        return (bytes[2] - '0') * 10 + (bytes[3] - '0');
    }
    return -1;
}

}  // namespace

Runner::Runner(Plc& plc, Line& line, FrameLog& log, const LineSettings& settings, bool control)
    : plc_(plc),
      line_(line),
      log_(log),
      settings_(settings),
      control_enabled_(control),
      control_(plc, stats_),
      start_(std::chrono::steady_clock::now()) {}

// Counts from construction on the steady clock, so setting the system time does not shift due
// replies.
std::int64_t Runner::elapsed_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_)
        .count();
}

// Returns false only when a write fails for good. An empty queue, a chunk not yet due and a full
// output buffer all return true.
bool Runner::send_due() {
    blocked_ = false;
    while (!queue_.empty()) {
        auto& t = queue_.front();
        const auto& chunk = t.chunks[t.next];
        if (chunk.at_ns > elapsed_ns()) {
            return true;
        }
        const auto n =
            write(line_.fd(), chunk.bytes.data() + t.written, chunk.bytes.size() - t.written);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Makes loop() wait for POLLOUT instead of a due time.
                blocked_ = true;
                return true;
            }
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "calvex-plcsim: %s: write: %s\n", line_.path().c_str(),
                         std::strerror(errno));
            return false;
        }
        // A write may take part of a chunk; t.written marks where the next attempt goes on.
        t.written += static_cast<std::size_t>(n);
        if (t.written < chunk.bytes.size()) {
            continue;
        }
        t.written = 0;
        if (++t.next == t.chunks.size()) {
            // One log entry per reply, made when its last byte has been handed over.
            log_.write(elapsed_ns(), "tx", t.station, t.bytes, t.note);
            ++stats_.tx_frames;
            queue_.pop_front();
        }
    }
    return true;
}

void Runner::on_request(const std::string& frame, std::int64_t at_ns) {
    ++stats_.rx_frames;
    Outcome out = plc_.handle(frame, settings_.char_time_ns());
    log_.write(at_ns, "rx", out.station, frame,
               out.rx_note.empty() ? "" : "ignored=" + out.rx_note);
    // Ignored requests have no chunks, and the call to back() below needs at least one.
    if (out.chunks.empty()) {
        ++stats_.ignored;
        return;
    }
    // A reply still on its way (a late one) goes first: a half-duplex slave answers in order.
    const std::int64_t base = std::max(at_ns, queue_end_ns_);
    Transmission t;
    t.station = out.station;
    t.note = out.tx_note;
    // Must be read before the chunks are moved away.
    t.bytes = out.line_bytes();
    t.chunks = std::move(out.chunks);
    // From offsets to times since the start. If a request at 100 ms has a reply due at 300 ms, an
    // undelayed reply to one at 150 ms also gets base 300.
    for (auto& c : t.chunks) {
        c.at_ns += base;
    }
    queue_end_ns_ = t.chunks.back().at_ns;
    queue_.push_back(std::move(t));
}

void Runner::on_discarded(const RxEvent& event) {
    ++stats_.discarded;
    log_.write(elapsed_ns(), "rx", station_of(event.bytes), event.bytes,
               "discarded=" + event.reason);
}

// Reads until the line has no more to give, so its descriptor must be non-blocking or the last
// read would hang the loop. End of file counts as a failure.
bool Runner::read_line() {
    for (;;) {
        char buffer[4096];
        const auto n = read(line_.fd(), buffer, sizeof buffer);
        if (n > 0) {
            // Frames that arrive in one read share this time as the end of their request.
            const auto at = elapsed_ns();
            for (const auto& e :
                 framer_.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                if (e.kind == RxEvent::Kind::Frame) {
                    on_request(e.bytes, at);
                } else {
                    on_discarded(e);
                }
            }
            stats_.pending = framer_.pending().size();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        std::fprintf(stderr, "calvex-plcsim: %s: %s\n", line_.path().c_str(),
                     n == 0 ? "end of file" : std::strerror(errno));
        return false;
    }
}

// Does a single read per call, after poll() has reported input. An incomplete line waits in input_
// for the next call.
bool Runner::read_control() {
    char buffer[4096];
    const auto n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
        // End of input ends the simulator; an unterminated last line still counts.
        if (!input_.empty()) {
            input_ += '\n';
        } else {
            stop_ = true;
            return true;
        }
    } else {
        input_.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t newline;
    // Commands that follow a quit in the same input are not run.
    while (!stop_ && (newline = input_.find('\n')) != std::string::npos) {
        std::string command = input_.substr(0, newline);
        input_.erase(0, newline + 1);
        if (!command.empty() && command.back() == '\r') {
            command.pop_back();
        }
        const auto result = control_.execute(command);
        std::printf("%s\n", result.reply.c_str());
        // Standard output is fully buffered when it is a pipe, and a program waiting for the
        // answer would not see it.
        std::fflush(stdout);
        stop_ = result.quit;
    }
    if (n == 0) {
        stop_ = true;
    }
    // Complete lines are gone by now unless a quit cut the loop short, so this bounds a line that
    // never ends.
    if (input_.size() > 65536) {
        std::printf("error: command line too long\n");
        std::fflush(stdout);
        input_.clear();
    }
    return true;
}

// Returns the exit code: 0 after a signal, a quit or the end of input, 1 after a failure.
int Runner::run() {
    if (!install_signal_pipe()) {
        std::fprintf(stderr, "calvex-plcsim: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    const int code = loop();
    // A request cut off by the end still shows in the log.
    if (!framer_.pending().empty()) {
        log_.write(elapsed_ns(), "rx", station_of(framer_.pending()), framer_.pending(),
                   "discarded=unfinished");
    }
    return code;
}

int Runner::loop() {
    while (!stop_) {
        if (!send_due()) {
            return 1;
        }
        int timeout_ms = -1;
        // With nothing queued, or with the line blocked, poll() sleeps until a descriptor wakes
        // it. Otherwise 1,500,000 ns to go become 2 ms.
        if (!queue_.empty() && !blocked_) {
            const auto& t = queue_.front();
            const auto wait_ns = t.chunks[t.next].at_ns - elapsed_ns();
            // Rounded up: a paced or late byte never leaves early.
            timeout_ms = wait_ns <= 0 ? 0 : static_cast<int>((wait_ns + 999'999) / 1'000'000);
        }
        pollfd fds[3] = {};
        // POLLOUT is asked for only while blocked; a writable line would otherwise end each poll()
        // at once.
        fds[0] = {line_.fd(), static_cast<short>(POLLIN | (blocked_ ? POLLOUT : 0)), 0};
        fds[1] = {g_signal_pipe[0], POLLIN, 0};
        // poll() skips an entry whose descriptor is -1.
        fds[2] = {control_enabled_ ? STDIN_FILENO : -1, POLLIN, 0};
        const int r = poll(fds, 3, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "calvex-plcsim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        // A signal goes before line and control input, and replies still queued are not sent.
        if (fds[1].revents != 0) {
            return 0;
        }
        // Errors and hang-ups go to read_line() too, where the read reports the cause.
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !read_line()) {
            return 1;
        }
        if (fds[2].revents != 0 && !read_control()) {
            return 1;
        }
    }
    return 0;
}

}  // namespace plcsim
