// The tag statistics a scanner computes on demand by walking its tags; they feed the
// diagnostics counters of the same names.
#pragma once

#include "common/types.h"

struct TagStatistics {
    DWORD tags = 0;                     // tags in the table
    DWORD dormant_tags = 0;             // client reference count 0
    DWORD requested_tags = 0;           // tags - dormant tags
    DWORD expired_tags = 0;             // value expired
    DWORD good_tags = 0;                // cached value of good quality
    DWORD bad_tags = 0;                 // cached value of bad quality
    DWORD foreground_tags = 0;          // at least one foreground request
    DWORD background_tags = 0;          // at least one background request
    DWORD foreground_only_tags = 0;     // foreground and no background requests
    DWORD background_only_tags = 0;     // background and no foreground requests
    DWORD background_expired_tags = 0;  // background, no foreground, value expired
};
