/*
 * Runs batches of tag reads and writes. set_items stores the items together with order_, their
 * indexes sorted by tag and property, then calls prepare so the tags can register what they will
 * be asked for. execute walks that order in runs of equal (tag, property) pairs. A read calls
 * transfer first and then asks the tags; a write hands its values to the tags first and calls
 * transfer afterwards, and only then reports and caches what was sent. lock_ is held throughout
 * both, and set_items drops the per-item errors, so set_item_errors has to follow it.
 */
#include "engine/operations.h"

#include <algorithm>
#include <numeric>

#include "common/allocation.h"
#include "engine/engine_counters.h"
#include "platform/sync/clock.h"

// --- COPCOperation -----------------------------------------------------------------------

COPCOperation::COPCOperation(IEngineEventSink* owner)
    : handle_(next_object_handle()), owner_(owner) {}

COPCOperation::~COPCOperation() = default;

HRESULT COPCOperation::set_items(DWORD count, COPCTag* const* tags, const DWORD* property_ids) {
    if (count != 0 && (tags == nullptr || property_ids == nullptr)) {
        return E_INVALIDARG;
    }
    // The arguments are checked before the lock is taken and before anything changes, so a call
    // refused with E_INVALIDARG leaves the previous table in force.
    for (DWORD i = 0; i < count; ++i) {
        if (tags[i] == nullptr) {
            return E_INVALIDARG;
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    HRESULT hr = guard_allocation([&] {
        // The new table is complete before the old one (and its tag references) goes.
        std::vector<Item> items(count);
        std::vector<DWORD> order(count);
        for (DWORD i = 0; i < count; ++i) {
            items[i] = Item{ComPtr<COPCTag>(tags[i]), property_ids[i]};
        }
        // Sorting indexes instead of items keeps items_ in the caller's order, so index i still
        // addresses the caller's values, errors and types. With tags A < B, the items (B,2) (A,1)
        // (B,1) (A,1) give the order 1, 3, 2, 0 and the runs {1,3}, {2}, {0}.
        std::iota(order.begin(), order.end(), DWORD{0});
        std::sort(order.begin(), order.end(), [&items](DWORD a, DWORD b) {
            const Item& x = items[a];
            const Item& y = items[b];
            if (x.tag != y.tag) {
                return std::less<COPCTag*>()(x.tag.get(), y.tag.get());
            }
            // The index breaks ties, so items asking the same property of a tag stay in the
            // caller's order. For writes this means that repeated values for one property are
            // handed over in the order given.
            return x.property_id != y.property_id ? x.property_id < y.property_id : a < b;
        });
        items_.swap(items);
        order_.swap(order);
        // The errors are indexed by item, so those of the old table would land on unrelated items
        // of the new one.
        errors_in_.clear();
    });
    if (SUCCEEDED(hr)) {
        // prepare runs with lock_ already held and std::mutex is not recursive, so an override
        // must use items_ and order_ directly and not call the setters or execute.
        hr = prepare();
    }
    // A table whose tags did not all register is not kept. With no items left, a later execute
    // with a nonzero count returns E_FAIL.
    if (FAILED(hr)) {
        items_.clear();
        order_.clear();
    }
    return hr;
}

HRESULT COPCOperation::set_item_errors(const HRESULT* errors) {
    std::lock_guard<std::mutex> guard(lock_);
    return guard_allocation([&] {
        if (errors == nullptr) {
            errors_in_.clear();
        } else {
            // The array is read for as many entries as the current table has items, so the caller
            // must supply at least that many.
            errors_in_.assign(errors, errors + items_.size());
        }
    });
}

// --- COPCReadOperation -------------------------------------------------------------------

HRESULT COPCReadOperation::set_requested_types(const VARTYPE* types) {
    std::lock_guard<std::mutex> guard(lock_);
    return guard_allocation([&] {
        if (types == nullptr) {
            types_.clear();
        } else {
            // Copies one type per item of the current table, so set_items comes first here too. An
            // empty types_ makes execute skip the type conversion altogether.
            types_.assign(types, types + items_.size());
        }
    });
}

namespace {
// Every property a tag is asked for in this table, in order (runs of one tag are adjacent).
template <class Register>
HRESULT register_tags(const std::vector<std::pair<COPCTag*, DWORD>>& pairs, Register&& reg) {
    // Makes one registration call per tag. The pairs must have equal tags next to each other,
    // which order_ guarantees; a tag split over two places would be registered twice, each time
    // with part of its properties.
    std::vector<DWORD> ids;
    std::size_t first = 0;
    while (first < pairs.size()) {
        COPCTag* tag = pairs[first].first;
        ids.clear();
        std::size_t last = first;
        for (; last < pairs.size() && pairs[last].first == tag; ++last) {
            // Compares with the last id taken, so several items asking the same property in a row
            // register it once.
            if (ids.empty() || ids.back() != pairs[last].second) {
                ids.push_back(pairs[last].second);
            }
        }
        // The id buffer is reused for the next tag, so the pointer is good only during the call.
        // The first failure ends the loop and reaches set_items, which then empties the table.
        const HRESULT hr = reg(tag, static_cast<DWORD>(ids.size()), ids.data());
        if (FAILED(hr)) {
            return hr;
        }
        first = last;
    }
    return S_OK;
}

// The (tag, mapped property) pairs of a table in tag order.
std::vector<std::pair<COPCTag*, DWORD>> tag_properties(const std::vector<DWORD>& order,
                                                       const auto& items) {
    std::vector<std::pair<COPCTag*, DWORD>> pairs;
    pairs.reserve(order.size());
    for (DWORD index : order) {
        // The same mapping is applied in read_tag and write_tag before they call the tag, so the
        // ids registered here are the ids used later.
        pairs.emplace_back(items[index].tag.get(), ValuePropertyId(items[index].property_id));
    }
    return pairs;
}
}  // namespace

HRESULT COPCReadOperation::prepare() {
    return guard_allocation([&] {
        const auto pairs = tag_properties(order_, items_);
        return register_tags(pairs, [this](COPCTag* tag, DWORD n, const DWORD* ids) {
            return tag->register_for_read(this, n, ids);
        });
    });
}

HRESULT COPCReadOperation::read_tag(COPCTag* tag, DWORD property_id, FILETIME* timestamp,
                                    Quality* quality, Variant* value) {
    HRESULT hr = tag->check_access();
    if (FAILED(hr)) {
        return hr;
    }
    DWORD rights = 0;
    // The outputs are filled in although the call fails, because execute puts an OPC_E_BADRIGHTS
    // result into the cache along with its quality and time.
    if (FAILED(tag->get_access_rights(property_id, &rights)) || (rights & OPC_READABLE) == 0) {
        *quality = OPC_QUALITY_BAD;
        *timestamp = current_clock().now();
        value->clear();
        return OPC_E_BADRIGHTS;
    }
    const DWORD id = ValuePropertyId(property_id);
    ++device_reads_;  // counted once per batch
    hr = tag->Read(this, id, timestamp, quality, value, locale());
    if (FAILED(hr)) {
        return hr;
    }
    // A value of bad quality is not converted; it is either cleared below or, for last-known, kept
    // as the tag returned it.
    if (quality_class(*quality) != OPC_QUALITY_BAD) {
        hr = tag->to_canonical(id, false, value->get(), value);
        if (hr == CALVEX_E_CONFIGURATION) {
            // An invalid conversion or a result that is not a finite number: a configuration
            // error, not a value.
            *quality = OPC_QUALITY_CONFIG_ERROR;
            value->clear();
            // Success is returned so that execute caches the configuration error quality and hands
            // it to the items, instead of treating the read as failed.
            hr = S_OK;
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (timestamp->ticks == 0) {
        *timestamp = current_clock().now();
    }
    // Compares the substatus bits of a bad quality. In OPC DA last-known is 0x14, so 0x14 & 0x1C
    // equals it and the value stays; a communication failure, 0x18, differs and the value is
    // cleared.
    if (quality_class(*quality) == OPC_QUALITY_BAD &&
        (*quality & OPC_STATUS_MASK & 0x1C) != OPC_QUALITY_LAST_KNOWN) {
        value->clear();
    }
    return S_OK;
}

HRESULT COPCReadOperation::execute(DWORD count, Variant* values, Quality* qualities,
                                   FILETIME* timestamps, HRESULT* errors) {
    std::lock_guard<std::mutex> guard(lock_);
    if (count != items_.size()) {
        return E_FAIL;
    }
    // One time for the whole batch: every cache update below carries it as the update time, while
    // the timestamp of the value itself comes from read_tag.
    const FILETIME batch_time = current_clock().now();
    if (errors != nullptr) {
        for (DWORD i = 0; i < count; ++i) {
            errors[i] = item_error(i);
        }
    }
    const HRESULT moved = transfer();
    if (FAILED(moved)) {
        if (errors != nullptr) {
            for (DWORD i = 0; i < count; ++i) {
                // An item that came in with its own error keeps it; the others take the transfer's
                // failure.
                errors[i] = FAILED(errors[i]) ? errors[i] : moved;
            }
        }
        return moved;
    }
    bool any_failed = false;
    Variant value;
    // These are members because read_tag, a separate method, adds to device_reads_. They restart
    // with each batch and are added to the process-wide counts once at the end, sparing an atomic
    // addition per tag.
    device_reads_ = 0;
    cache_updates_ = 0;
    for_each_run([&](COPCTag* tag, DWORD property_id, const DWORD* first, const DWORD* last) {
        FILETIME timestamp{};
        Quality quality = OPC_QUALITY_BAD;
        value.clear();
        const HRESULT hr = read_tag(tag, property_id, &timestamp, &quality, &value);
        if (SUCCEEDED(hr) || hr == OPC_E_BADRIGHTS) {
            tag->update_cache_uncounted(property_id, batch_time, timestamp, quality, value.get(),
                                        hr);
            ++cache_updates_;
        }
        if (FAILED(hr)) {
            any_failed = true;
        }
        if (values == nullptr && qualities == nullptr && timestamps == nullptr &&
            errors == nullptr) {
            return;  // a poll channel: the cache update was all
        }
        for (const DWORD* p = first; p != last; ++p) {
            const DWORD index = *p;
            HRESULT item_hr = hr;
            // Each item gets its own copy, since the items of a run share one read but may ask for
            // different types.
            Variant out;
            FILETIME item_time = timestamp;
            Quality item_quality = quality;
            if (FAILED(hr)) {
                item_time = current_clock().now();
                item_quality = OPC_QUALITY_BAD;
            } else if (property_id == kPropertyItemQuality) {
                // For an item that asks for the quality itself, the quality is the value, and that
                // value is good even when the tag's is bad. The timestamp item below works the
                // same way.
                out = Variant(static_cast<std::int16_t>(quality));
                item_quality = OPC_QUALITY_GOOD;
            } else if (property_id == kPropertyItemTimestamp) {
                out = Variant::date(timestamp);
                item_quality = OPC_QUALITY_GOOD;
            } else if (values != nullptr) {
                item_hr = out.copy_from(value.get());
                if (SUCCEEDED(item_hr) && !types_.empty() && !out.is_empty()) {
                    item_hr = tag->change_canonical_type(&out, types_[index], locale());
                    if (FAILED(item_hr)) {
                        out.clear();
                    }
                }
            }
            if (FAILED(item_hr)) {
                any_failed = true;
            }
            if (values != nullptr) {
                values[index] = std::move(out);
            }
            if (qualities != nullptr) {
                qualities[index] = item_quality;
            }
            if (timestamps != nullptr) {
                timestamps[index] = item_time;
            }
            // An error that came with the call outranks the result of the read.
            if (errors != nullptr && SUCCEEDED(errors[index])) {
                errors[index] = item_hr;
            }
        }
    });
    if (device_reads_ != 0) {
        count_engine(EngineCount::TagDeviceReads, device_reads_);
    }
    if (cache_updates_ != 0) {
        count_engine(EngineCount::TagCacheUpdates, cache_updates_);
    }
    return any_failed ? S_FALSE : S_OK;
}

// --- COPCWriteOperation ------------------------------------------------------------------

HRESULT COPCWriteOperation::prepare() {
    return guard_allocation([&] {
        const auto pairs = tag_properties(order_, items_);
        return register_tags(pairs, [this](COPCTag* tag, DWORD n, const DWORD* ids) {
            return tag->register_for_write(this, n, ids);
        });
    });
}

void COPCWriteOperation::report(COPCTag* tag, const char16_t* text, HRESULT result) {
    IEngineEventSink* sink = owner();
    // Modes 1 to 3 send events; 0 and anything above 3 send none. execute reports with lock_ held,
    // so a sink must not call back into the same operation's execute or setters.
    if (tracking_mode_ == 0 || tracking_mode_ > 3 || sink == nullptr) {
        return;
    }
    (void)try_allocation([&] {
        EngineEvent event;
        event.time = current_clock().now();
        event.source = tag->item_id();
        event.message = text;
        // Three levels: plain S_OK, any other success code such as S_FALSE, and failure.
        event.severity = result == S_OK      ? kSeverityWriteOk
                         : SUCCEEDED(result) ? kSeverityWriteSuccess
                                             : kSeverityWriteFailed;
        if (tracking_mode_ == 1 || tracking_mode_ == 3) {
            event.category = kCategoryAdvancedControl;
            sink->tracking_event(event);
        }
        // Mode 3 passes both checks, so the same event goes out twice with a different category.
        if (tracking_mode_ == 2 || tracking_mode_ == 3) {
            event.category = kCategorySystemMessage;
            sink->simple_event(event);
        }
    });
}

HRESULT COPCWriteOperation::write_tag(COPCTag* tag, DWORD property_id, FILETIME timestamp,
                                      Quality quality, const VARIANT& value, bool* sent) {
    *sent = false;
    HRESULT hr = tag->check_access();
    if (FAILED(hr)) {
        return hr;
    }
    DWORD rights = 0;
    if (FAILED(tag->get_access_rights(property_id, &rights)) || (rights & OPC_WRITEABLE) == 0) {
        report(tag, kWriteNotWriteable, OPC_E_BADRIGHTS);
        return OPC_E_BADRIGHTS;
    }
    const DWORD id = ValuePropertyId(property_id);
    Variant device;
    // An empty value skips the conversion and goes on as an empty device value. The conversion
    // comes before the choice of path below, so a value that does not convert also fails a static
    // or manual write.
    if (value.vt != VT_EMPTY) {
        hr = tag->to_device(id, false, value, &device);
        if (FAILED(hr)) {
            report(tag, kWriteDeviceTypeFailed, hr);
            return hr;
        }
    }
    // A static value is stored in the tag without any device write. It takes the canonical value,
    // not the converted one, and is reported at once because sent stays false.
    if (tag->has_static_value() && id == kPropertyValue) {
        hr = tag->set_static_value(value);
    } else if (quality == OPC_QUALITY_GOOD) {
        count_engine(EngineCount::TagDeviceWrite);
        hr = tag->Write(this, id, timestamp, OPC_QUALITY_GOOD, device.get());
        if (SUCCEEDED(hr)) {
            *sent = true;  // reported with the transfer's outcome
            return hr;
        }
    } else {
        // A value written with another quality is a manual value: the cache only.
        tag->update_cache(id, current_clock().now(), timestamp, quality, value, S_OK);
        hr = S_OK;
    }
    report(tag, SUCCEEDED(hr) ? kWriteSucceeded : kWriteFailed, hr);
    return hr;
}

void COPCWriteOperation::finish_sent(const Sent& sent, HRESULT outcome) {
    report(sent.tag, SUCCEEDED(outcome) ? kWriteSucceeded : kWriteFailed, outcome);
    if (auto_update_ && SUCCEEDED(outcome)) {
        // Clients see what was written at once, before the next poll. The cache holds
        // canonical values, so it takes the value as written, not the device's form. A value
        // that never reached the device is not shown.
        const DWORD id = ValuePropertyId(sent.property_id);
        sent.tag->checked_update_cache(id, current_clock().now(), sent.timestamp, sent.quality,
                                       sent.value.get(), outcome);
    }
}

HRESULT COPCWriteOperation::write_item(COPCTag* tag, DWORD property_id, const WriteValue& in,
                                       FILETIME now, Variant* canonical, bool* sent) {
    *sent = false;
    const Quality quality = in.has_quality ? in.quality : OPC_QUALITY_GOOD;
    const FILETIME timestamp = in.has_timestamp ? in.timestamp : now;
    if (FAILED(in.error)) {
        report(tag, kWriteErrorField, in.error);
        return in.error;
    }
    static const VARIANT kEmpty{};
    const VARIANT& source = in.value != nullptr ? *in.value : kEmpty;
    // An empty value is refused only when it comes alone. With a quality or a timestamp, or when
    // empty values are allowed, it passes.
    if (source.vt == VT_EMPTY && !in.has_quality && !in.has_timestamp && !allow_empty_) {
        report(tag, kWriteIncorrectEmpty, OPC_E_BADTYPE);
        return OPC_E_BADTYPE;
    }
    // The converted value is built in the caller's variable, so execute still has the canonical
    // form for the cache after the tag was given the device form.
    Variant& value = *canonical;
    HRESULT hr = value.copy_from(source);
    if (SUCCEEDED(hr) && !value.is_empty()) {
        const DWORD id = ValuePropertyId(property_id);
        hr = tag->change_canonical_type(
            &value, id == kPropertyValue ? tag->canonical_type() : VT_EMPTY, locale());
        if (FAILED(hr)) {
            report(tag, kWriteCanonicalTypeFailed, hr);
            return hr;
        }
    }
    if (FAILED(hr)) {
        return hr;
    }
    return write_tag(tag, property_id, timestamp, quality, value.get(), sent);
}

HRESULT COPCWriteOperation::execute(DWORD count, const WriteValue* values, HRESULT* errors) {
    std::lock_guard<std::mutex> guard(lock_);
    if (count != items_.size() || (count != 0 && values == nullptr)) {
        return E_FAIL;
    }
    const FILETIME now = current_clock().now();
    bool any_failed = false;
    std::vector<Sent> sent_values;
    HRESULT hr = guard_allocation([&] {
        // Each item adds at most one entry, so with this room reserved push_back never has to
        // allocate after a tag has already accepted a value.
        sent_values.reserve(count);
        for_each_run([&](COPCTag* tag, DWORD property_id, const DWORD* first, const DWORD* last) {
            // Unlike a read, which serves a run with one device read, every item of the run is
            // written in turn.
            for (const DWORD* p = first; p != last; ++p) {
                WriteValue in = values[*p];
                // The error field of the value comes first; the error set through set_item_errors
                // counts only when that field holds none.
                if (SUCCEEDED(in.error)) {
                    in.error = item_error(*p);
                }
                // Uses the same defaults for time and quality as write_item, so the cache later
                // shows what was handed to the tag.
                Sent s{*p,
                       tag,
                       property_id,
                       in.has_timestamp ? in.timestamp : now,
                       in.has_quality ? in.quality : OPC_QUALITY_GOOD,
                       Variant()};
                bool sent = false;
                const HRESULT item_hr = write_item(tag, property_id, in, now, &s.value, &sent);
                if (FAILED(item_hr)) {
                    any_failed = true;
                }
                if (errors != nullptr) {
                    errors[*p] = item_hr;
                }
                if (sent) {
                    sent_values.push_back(std::move(s));
                }
            }
        });
    });
    if (FAILED(hr)) {
        return hr;
    }
    // Only now does anything go to the device; each value's outcome is its result.
    const HRESULT moved = sent_values.empty() ? S_OK : transfer();
    for (const Sent& s : sent_values) {
        HRESULT outcome = FAILED(moved) ? moved : device_outcome(s.tag, s.property_id);
        if (SUCCEEDED(outcome) && errors != nullptr) {
            // Brings back the success code write_item returned, so a result such as S_FALSE still
            // reaches report and its severity instead of being flattened to S_OK.
            outcome = errors[s.index];
        }
        finish_sent(s, outcome);
        if (FAILED(outcome)) {
            any_failed = true;
            if (errors != nullptr) {
                errors[s.index] = outcome;
            }
        }
    }
    return any_failed ? S_FALSE : S_OK;
}
