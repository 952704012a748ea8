// The trace library: the server's only log, for start-up and line failures.
//
// Each message becomes one line in the trace file: the UTC time (2026-12-16T10:22:43.123Z),
// one blank and the message text exactly as given. The file lives in the directory named by
// CALVEX_TRACE_DIR (default: the working directory) under the name last given to
// set_trace_file_name_new ("WCECalvex.tbl" until then). Thread-safe. Callers rely on no
// result: every failure (no directory, no space) is swallowed and the call returns 0.
#pragma once

#include <string>

// Names the trace file (a file name; a directory part is taken as given, below the trace
// directory). Returns 1 on success, 0 otherwise.
int set_trace_file_name_new(const char* file_name);

// Appends `length` bytes of `text` as one line. Returns 1 when written, 0 otherwise.
int save_trace_msg(const char* text, int length);

// Where the next message goes: the trace directory joined with the file name.
std::string trace_file_path();
