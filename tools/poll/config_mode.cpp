#include "tools/poll/config_mode.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/allocation.h"
#include "common/quality.h"
#include "common/strings.h"
#include "config/configuration_database.h"
#include "driver/link_scanner.h"
#include "engine/counter_leaves.h"
#include "engine/counter_store.h"
#include "engine/operations.h"
#include "engine/scanner.h"
#include "engine/task_scheduler.h"
#include "server/scanner_component.h"
#include "server/settings.h"
#include "tools/common/json.h"
#include "tools/config/load_report.h"
#include "tools/poll/item_lines.h"
#include "tools/poll/variant_json.h"

namespace poll_tool {

namespace {

using calvex_tools::Json;
using calvex_tools::json_line;

// Text values are written and read in English: "." is the decimal point, whatever the
// process default.
constexpr LCID kLocale = 0x0409;
// The rate of the request that makes --cache's one poll.
constexpr DWORD kCacheRate = 100;

class Printer : public ItemLines {
  public:
    Printer(const Options& o, std::FILE* out)
        : ItemLines(o.json, out, width_of(o.items, o.writes)) {}

    void error(HRESULT hr, const std::string& why) {
        print("error: " + hresult_text(hr));
        print("calvex-poll: " + why);
    }
};

// One update of a tag's value as its subscriber saw it.
struct Update {
    std::size_t index = 0;  // of the item on the command line
    FILETIME timestamp{};
    Quality quality = OPC_QUALITY_BAD;
    Variant value;
    HRESULT result = S_OK;
};

// The updates on their way from the scheduler threads to the main thread, which prints them.
class UpdateQueue {
  public:
    // Under the tag's request lock: takes only its own (leaf) lock and never waits for the
    // main thread. An update that cannot be copied for lack of memory is kept as that failure.
    void push(std::size_t index, const TagUpdate& u) {
        (void)try_allocation([&] {
            Update update;
            update.index = index;
            update.timestamp = u.timestamp;
            update.quality = u.quality;
            update.result = u.result;
            const HRESULT copied = update.value.copy_from(*u.value);
            if (FAILED(copied)) {
                update.result = copied;
            }
            std::lock_guard<std::mutex> guard(lock_);  // a leaf
            updates_.push_back(std::move(update));
            ready_.notify_one();
        });
    }

    // The updates queued by now, after waiting at most `wait` for the first.
    std::deque<Update> take(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> guard(lock_);
        ready_.wait_for(guard, wait, [this] { return !updates_.empty(); });
        std::deque<Update> out;
        out.swap(updates_);
        return out;
    }

  private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Update> updates_;
};

class ItemSubscriber final : public TagSubscriber {
  public:
    ItemSubscriber(UpdateQueue* queue, std::size_t index, DWORD rate)
        : queue_(queue), index_(index), rate_(rate) {}

    void tag_updated(COPCTag*, DWORD property_id, const TagUpdate& update) override {
        if (property_id == kPropertyValue) {
            queue_->push(index_, update);
        }
    }
    DWORD requested_rate() const override { return rate_; }
    bool is_foreground() const override { return true; }
    bool is_background() const override { return false; }

  private:
    UpdateQueue* queue_;
    std::size_t index_;
    DWORD rate_;
};

// The server's parts the items run through: settings, the general and data access
// schedulers, the loaded configuration and the scanner over it. Taken down in reverse. With
// CreateCounters set, the counters of this process are published under "__Counters" as the
// server publishes its own; the plant is their sources.
class Plant final : public ICounterSources {
  public:
    Plant() { counters.set_sources(this); }
    ~Plant() {
        for (ComPtr<COPCTag>& tag : tags) {
            if (tag) {
                scanner->release_tag(tag.get());
            }
        }
        if (activated_) {
            (void)scanner->deactivate();  // the scanner shuts down next anyway
        }
        if (scanner) {
            scanner->Shutdown();
        }
        for (std::unique_ptr<TaskScheduler>* s : {&data_access_, &general_}) {
            if (*s) {
                (void)(*s)->Stop();  // nothing of the scanner runs on them any more
            }
        }
    }

    // "" when the plant runs; otherwise what failed, with *hr its HRESULT and *loaded false
    // when the configuration did not load (the caller prints the loader's report).
    std::string start(const Options& o, HRESULT* hr, bool* load_failed) {
        *load_failed = false;
        *hr = read_settings(&settings_);
        if (FAILED(*hr)) {
            return "the registry cannot be read (CALVEX_REGISTRY; its error is in the trace)";
        }
        const DWORD workers[] = {settings_.ComponentNumThreads, settings_.DAComponentNumThreads};
        std::unique_ptr<TaskScheduler>* slots[] = {&general_, &data_access_};
        for (int i = 0; i < 2; ++i) {
            *hr = TaskScheduler::Create(workers[i], slots[i]);
            if (SUCCEEDED(*hr) && FAILED((*slots[i])->Start())) {
                slots[i]->reset();
                *hr = CALVEX_E_THREADS_NOT_STARTED;
            }
            if (FAILED(*hr)) {
                return "the task schedulers do not start (ComponentNumThreads " +
                       std::to_string(workers[0]) + ", DAComponentNumThreads " +
                       std::to_string(workers[1]) + ")";
            }
        }
        database.set_counter_options(settings_.CreateCounters != 0, settings_.ShowCounters != 0);
        *hr = guard_allocation([&] { return database.load(utf8_to_utf16(o.config)); });
        if (FAILED(*hr)) {
            *load_failed = true;
            return "the configuration does not load";
        }
        if (settings_.CreateCounters != 0) {
            // As in the server: a branch that cannot be built whole does not fail the load.
            (void)build_counter_branch(database.address_space(), counters,
                                       settings_.ShowCounters != 0);
        }
        read_minimum_frame_timeout();
        scanner = make_link_scanner();
        if (!scanner) {
            *hr = E_OUTOFMEMORY;
            return "the scanner cannot be made";
        }
        ScannerContext context;
        context.address_space = &database.address_space();
        context.general = general_.get();
        context.data_access = data_access_.get();
        *hr = scanner->Init(scanner_settings(settings_), context);
        if (FAILED(*hr)) {
            return "the scanner does not start";
        }
        return {};
    }

    CALVEX_NODISCARD HRESULT activate() {
        const HRESULT hr = scanner->activate();
        activated_ = SUCCEEDED(hr);
        return hr;
    }

    TaskSchedulerCounts scheduler_counts(CounterPool pool) const override {
        const TaskScheduler* s = pool == CounterPool::General      ? general_.get()
                                 : pool == CounterPool::DataAccess ? data_access_.get()
                                                                   : nullptr;
        return s != nullptr ? s->Counts() : TaskSchedulerCounts{};
    }
    DWORD thread_count_setting(CounterPool pool) const override {
        switch (pool) {
            case CounterPool::General:
                return settings_.ComponentNumThreads;
            case CounterPool::DataAccess:
                return settings_.DAComponentNumThreads;
            case CounterPool::AlarmsEvents:
                return settings_.AEComponentNumThreads;
        }
        return 0;
    }
    CALVEX_NODISCARD HRESULT tag_statistics(TagStatistics* out) const override {
        *out = scanner ? scanner->statistics() : TagStatistics{};
        return S_OK;
    }

    CounterStore counters;  // first made, last gone: the counter tags read it to the end
    ConfigurationDatabase database;
    ComPtr<COPCScanner> scanner;
    std::vector<ComPtr<COPCTag>> tags;  // per item on the command line; null: not found

  private:
    ServerSettings settings_;
    std::unique_ptr<TaskScheduler> general_;
    std::unique_ptr<TaskScheduler> data_access_;
    bool activated_ = false;
};

// The requested type of the values read (VT_EMPTY: canonical), changed as the read
// operation changes it; on failure the value goes and the failure is the result.
void apply_type(const Options& o, COPCTag* tag, Variant* value, HRESULT* result) {
    if (!o.has_type || value->is_empty() || FAILED(*result)) {
        return;
    }
    const HRESULT hr = tag->change_canonical_type(value, o.type, kLocale);
    if (FAILED(hr)) {
        value->clear();
        *result = hr;
    }
}

using Clock = std::chrono::steady_clock;

bool stopped(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load();
}

// Requests every found item at `rate` and hands each update to `seen`, until `done` says so,
// --duration after the last request has passed, or a stop; then removes the requests and
// hands on what came before they were gone.
template <class Seen, class Done>
HRESULT run_requests(const Options& o, Plant& plant, DWORD rate, const std::atomic<bool>* stop,
                     Seen&& seen, Done&& done) {
    UpdateQueue queue;
    std::vector<std::unique_ptr<ItemSubscriber>> subscribers(plant.tags.size());
    HRESULT hr = guard_allocation([&] {
        for (std::size_t i = 0; i < plant.tags.size(); ++i) {
            subscribers[i] = std::make_unique<ItemSubscriber>(&queue, i, rate);
        }
    });
    std::vector<bool> requested(plant.tags.size(), false);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < plant.tags.size(); ++i) {
        if (plant.tags[i]) {
            // A counter is never scanned (its value is computed when read): its one update is
            // the initial one.
            hr = plant.tags[i]->add_request(subscribers[i].get(), kPropertyValue, rate,
                                            plant.tags[i]->has_computed_value());
            requested[i] = SUCCEEDED(hr);
        }
    }
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(o.duration);
    while (SUCCEEDED(hr) && !done() && !stopped(stop)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        // Short slices: a stop request is seen within 50 ms.
        for (Update& u : queue.take(std::min(left, std::chrono::milliseconds(50)))) {
            seen(u);
        }
    }
    for (std::size_t i = 0; i < plant.tags.size(); ++i) {
        if (requested[i]) {
            (void)plant.tags[i]->remove_request(subscribers[i].get(),
                                                kPropertyValue);  // S_FALSE: gone
        }
    }
    for (Update& u : queue.take(std::chrono::milliseconds(0))) {
        seen(u);
    }
    return hr;
}

}  // namespace

HRESULT write_value(const std::string& text, Variant* out) {
    return guard_allocation([&]() -> HRESULT {
        if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
            *out = Variant(utf8_to_utf16(text));
            return S_OK;
        }
        const std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
        std::vector<std::string_view> parts;
        for (std::size_t start = 0; !inner.empty();) {
            const std::size_t comma = inner.find(',', start);
            parts.push_back(inner.substr(start, comma == inner.npos ? inner.npos : comma - start));
            if (comma == inner.npos) {
                break;
            }
            start = comma + 1;
        }
        SafeArray array;
        HRESULT hr = SafeArray::create(VT_BSTR, static_cast<ULONG>(parts.size()), 0, &array);
        for (std::size_t i = 0; SUCCEEDED(hr) && i < parts.size(); ++i) {
            hr = array.put(static_cast<LONG>(i), Variant(utf8_to_utf16(parts[i])).get());
        }
        if (SUCCEEDED(hr)) {
            *out = Variant(std::move(array));
        }
        return hr;
    });
}

int run_config(const Options& o, std::FILE* out, const std::atomic<bool>* stop) {
    Printer printer(o, out);
    Plant plant;
    HRESULT hr = S_OK;
    bool load_failed = false;
    if (const std::string why = plant.start(o, &hr, &load_failed); !why.empty()) {
        if (load_failed) {
            calvex_config_tool::report_load_failure(
                plant.database, hr, [&](const std::string& line) { printer.print(line); },
                [&](const std::string& detail) { printer.print("calvex-poll: " + detail); });
        } else {
            printer.error(hr, why);
        }
        return 1;
    }

    // The items, in command-line order; one that does not resolve is printed at once (its
    // result), the others still run.
    std::vector<std::string> ids;
    if (o.write) {
        for (const ItemWrite& w : o.writes) {
            ids.push_back(w.item);
        }
    } else {
        ids = o.items;
    }
    bool good = true;
    plant.tags.resize(ids.size());
    std::vector<HRESULT> found(ids.size(), S_OK);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        found[i] = plant.scanner->find_tag(utf8_to_utf16(ids[i]), true, &plant.tags[i]);
        if (FAILED(found[i])) {
            plant.tags[i] = nullptr;
            good = false;
        }
    }
    hr = plant.activate();
    if (FAILED(hr)) {
        printer.error(hr, "the scanner does not activate its line");
        return 1;
    }

    // The found items as one batch.
    std::vector<COPCTag*> batch;
    std::vector<std::size_t> batch_index;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (plant.tags[i]) {
            batch.push_back(plant.tags[i].get());
            batch_index.push_back(i);
        }
    }
    const std::vector<DWORD> properties(batch.size(), kPropertyValue);
    const DWORD n = static_cast<DWORD>(batch.size());

    if (o.write) {
        std::vector<Variant> values(batch.size());
        std::vector<WriteValue> in(batch.size());
        std::vector<HRESULT> errors(batch.size(), S_OK);
        for (std::size_t k = 0; k < batch.size(); ++k) {
            errors[k] = write_value(o.writes[batch_index[k]].value, &values[k]);
            in[k].value = &values[k].get();
            in[k].error = errors[k];  // only out of memory: reported as the item's failure
        }
        hr = n == 0 ? S_OK
                    : plant.scanner->write_tags(n, batch.data(), properties.data(), in.data(),
                                                errors.data(), kLocale);
        for (std::size_t i = 0, k = 0; i < ids.size(); ++i) {
            const bool in_batch = k < batch_index.size() && batch_index[k] == i;
            const HRESULT result = !in_batch ? found[i] : FAILED(hr) ? hr : errors[k];
            good = good && SUCCEEDED(result);
            printer.result_line(ids[i], result, false);
            k += in_batch ? 1 : 0;
        }
        return good ? 0 : 1;
    }

    if (o.subscribe || o.cache) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!plant.tags[i]) {
                printer.result_line(ids[i], found[i], true);
            }
        }
        std::vector<bool> updated(ids.size(), false);
        std::size_t waiting = batch.size();
        const DWORD rate = o.subscribe ? o.subscribe_rate : kCacheRate;
        hr = run_requests(
            o, plant, rate, stop,
            [&](Update& u) {
                if (!updated[u.index]) {
                    updated[u.index] = true;
                    --waiting;
                }
                if (!o.subscribe) {
                    return;  // --cache reads the cache afterwards
                }
                apply_type(o, plant.tags[u.index].get(), &u.value, &u.result);
                good = good && good_read(u.quality, u.result);
                printer.read_line(ids[u.index], u.value.get(), u.quality, u.timestamp, u.result);
            },
            // --cache: every item has had its poll; a subscription runs its whole duration.
            [&] { return !o.subscribe && waiting == 0; });
        if (FAILED(hr)) {
            printer.error(hr, "the items cannot be requested");
            return 1;
        }
        if (o.subscribe) {
            // An item that gave no update in the whole duration has not been read.
            good = good && waiting == 0;
            return good ? 0 : 1;
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!plant.tags[i]) {
                continue;
            }
            FILETIME timestamp{};
            Quality quality = OPC_QUALITY_BAD;
            Variant value;
            HRESULT result = S_OK;
            plant.tags[i]->read_cache(kPropertyValue, &timestamp, nullptr, &quality, &value,
                                      &result);
            apply_type(o, plant.tags[i].get(), &value, &result);
            good = good && good_read(quality, result);
            printer.read_line(ids[i], value.get(), quality, timestamp, result);
        }
        return good ? 0 : 1;
    }

    std::vector<Variant> values(batch.size());
    std::vector<Quality> qualities(batch.size(), OPC_QUALITY_BAD);
    std::vector<FILETIME> timestamps(batch.size());
    std::vector<HRESULT> errors(batch.size(), S_OK);
    const std::vector<VARTYPE> types(batch.size(), o.type);
    hr = n == 0 ? S_OK
                : plant.scanner->read_tags(n, batch.data(), properties.data(), values.data(),
                                           qualities.data(), timestamps.data(), errors.data(),
                                           o.has_type ? types.data() : nullptr, kLocale);
    for (std::size_t i = 0, k = 0; i < ids.size(); ++i) {
        const bool in_batch = k < batch_index.size() && batch_index[k] == i;
        if (!in_batch) {
            printer.result_line(ids[i], found[i], true);
            continue;
        }
        if (plant.tags[i]->has_computed_value()) {
            // A counter refuses device reads: it is read from the cache, as a client reads it.
            HRESULT result = S_OK;
            plant.tags[i]->read_cache(kPropertyValue, &timestamps[k], nullptr, &qualities[k],
                                      &values[k], &result);
            apply_type(o, plant.tags[i].get(), &values[k], &result);
            good = good && good_read(qualities[k], result);
            printer.read_line(ids[i], values[k].get(), qualities[k], timestamps[k], result);
            ++k;
            continue;
        }
        const HRESULT result = FAILED(hr) ? hr : errors[k];
        good = good && good_read(qualities[k], result);
        printer.read_line(ids[i], values[k].get(), qualities[k], timestamps[k], result);
        ++k;
    }
    return good ? 0 : 1;
}

}  // namespace poll_tool
