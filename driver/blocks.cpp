/*
 * Groups the registers to be read or written into request blocks per port and device, and answers
 * value queries from the results of such blocks. BlockPlan::build cuts the addresses collected in
 * AddressSets into blocks within the limits of the device record, and the caller's FrameBuilder
 * makes the request frame of each. A write goes through build, then put_words or put_bits, then
 * keep_put, which reduces the blocks to the registers that were given a value. For reads,
 * BlockResults takes finished results per device, and get_words and get_bits gather a range from
 * them, across several blocks if needed. Devices and ports are matched by object identity, not by
 * number or name.
 */
#include "driver/blocks.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "common/allocation.h"
#include "platform/sync/clock.h"

// Asks the device record for the read or the write limits of the area and brings them into the
// ranges BlockPlan::build calculates with. A failure of the record is passed on and leaves
// *parameters unchanged.
HRESULT block_parameters(const DeviceNode& device, OperationKind kind, DWORD area,
                         BlockParameters* parameters) {
    if (parameters == nullptr || !is_area_code(area)) {
        return E_INVALIDARG;
    }
    LONG largest = 1;
    LONG gap = 0;
    LONG boundary = 0;
    const HRESULT hr = kind == OperationKind::Read
                           ? device.read_block_parameters(area, &largest, &gap, &boundary)
                           : device.write_block_parameters(area, &largest, &gap, &boundary);
    if (FAILED(hr)) {
        return hr;
    }
    // The device record caps its limits already; a record that did not would still never make a
    // block larger than a frame can carry.
    const DWORD cap = kind == OperationKind::Read && is_bit_addressed_area(area) ? 512 : 32;
    // Converted to unsigned first, so a negative limit becomes a huge number and ends at the cap,
    // while 0 becomes 1. A limit of 600, for example, gives 512 when reading area 0 (bits) but 32
    // when reading area 7 or writing either.
    parameters->largest = std::clamp<DWORD>(static_cast<DWORD>(largest), 1, cap);
    // Only the low 16 bits count: the result is 0 to 65535, and -1 becomes 65535. Two register
    // numbers never lie further apart than that, so with 65535 only the largest block size ends a
    // block.
    parameters->gap = static_cast<DWORD>(gap) & 0xFFFF;
    return S_OK;
}

// Used by both build and keep_put, so a block that is split later is addressed to the same station
// as the block it came from.
StationAddress station_address(const DeviceNode& device) {
    return {device.station_number(), static_cast<WORD>(device.plc_type())};
}

// ---------------------------------------------------------------------------------------------

HRESULT AddressSets::add(const ComPtr<DeviceNode>& device, DWORD area, WORD first, WORD count) {
    if (!device || !is_area_code(area)) {
        return E_INVALIDARG;
    }
    // S_FALSE means that nothing was registered although the call was valid. Returning before a
    // device entry is made also keeps empty() true after such calls.
    if (count == 0 || !is_area_admitted(area, static_cast<WORD>(device->plc_type()))) {
        return S_FALSE;
    }
    return guard_allocation([&] {
        std::vector<DeviceAddresses>& devices = areas_[area];
        auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceAddresses& d) {
            return d.device.get() == device.get();
        });
        if (it == devices.end()) {
            // The entry is made before its addresses are inserted, so it can stay without any if
            // an insertion fails; build skips such entries.
            devices.push_back({device, {}});
            it = devices.end() - 1;
        }
        for (DWORD i = 0; i < count; ++i) {
            // Register numbers wrap at 16 bits: first 65534 with count 4 registers 65534, 65535, 0
            // and 1. put_values and BlockResults::get wrap in the same way, so the same first and
            // count reach the same registers there.
            it->addresses.insert(static_cast<WORD>(first + i));
        }
    });
}

const std::vector<AddressSets::DeviceAddresses>& AddressSets::area(DWORD area) const {
    // A static empty list gives the returned reference something to refer to when the area code is
    // out of range.
    static const std::vector<DeviceAddresses> none;
    return is_area_code(area) ? areas_[area] : none;
}

bool AddressSets::empty() const {
    return std::all_of(areas_.begin(), areas_.end(), [](const auto& a) { return a.empty(); });
}

void AddressSets::clear() {
    for (auto& a : areas_) {
        a.clear();
    }
}

// ---------------------------------------------------------------------------------------------

HRESULT build_block_frame(RegisterBlock& block, const StationAddress& station) {
    // Only a write frame has a place for register values; data_offset tells put_words and put_bits
    // where it begins. A read has none, and its offset is reset to 0.
    if (block.kind == OperationKind::Read) {
        block.data_offset = 0;
        return build_read_request(block.address(), station, &block.request);
    }
    return build_write_frame(block.address(), station, &block.request, &block.data_offset);
}

// The order in which build visits the areas, and so the order of the blocks within each device:
// the ten bit areas first, then the twelve word areas. It must name each area code exactly once:
// registers of a code left out would get no block, and those of a code named twice would get two.
const std::array<DWORD, kAreaCount>& BlockPlan::area_order() {
    static const std::array<DWORD, kAreaCount> order = {
        kAreaX,      kAreaY,      kAreaR,  kAreaS,  kAreaTStatus, kAreaCStatus, kAreaZ,  kAreaL,
        kAreaX2,     kAreaY2,     kAreaXW, kAreaYW, kAreaXW2,     kAreaYW2,     kAreaRW, kAreaSW,
        kAreaTValue, kAreaCValue, kAreaD,  kAreaZW, kAreaLW,      kAreaF};
    return order;
}

void BlockPlan::clear() {
    ports_.clear();
}

std::size_t BlockPlan::block_count() const {
    std::size_t n = 0;
    for (const PortBlocks& p : ports_) {
        for (const DeviceBlocks& d : p.devices) {
            n += d.blocks.size();
        }
    }
    return n;
}

// Builds the plan anew from the sets. Ports and devices stand in the order in which the area walk
// first meets them, and each device's addresses are cut into blocks from the lowest address up.
// The cutting relies on the address set being iterated in ascending order, because the differences
// below are unsigned.
HRESULT BlockPlan::build(const AddressSets& sets, OperationKind kind, const FrameBuilder& builder) {
    clear();
    kind_ = kind;
    const HRESULT hr = guard_allocation([&]() -> HRESULT {
        for (const DWORD area : area_order()) {
            for (const AddressSets::DeviceAddresses& entry : sets.area(area)) {
                if (entry.addresses.empty()) {
                    continue;
                }
                const ComPtr<PortNode> port = entry.device->port();
                // Blocks are grouped under the port that is to carry them, so a device without a
                // port makes the whole build fail rather than being passed over.
                if (!port) {
                    return E_FAIL;
                }
                auto p = std::find_if(ports_.begin(), ports_.end(), [&](const PortBlocks& b) {
                    return b.port.get() == port.get();
                });
                if (p == ports_.end()) {
                    ports_.push_back({port, {}});
                    p = ports_.end() - 1;
                }
                auto d = std::find_if(
                    p->devices.begin(), p->devices.end(),
                    [&](const DeviceBlocks& b) { return b.device.get() == entry.device.get(); });
                if (d == p->devices.end()) {
                    p->devices.push_back({entry.device, {}});
                    d = p->devices.end() - 1;
                }

                BlockParameters limits;
                const HRESULT found = block_parameters(*entry.device, kind, area, &limits);
                if (FAILED(found)) {
                    return found;
                }
                const StationAddress station = station_address(*entry.device);
                auto next = entry.addresses.begin();
                while (next != entry.addresses.end()) {
                    const DWORD s = *next;
                    // The block covers s up to but not including e. Both are DWORD, because e
                    // becomes 65536 when the block ends with register 65535.
                    DWORD e = s + 1;
                    for (++next; next != entry.addresses.end(); ++next) {
                        const DWORD a = *next;
                        // a - e is the number of unregistered addresses that would be taken along
                        // to reach a. With largest 32 and gap 2, the addresses 10, 11, 14 and 20
                        // give a block at 10 with count 5 (12 and 13 come along), since 20 - 15 =
                        // 5 exceeds the gap; 20 then starts its own block.
                        if (a - s >= limits.largest || a - e > limits.gap) {
                            break;
                        }
                        e = a + 1;
                    }
                    RegisterBlock block;
                    block.kind = kind;
                    block.area = area;
                    block.first = static_cast<WORD>(s);
                    block.count = static_cast<WORD>(e - s);
                    block.created = current_clock().now();
                    // The builder makes the frame from the kind, area, first and count, so these
                    // must be set before the call.
                    const HRESULT built = builder(block, station);
                    if (FAILED(built)) {
                        return built;
                    }
                    d->blocks.push_back(std::move(block));
                }
            }
        }
        return S_OK;
    });
    // The blocks made before the failure are dropped too, so the caller finds either a full plan
    // or an empty one.
    if (FAILED(hr)) {
        clear();
        return hr;
    }
    // Devices that registered only empty sets leave no trace.
    drop_empty();
    return S_OK;
}

const BlockPlan::DeviceBlocks* BlockPlan::find_device(const DeviceNode& device) const {
    for (const PortBlocks& p : ports_) {
        for (const DeviceBlocks& d : p.devices) {
            if (d.device.get() == &device) {
                return &d;
            }
        }
    }
    return nullptr;
}

// Removing const is allowed here because this overload is called on a plan that is itself not
// const.
BlockPlan::DeviceBlocks* BlockPlan::find_device(const DeviceNode& device) {
    return const_cast<DeviceBlocks*>(std::as_const(*this).find_device(device));
}

// The pointer leads into the device's block vector, so it must not be kept across clear, build or
// keep_put, which destroy or replace that vector's elements.
RegisterBlock* BlockPlan::find_block(const DeviceNode& device, DWORD area, WORD a) {
    DeviceBlocks* d = find_device(device);
    if (d == nullptr) {
        return nullptr;
    }
    for (RegisterBlock& b : d->blocks) {
        if (b.contains(area, a)) {
            return &b;
        }
    }
    return nullptr;
}

namespace {

// Common part of put_words and put_bits: spreads the values over the write blocks that hold their
// registers, puts them into the frames and notes them in each block's put list. keep_put works
// from that list alone, so a value written into a frame without being noted would be lost.
template <class T, class Put>
CALVEX_NODISCARD HRESULT put_values(BlockPlan& plan, const DeviceNode& device, DWORD area,
                                    WORD first, std::span<const T> values, Put put,
                                    RegisterBlock* (*find)(BlockPlan&, const DeviceNode&, DWORD,
                                                           WORD)) {
    if (values.empty() || plan.kind() != OperationKind::Write) {
        return E_INVALIDARG;
    }
    // Every register must have its block before any is put: a value is sent whole or not at
    // all.
    for (std::size_t done = 0; done < values.size();) {
        const WORD a = static_cast<WORD>(first + done);
        const RegisterBlock* block = find(plan, device, area, a);
        if (block == nullptr) {
            return E_FAIL;
        }
        // Jumps to the first register after this block. Starting at 10 in a block with first 8 and
        // count 6, done grows by 14 - 10 = 4 and the next lookup is for 14. It may pass
        // values.size() in the last block, which just ends the loop.
        done += DWORD{block->first} + block->count - a;
    }
    std::size_t done = 0;
    while (done < values.size()) {
        const WORD a = static_cast<WORD>(first + done);
        RegisterBlock* block = find(plan, device, area, a);
        if (block == nullptr) {
            return E_FAIL;
        }
        // The share of this block: what is left of the values, but no more than the registers from
        // a to the end of the block. This also keeps the indexes into block->put below its size.
        const std::size_t n =
            std::min<std::size_t>(values.size() - done, DWORD{block->first} + block->count - a);
        const HRESULT hr = put(*block, a, values.subspan(done, n));
        if (FAILED(hr)) {
            return hr;
        }
        const HRESULT noted = guard_allocation([&] {
            if (block->put.empty()) {
                // One entry per register of the block, -1 meaning that no value was given. The
                // entries are 32 bits wide so that the register value 0xFFFF, kept as 65535, stays
                // distinct from -1.
                block->put.assign(block->count, -1);
            }
        });
        if (FAILED(noted)) {
            return noted;
        }
        for (std::size_t j = 0; j < n; ++j) {
            block->put[a - block->first + j] = static_cast<std::int32_t>(values[done + j]);
        }
        done += n;
    }
    return S_OK;
}

}  // namespace

HRESULT BlockPlan::put_words(const DeviceNode& device, DWORD area, WORD first,
                             std::span<const WORD> values) {
    if (!is_word_area(area)) {
        return E_INVALIDARG;
    }
    return put_values<WORD>(
        *this, device, area, first, values,
        [](RegisterBlock& b, WORD a, std::span<const WORD> v) {
            // The leading :: selects the free function that writes into a frame; without it the
            // name would be looked up as this member function.
            return ::put_words(b.request, b.data_offset, b.address(), a, v);
        },
        [](BlockPlan& p, const DeviceNode& d, DWORD ar, WORD a) { return p.find_block(d, ar, a); });
}

HRESULT BlockPlan::put_bits(const DeviceNode& device, DWORD area, WORD first,
                            std::span<const bool> flags) {
    if (!is_bit_area(area)) {
        return E_INVALIDARG;
    }
    return put_values<bool>(
        *this, device, area, first, flags,
        [](RegisterBlock& b, WORD a, std::span<const bool> v) {
            return ::put_bits(b.request, b.data_offset, b.address(), a, v);
        },
        [](BlockPlan& p, const DeviceNode& d, DWORD ar, WORD a) { return p.find_block(d, ar, a); });
}

// Last step of a write plan. Blocks whose registers all have a value stay as they are, partly
// filled ones are replaced by one block per unbroken run of values, and blocks that were given
// none are dropped. Registers that build took along only to bridge a gap are thus not written.
HRESULT BlockPlan::keep_put(const FrameBuilder& builder) {
    if (kind_ != OperationKind::Write) {
        return E_INVALIDARG;
    }
    const HRESULT hr = guard_allocation([&]() -> HRESULT {
        for (PortBlocks& p : ports_) {
            for (DeviceBlocks& d : p.devices) {
                const StationAddress station = station_address(*d.device);
                std::vector<RegisterBlock> kept;
                for (RegisterBlock& b : d.blocks) {
                    const auto& put = b.put;
                    if (!put.empty() && std::find(put.begin(), put.end(), -1) == put.end()) {
                        kept.push_back(std::move(b));  // every register has its value
                        continue;
                    }
                    // With first 100 and put holding 7, 8, -1, -1, 9, -1, this makes a block at
                    // 100 with count 2 and one at 104 with count 1. An untouched block has an
                    // empty put list, so the loop makes nothing of it.
                    std::size_t i = 0;
                    while (i < put.size()) {
                        if (put[i] < 0) {
                            ++i;
                            continue;
                        }
                        std::size_t end = i;
                        while (end < put.size() && put[end] >= 0) {
                            ++end;
                        }
                        RegisterBlock run;
                        run.kind = b.kind;
                        run.area = b.area;
                        run.first = static_cast<WORD>(b.first + i);
                        run.count = static_cast<WORD>(end - i);
                        run.created = b.created;
                        // A run has another start and count than the block it comes from, so it
                        // needs a frame of its own, and its values are then put in again from the
                        // put list.
                        HRESULT made = builder(run, station);
                        if (SUCCEEDED(made)) {
                            run.put.assign(put.begin() + static_cast<std::ptrdiff_t>(i),
                                           put.begin() + static_cast<std::ptrdiff_t>(end));
                            if (is_bit_area(run.area)) {
                                // A plain bool array, because std::vector<bool> packs its elements
                                // and cannot be viewed as a span of bool.
                                auto flags = std::make_unique<bool[]>(run.put.size());
                                for (std::size_t k = 0; k < run.put.size(); ++k) {
                                    flags[k] = run.put[k] != 0;
                                }
                                made = ::put_bits(
                                    run.request, run.data_offset, run.address(), run.first,
                                    std::span<const bool>(flags.get(), run.put.size()));
                            } else {
                                // Every entry of a run is 0 or more and came from a WORD, so the
                                // narrowing loses nothing.
                                std::vector<WORD> words(run.put.begin(), run.put.end());
                                made = ::put_words(run.request, run.data_offset, run.address(),
                                                   run.first, words);
                            }
                        }
                        if (FAILED(made)) {
                            return made;
                        }
                        kept.push_back(std::move(run));
                        i = end;
                    }
                }
                // The list is exchanged only after the loop over it has ended, since put refers
                // into the blocks being walked.
                d.blocks.swap(kept);
            }
        }
        return S_OK;
    });
    if (FAILED(hr)) {
        clear();
        return hr;
    }
    drop_empty();
    return S_OK;
}

void BlockPlan::drop_empty() {
    // The devices are thinned out first, because only then does an empty device list show that the
    // port has no blocks left.
    std::erase_if(ports_, [](PortBlocks& p) {
        std::erase_if(p.devices, [](const DeviceBlocks& d) { return d.blocks.empty(); });
        return p.devices.empty();
    });
}

// ---------------------------------------------------------------------------------------------

HRESULT BlockResults::append(const ComPtr<DeviceNode>& device, std::vector<BlockResult> results) {
    // Results of a device that is already listed are added behind its earlier ones. find searches
    // from the front, so where two results cover the same register the one appended first is used.
    return guard_allocation([&] {
        for (DeviceResults& d : devices_) {
            if (d.device.get() == device.get()) {
                std::move(results.begin(), results.end(), std::back_inserter(d.results));
                return;
            }
        }
        devices_.push_back({device, std::move(results)});
    });
}

const std::vector<BlockResult>* BlockResults::find_device(const DeviceNode& device) const {
    for (const DeviceResults& d : devices_) {
        if (d.device.get() == &device) {
            return &d.results;
        }
    }
    return nullptr;
}

// Finds the result that covers register a and how many registers it holds from a on, a included:
// first 100, count 10 and a = 104 give 6. The sums are made in DWORD because first + count can
// reach 65536. When nothing is found, both outputs are left unchanged.
HRESULT BlockResults::find(const DeviceNode& device, DWORD area, WORD a, const BlockResult** result,
                           WORD* remaining) const {
    if (result == nullptr || remaining == nullptr) {
        return E_POINTER;
    }
    if (const std::vector<BlockResult>* list = find_device(device)) {
        for (const BlockResult& r : *list) {
            if (r.area == area && a >= r.first && DWORD{a} < DWORD{r.first} + r.count) {
                *result = &r;
                *remaining = static_cast<WORD>(DWORD{r.first} + r.count - a);
                return S_OK;
            }
        }
    }
    return E_FAIL;
}

// Walks the range block by block and merges what the blocks say: the latest request time and the
// numerically lowest quality, which in OPC codes is the worst one. One bad block therefore marks
// the whole value. Every register must be covered by some result, otherwise the call is E_FAIL.
template <class T, class Decode>
HRESULT BlockResults::get(const DeviceNode& device, DWORD area, WORD first, std::span<T> values,
                          FILETIME* timestamp, Quality* quality, Decode decode) const {
    if (values.empty() || timestamp == nullptr || quality == nullptr) {
        return E_INVALIDARG;
    }
    *timestamp = FILETIME{};
    *quality = OPC_QUALITY_GOOD;
    std::size_t done = 0;
    while (done < values.size()) {
        const WORD a = static_cast<WORD>(first + done);
        const BlockResult* r = nullptr;
        WORD left = 0;
        if (FAILED(find(device, area, a, &r, &left))) {
            return E_FAIL;
        }
        // Eight values from 104 with a block of 100 to 109 take 6 here, and the next round looks
        // up 110 for the other 2.
        const std::size_t n = std::min<std::size_t>(values.size() - done, left);
        *timestamp = std::max(*timestamp, r->request_time);
        *quality = std::min(*quality, r->quality());
        // A block that did not succeed is not decoded: its part of values keeps what the caller
        // had in it and the call can still return S_OK, so the caller has to look at the quality
        // before using the values.
        if (r->state == BlockState::Success) {
            const HRESULT hr = decode(r->address(), r->reply.bytes(), a, values.subspan(done, n));
            if (FAILED(hr)) {
                return hr;
            }
        }
        done += n;
    }
    return S_OK;
}

HRESULT BlockResults::get_words(const DeviceNode& device, DWORD area, WORD first,
                                std::span<WORD> values, FILETIME* timestamp,
                                Quality* quality) const {
    if (!is_word_area(area)) {
        return E_INVALIDARG;
    }
    return get<WORD>(device, area, first, values, timestamp, quality,
                     [](const BlockAddress& b, std::span<const BYTE> data, WORD a,
                        std::span<WORD> out) { return decode_words(b, data, a, out); });
}

HRESULT BlockResults::get_bits(const DeviceNode& device, DWORD area, WORD first,
                               std::span<bool> values, FILETIME* timestamp,
                               Quality* quality) const {
    if (!is_bit_area(area)) {
        return E_INVALIDARG;
    }
    return get<bool>(device, area, first, values, timestamp, quality,
                     [](const BlockAddress& b, std::span<const BYTE> data, WORD a,
                        std::span<bool> out) { return decode_bits(b, data, a, out); });
}
