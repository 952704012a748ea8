// calvex-poll's --config form: the items of a configuration file read, written or subscribed to
// through the server's own path (loader, scanner, tags, operations, driver).
#pragma once

#include <atomic>
#include <cstdio>

#include "common/types.h"
#include "platform/com/variant.h"
#include "tools/poll/options.h"

namespace poll_tool {

// Runs what `options` (with options.config set) describe and prints everything to `out`.
// Returns the exit status: 0 every result succeeded and every quality read was good, 1
// otherwise (also when the settings, the configuration or the scanner cannot be had: "error:"
// and the HRESULT, then why). `stop`, when set, ends a subscription or the wait of --cache.
int run_config(const Options& options, std::FILE* out, const std::atomic<bool>* stop = nullptr);

// The value of ITEMID=VALUE as the write gets it: the text as VT_BSTR, or "[A,B,C]" as a
// VT_ARRAY of VT_BSTR with lower bound 0, split at "," ("[]": no elements).
CALVEX_NODISCARD HRESULT write_value(const std::string& text, Variant* out);

}  // namespace poll_tool
