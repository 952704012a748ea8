/*
 * Turns the event server's structures into JSON objects or readable text, and parses the times it
 * prints back into ticks. Small helpers handle null strings, IDs and bit masks; the functions for
 * events, status and condition states are built from them. Attribute values arrive without IDs, so
 * they are matched by position with the list the tool asked for, and that list must keep its
 * order. The formatting functions only read what they are given; free_condition_state alone
 * releases memory.
 */
#include "tools/opc/ae_format.h"

#include <chrono>
#include <cstdio>

#include "common/strings.h"
#include "opcae/categories.h"
#include "platform/com/vartype.h"
#include "tools/poll/variant_json.h"

namespace opc_tool {

using calvex_tools::Json;
using calvex_tools::json_line;
using poll_tool::result_hex;

namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;

// Null becomes JSON null, while an empty string stays an empty string, so the JSON output shows
// which of the two the server sent.
Json text_json(const char16_t* s) {
    return s == nullptr ? Json(nullptr) : calvex_tools::json_text(s);
}

// For readable text, where null and empty look the same.
std::string text_of(const char16_t* s) {
    return s == nullptr ? std::string() : utf16_to_utf8(s);
}

// The cast only changes the type and keeps the bits, so an ID is printed with the same hex digits
// as an HRESULT.
std::string id_hex(DWORD id) {
    return result_hex(static_cast<HRESULT>(id));
}

// Reads exactly n decimal digits, with no sign or blank accepted. `out` is written only on
// success. With "2024-05-17", at 5 and n 2 it gives 5. The callers ask for at most 4 digits, so
// the sum cannot overflow.
bool digits(std::string_view t, std::size_t at, std::size_t n, unsigned* out) {
    if (at + n > t.size()) {
        return false;
    }
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    *out = v;
    return true;
}

// A null array gives null and an array of length 0 gives []; a null element inside becomes null at
// its place, so positions are kept.
Json strings_json(LPWSTR* p, DWORD n) {
    if (p == nullptr) {
        return nullptr;
    }
    Json a = Json::array();
    for (DWORD i = 0; i < n; ++i) {
        a.push_back(text_json(p[i]));
    }
    return a;
}

// Names the known bits in the order of the table and collects the others in `rest`, so no set bit
// is lost. For states 0x000B gives "ENABLED|ACTIVE|0x0008".
std::string bits_text(WORD bits, std::span<const std::pair<WORD, const char*>> names) {
    std::string out;
    WORD rest = bits;
    for (const auto& [bit, name] : names) {
        if ((bits & bit) != 0) {
            out += (out.empty() ? "" : "|") + std::string(name);
            rest = static_cast<WORD>(rest & ~bit);
        }
    }
    if (rest != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04X", rest);
        out += (out.empty() ? "" : "|") + std::string(hex);
    }
    return out.empty() ? "-" : out;
}

}  // namespace

Json ae_time_json(FILETIME time) {
    Json j = poll_tool::timestamp_json(time);
    // A whole millisecond is already exact in the three digits, and the zero time is null; both
    // are returned as they are.
    if (j.is_null() || time.ticks % kTicksPerMs == 0) {
        return j;
    }
    // "....fffZ" holds the millisecond; the 100 ns count needs all seven digits.
    std::string text = j.get<std::string>();
    char fraction[16];
    // Padded to seven digits, because leading zeros count in a fraction: 5 ticks must read
    // "0000005".
    std::snprintf(fraction, sizeof fraction, "%07llu",
                  static_cast<unsigned long long>(time.ticks % kTicksPerSecond));
    // The last four characters are "fffZ", so the replacement starts at size - 4 and leaves the Z.
    // With 1234567 ticks past the second, ".123Z" becomes ".1234567Z".
    text.replace(text.size() - 4, 3, fraction);
    return text;
}

std::string ae_time_text(FILETIME time) {
    const Json j = ae_time_json(time);
    return j.is_null() ? "-" : j.get<std::string>();
}

// Reads the fixed 19 characters of date and time, then the optional fraction, then the Z, which
// must be the last character. The ranges are checked before the ticks are computed.
std::optional<FILETIME> parse_ae_time(std::string_view t) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The length test comes first: at least 20 characters make the fixed positions up to t[16]
    // valid here, and t[19] below.
    if (t.size() < 20 || !digits(t, 0, 4, &y) || t[4] != '-' || !digits(t, 5, 2, &mo) ||
        t[7] != '-' || !digits(t, 8, 2, &d) || t[10] != 'T' || !digits(t, 11, 2, &h) ||
        t[13] != ':' || !digits(t, 14, 2, &mi) || t[16] != ':' || !digits(t, 17, 2, &s)) {
        return std::nullopt;
    }
    std::uint64_t fraction = 0;
    std::size_t at = 19;
    if (t[at] == '.') {
        ++at;
        std::size_t n = 0;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            // An eighth digit would be finer than a 100 ns tick; the text is refused, not rounded.
            if (++n > 7) {
                return std::nullopt;
            }
            fraction = fraction * 10 + static_cast<std::uint64_t>(t[at] - '0');
            ++at;
        }
        // A point with no digit after it is malformed.
        if (n == 0) {
            return std::nullopt;
        }
        // Scales a short fraction to ticks: ".5" is read as 5 with n = 1, and six more factors of
        // 10 give 5,000,000 ticks, half a second.
        for (; n < 7; ++n) {
            fraction *= 10;
        }
    }
    // The length is compared first, so t[at] is not read past the end when the text stops after
    // the fraction. A leap second (60) is refused.
    if (at + 1 != t.size() || t[at] != 'Z' || h > 23 || mi > 59 || s > 59) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day ymd{year(static_cast<int>(y)), month(mo), day(d)};
    // Rejects dates such as 30 February before sys_days uses them. FILETIME counts from 1601, so
    // an earlier year would give a negative count.
    if (!ymd.ok() || y < 1601) {
        return std::nullopt;
    }
    // Days since 1970 become seconds, and kUnixEpochSeconds moves them to the 1601 origin. For
    // 1970-01-02T00:00:01.5Z that is 1 * 86400 + 1 = 86401 plus the offset, times 10,000,000, plus
    // 5,000,000 ticks.
    const std::int64_t days_1970 = sys_days(ymd).time_since_epoch().count();
    const std::int64_t seconds_1601 = days_1970 * 86400 + static_cast<std::int64_t>(h) * 3600 +
                                      static_cast<std::int64_t>(mi) * 60 + s +
                                      static_cast<std::int64_t>(kUnixEpochSeconds);
    return FILETIME{static_cast<std::uint64_t>(seconds_1601) * kTicksPerSecond + fraction};
}

std::span<const DWORD> category_attributes(DWORD category) {
    // Null for an unknown ID; the empty span then makes the callers print the values without IDs
    // or names.
    const EventCategoryInfo* info = find_event_category(category);
    return info != nullptr ? info->attributes : std::span<const DWORD>();
}

// The names are compared exactly, case included.
std::span<const DWORD> condition_attributes(std::u16string_view condition) {
    if (condition == kConditionLimitExceeded) {
        return category_attributes(kCategoryLimit);
    }
    if (condition == kConditionDigitalException) {
        return category_attributes(kCategoryDigital);
    }
    if (condition == kConditionAlarmActive) {
        return category_attributes(kCategoryAlarmActive);
    }
    return {};
}

Json attributes_json(const VARIANT* values, DWORD count, std::span<const DWORD> ids) {
    if (values == nullptr) {
        return nullptr;
    }
    Json a = Json::array();
    for (DWORD i = 0; i < count; ++i) {
        Json e = Json::object();
        // The server may return more values than there are IDs; the extra ones keep their type and
        // value but get no "id".
        if (i < ids.size()) {
            e["id"] = id_hex(ids[i]);
        }
        e["vt"] = values[i].vt;
        e["value"] = poll_tool::variant_json(values[i]);
        a.push_back(std::move(e));
    }
    return a;
}

// Works on the caller's object, so event_json can put the callback's own members before these.
void add_event_members(const ONEVENTSTRUCT& e, std::span<const DWORD> ids, Json* out) {
    Json& j = *out;
    j["wChangeMask"] = e.wChangeMask;
    j["wNewState"] = e.wNewState;
    j["szSource"] = text_json(e.szSource);
    j["ftTime"] = ae_time_json(e.ftTime);
    j["szMessage"] = text_json(e.szMessage);
    j["dwEventType"] = e.dwEventType;
    j["dwEventCategory"] = id_hex(e.dwEventCategory);
    j["dwSeverity"] = e.dwSeverity;
    j["szConditionName"] = text_json(e.szConditionName);
    j["szSubconditionName"] = text_json(e.szSubconditionName);
    j["wQuality"] = e.wQuality;
    // BOOL is an integer; the comparison makes it a JSON true or false.
    j["bAckRequired"] = e.bAckRequired != 0;
    j["ftActiveTime"] = ae_time_json(e.ftActiveTime);
    j["dwCookie"] = e.dwCookie;
    j["szActorID"] = text_json(e.szActorID);
    j["dwNumEventAttrs"] = e.dwNumEventAttrs;
    j["pEventAttributes"] = attributes_json(e.pEventAttributes, e.dwNumEventAttrs, ids);
}

Json event_json(OPCHANDLE subscription, BOOL refresh, BOOL last_refresh, const ONEVENTSTRUCT& e) {
    Json j = Json::object();
    j["callback"] = "OnEvent";
    j["hClientSubscription"] = subscription;
    j["bRefresh"] = refresh != 0;
    j["bLastRefresh"] = last_refresh != 0;
    add_event_members(e, category_attributes(e.dwEventCategory), &j);
    return j;
}

// Builds the line from left to right and leaves out what the event does not have: the condition,
// its subcondition, the actor and the attributes. The message is printed even when it is null.
std::string event_text(BOOL refresh, BOOL last_refresh, const ONEVENTSTRUCT& e) {
    std::string line = ae_time_text(e.ftTime) + " " + text_of(e.szSource);
    if (e.szConditionName != nullptr && e.szConditionName[0] != u'\0') {
        line += " " + text_of(e.szConditionName);
        if (e.szSubconditionName != nullptr && e.szSubconditionName[0] != u'\0') {
            line += "/" + text_of(e.szSubconditionName);
        }
    }
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, " category 0x%08X severity %u quality 0x%02X",
                  static_cast<unsigned>(e.dwEventCategory), static_cast<unsigned>(e.dwSeverity),
                  static_cast<unsigned>(e.wQuality));
    line += numbers;
    // State, change mask, cookie and active time belong to condition events, so simple and
    // tracking events do not show them. The type is tested as a bit.
    if ((e.dwEventType & OPC_CONDITION_EVENT) != 0) {
        line += " state " + condition_state_text(e.wNewState) + " changed " +
                change_mask_text(e.wChangeMask) + " cookie " + std::to_string(e.dwCookie) +
                " active " + ae_time_text(e.ftActiveTime);
        if (e.bAckRequired != 0) {
            line += " ack required";
        }
    }
    if (e.szActorID != nullptr && e.szActorID[0] != u'\0') {
        // Printed as JSON text, quoted and escaped, so a line break inside the actor or message
        // does not split the output line.
        line += " actor " + json_line(text_json(e.szActorID));
    }
    line += " message " + json_line(text_json(e.szMessage));
    const std::span<const DWORD> ids = category_attributes(e.dwEventCategory);
    for (DWORD i = 0; e.pEventAttributes != nullptr && i < e.dwNumEventAttrs; ++i) {
        const EventAttributeInfo* info = nullptr;
        // Looks for the attribute whose ID stands at position i of the category's list. When there
        // is none, the value is named by its index, so the third one is "#2".
        for (const EventAttributeInfo& a : kEventAttributes) {
            if (i < ids.size() && a.id == ids[i]) {
                info = &a;
            }
        }
        // The first value is introduced by the word "attributes", the later ones by a comma.
        line += i == 0 ? " attributes " : ", ";
        line += info != nullptr ? utf16_to_utf8(info->name) : "#" + std::to_string(i);
        line += "=" + json_line(poll_tool::variant_json(e.pEventAttributes[i]));
    }
    if (refresh != 0) {
        line += last_refresh != 0 ? " (refresh, last)" : " (refresh)";
    }
    return line;
}

const char* event_server_state_name(OPCEVENTSERVERSTATE s) {
    switch (s) {
        case OPCAE_STATUS_RUNNING:
            return "OPCAE_STATUS_RUNNING";
        case OPCAE_STATUS_FAILED:
            return "OPCAE_STATUS_FAILED";
        case OPCAE_STATUS_NOCONFIG:
            return "OPCAE_STATUS_NOCONFIG";
        case OPCAE_STATUS_SUSPENDED:
            return "OPCAE_STATUS_SUSPENDED";
        case OPCAE_STATUS_TEST:
            return "OPCAE_STATUS_TEST";
        case OPCAE_STATUS_COMM_FAULT:
            return "OPCAE_STATUS_COMM_FAULT";
    }
    // Reached when the server sends a number outside the enumeration; the caller prints the number
    // next to it.
    return "?";
}

Json event_status_json(const OPCEVENTSERVERSTATUS& s) {
    Json j = Json::object();
    j["ftStartTime"] = ae_time_json(s.ftStartTime);
    j["ftCurrentTime"] = ae_time_json(s.ftCurrentTime);
    j["ftLastUpdateTime"] = ae_time_json(s.ftLastUpdateTime);
    // Stays a number in the JSON; the readable form of ae-info adds the name.
    j["dwServerState"] = static_cast<std::int32_t>(s.dwServerState);
    j["wMajorVersion"] = s.wMajorVersion;
    j["wMinorVersion"] = s.wMinorVersion;
    j["wBuildNumber"] = s.wBuildNumber;
    j["wReserved"] = s.wReserved;
    j["szVendorInfo"] = text_json(s.szVendorInfo);
    return j;
}

// Two counts govern the arrays: dwNumSCs those of the subconditions, dwNumEventAttrs the attribute
// values and their errors. A null array becomes null whatever its count says.
Json condition_state_json(const OPCCONDITIONSTATE& s, std::span<const DWORD> ids) {
    Json j = Json::object();
    j["wState"] = s.wState;
    j["szActiveSubCondition"] = text_json(s.szActiveSubCondition);
    j["szASCDefinition"] = text_json(s.szASCDefinition);
    j["dwASCSeverity"] = s.dwASCSeverity;
    j["szASCDescription"] = text_json(s.szASCDescription);
    j["wQuality"] = s.wQuality;
    j["ftLastAckTime"] = ae_time_json(s.ftLastAckTime);
    j["ftSubCondLastActive"] = ae_time_json(s.ftSubCondLastActive);
    j["ftCondLastActive"] = ae_time_json(s.ftCondLastActive);
    j["ftCondLastInactive"] = ae_time_json(s.ftCondLastInactive);
    j["szAcknowledgerID"] = text_json(s.szAcknowledgerID);
    j["szComment"] = text_json(s.szComment);
    j["dwNumSCs"] = s.dwNumSCs;
    j["pszSCNames"] = strings_json(s.pszSCNames, s.dwNumSCs);
    j["pszSCDefinitions"] = strings_json(s.pszSCDefinitions, s.dwNumSCs);
    if (s.pdwSCSeverities == nullptr) {
        j["pdwSCSeverities"] = nullptr;
    } else {
        Json a = Json::array();
        for (DWORD i = 0; i < s.dwNumSCs; ++i) {
            a.push_back(s.pdwSCSeverities[i]);
        }
        j["pdwSCSeverities"] = std::move(a);
    }
    j["pszSCDescriptions"] = strings_json(s.pszSCDescriptions, s.dwNumSCs);
    j["dwNumEventAttrs"] = s.dwNumEventAttrs;
    j["pEventAttributes"] = attributes_json(s.pEventAttributes, s.dwNumEventAttrs, ids);
    if (s.pErrors == nullptr) {
        j["pErrors"] = nullptr;
    } else {
        Json a = Json::array();
        // Errors run parallel to the attribute values: entry i tells whether value i could be
        // supplied.
        for (DWORD i = 0; i < s.dwNumEventAttrs; ++i) {
            a.push_back(result_hex(s.pErrors[i]));
        }
        j["pErrors"] = std::move(a);
    }
    return j;
}

std::string condition_state_text(WORD state) {
    static const std::pair<WORD, const char*> kBits[] = {
        {OPC_CONDITION_ENABLED, "ENABLED"},
        {OPC_CONDITION_ACTIVE, "ACTIVE"},
        {OPC_CONDITION_ACKED, "ACKED"},
    };
    return bits_text(state, kBits);
}

std::string change_mask_text(WORD mask) {
    static const std::pair<WORD, const char*> kBits[] = {
        {OPC_CHANGE_ACTIVE_STATE, "ACTIVE_STATE"}, {OPC_CHANGE_ACK_STATE, "ACK_STATE"},
        {OPC_CHANGE_ENABLE_STATE, "ENABLE_STATE"}, {OPC_CHANGE_QUALITY, "QUALITY"},
        {OPC_CHANGE_SEVERITY, "SEVERITY"},         {OPC_CHANGE_SUBCONDITION, "SUBCONDITION"},
        {OPC_CHANGE_MESSAGE, "MESSAGE"},           {OPC_CHANGE_ATTRIBUTE, "ATTRIBUTE"},
    };
    return bits_text(mask, kBits);
}

// Frees from the inside out, as each level is reached only through the one above: strings and
// values first, then their arrays, then the structure. Null is accepted. The structure must not be
// used afterwards.
void free_condition_state(OPCCONDITIONSTATE* s) {
    if (s == nullptr) {
        return;
    }
    CoTaskMemFree(s->szActiveSubCondition);
    CoTaskMemFree(s->szASCDefinition);
    CoTaskMemFree(s->szASCDescription);
    CoTaskMemFree(s->szAcknowledgerID);
    CoTaskMemFree(s->szComment);
    // The three lists share the count dwNumSCs. The array is freed after its strings, since their
    // addresses are read from it; a null list skips the loop, and CoTaskMemFree ignores null.
    for (LPWSTR* list : {s->pszSCNames, s->pszSCDefinitions, s->pszSCDescriptions}) {
        for (DWORD i = 0; list != nullptr && i < s->dwNumSCs; ++i) {
            CoTaskMemFree(list[i]);
        }
        CoTaskMemFree(list);
    }
    CoTaskMemFree(s->pdwSCSeverities);
    for (DWORD i = 0; s->pEventAttributes != nullptr && i < s->dwNumEventAttrs; ++i) {
        // The array's memory is not enough: a VARIANT may own a string or an array of its own. A
        // Variant takes over the element and clears it before the block that holds it is freed.
        Variant::attach(&s->pEventAttributes[i]).clear();
    }
    CoTaskMemFree(s->pEventAttributes);
    CoTaskMemFree(s->pErrors);
    CoTaskMemFree(s);
}

}  // namespace opc_tool
