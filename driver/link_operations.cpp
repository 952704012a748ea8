/*
 * Carries register values between tags and the lines by way of a block plan. For a read the order
 * is prepare, transfer, then get_words or get_bits; for a write it is prepare, put_words or
 * put_bits, transfer, then device_outcome. In both, prepare builds plan_ from sets_, and transfer
 * has the scanner run it into results_ and fills the gaps with failed blocks. Later lookups work
 * on results_ and cause no traffic.
 */
#include "driver/link_operations.h"

#include <algorithm>

#include "common/allocation.h"
#include "driver/link_scanner.h"
#include "driver/link_tag.h"
#include "platform/sync/clock.h"

namespace {

// Bit 0 becomes bit 15, bit 1 bit 14, ...
WORD reverse_bits(WORD w) {
    // Each pass pushes the lowest unread bit of w in at the right of r, so the first one read ends
    // up highest: 0x0001 gives 0x8000, 0x0003 gives 0xC000.
    WORD r = 0;
    for (int i = 0; i < 16; ++i) {
        r = static_cast<WORD>((r << 1) | ((w >> i) & 1));
    }
    return r;
}

// Every block of the plan that got no result (its port did not open, its device state or a
// lock could not be had) gets a failed one, so its registers read bad quality rather than
// keeping the last value as if nothing had happened.
CALVEX_NODISCARD HRESULT add_missing_results(const BlockPlan& plan, BlockResults& results) {
    const FILETIME now = current_clock().now();
    return guard_allocation([&]() -> HRESULT {
        for (const BlockPlan::PortBlocks& p : plan.ports()) {
            for (const BlockPlan::DeviceBlocks& d : p.devices) {
                // Null when the device has no result at all; each of its blocks then counts as
                // missing.
                const std::vector<BlockResult>* have = results.find_device(*d.device);
                std::vector<BlockResult> missing;
                for (const RegisterBlock& b : d.blocks) {
                    // A block is matched by its exact range: a result for registers 0 to 9 does
                    // not stand in for a planned block of 0 to 4.
                    const bool found =
                        have != nullptr &&
                        std::any_of(have->begin(), have->end(), [&](const BlockResult& r) {
                            return r.area == b.area && r.first == b.first && r.count == b.count;
                        });
                    if (!found) {
                        BlockResult r;
                        r.kind = b.kind;
                        r.area = b.area;
                        r.first = b.first;
                        r.count = b.count;
                        r.state = BlockState::SystemError;
                        r.request_time = now;
                        missing.push_back(std::move(r));
                    }
                }
                // Appending waits until the device's blocks have been compared, because `have`
                // points into results and must not be read after results has changed.
                if (!missing.empty()) {
                    const HRESULT hr = results.append(d.device, std::move(missing));
                    if (FAILED(hr)) {
                        return hr;
                    }
                }
            }
        }
        return S_OK;
    });
}

}  // namespace

// --- LinkReadOperation -------------------------------------------------------------------

LinkReadOperation::LinkReadOperation(IEngineEventSink* owner, LinkScanner* scanner)
    : COPCReadOperation(owner), scanner_(scanner) {}

HRESULT LinkReadOperation::add_registers(const ComPtr<DeviceNode>& device, DWORD area, WORD first,
                                         WORD count) {
    return sets_.add(device, area, first, count);
}

HRESULT LinkReadOperation::prepare() {
    // The sets are emptied before the base class prepares and read after it, so the plan holds
    // what is registered in between. If the base fails, the plan stays empty and a transfer would
    // send nothing.
    sets_.clear();
    plan_.clear();
    results_.clear();
    HRESULT hr = COPCReadOperation::prepare();
    if (SUCCEEDED(hr)) {
        hr = plan_.build(sets_, OperationKind::Read);
    }
    return hr;
}

HRESULT LinkReadOperation::transfer() {
    // Clearing first keeps values of an earlier transfer from being read as new ones, also when
    // the run below fails or the plan is empty.
    results_.clear();
    if (plan_.empty()) {
        return S_OK;
    }
    const HRESULT hr = scanner_->run_plan(plan_, &results_);
    if (FAILED(hr)) {
        // A run that fails as a whole is reported by its code; gaps are filled only after a run
        // that succeeded, where single blocks may still lack a result.
        return hr;
    }
    return add_missing_results(plan_, results_);
}

HRESULT LinkReadOperation::get_words(const DeviceNode& device, DWORD area, WORD first,
                                     std::span<WORD> words, FILETIME* timestamp,
                                     Quality* quality) const {
    // The outputs get defined values before the lookup. Good quality is just the starting value
    // here, so a caller must check the HRESULT before believing it.
    std::fill(words.begin(), words.end(), WORD{0});
    *timestamp = FILETIME{};
    *quality = OPC_QUALITY_GOOD;
    const HRESULT hr = results_.get_words(device, area, first, words, timestamp, quality);
    if (FAILED(hr)) {
        return hr;
    }
    // The reversal works on the caller's words and leaves results_ in line order, so reading the
    // same registers twice does not turn them back.
    if (device.reverse_bits()) {  // the registers of a failed block are 0 either way
        for (WORD& w : words) {
            w = reverse_bits(w);
        }
    }
    return hr;
}

HRESULT LinkReadOperation::get_bits(const DeviceNode& device, DWORD area, WORD first,
                                    std::span<bool> bits, FILETIME* timestamp,
                                    Quality* quality) const {
    std::fill(bits.begin(), bits.end(), false);
    *timestamp = FILETIME{};
    *quality = OPC_QUALITY_GOOD;
    return results_.get_bits(device, area, first, bits, timestamp, quality);
}

// --- LinkWriteOperation ------------------------------------------------------------------

LinkWriteOperation::LinkWriteOperation(IEngineEventSink* owner, DWORD tracking_mode,
                                       bool auto_update, LinkScanner* scanner)
    : COPCWriteOperation(owner, tracking_mode, auto_update), scanner_(scanner) {}

HRESULT LinkWriteOperation::add_registers(const ComPtr<DeviceNode>& device, DWORD area, WORD first,
                                          WORD count) {
    return sets_.add(device, area, first, count);
}

HRESULT LinkWriteOperation::prepare() {
    // As for reads, registrations count from this point on. The puts need the plan built here:
    // without a block for its registers a value has nowhere to go.
    sets_.clear();
    plan_.clear();
    results_.clear();
    HRESULT hr = COPCWriteOperation::prepare();
    if (SUCCEEDED(hr)) {
        hr = plan_.build(sets_, OperationKind::Write);
    }
    return hr;
}

HRESULT LinkWriteOperation::put_words(const DeviceNode& device, DWORD area, WORD first,
                                      std::span<const WORD> words) {
    // This fills the frame held in plan_; nothing reaches the line before transfer.
    return plan_.put_words(device, area, first, words);
}

HRESULT LinkWriteOperation::put_bits(const DeviceNode& device, DWORD area, WORD first,
                                     std::span<const bool> bits) {
    return plan_.put_bits(device, area, first, bits);
}

HRESULT LinkWriteOperation::transfer() {
    results_.clear();
    // When nothing was put, the cut plan is empty and the run is skipped with success. A failure
    // here also skips the run, yet the rebuild below still takes place.
    HRESULT hr = plan_.keep_put();
    if (SUCCEEDED(hr) && !plan_.empty()) {
        hr = scanner_->run_plan(plan_, &results_);
        if (SUCCEEDED(hr)) {
            hr = add_missing_results(plan_, results_);
        }
    }
    // The plan was cut to what this execute put: it is built whole again, so an operation
    // executed again sends only what that execute puts. A rebuild that fails leaves the plan
    // empty (the next execute's puts fail); it says nothing of the values just sent.
    (void)plan_.build(sets_, OperationKind::Write);
    // This is the outcome of cutting, sending and filling gaps. It can be a success although
    // single blocks failed, which is why device_outcome looks at the blocks of one tag.
    return hr;
}

HRESULT LinkWriteOperation::device_outcome(COPCTag* tag, DWORD property_id) {
    auto* link = dynamic_cast<LinkTag*>(tag);
    if (link == nullptr || ValuePropertyId(property_id) != kPropertyValue ||
        !link->is_device_item()) {
        return S_OK;  // nothing of it went to the line
    }
    const ItemLayout layout = link->layout();
    DWORD done = 0;
    // Goes from block to block, as an item may span several. With registers 100 to 109 and a first
    // block ending at 105, `remaining` is 6, so the next lookup starts at 106. A block reaching
    // past the item simply ends the loop. Progress depends on find giving at least 1 whenever it
    // succeeds.
    while (done < layout.register_count) {
        const BlockResult* result = nullptr;
        WORD remaining = 0;
        // For a served item the sum is at most 65535, so the cast loses nothing.
        const WORD a = static_cast<WORD>(layout.address + done);
        if (FAILED(results_.find(*link->device(), layout.area, a, &result, &remaining)) ||
            result->state != BlockState::Success) {
            return E_FAIL;
        }
        done += remaining;
    }
    return S_OK;
}
