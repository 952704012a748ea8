/*
 * Holds each setting in its own atomic, so threads may read while another sets; values are stored
 * as given, without a range check.
 */
#include "common/process_settings.h"

#include <atomic>

namespace {
std::atomic<bool> g_names_case_sensitive{false};
std::atomic<float> g_minimum_rtu_frame_timeout{0.0f};
}  // namespace

bool names_case_sensitive() {
    return g_names_case_sensitive.load();
}
void set_names_case_sensitive(bool on) {
    g_names_case_sensitive.store(on);
}

float minimum_rtu_frame_timeout() {
    return g_minimum_rtu_frame_timeout.load();
}
void set_minimum_rtu_frame_timeout(float seconds) {
    g_minimum_rtu_frame_timeout.store(seconds);
}
