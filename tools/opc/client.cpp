/*
 * Runs the tool's Data Access commands on an IOPCServer and passes the server's callbacks to plain
 * functions. run_command picks one handler, whose int becomes the exit status; results go to
 * `out`, and calls that fail as a whole go to `err`. Read, write and monitor each make a private
 * group and add their items to it, with an item's position as its client handle. A cached read and
 * monitor advise a DataSink before adding items, and share flags with the server's thread under a
 * local mutex. Cleanup is left to destructors, so the order of the local declarations matters.
 */
#include "tools/opc/client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/allocation.h"
#include "common/quality.h"
#include "common/strings.h"
#include "platform/com/vartype.h"
#include "tools/common/json.h"
#include "tools/poll/config_mode.h"
#include "tools/poll/item_lines.h"
#include "tools/poll/variant_json.h"

namespace opc_tool {

using calvex_tools::Json;
using calvex_tools::json_line;
using poll_tool::good_read;
using poll_tool::result_hex;
using poll_tool::timestamp_json;
using poll_tool::variant_json;

// Calls the handler on the server's thread, before the server gets its HRESULT back, so the
// pointers in `c` are still valid. A handler that needs the data later must copy it. handler_ is
// called without a test, so a sink must be built with a non-empty one.
HRESULT DataSink::deliver(const Callback& c) {
    // Nothing may escape into the server's thread.
    return guard_allocation([&] { handler_(c); });
}

HRESULT DataSink::OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                               HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                               VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                               HRESULT* pErrors) {
    // The braces fill Callback by position, so the order here must follow the order of its fields.
    return deliver({"OnDataChange", dwTransid, hGroup, hrMasterquality, hrMastererror, dwCount,
                    phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors});
}

HRESULT DataSink::OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                 HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                 VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                 HRESULT* pErrors) {
    return deliver({"OnReadComplete", dwTransid, hGroup, hrMasterquality, hrMastererror, dwCount,
                    phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors});
}

HRESULT DataSink::OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr,
                                  DWORD dwCount, OPCHANDLE* pClienthandles, HRESULT* pErrors) {
    // This callback carries no master quality, values, qualities or timestamps: S_OK and nulls
    // fill their places, and handlers must test the arrays before indexing them.
    return deliver({"OnWriteComplete", dwTransid, hGroup, S_OK, hrMastererr, dwCount,
                    pClienthandles, nullptr, nullptr, nullptr, pErrors});
}

HRESULT DataSink::OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) {
    // The count of 0 keeps a handler's loop from touching the null arrays.
    return deliver({"OnCancelComplete", dwTransid, hGroup, S_OK, S_OK, 0, nullptr, nullptr, nullptr,
                    nullptr, nullptr});
}

HRESULT DataSink::OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh,
                          DWORD dwCount, ONEVENTSTRUCT* pEvents) {
    // events_ is optional, unlike handler_. Without it the server still gets a success for its
    // event callback.
    if (!events_) {
        return S_OK;
    }
    const EventCallback c{hClientSubscription, bRefresh, bLastRefresh, dwCount, pEvents};
    // Nothing may escape into the server's thread.
    return guard_allocation([&] { events_(c); });
}

// *cookie is meaningful only on success. When FindConnectionPoint succeeds but Advise fails, *cp
// stays set, so a caller whose cleanup unadvises whatever *cp holds must reset it first, as
// run_read and run_monitor do.
HRESULT advise_sink(IUnknown* group, IUnknown* sink, ComPtr<IConnectionPoint>* cp, DWORD* cookie,
                    const IID& iid) {
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = ComPtr<IUnknown>(group).as(&container);
    if (SUCCEEDED(hr)) {
        hr = container->FindConnectionPoint(iid, cp->put());
    }
    // A server may report success and still hand back no interface; turning that into an error
    // keeps the Advise below from going through a null pointer.
    if (SUCCEEDED(hr) && !*cp) {
        hr = E_POINTER;
    }
    if (SUCCEEDED(hr)) {
        hr = (*cp)->Advise(sink, cookie);
    }
    return hr;
}

namespace {

// Values are converted in English whatever the process default.
constexpr LCID kLocale = 0x0409;

// The lines of read, write and monitor: calvex-poll --config's.
class Printer : public poll_tool::ItemLines {
  public:
    Printer(const Options& o, std::FILE* out)
        : ItemLines(o.json, out, width_of(o.items, o.writes)) {}
    void line(const std::string& text) { print(text); }
};

// A failed call: one line on the error stream.
int call_failed(std::FILE* err, const char* call, HRESULT hr) {
    // The return value is always 1, so that a handler can end with `return call_failed(...)`.
    // run_read and run_write also call it without returning, where they still have a line to print
    // for each item.
    std::fprintf(err, "calvex-opc: %s: %s\n", call, hresult_text(hr).c_str());
    return 1;
}

// A private group of the tool, removed when done (its interfaces released first).
class Group {
  public:
    // Keeps a plain pointer without a reference of its own: the server must outlive the group,
    // whose destructor still calls RemoveGroup.
    explicit Group(IOPCServer* server) : server_(server) {}
    ~Group() { remove(); }

    // Removing the group stops its updates, waiting for one under way: no OnDataChange comes
    // after this returns (Unadvise alone does not wait for a callback that is running).
    void remove() {
        // `unknown` doubles as the mark that a group exists. It is empty when AddGroup failed and
        // after the first removal, so run_monitor can remove the group early and the destructor
        // then does nothing.
        if (unknown) {
            items.reset();
            unknown.reset();
            (void)server_->RemoveGroup(handle, kFalse);  // the tool ends anyway
        }
    }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Creates the group active, so updates can start as soon as it has items. The rate the server
    // settled on comes back in `revised` and is not used. If the query for IOPCItemMgt fails,
    // `unknown` is already set and the destructor still removes the group.
    CALVEX_NODISCARD HRESULT add(DWORD rate, float deadband) {
        DWORD revised = 0;
        HRESULT hr = server_->AddGroup(u"", kTrue, rate, 0, nullptr, &deadband, kLocale, &handle,
                                       &revised, IUnknown::kIID, unknown.put());
        if (SUCCEEDED(hr) && !unknown) {
            hr = E_POINTER;
        }
        if (SUCCEEDED(hr)) {
            hr = unknown.as(&items);
        }
        return hr;
    }

    // Adds the items active, client handle = index; *handles gets each server handle (0 where
    // it failed), *errors each result.
    CALVEX_NODISCARD HRESULT add_items(const std::vector<std::string>& ids, VARTYPE type,
                                       std::vector<OPCHANDLE>* handles,
                                       std::vector<HRESULT>* errors) {
        // The definitions below point into these strings, so `names` is sized once, is not resized
        // afterwards, and lives until AddItems has returned.
        std::vector<std::u16string> names(ids.size());
        std::vector<OPCITEMDEF> defs(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            names[i] = utf8_to_utf16(ids[i]);
            defs[i] = OPCITEMDEF{};
            defs[i].szAccessPath = nullptr;
            defs[i].szItemID = names[i].data();
            defs[i].bActive = kTrue;
            // The position is what the server sends back in each callback, and run_monitor uses it
            // to find the item's name again.
            defs[i].hClient = static_cast<OPCHANDLE>(i);
            defs[i].vtRequestedDataType = type;
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* item_errors = nullptr;
        const HRESULT hr =
            items->AddItems(static_cast<DWORD>(ids.size()), defs.data(), &results, &item_errors);
        // Ownership is taken before the result is looked at, so both arrays are freed on success,
        // on failure and if an assign below throws.
        const TaskPtr<OPCITEMRESULT> results_owner(results);
        const TaskPtr<HRESULT> errors_owner(item_errors);
        handles->assign(ids.size(), 0);
        // The starting value is what an item keeps if the server gives no result for it: the
        // call's own error when the call failed, or E_FAIL when it succeeded without an error
        // array.
        errors->assign(ids.size(), FAILED(hr) ? hr : E_FAIL);
        for (std::size_t i = 0; SUCCEEDED(hr) && i < ids.size(); ++i) {
            if (results != nullptr) {
                // Each blob is a separate task allocation, which freeing the array of results
                // would not release.
                CoTaskMemFree(results[i].pBlob);
                (*handles)[i] = results[i].hServer;
            }
            if (item_errors != nullptr) {
                (*errors)[i] = item_errors[i];
            }
        }
        // Covers the call as a whole. One refused item does not make it a failure, so callers must
        // also look at each entry of *errors.
        return hr;
    }

    OPCHANDLE handle = 0;
    ComPtr<IUnknown> unknown;
    ComPtr<IOPCItemMgt> items;

  private:
    IOPCServer* server_;
};

// The sink of a group, unadvised when done.
class Advice {
  public:
    ~Advice() { end(); }
    // Safe to repeat: the reset marks the advice as ended, so the destructor does nothing after an
    // explicit call.
    void end() {
        if (cp) {
            (void)cp->Unadvise(cookie);  // the group goes next anyway
            cp.reset();
        }
    }
    ComPtr<IConnectionPoint> cp;
    DWORD cookie = 0;
};

Json filetime_json(FILETIME t) {
    // ISO-8601 UTC; a zero FILETIME is null (none).
    return timestamp_json(t);
}

const char* state_name(OPCSERVERSTATE s) {
    switch (s) {
        case OPC_STATUS_RUNNING:
            return "OPC_STATUS_RUNNING";
        case OPC_STATUS_FAILED:
            return "OPC_STATUS_FAILED";
        case OPC_STATUS_NOCONFIG:
            return "OPC_STATUS_NOCONFIG";
        case OPC_STATUS_SUSPENDED:
            return "OPC_STATUS_SUSPENDED";
        case OPC_STATUS_TEST:
            return "OPC_STATUS_TEST";
    }
    // Reached when the server reports a value outside the enumeration; the number itself is still
    // printed by run_info.
    return "?";
}

int run_info(const Options& o, IOPCServer* server, std::FILE* out, std::FILE* err) {
    OPCSERVERSTATUS* status = nullptr;
    const HRESULT hr = server->GetStatus(&status);
    const TaskPtr<OPCSERVERSTATUS> owner(status);
    // The vendor string is its own task allocation inside the status, so it needs a second owner.
    // The conditional keeps a null status from being dereferenced.
    const TaskPtr<char16_t> vendor(status != nullptr ? status->szVendorInfo : nullptr);
    if (FAILED(hr) || status == nullptr) {
        return call_failed(err, "GetStatus", FAILED(hr) ? hr : E_POINTER);
    }
    Json j = Json::object();
    j["ftStartTime"] = filetime_json(status->ftStartTime);
    j["ftCurrentTime"] = filetime_json(status->ftCurrentTime);
    j["ftLastUpdateTime"] = filetime_json(status->ftLastUpdateTime);
    j["dwServerState"] = static_cast<std::int32_t>(status->dwServerState);
    j["dwGroupCount"] = status->dwGroupCount;
    j["dwBandWidth"] = status->dwBandWidth;
    j["wMajorVersion"] = status->wMajorVersion;
    j["wMinorVersion"] = status->wMinorVersion;
    j["wBuildNumber"] = status->wBuildNumber;
    j["wReserved"] = status->wReserved;
    j["szVendorInfo"] = status->szVendorInfo == nullptr
                            ? Json(nullptr)
                            : calvex_tools::json_text(status->szVendorInfo);
    if (o.json) {
        std::fprintf(out, "%s\n", json_line(j).c_str());
        return 0;
    }
    for (const auto& [key, value] : j.items()) {
        // Strings are taken raw because json_line would print them in quotes; numbers and nulls go
        // through it. The state's name is added in this text form only, so a running server shows
        // as "1 OPC_STATUS_RUNNING" here and as a bare 1 with JSON.
        std::string text = value.is_string() ? value.get<std::string>() : json_line(value);
        if (key == "dwServerState") {
            text += std::string(" ") + state_name(status->dwServerState);
        }
        // The width fits the longest key with its colon: "ftLastUpdateTime:" has 17 characters.
        std::fprintf(out, "%-17s %s\n", (key + ":").c_str(), text.c_str());
    }
    return 0;
}

// The names of one browse, in the enumerator's order.
HRESULT browse_names(IOPCBrowseServerAddressSpace* browse, OPCBROWSETYPE type, const Options& o,
                     std::vector<std::u16string>* names) {
    const std::u16string filter = utf8_to_utf16(o.filter);
    ComPtr<IEnumString> strings;
    // VT_EMPTY asks for names of whatever data type.
    HRESULT hr = browse->BrowseOPCItemIDs(type, filter.c_str(), o.has_type ? o.type : VT_EMPTY,
                                          o.rights, strings.put());
    if (FAILED(hr) || !strings) {
        return hr;  // S_FALSE without an enumerator: nothing there
    }
    for (;;) {
        LPOLESTR batch[64] = {};
        ULONG fetched = 0;
        hr = strings->Next(64, batch, &fetched);
        // The names are taken before `hr` is examined, because the last, partly filled batch comes
        // with S_FALSE. With 100 names, the first call gives 64 and S_OK, the second 36 and
        // S_FALSE, which ends the loop. The test against 64 keeps a wrong count from the server
        // inside the array.
        for (ULONG i = 0; i < fetched && i < 64; ++i) {
            // Each string is the caller's to free; the owner releases it once it has been copied,
            // or if the copy throws.
            const TaskPtr<OLECHAR> owner(batch[i]);
            if (batch[i] != nullptr) {
                names->emplace_back(batch[i]);
            }
        }
        // A count of 0 ends the loop even with S_OK, since an enumerator answering that way would
        // otherwise keep it running forever.
        if (hr != S_OK || fetched == 0) {
            return FAILED(hr) ? hr : S_OK;
        }
    }
}

int run_list(const Options& o, IOPCServer* server, std::FILE* out, std::FILE* err) {
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    HRESULT hr = ComPtr<IOPCServer>(server).as(&browse);
    if (FAILED(hr)) {
        return call_failed(err, "QueryInterface(IOPCBrowseServerAddressSpace)", hr);
    }
    const std::u16string path = utf8_to_utf16(o.path);
    hr = browse->ChangeBrowsePosition(OPC_BROWSE_TO, path.c_str());
    if (FAILED(hr)) {
        return call_failed(err, "ChangeBrowsePosition", hr);
    }
    int status = 0;
    // A flat list needs one pass over OPC_FLAT. Otherwise there are two, branches first and then
    // leaves, and the second entry of the array is used only then.
    const OPCBROWSETYPE kinds[2] = {o.flat ? OPC_FLAT : OPC_BRANCH, OPC_LEAF};
    for (int k = 0; k < (o.flat ? 1 : 2); ++k) {
        std::vector<std::u16string> names;
        hr = browse_names(browse.get(), kinds[k], o, &names);
        if (FAILED(hr)) {
            return call_failed(err, "BrowseOPCItemIDs", hr);
        }
        for (std::u16string& name : names) {
            if (!o.json) {
                std::fprintf(out, "%s\n", utf16_to_utf8(name).c_str());
                continue;
            }
            LPWSTR id = nullptr;
            // Item ids are asked for only with JSON, which saves a server call for each name in
            // text mode. A failure here gives a null itemId and the error in "result", and makes
            // the exit status 1, but the listing goes on.
            const HRESULT got = browse->GetItemID(name.data(), &id);
            const TaskPtr<char16_t> owner(id);
            Json line = Json::object();
            line["kind"] = kinds[k] == OPC_BRANCH ? "branch" : "leaf";
            line["name"] = calvex_tools::json_text(name);
            line["itemId"] =
                SUCCEEDED(got) && id != nullptr ? calvex_tools::json_text(id) : Json(nullptr);
            if (FAILED(got)) {
                line["result"] = result_hex(got);
                status = 1;
            }
            std::fprintf(out, "%s\n", json_line(line).c_str());
        }
    }
    return status;
}

using Clock = std::chrono::steady_clock;

bool stopped(const std::atomic<bool>* stop) {
    // A null pointer means that the caller has no way to stop the command, not that it is stopped.
    return stop != nullptr && stop->load();
}

int run_read(const Options& o, IOPCServer* server, std::FILE* out, std::FILE* err,
             const std::atomic<bool>* stop) {
    Printer printer(o, out);
    // What the callback uses is declared before the group, so that it outlives the group's
    // removal, which waits for a callback under way.
    std::mutex seen_lock;  // a leaf
    std::condition_variable seen_signal;
    bool seen = false;
    Group group(server);
    // A cached read has to wait for the group's first update, so it asks for a faster rate than a
    // device read, which does not wait for one.
    HRESULT hr = group.add(o.cache ? 100 : 1000, 0.0F);
    if (FAILED(hr)) {
        return call_failed(err, "AddGroup", hr);
    }
    // --source cache: a sink first, so that the group's first OnDataChange is seen.
    Advice advice;
    ComPtr<DataSink> sink;
    if (o.cache) {
        sink = make_com<DataSink>([&](const Callback& c) {
            if (std::string_view(c.name) == "OnDataChange") {
                std::lock_guard<std::mutex> guard(seen_lock);
                seen = true;
                seen_signal.notify_all();
            }
        });
        hr = sink ? advise_sink(group.unknown.get(), static_cast<IOPCDataCallback*>(sink.get()),
                                &advice.cp, &advice.cookie)
                  : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            // Advise may have failed with `cp` already set; without the reset, the destructor
            // would unadvise a cookie that was never given out.
            advice.cp.reset();
            return call_failed(err, "Advise(IOPCDataCallback)", hr);
        }
    }
    std::vector<OPCHANDLE> handles;
    std::vector<HRESULT> added;
    hr = group.add_items(o.items, o.has_type ? o.type : VT_EMPTY, &handles, &added);
    if (FAILED(hr)) {
        return call_failed(err, "AddItems", hr);
    }
    if (o.cache) {
        std::unique_lock<std::mutex> guard(seen_lock);
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(5000);
        // `seen` is tested under the lock that the callback takes to set it, so an update that
        // came before the wait is not missed. The 50 ms slices let `stop` be noticed soon, as
        // nothing signals it. After 5 seconds without an update the read goes ahead with what the
        // cache holds.
        while (!seen && !stopped(stop) && Clock::now() < end) {
            seen_signal.wait_for(guard, std::chrono::milliseconds(50));
        }
    }
    std::vector<OPCHANDLE> batch;
    // index[k] is the position in o.items of batch[k]. If the second of three items was refused,
    // batch holds the handles of items 0 and 2, and index is {0, 2}.
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (SUCCEEDED(added[i])) {
            batch.push_back(handles[i]);
            index.push_back(i);
        }
    }
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    ComPtr<IOPCSyncIO> sync;
    if (!batch.empty()) {
        hr = group.unknown.as(&sync);
        if (SUCCEEDED(hr)) {
            hr = sync->Read(o.cache ? OPC_DS_CACHE : OPC_DS_DEVICE,
                            static_cast<DWORD>(batch.size()), batch.data(), &states, &errors);
        }
    }
    const TaskPtr<OPCITEMSTATE> states_owner(states);
    const TaskPtr<HRESULT> errors_owner(errors);
    std::vector<Variant> values(batch.size());
    for (std::size_t k = 0; states != nullptr && k < batch.size(); ++k) {
        // Freeing the array of states does not clear what its VARIANTs hold, so each value passes
        // to a Variant. If there are no states, the values stay empty and the printing below can
        // still use them.
        values[k] = Variant::attach(&states[k].vDataValue);
    }
    if (FAILED(hr)) {
        // No return here: every item still gets its line, with the call's error as its result.
        call_failed(err, "Read", hr);
    }
    bool good = SUCCEEDED(hr);
    for (std::size_t i = 0, k = 0; i < o.items.size(); ++i) {
        // Walks all items with `k` trailing through the batch. With index {0, 2}, item 1 finds
        // index[1] = 2, prints its AddItems error and leaves k at 1, so item 2 then picks up the
        // second state.
        if (k >= index.size() || index[k] != i) {
            printer.result_line(o.items[i], added[i], true);
            good = false;
            continue;
        }
        // A failed call outweighs the items' own results, and a successful call without an error
        // array counts as E_POINTER, so a missing result cannot pass for a good one.
        const HRESULT result = FAILED(hr) ? hr : errors != nullptr ? errors[k] : E_POINTER;
        const WORD quality = states != nullptr ? states[k].wQuality : WORD{OPC_QUALITY_BAD};
        const FILETIME time = states != nullptr ? states[k].ftTimeStamp : FILETIME{};
        good = good && good_read(quality, result);
        printer.read_line(o.items[i], values[k].get(), quality, time, result);
        ++k;
    }
    return good ? 0 : 1;
}

int run_write(const Options& o, IOPCServer* server, std::FILE* out, std::FILE* err) {
    Printer printer(o, out);
    Group group(server);
    HRESULT hr = group.add(1000, 0.0F);
    if (FAILED(hr)) {
        return call_failed(err, "AddGroup", hr);
    }
    std::vector<std::string> ids;
    for (const ItemWrite& w : o.writes) {
        ids.push_back(w.item);
    }
    std::vector<OPCHANDLE> handles;
    std::vector<HRESULT> results;
    hr = group.add_items(ids, VT_EMPTY, &handles, &results);
    if (FAILED(hr)) {
        return call_failed(err, "AddItems", hr);
    }
    std::vector<OPCHANDLE> batch;
    std::vector<std::size_t> index;
    std::vector<Variant> values;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Variant v;
        if (SUCCEEDED(results[i])) {
            // A value that cannot be prepared takes the same path as a refused item: the error is
            // kept in `results`, and the item stays out of the batch while the others are still
            // written.
            results[i] = poll_tool::write_value(o.writes[i].value, &v);
        }
        if (SUCCEEDED(results[i])) {
            batch.push_back(handles[i]);
            index.push_back(i);
            values.push_back(std::move(v));
        }
    }
    // The server reads the values only: shallow copies of the Variants that own them.
    std::vector<VARIANT> raw;
    // Done once `values` is complete. `values` must outlive the Write below, since the copies
    // share its strings and arrays.
    for (const Variant& v : values) {
        raw.push_back(v.get());
    }
    HRESULT* errors = nullptr;
    if (!batch.empty()) {
        ComPtr<IOPCSyncIO> sync;
        hr = group.unknown.as(&sync);
        if (SUCCEEDED(hr)) {
            hr = sync->Write(static_cast<DWORD>(batch.size()), batch.data(), raw.data(), &errors);
        }
    }
    const TaskPtr<HRESULT> errors_owner(errors);
    if (FAILED(hr)) {
        call_failed(err, "Write", hr);
    }
    bool good = SUCCEEDED(hr);
    for (std::size_t k = 0; k < index.size(); ++k) {
        // Puts the batch's results back at the items' own positions: with index {0, 2}, errors[1]
        // goes to results[2]. Items outside the batch keep the error from adding or preparing
        // them.
        results[index[k]] = FAILED(hr) ? hr : errors != nullptr ? errors[k] : E_POINTER;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        good = good && SUCCEEDED(results[i]);
        printer.result_line(ids[i], results[i], false);
    }
    return good ? 0 : 1;
}

int run_monitor(const Options& o, IOPCServer* server, std::FILE* out, std::FILE* err,
                const std::atomic<bool>* stop) {
    Printer printer(o, out);
    // What the callback uses is declared before the group, so that it outlives the group's
    // removal, which waits for a callback under way.
    std::mutex state_lock;  // a leaf, taken after none
    bool good = true;
    // Elements of a vector<bool> share storage, so even access to different items needs state_lock
    // while callbacks can run.
    std::vector<bool> updated(o.items.size(), false);
    Group group(server);
    HRESULT hr = group.add(o.rate, o.deadband);
    if (FAILED(hr)) {
        return call_failed(err, "AddGroup", hr);
    }
    const ComPtr<DataSink> sink = make_com<DataSink>([&](const Callback& c) {
        if (std::string_view(c.name) != "OnDataChange") {
            return;
        }
        for (DWORD i = 0; i < c.count; ++i) {
            const OPCHANDLE h = c.client_handles != nullptr ? c.client_handles[i] : 0;
            const HRESULT result = c.errors != nullptr ? c.errors[i] : S_OK;
            const WORD quality = c.qualities != nullptr ? c.qualities[i] : WORD{OPC_QUALITY_BAD};
            const FILETIME time = c.timestamps != nullptr ? c.timestamps[i] : FILETIME{};
            VARIANT empty{};
            const VARIANT& value = c.values != nullptr ? c.values[i] : empty;
            // An unknown client handle is still printed, as "hClient 7" for instance, and makes
            // the exit status 1, since it matches no item asked for.
            const std::string item =
                h < o.items.size() ? o.items[h] : "hClient " + std::to_string(h);
            {
                std::lock_guard<std::mutex> guard(state_lock);
                // Once false, `good` stays false: a single bad update decides the exit status,
                // even if later ones are good.
                good = good && good_read(quality, result) && h < o.items.size();
                if (h < updated.size()) {
                    updated[h] = true;
                }
            }
            // Printed after the lock is released, which keeps state_lock a leaf and off the path
            // of output.
            printer.read_line(item, value, quality, time, result);
        }
    });
    Advice advice;
    hr = sink ? advise_sink(group.unknown.get(), static_cast<IOPCDataCallback*>(sink.get()),
                            &advice.cp, &advice.cookie)
              : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        advice.cp.reset();
        return call_failed(err, "Advise(IOPCDataCallback)", hr);
    }
    std::vector<OPCHANDLE> handles;
    std::vector<HRESULT> added;
    hr = group.add_items(o.items, VT_EMPTY, &handles, &added);
    if (FAILED(hr)) {
        return call_failed(err, "AddItems", hr);
    }
    for (std::size_t i = 0; i < o.items.size(); ++i) {
        if (FAILED(added[i])) {
            // Updates for the accepted items may already be arriving, so the lock is needed here
            // too.
            std::lock_guard<std::mutex> guard(state_lock);
            good = false;
            updated[i] = true;  // reported already
        }
        // The test is repeated so that the line is printed outside the lock.
        if (FAILED(added[i])) {
            printer.result_line(o.items[i], added[i], true);
        }
    }
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(o.duration);
    // A duration of 0 runs until `stop` is set. Otherwise the run ends at the first check past the
    // deadline, so 1000 ms takes about 20 ms more at worst, give or take the scheduler.
    while (!stopped(stop) && (o.duration == 0 || Clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    advice.end();
    // Must come before state_lock is taken: RemoveGroup waits for a running callback, and that
    // callback may itself be waiting for the lock.
    group.remove();  // no OnDataChange after this: the result below is final
    std::lock_guard<std::mutex> guard(state_lock);
    // An item that gave no update in the whole run has not been read.
    for (const bool u : updated) {
        good = good && u;
    }
    return good ? 0 : 1;
}

}  // namespace

int run_command(const Options& o, IOPCServer* server, std::FILE* out, std::FILE* err,
                const std::atomic<bool>* stop) {
    switch (o.command) {
        case Command::Info:
            return run_info(o, server, out, err);
        case Command::List:
            return run_list(o, server, out, err);
        case Command::Read:
            return run_read(o, server, out, err, stop);
        case Command::Write:
            return run_write(o, server, out, err);
        case Command::Monitor:
            return run_monitor(o, server, out, err, stop);
        case Command::Shell:
        case Command::None:
        case Command::AeInfo:
        case Command::AeSubscribe:
        case Command::AeState:
        case Command::AeAck:
            break;
    }
    // Commands that are not run here give 2, which stays distinct from the 0 and 1 of the
    // handlers.
    return 2;
}

}  // namespace opc_tool
