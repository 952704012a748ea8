// What the call target's seed writer shares with the target: the interfaces an input names by
// index, the kinds of its steps and the count of calls that reached an object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/guid.h"
#include "common/hresult.h"

namespace call_fuzz {

// Step kinds, the low two bits of a step's first byte:
//   kCall     object u8, interface u8 (an index into interfaces()), method u8 (0xFF: the
//             connection's QueryInterface), u16 length, the arguments;
//   kRelease  object u8, count u8;
//   kRaw      u16 length, a whole message (kind first) as the peer sends it;
//   kAnswer   u16 length, the reply (status first) the peer gives to the next call the server
//             makes to it; without one the peer answers S_OK.
// A length past the input's end takes what is left.
enum Step : std::uint8_t { kCall = 0, kRelease = 1, kRaw = 2, kAnswer = 3 };
constexpr std::uint8_t kQueryInterfaceMethod = 0xFF;

// The interfaces an input can name, in index order; the last is IUnknown, which no stub
// serves.
const IID* const* interfaces();
std::size_t interface_count();
// The index of iid in interfaces(), or interface_count() when it is not there.
std::size_t interface_index(const IID& iid);

// A new fake object for iid (its interface pointer), as the target's server hands them out.
HRESULT make_fake(const IID& iid, void** ppv);

// Calls that reached a method of a fake object since the process started.
std::size_t calls_reached();

}  // namespace call_fuzz
