// calvex-opc's lines for the event server: its status, events, condition states and
// acknowledgements, as JSON or as readable text, and the times they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "opcae/opcae.h"
#include "tools/common/json.h"

namespace opc_tool {

// A FILETIME as ISO-8601 UTC: "YYYY-MM-DDTHH:MM:SS.fffZ", with all seven digits of the 100 ns
// count ("...SS.fffffffZ") when it is not a whole millisecond, so that a time printed reads
// back exactly (AckCondition compares the active time to the tick); null for the zero FILETIME.
calvex_tools::Json ae_time_json(FILETIME time);
std::string ae_time_text(FILETIME time);  // "-" for the zero FILETIME

// "YYYY-MM-DDTHH:MM:SS[.F...]Z" (1 to 7 fraction digits) to a FILETIME; none when malformed.
std::optional<FILETIME> parse_ae_time(std::string_view text);

// The attributes the tool selects for a category (all it declares, in declaration order);
// empty for an ID the server does not declare.
std::span<const DWORD> category_attributes(DWORD category);
// The attributes GetConditionState is asked for: "LIMIT_EXCEEDED" those of "Limit",
// "DIGITAL_EXCEPTION" those of "Digital", "ALARM_ACTIVE" those of "Alarm Active"; none else.
std::span<const DWORD> condition_attributes(std::u16string_view condition);

// Attribute values as [{"id":"0xEA000002","vt":5,"value":61.5}], the values as calvex-poll
// --config prints them; "id" only where `ids` names the attribute of that position.
calvex_tools::Json attributes_json(const VARIANT* values, DWORD count, std::span<const DWORD> ids);

// The members of an ONEVENTSTRUCT by name (the attributes as pEventAttributes, their IDs from
// `ids`), added to `out`.
void add_event_members(const ONEVENTSTRUCT& e, std::span<const DWORD> ids, calvex_tools::Json* out);

// One event as ae-subscribe --json prints it: {"callback":"OnEvent","hClientSubscription":...,
// "bRefresh":...,"bLastRefresh":..., members...}; the IDs are those of the event's category.
calvex_tools::Json event_json(OPCHANDLE subscription, BOOL refresh, BOOL last_refresh,
                              const ONEVENTSTRUCT& e);
// The same event as one readable line.
std::string event_text(BOOL refresh, BOOL last_refresh, const ONEVENTSTRUCT& e);

// OPCEVENTSERVERSTATUS by member name.
calvex_tools::Json event_status_json(const OPCEVENTSERVERSTATUS& s);
const char* event_server_state_name(OPCEVENTSERVERSTATE s);

// OPCCONDITIONSTATE by member name; the attributes' IDs from `ids` (those asked for).
calvex_tools::Json condition_state_json(const OPCCONDITIONSTATE& s, std::span<const DWORD> ids);

// "ENABLED|ACTIVE|ACKED" (a condition's state bits), "-" for none; other bits in hex.
std::string condition_state_text(WORD state);
// "ACTIVE_STATE|ACK_STATE|..." (an event's change mask), "-" for none.
std::string change_mask_text(WORD mask);

// Frees what GetConditionState handed out: the strings, the arrays and their elements, the
// attribute values, and the structure itself (all task memory, as COM's rules say).
void free_condition_state(OPCCONDITIONSTATE* s);

}  // namespace opc_tool
