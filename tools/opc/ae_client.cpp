// calvex-opc's commands against the event server: ae-info, ae-subscribe, ae-state, ae-ack.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "opcae/categories.h"
#include "tools/common/json.h"
#include "tools/opc/ae_format.h"
#include "tools/opc/client.h"
#include "tools/poll/variant_json.h"

namespace opc_tool {

using calvex_tools::Json;
using calvex_tools::json_line;
using poll_tool::result_hex;

namespace {

using Clock = std::chrono::steady_clock;

// The client handle of the tool's subscriptions.
constexpr OPCHANDLE kSubscriptionHandle = 1;
// How long ae-ack waits for the condition's event.
constexpr std::chrono::milliseconds kAckWait{5000};

// Returns 1, the exit code of a failed call, so that a command can report and leave in one
// statement: return call_failed(...).
int call_failed(std::FILE* err, const char* call, HRESULT hr) {
    std::fprintf(err, "calvex-opc: %s: %s\n", call, hresult_text(hr).c_str());
    return 1;
}

// A null stop means that nobody can interrupt the command; only its own limits end it then.
bool stopped(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load();
}

// Whole lines, one at a time (events come on the server's threads), flushed as they come.
class Lines {
  public:
    // The stream is borrowed and not closed here. A Lines shared with a sink may outlive the
    // command that made it, so the stream has to stay open for as long as a late event can print.
    explicit Lines(std::FILE* out) : out_(out) {}
    void print(const std::string& text) {
        // Text, newline and flush share one lock; with separate locks another thread's text could
        // land between a line and its newline.
        std::lock_guard<std::mutex> guard(lock_);
        std::fputs(text.c_str(), out_);
        std::fputc('\n', out_);
        std::fflush(out_);
    }

  private:
    std::FILE* out_;
    std::mutex lock_;  // a leaf
};

// Key: value lines of a JSON object (strings bare, the rest as JSON), with a word after the
// value of the keys `notes` names.
void print_members(Lines& lines, const Json& j,
                   const std::vector<std::pair<std::string, std::string>>& notes) {
    // The width is the longest key plus its colon, so the values line up. With ae-info the longest
    // key is ftLastUpdateTime (16), the width is 17, and "version:" is padded from 8 to 17
    // characters before the separating space.
    std::size_t width = 0;
    for (const auto& [key, value] : j.items()) {
        width = std::max(width, key.size() + 1);
    }
    for (const auto& [key, value] : j.items()) {
        std::string text = value.is_string() ? value.get<std::string>() : json_line(value);
        // A note is added only where its key is present; a note for a missing key prints nothing.
        for (const auto& [k, note] : notes) {
            if (k == key) {
                text += " " + note;
            }
        }
        std::string name = key + ":";
        name.resize(width, ' ');
        lines.print(name + " " + text);
    }
}

// The tool's subscription: created active, its sink unadvised and the subscription released
// when done.
class Subscription {
  public:
    // The commands return early when a call fails after advise(); the destructor makes those paths
    // unadvise too.
    ~Subscription() { end(); }
    Subscription() = default;
    // A copy would hold the same connection point and cookie, and both objects would unadvise it.
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // On success mgt is set and not null, which the callers rely on when they call through it
    // unchecked. The buffer time and size the server revised are received, because the call has
    // parameters for them, and then dropped.
    CALVEX_NODISCARD HRESULT create(IOPCEventServer* server, DWORD buffer, DWORD max_size) {
        IUnknown* raw = nullptr;
        DWORD revised_buffer = 0;
        DWORD revised_max = 0;
        HRESULT hr = server->CreateEventSubscription(kTrue, buffer, max_size, kSubscriptionHandle,
                                                     IOPCEventSubscriptionMgt::kIID, &raw,
                                                     &revised_buffer, &revised_max);
        // The pointer handed out is the IOPCEventSubscriptionMgt asked for.
        mgt = ComPtr<IOPCEventSubscriptionMgt>::attach(static_cast<IOPCEventSubscriptionMgt*>(raw));
        // A server that reports success but hands out no pointer is turned into a failure here,
        // before anything calls through mgt.
        if (SUCCEEDED(hr) && !mgt) {
            hr = E_POINTER;
        }
        return hr;
    }

    // Needs a successful create() first. It fills cp and cookie, which end() uses to disconnect
    // and Refresh uses to name this connection.
    CALVEX_NODISCARD HRESULT advise(IUnknown* sink) {
        const HRESULT hr = advise_sink(mgt.get(), sink, &cp, &cookie, IOPCEventSink::kIID);
        // A set cp means "advised" to end(). Clearing it after a failure keeps end() from
        // unadvising a cookie that was not granted.
        if (FAILED(hr)) {
            cp.reset();
        }
        return hr;
    }

    // No new OnEvent once this returns (one under way may still end after it).
    void end() {
        // Clearing cp makes a second call do nothing, so a command may call end() itself and the
        // destructor may follow.
        if (cp) {
            (void)cp->Unadvise(cookie);  // the subscription goes next anyway
            cp.reset();
        }
    }

    // Declared before cp, so it is destroyed after it: members go in reverse order, and the
    // connection point is released before the subscription.
    ComPtr<IOPCEventSubscriptionMgt> mgt;
    ComPtr<IConnectionPoint> cp;
    // Means something only while cp is set.
    DWORD cookie = 0;
};

// Gets the status once and builds the JSON form from it; the readable form picks its values from
// that JSON, so both show the same times and texts.
int run_ae_info(const Options& o, IOPCEventServer* server, std::FILE* out, std::FILE* err) {
    OPCEVENTSERVERSTATUS* status = nullptr;
    const HRESULT hr = server->GetStatus(&status);
    // The structure and its vendor string are separate task memory blocks, so each has its own
    // owner. Both are set up before the result is checked, so the error return frees them as well.
    const TaskPtr<OPCEVENTSERVERSTATUS> owner(status);
    const TaskPtr<char16_t> vendor(status != nullptr ? status->szVendorInfo : nullptr);
    if (FAILED(hr) || status == nullptr) {
        return call_failed(err, "GetStatus", FAILED(hr) ? hr : E_POINTER);
    }
    Lines lines(out);
    const Json j = event_status_json(*status);
    if (o.json) {
        lines.print(json_line(j));
        return 0;
    }
    Json readable = Json::object();
    // The values are copied already formatted. The three version numbers are joined below instead:
    // 2, 0 and 15 print as "2.0.15".
    for (const char* key : {"ftStartTime", "ftCurrentTime", "ftLastUpdateTime", "dwServerState"}) {
        readable[key] = j[key];
    }
    readable["version"] = std::to_string(status->wMajorVersion) + "." +
                          std::to_string(status->wMinorVersion) + "." +
                          std::to_string(status->wBuildNumber);
    readable["szVendorInfo"] = j["szVendorInfo"];
    print_members(lines, readable,
                  {{"dwServerState", event_server_state_name(status->dwServerState)}});
    return 0;
}

// Sets the subscription up in a fixed order: create, filter, select attributes, advise, refresh.
// Afterwards this thread only waits, while the sink prints from the server's threads.
int run_ae_subscribe(const Options& o, IOPCEventServer* server, std::FILE* out, std::FILE* err,
                     const std::atomic<bool>* stop) {
    Subscription sub;
    HRESULT hr = sub.create(server, o.buffer, o.max_size);
    if (FAILED(hr)) {
        return call_failed(err, "CreateEventSubscription", hr);
    }
    // Without filter options SetFilter is not called and the subscription keeps the filter the
    // server gave it.
    if (o.has_filter) {
        std::vector<DWORD> categories(o.categories.begin(), o.categories.end());
        std::vector<std::u16string> area_names;
        std::vector<std::u16string> source_names;
        for (const std::string& a : o.areas) {
            area_names.push_back(utf8_to_utf16(a));
        }
        for (const std::string& s : o.sources) {
            source_names.push_back(utf8_to_utf16(s));
        }
        std::vector<LPWSTR> areas;
        std::vector<LPWSTR> sources;
        // The pointers are taken in a second pass, once the name vectors have stopped growing. A
        // short string keeps its characters inside the string object, so a push_back that
        // reallocates the vector would leave earlier pointers dangling.
        for (std::u16string& a : area_names) {
            areas.push_back(a.data());
        }
        for (std::u16string& s : source_names) {
            sources.push_back(s.data());
        }
        // An empty list goes as count 0 with a null pointer, which in OPC A&E means no restriction
        // by that criterion. Event types are not restricted either.
        hr = sub.mgt->SetFilter(
            OPC_ALL_EVENTS, static_cast<DWORD>(categories.size()),
            categories.empty() ? nullptr : categories.data(), o.low_severity, o.high_severity,
            static_cast<DWORD>(areas.size()), areas.empty() ? nullptr : areas.data(),
            static_cast<DWORD>(sources.size()), sources.empty() ? nullptr : sources.data());
        if (FAILED(hr)) {
            return call_failed(err, "SetFilter", hr);
        }
    }
    // Every attribute of every category, so that every event carries all it has.
    for (const EventCategoryInfo& category : kEventCategories) {
        // A copy, because the call takes a pointer to non-const IDs. Their order matters: an event
        // carries only values, and the formatting code matches value i with the i-th attribute of
        // the category.
        std::vector<DWORD> ids(category.attributes.begin(), category.attributes.end());
        hr = sub.mgt->SelectReturnedAttributes(category.id, static_cast<DWORD>(ids.size()),
                                               ids.empty() ? nullptr : ids.data());
        if (FAILED(hr)) {
            return call_failed(err, "SelectReturnedAttributes", hr);
        }
    }
    // Copied out of the options so that the sink's lambda holds its own bool and no reference to
    // `o`.
    const bool json = o.json;
    // Unadvise does not wait for an OnEvent under way on the server's thread: what the sink
    // uses is its own, not this frame's.
    const auto shared_lines = std::make_shared<Lines>(out);
    // DataSink takes one function for data callbacks and one for events; the first is empty
    // because this connection is for events only.
    const ComPtr<DataSink> sink = make_com<DataSink>(
        [](const Callback&) {},
        [shared_lines, json](const EventCallback& c) {
            for (DWORD i = 0; c.events != nullptr && i < c.count; ++i) {
                shared_lines->print(json ? json_line(event_json(c.subscription, c.refresh,
                                                                c.last_refresh, c.events[i]))
                                         : event_text(c.refresh, c.last_refresh, c.events[i]));
            }
        });
    // Advised only after the filter and the attributes are set, so that the first event delivered
    // already follows both. A sink that could not be made is reported as out of memory.
    hr = sink ? sub.advise(static_cast<IOPCEventSink*>(sink.get())) : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        return call_failed(err, "Advise(IOPCEventSink)", hr);
    }
    // Has to follow advise(): Refresh takes the cookie of the connection that is to receive the
    // events.
    if (o.refresh) {
        hr = sub.mgt->Refresh(sub.cookie);
        if (FAILED(hr)) {
            return call_failed(err, "Refresh", hr);
        }
    }
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(o.duration);
    // A duration of 0 means no time limit, and `end` is then ignored. The stop flag wakes nobody,
    // so it is polled; a stop or the end of the time is noticed about 20 ms late at most, plus
    // scheduling delay.
    while (!stopped(stop) && (o.duration == 0 || Clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sub.end();  // no more events once the subscription ends
    return 0;
}

// GetConditionState's structure, freed with everything it points to.
struct ConditionStateFree {
    void operator()(OPCCONDITIONSTATE* s) const { free_condition_state(s); }
};

// Asks for one condition by source and name, then prints the structure by member name. The
// condition's name also decides which attributes are asked for.
int run_ae_state(const Options& o, IOPCEventServer* server, std::FILE* out, std::FILE* err) {
    std::u16string source = utf8_to_utf16(o.source);
    std::u16string condition = utf8_to_utf16(o.condition);
    const std::span<const DWORD> attributes = condition_attributes(condition);
    // The same list goes into the request and into condition_state_json, so each returned value
    // gets the ID it was asked under. For a condition the tool does not know the list is empty,
    // and the call gets 0 and a null pointer.
    std::vector<DWORD> ids(attributes.begin(), attributes.end());
    OPCCONDITIONSTATE* state = nullptr;
    const HRESULT hr =
        server->GetConditionState(source.data(), condition.data(), static_cast<DWORD>(ids.size()),
                                  ids.empty() ? nullptr : ids.data(), &state);
    // Takes ownership before the result is checked, so a structure handed out along with a failure
    // is freed too.
    const std::unique_ptr<OPCCONDITIONSTATE, ConditionStateFree> owner(state);
    if (FAILED(hr) || state == nullptr) {
        return call_failed(err, "GetConditionState", FAILED(hr) ? hr : E_POINTER);
    }
    Lines lines(out);
    const Json j = condition_state_json(*state, ids);
    if (o.json) {
        lines.print(json_line(j));
    } else {
        // The readable form shows the state number followed by its bit names, such as "3
        // ENABLED|ACTIVE".
        print_members(lines, j, {{"wState", condition_state_text(state->wState)}});
    }
    return 0;
}

// The cookie and active time of a condition, from its events.
struct SeenCondition {
    std::mutex lock;  // a leaf
    std::condition_variable signal;
    // Set by the first matching event, acknowledged or not. Still false after the wait, it means
    // there is nothing to acknowledge with.
    bool seen = false;
    // True once the stored cookie and time come from an unacknowledged event; from then on they
    // are not overwritten.
    bool unacked = false;
    DWORD cookie = 0;
    FILETIME active{};
};

// AckCondition needs the cookie and active time of the very event to acknowledge. When both are
// given as options the call goes out directly; otherwise a short-lived subscription supplies what
// is missing.
int run_ae_ack(const Options& o, IOPCEventServer* server, std::FILE* out, std::FILE* err,
               const std::atomic<bool>* stop) {
    std::u16string source = utf8_to_utf16(o.source);
    std::u16string condition = utf8_to_utf16(o.condition);
    DWORD cookie = o.cookie;
    FILETIME active{o.active_time};
    if (!o.has_cookie || !o.has_active_time) {
        // OPCCONDITIONSTATE has no cookie: the condition's event tells it. An unacknowledged
        // event ends the wait; an acknowledged one is used only when no other comes.
        // Unadvise does not wait for an OnEvent under way on the server's thread: what the
        // sink uses is its own, not this frame's.
        const auto shared_seen = std::make_shared<SeenCondition>();
        SeenCondition& seen = *shared_seen;
        Subscription sub;
        // No filter is set on this subscription; the sink itself picks out the events of the
        // wanted source and condition.
        HRESULT hr = sub.create(server, 100, 10000);
        if (FAILED(hr)) {
            return call_failed(err, "CreateEventSubscription", hr);
        }
        const ComPtr<DataSink> sink =
            make_com<DataSink>([](const Callback&) {},
                               [shared_seen, source, condition](const EventCallback& c) {
                                   SeenCondition& seen = *shared_seen;
                                   for (DWORD i = 0; c.events != nullptr && i < c.count; ++i) {
                                       const ONEVENTSTRUCT& e = c.events[i];
                                       // The null tests come first, because comparing a
                                       // std::u16string with a null pointer is undefined.
                                       if (e.szSource == nullptr || e.szConditionName == nullptr ||
                                           source != e.szSource || condition != e.szConditionName) {
                                           continue;
                                       }
                                       std::lock_guard<std::mutex> guard(seen.lock);
                                       // Until an unacknowledged event comes, each match replaces
                                       // the one before. With cookies 7 (acknowledged), 9
                                       // (unacknowledged) and 11 in that order, 7 is stored, 9
                                       // replaces it, and 11 is ignored.
                                       if (seen.unacked) {
                                           continue;  // the first unacknowledged event is the one
                                       }
                                       seen.seen = true;
                                       seen.unacked = (e.wNewState & OPC_CONDITION_ACKED) == 0;
                                       seen.cookie = e.dwCookie;
                                       seen.active = e.ftActiveTime;
                                       seen.signal.notify_all();
                                   }
                               });
        hr = sink ? sub.advise(static_cast<IOPCEventSink*>(sink.get())) : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            return call_failed(err, "Advise(IOPCEventSink)", hr);
        }
        // Asks the server to send its current conditions again. Without it an event would come
        // only at the condition's next change, which may be later than the wait allows.
        hr = sub.mgt->Refresh(sub.cookie);
        if (FAILED(hr)) {
            return call_failed(err, "Refresh", hr);
        }
        {
            // Held in a block of its own: the mutex is not recursive and is locked again after
            // end(), so it must be released first.
            std::unique_lock<std::mutex> guard(seen.lock);
            const Clock::time_point end = Clock::now() + kAckWait;
            while (!seen.unacked && !stopped(stop) && Clock::now() < end) {
                // Wakes on a stored event, or after 50 ms to look at the stop flag, which does not
                // signal. The loop checks its conditions again, so a spurious wakeup does no harm.
                // If only acknowledged events come, the whole kAckWait passes before the last of
                // them is used.
                seen.signal.wait_for(guard, std::chrono::milliseconds(50));
            }
        }
        sub.end();
        // Still needed after end(): an OnEvent under way may be writing these fields right now.
        std::lock_guard<std::mutex> guard(seen.lock);
        if (!seen.seen) {
            std::fprintf(err, "calvex-opc: no event of %s/%s arrived within %lld ms\n",
                         o.source.c_str(), o.condition.c_str(),
                         static_cast<long long>(kAckWait.count()));
            return 1;
        }
        // A value given as an option wins over the one from the event, so only the missing half is
        // filled in.
        cookie = o.has_cookie ? cookie : seen.cookie;
        active = o.has_active_time ? active : seen.active;
    }
    std::u16string by = utf8_to_utf16(o.ack_by);
    std::u16string comment = utf8_to_utf16(o.ack_comment);
    LPWSTR source_ptr = source.data();
    LPWSTR condition_ptr = condition.data();
    HRESULT* errors = nullptr;
    // One condition is acknowledged, so each array parameter is simply the address of a single
    // variable.
    const HRESULT hr = server->AckCondition(1, by.data(), comment.data(), &source_ptr,
                                            &condition_ptr, &active, &cookie, &errors);
    const TaskPtr<HRESULT> errors_owner(errors);
    // The entry's own result if the server returned the array, otherwise the call's failure;
    // success without an array counts as E_POINTER.
    const HRESULT entry = errors != nullptr ? errors[0] : FAILED(hr) ? hr : E_POINTER;
    Lines lines(out);
    if (o.json) {
        Json j = Json::object();
        j["call"] = "AckCondition";
        j["hr"] = result_hex(hr);
        j["hrName"] = hresult_name(hr);
        j["szSource"] = o.source;
        j["szConditionName"] = o.condition;
        j["dwCookie"] = cookie;
        j["ftActiveTime"] = ae_time_json(active);
        j["error"] = result_hex(entry);
        j["errorName"] = hresult_name(entry);
        lines.print(json_line(j));
    } else {
        lines.print("AckCondition " + o.source + "/" + o.condition + " cookie " +
                    std::to_string(cookie) + " active " + ae_time_text(active) + ": " +
                    hresult_text(hr) + "; entry: " + hresult_text(entry));
    }
    // Both are checked because the call can return S_FALSE, which SUCCEEDED accepts, while the
    // entry itself failed.
    return SUCCEEDED(hr) && SUCCEEDED(entry) ? 0 : 1;
}

}  // namespace

// Passes an event command on to its function and returns that function's exit code: 0 for success,
// 1 for a failed call. `stop` goes only to the two commands that wait.
int run_event_command(const Options& o, IOPCEventServer* server, std::FILE* out, std::FILE* err,
                      const std::atomic<bool>* stop) {
    switch (o.command) {
        case Command::AeInfo:
            return run_ae_info(o, server, out, err);
        case Command::AeSubscribe:
            return run_ae_subscribe(o, server, out, err, stop);
        case Command::AeState:
            return run_ae_state(o, server, out, err);
        case Command::AeAck:
            return run_ae_ack(o, server, out, err, stop);
        // Not event commands: they leave the switch and give 2, distinct from a failed call. As
        // there is no default, a compiler that checks enum switches can point out a Command added
        // later.
        case Command::None:
        case Command::Info:
        case Command::List:
        case Command::Read:
        case Command::Write:
        case Command::Monitor:
        case Command::Shell:
            break;
    }
    return 2;
}

}  // namespace opc_tool
