/*
 * Maps an LCID to one of two constant format tables, so the references returned stay valid. The
 * default LCIDs are first resolved through one process-wide atomic.
 */
#include "platform/com/locale.h"

#include <atomic>

namespace {

constexpr LocaleFormat kEnglish{LCID_ENGLISH_US,         u'.', u',', u'$', u'/',
                                DateOrder::MonthDayYear, true, false};
constexpr LocaleFormat kGerman{LCID_GERMAN, u',', u'.', u'\u20AC', u'.', DateOrder::DayMonthYear,
                               false,       true};

std::atomic<LCID> g_default{LCID_ENGLISH_US};

bool is_default_id(LCID lcid) {
    const LCID lang = lcid & 0xFFFF;
    return lang == LOCALE_NEUTRAL || lang == LOCALE_USER_DEFAULT || lang == LOCALE_SYSTEM_DEFAULT;
}

const LocaleFormat& format_of_language(LCID lcid) {
    // Sort bits are masked off: 0x10407 gives 0x0407, German.
    return (lcid & 0xFFFF) == LCID_GERMAN ? kGerman : kEnglish;
}

}  // namespace

void set_default_lcid(LCID lcid) {
    // Never stores a default LCID, so one lookup in locale_format always yields a concrete locale.
    g_default.store(is_default_id(lcid) ? LCID_ENGLISH_US : lcid, std::memory_order_relaxed);
}

LCID default_lcid() {
    return g_default.load(std::memory_order_relaxed);
}

const LocaleFormat& locale_format(LCID lcid) {
    if (is_default_id(lcid)) {
        lcid = default_lcid();
    }
    return format_of_language(lcid);
}
