/*
 * Appends timestamped lines to a trace file that is opened and closed again for each message. The
 * shared state is the file name, guarded by one mutex; the directory is read from the environment
 * whenever a path is built. Saving holds the mutex from the path lookup to the close, so threads
 * of this process write one line after another.
 */
#include "platform/trace/trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/sync/clock.h"

namespace {
// Lock order: a leaf, taken under any lock (the core's, when reading the settings traces).
std::mutex g_mutex;
std::string g_file_name = "WCECalvex.tbl";

// The caller holds g_mutex; it is not recursive, so it must not be locked again here.
std::string path_locked() {
    const char* dir = std::getenv("CALVEX_TRACE_DIR");
    if (dir == nullptr || *dir == '\0') {
        return g_file_name;
    }
    std::string p = dir;
    if (p.back() != '/') {
        p += '/';
    }
    return p + g_file_name;
}

std::string timestamp() {
    const std::int64_t ms = filetime_to_unix_ms(current_clock().now());
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}
}  // namespace

int set_trace_file_name_new(const char* file_name) {
    if (file_name == nullptr || *file_name == '\0') {
        return 0;
    }
    std::lock_guard lock(g_mutex);
    g_file_name = file_name;
    return 1;
}

int save_trace_msg(const char* text, int length) {
    if (text == nullptr || length < 0) {
        return 0;
    }
    std::string line = timestamp();
    line += ' ';
    line.append(text, static_cast<std::size_t>(length));
    line += '\n';
    std::lock_guard lock(g_mutex);
    std::FILE* f = std::fopen(path_locked().c_str(), "ab");
    if (f == nullptr) {
        return 0;
    }
    const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    // fclose flushes buffered bytes, so a full disk may show only here; it runs first to close the
    // file even after a short write.
    return (std::fclose(f) == 0 && ok) ? 1 : 0;
}

std::string trace_file_path() {
    std::lock_guard lock(g_mutex);
    return path_locked();
}
