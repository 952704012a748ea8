/*
 * Schedules, makes and drops one hidden polling group. Start stores the item list and queues a
 * delayed task; the task asks the maker for the group and keeps what it gets. If the delay passes
 * while no maker is set, a later set_maker queues the task again, due at once. The handle, the
 * flags and the group are shared between these calls under one mutex, which is left while the
 * maker works and while stop waits for the task.
 */
#include "server/background_poll.h"

#include <cstdio>

#include "common/allocation.h"
#include "engine/tag.h"
#include "platform/sync/clock.h"

BackgroundPollSettings read_background_poll_settings(const ServerSettings& settings) {
    BackgroundPollSettings s;
    s.BackgroundPoll = settings.BackgroundPoll;
    s.BackgroundPollRate = settings.BackgroundPollRate;
    s.BackgroundPollDelay = settings.BackgroundPollDelay;
    (void)read_dword_setting(u"MinUpdateRate", &s.MinUpdateRate);  // missing: the default
    (void)read_dword_setting(u"DefaultUpdateRate", &s.DefaultUpdateRate);
    return s;
}

std::vector<std::u16string> data_item_ids(const AddressSpace& space) {
    std::vector<std::u16string> ids;
    for_each_data_item(space, [&](const ComPtr<COPCMemoryLeaf>& leaf) {
        ids.push_back(leaf->item_id());
        return true;
    });
    return ids;
}

std::u16string BackgroundPollComponent::group_name(LONG number) {
    // With leading zeros, number 42 gives $BackgroundPoll_0000000042.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%010d", static_cast<int>(number));
    std::u16string name = u"$BackgroundPoll_";
    for (const char* p = digits; *p != '\0'; ++p) {
        name.push_back(static_cast<char16_t>(*p));
    }
    return name;
}

HRESULT BackgroundPollComponent::start(const BackgroundPollSettings& settings,
                                       const AddressSpace& space, TaskScheduler* general,
                                       IBackgroundGroupMaker* maker) {
    std::vector<std::u16string> items;
    // The IDs are collected into a local before anything is stored, so running out of memory here
    // leaves the component unchanged.
    HRESULT hr = guard_allocation([&] { items = data_item_ids(space); });
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard<std::mutex> guard(lock_);
    settings_ = settings;
    general_ = general;
    maker_ = maker;
    items_ = std::move(items);
    // With polling off, start still succeeds, and item_ids() answers with the full list.
    if (settings_.BackgroundPoll == 0 || general_ == nullptr) {
        return S_OK;
    }
    DWORD handle = 0;
    if (!general_->Schedule(&BackgroundPollComponent::make_group_task, this,
                            filetime_add_ms(current_clock().now(), settings_.BackgroundPollDelay),
                            0, &handle, ComPtr<IUnknown>(this))) {
        return E_FAIL;
    }
    // lock_ is held since before Schedule, and make_group takes it first, so even a task that runs
    // at once cannot clear task_ before the handle is stored.
    task_ = handle;
    return S_OK;
}

void BackgroundPollComponent::set_maker(IBackgroundGroupMaker* maker) {
    std::lock_guard<std::mutex> guard(lock_);
    maker_ = maker;
    // A maker that comes after the delay has passed makes the group at once.
    if (maker_ != nullptr && !stopped_ && settings_.BackgroundPoll != 0 && general_ != nullptr &&
        task_ == 0 && !group_ && delay_passed_) {
        // The test for task_ == 0 above keeps a second task from being queued while one is pending
        // or in progress.
        DWORD handle = 0;
        if (general_->Schedule(&BackgroundPollComponent::make_group_task, this, FILETIME{}, 0,
                               &handle, ComPtr<IUnknown>(this))) {
            task_ = handle;
        }
    }
}

void BackgroundPollComponent::make_group_task(void* context) {
    static_cast<BackgroundPollComponent*>(context)->make_group();
}

void BackgroundPollComponent::make_group() {
    IBackgroundGroupMaker* maker = nullptr;
    std::vector<std::u16string> items;
    DWORD rate = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set even when no maker is there yet: this is what lets set_maker queue the making later.
        delay_passed_ = true;
        maker = maker_;
        rate = settings_.BackgroundPollRate;
        // The list is copied last, only when a group will really be made; a failed copy ends the
        // task without a group.
        if (stopped_ || maker == nullptr || group_ || !try_allocation([&] { items = items_; })) {
            task_ = 0;
            return;
        }
    }
    ComPtr<IUnknown> group;
    // Numbers of ten digits at most: the name has room for ten.
    const LONG number = static_cast<LONG>(next_object_handle() & 0x7FFFFFFF);
    const HRESULT hr = maker->make_background_group(group_name(number), rate, items, &group);
    std::lock_guard<std::mutex> guard(lock_);
    task_ = 0;  // cleared only now, so that stop() waits for a making in progress
    // stopped_ is tested again because stop() may have run while the maker worked without the
    // lock.
    if (SUCCEEDED(hr) && !stopped_) {
        group_ = std::move(group);
    }
    // Otherwise the group, if any was made, goes with `group` (after the lock is left: its
    // items release their tags).
}

void BackgroundPollComponent::stop() {
    DWORD task = 0;
    TaskScheduler* general = nullptr;
    ComPtr<IUnknown> group;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
        task = task_;
        general = general_;
        group = std::move(group_);
        maker_ = nullptr;
    }
    // Cancel waits for a running make_group, which needs lock_ to finish, so calling it under the
    // lock would deadlock. The old group is released after the lock as well, when the local goes.
    if (task != 0 && general != nullptr) {
        (void)general->Cancel(task, true);
    }
}

std::vector<std::u16string> BackgroundPollComponent::item_ids() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_;
}

bool BackgroundPollComponent::has_group() const {
    std::lock_guard<std::mutex> guard(lock_);
    return group_ != nullptr;
}
