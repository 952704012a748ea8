// The two settings that are process-wide rather than held by the server core: the core sets
// them at each initialisation, the address space and the serial framing read them.
#pragma once

// Whether names in the address space are compared with regard to case (default: not).
bool names_case_sensitive();
void set_names_case_sensitive(bool on);

// Lower bound of the inter-character time-out in framing mode 1, in seconds (default 0).
float minimum_rtu_frame_timeout();
void set_minimum_rtu_frame_timeout(float seconds);
