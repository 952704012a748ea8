/*
 * Carries out a group's asynchronous reads, writes and refreshes and reports each to the group's
 * callback sinks. A request is filled through add, gets its two identifiers from take_ids and is
 * queued by schedule; the scheduler later enters run, which asks the group whether the request is
 * still pending before doing the work. Results are collected in parallel arrays, one entry per
 * item, and the same arrays go to each sink. The identifiers come from two process-wide registries
 * guarded by their own locks, and go back when the run ends or the request is destroyed.
 */
#include "opcda/async_request.h"

#include "common/allocation.h"
#include "engine/counter_store.h"
#include "engine/scanner.h"
#include "engine/task_scheduler.h"
#include "opcda/group.h"

namespace {

// Counter numbers handed to the group's count, once for each sink about to be called.
constexpr DWORD kOnReadComplete = 131;
constexpr DWORD kOnWriteComplete = 132;

// The per-item results of a read or refresh, in the arrays a callback takes.
struct Results {
    // Entry i of each vector belongs to item i of the request. The callbacks get raw pointers and
    // one count, so the vectors must keep the same length.
    std::vector<OPCHANDLE> handles;
    std::vector<Variant> values;
    // Plain copies of the VARIANT structures that share the strings and arrays owned by values.
    // They must not be cleared, and values must stay unchanged until the last sink has returned.
    std::vector<VARIANT> shallow;  // views of values for the call
    std::vector<WORD> qualities;
    std::vector<FILETIME> times;
    std::vector<HRESULT> errors;
    HRESULT master_quality = S_OK;
    HRESULT master_error = S_OK;

    // Quality starts as bad, so an entry nobody fills in is not taken for a good reading. This
    // allocates, so callers wrap it in guard_allocation.
    void resize(std::size_t n) {
        handles.resize(n);
        values.resize(n);
        shallow.resize(n);
        qualities.assign(n, OPC_QUALITY_BAD);
        times.resize(n);
        errors.assign(n, S_OK);
    }
    // Call once the errors are final. A failed item loses its value before its view is taken, so
    // the view can't point at freed data. With errors S_OK and E_FAIL and both qualities good, the
    // second item becomes bad and empty, and both master results become S_FALSE.
    void finish() {
        for (std::size_t i = 0; i < handles.size(); ++i) {
            if (FAILED(errors[i])) {
                qualities[i] = OPC_QUALITY_BAD;
                values[i].clear();
            }
            shallow[i] = values[i].get();
            // Only the masked bits decide, so a good quality with a substatus still counts as
            // good.
            if ((qualities[i] & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) {
                master_quality = S_FALSE;
            }
            // Compares with S_OK and not FAILED, so a success code such as S_FALSE also marks the
            // master error, though that item keeps its value.
            if (errors[i] != S_OK) {
                master_error = S_FALSE;
            }
        }
    }
};

}  // namespace

// Request and cancel identifiers are unique only within their own registry; the same number may be
// live in both.
AsyncIdRegistry& AsyncIdRegistry::requests() {
    static AsyncIdRegistry registry;
    return registry;
}

AsyncIdRegistry& AsyncIdRegistry::cancels() {
    static AsyncIdRegistry registry;
    return registry;
}

HRESULT AsyncIdRegistry::take(const void* owner, DWORD* id) {
    std::lock_guard<std::mutex> guard(lock_);
    // Past this check at least one nonzero number is free, which is what guarantees that the
    // search below ends.
    if (live_.size() >= 0xFFFFFFFEu) {
        return E_FAIL;
    }
    DWORD candidate = counter_;
    do {
        // From a counter of 0xFFFFFFFF the candidate becomes 0, then 1, and then 2 if 1 is still
        // held.
        ++candidate;  // wraps to 0, which is skipped
    } while (candidate == 0 || live_.count(candidate) != 0);
    const HRESULT hr = guard_allocation([&] { live_.emplace(candidate, owner); });
    if (FAILED(hr)) {
        return hr;
    }
    // Moved only after the entry is stored, so a failed take leaves the counter and *id as they
    // were.
    counter_ = candidate;
    *id = candidate;
    return S_OK;
}

void AsyncIdRegistry::give_back(DWORD id) {
    std::lock_guard<std::mutex> guard(lock_);
    live_.erase(id);
}

std::size_t AsyncIdRegistry::live() const {
    std::lock_guard<std::mutex> guard(lock_);
    return live_.size();
}

void AsyncIdRegistry::set_counter_for_test(DWORD counter) {
    std::lock_guard<std::mutex> guard(lock_);
    counter_ = counter;
}

// The cast through IOPCItemMgt selects one IUnknown base of the group for the owning reference,
// while group_ keeps the full type for calls.
COPCAsyncRequest::COPCAsyncRequest(Kind kind, COPCGroup* group, DWORD transaction_id,
                                   OPCDATASOURCE source)
    : kind_(kind),
      group_owner_(static_cast<IOPCItemMgt*>(group)),
      group_(group),
      transaction_id_(transaction_id),
      source_(source) {}

// Covers a request that never ran, for instance because schedule returned false. After a run the
// identifiers are already 0 and nothing happens.
COPCAsyncRequest::~COPCAsyncRequest() {
    give_back_ids();
}

// A write must pass a value with each item, since perform_write pairs items_[i] with values_[i].
// If the copy fails, the item is taken off again and the failure is reported as lack of memory,
// whatever its cause.
HRESULT COPCAsyncRequest::add(std::shared_ptr<COPCItem> item, const VARIANT* value) {
    return guard_allocation([&] {
        items_.push_back(std::move(item));
        if (value != nullptr) {
            Variant copy;
            if (FAILED(copy.copy_from(*value))) {
                items_.pop_back();
                throw std::bad_alloc();
            }
            values_.push_back(std::move(copy));
        }
    });
}

// Takes both identifiers or neither. Zero stands for "none held", which works because the
// registries never hand it out.
HRESULT COPCAsyncRequest::take_ids() {
    HRESULT hr = AsyncIdRegistry::requests().take(this, &request_id_);
    if (FAILED(hr)) {
        return hr;
    }
    hr = AsyncIdRegistry::cancels().take(this, &cancel_id_);
    if (FAILED(hr)) {
        AsyncIdRegistry::requests().give_back(request_id_);
        request_id_ = 0;
    }
    return hr;
}

void COPCAsyncRequest::give_back_ids() {
    if (request_id_ != 0) {
        AsyncIdRegistry::requests().give_back(request_id_);
        request_id_ = 0;
    }
    if (cancel_id_ != 0) {
        AsyncIdRegistry::cancels().give_back(cancel_id_);
        cancel_id_ = 0;
    }
}

// The task's context is a bare pointer, so a counted reference to the request is handed over with
// it. A missing scheduler also gives false.
bool COPCAsyncRequest::schedule() {
    TaskScheduler* scheduler = group_->host()->data_access_scheduler();
    return scheduler != nullptr &&
           scheduler->Schedule(&COPCAsyncRequest::run_task, this, FILETIME{}, 0, nullptr,
                               ComPtr<IUnknown>(this));
}

void COPCAsyncRequest::run_task(void* context) {
    static_cast<COPCAsyncRequest*>(context)->run();
}

// When the group no longer has the request pending, nothing is performed and no sink is called,
// but the identifiers still go back.
void COPCAsyncRequest::run() {
    if (group_->take_pending(this)) {
        switch (kind_) {
            case Kind::Read:
                perform_read();
                break;
            case Kind::Write:
                perform_write();
                break;
            case Kind::Refresh:
                perform_refresh();
                break;
        }
    }
    // Comes after the callbacks, so neither number can be given to another request while this one
    // is still being delivered.
    give_back_ids();
}

void COPCAsyncRequest::perform_read() {
    Results r;
    std::vector<COPCTag*> tags;
    std::vector<DWORD> ids;
    std::vector<VARTYPE> types;
    HRESULT hr = guard_allocation([&] {
        r.resize(items_.size());
        for (const auto& item : items_) {
            tags.push_back(item->tag().get());
            ids.push_back(kPropertyValue);
            types.push_back(item->requested_type());
        }
    });
    // Without room for the results there is nothing to deliver: the shortage is noted and no
    // completion is sent.
    if (FAILED(hr)) {
        group_->host()->note_out_of_memory();
        return;
    }
    COPCScanner* scanner = group_->host()->scanner();
    hr = scanner == nullptr
             ? E_FAIL
             : scanner->read_tags(static_cast<DWORD>(tags.size()), tags.data(), ids.data(),
                                  r.values.data(), r.qualities.data(), r.times.data(),
                                  r.errors.data(), types.data(), group_->locale());
    // If the scanner is missing or the whole call failed, that failure becomes each item's error,
    // so the client still gets a completion.
    for (std::size_t i = 0; i < items_.size(); ++i) {
        r.handles[i] = items_[i]->client_handle();
        if (FAILED(hr)) {
            r.errors[i] = hr;
        }
    }
    r.finish();
    for (const ComPtr<IOPCDataCallback>& sink : group_->callback_sinks()) {
        group_->count(kOnReadComplete);
        (void)sink->OnReadComplete(transaction_id_, group_->client_handle(), r.master_quality,
                                   r.master_error, static_cast<DWORD>(r.handles.size()),
                                   r.handles.data(), r.shallow.data(), r.qualities.data(),
                                   r.times.data(), r.errors.data());  // a sink's own result
    }
}

void COPCAsyncRequest::perform_write() {
    std::vector<COPCTag*> tags;
    std::vector<DWORD> ids;
    std::vector<WriteValue> in;
    std::vector<HRESULT> errors;
    std::vector<OPCHANDLE> handles;
    HRESULT hr = guard_allocation([&] {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            tags.push_back(items_[i]->tag().get());
            ids.push_back(kPropertyValue);
            WriteValue w;
            // Points into values_, which must not grow or change until write_tags has returned.
            w.value = &values_[i].get();
            in.push_back(w);
            handles.push_back(items_[i]->client_handle());
        }
        errors.assign(items_.size(), S_OK);
    });
    if (FAILED(hr)) {
        group_->host()->note_out_of_memory();
        return;
    }
    COPCScanner* scanner = group_->host()->scanner();
    hr = scanner == nullptr
             ? E_FAIL
             : scanner->write_tags(static_cast<DWORD>(tags.size()), tags.data(), ids.data(),
                                   in.data(), errors.data(), group_->locale());
    HRESULT master = S_OK;
    // A failed call overwrites the per-item results. The master only says S_OK or S_FALSE; the
    // actual codes are in errors.
    for (HRESULT& e : errors) {
        if (FAILED(hr)) {
            e = hr;
        }
        if (e != S_OK) {
            master = S_FALSE;
        }
    }
    for (const ComPtr<IOPCDataCallback>& sink : group_->callback_sinks()) {
        group_->count(kOnWriteComplete);
        (void)sink->OnWriteComplete(transaction_id_, group_->client_handle(), master,
                                    static_cast<DWORD>(handles.size()), handles.data(),
                                    errors.data());  // a sink's own result
    }
}

void COPCAsyncRequest::perform_refresh() {
    Results r;
    HRESULT hr = guard_allocation([&] { r.resize(items_.size()); });
    if (FAILED(hr)) {
        group_->host()->note_out_of_memory();
        return;
    }
    if (source_ == OPC_DS_DEVICE) {
        std::vector<COPCTag*> tags;
        std::vector<DWORD> ids;
        std::vector<VARTYPE> types;
        // Running out of memory here doesn't end the refresh as it does above: r is already sized,
        // so the failure is put on each item and OnDataChange still goes out.
        hr = guard_allocation([&] {
            for (const auto& item : items_) {
                tags.push_back(item->tag().get());
                ids.push_back(kPropertyValue);
                types.push_back(item->requested_type());
            }
        });
        COPCScanner* scanner = group_->host()->scanner();
        if (SUCCEEDED(hr)) {
            hr = scanner == nullptr
                     ? E_FAIL
                     : scanner->read_tags(static_cast<DWORD>(tags.size()), tags.data(), ids.data(),
                                          r.values.data(), r.qualities.data(), r.times.data(),
                                          r.errors.data(), types.data(), group_->locale());
        }
        if (FAILED(hr)) {
            for (HRESULT& e : r.errors) {
                e = hr;
            }
        }
    } else {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            COPCItem& item = *items_[i];
            item.tag()->read_cache(kPropertyValue, &r.times[i], nullptr, &r.qualities[i],
                                   &r.values[i], &r.errors[i]);
            const VARTYPE requested = item.requested_type();
            // VT_EMPTY asks for the tag's own type. A cached VT_I4 requested as VT_R8 is
            // converted; if that fails, the error lands on the item and finish clears its value.
            if (SUCCEEDED(r.errors[i]) && requested != VT_EMPTY && r.values[i].vt() != requested) {
                r.errors[i] = r.values[i].change_type(requested, group_->locale());
            }
        }
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        r.handles[i] = items_[i]->client_handle();
    }
    r.finish();
    const DWORD n = static_cast<DWORD>(r.handles.size());
    for (const ComPtr<IOPCDataCallback>& sink : group_->callback_sinks()) {
        group_->count(kCounterOnDataChangeCall);
        // Items are counted per sink: 5 items sent to 2 sinks add 2 calls and 10 items.
        group_->count(kCounterOnDataChangeItems, n);
        (void)sink->OnDataChange(transaction_id_, group_->client_handle(), r.master_quality,
                                 r.master_error, n, r.handles.data(), r.shallow.data(),
                                 r.qualities.data(), r.times.data(),
                                 r.errors.data());  // a sink's own result
    }
}
