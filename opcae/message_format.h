// The text of an alarm's messages: the `DefaultAlarmMessageFormat` setting applied to the data
// item's text and a definition text.
//
// The format comes from the registry, so it is never handed to the C library as a format: it is
// read here by a small interpreter that knows only string insertions. The first two `%s` insert
// the item text and the definition text, with printf's '-' flag, width and precision honoured;
// every further `%s` inserts nothing; `%%` is one `%`; any other character, and any other `%`
// sequence, is copied as it stands. The message has whatever length the texts give it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Widths and precisions above this are taken as this: a registry value must not make the
// server allocate without bound.
inline constexpr std::size_t kMaxMessageFieldWidth = 4096;

// Throws std::bad_alloc (the caller guards its allocation).
std::u16string format_alarm_message(std::u16string_view format, std::u16string_view item_text,
                                    std::u16string_view text);
