// Background polling: with BackgroundPoll on, a hidden group of the Data Access part holds one
// background item for every data item of the configuration, so that every item is polled at
// BackgroundPollRate without clients. The group is made BackgroundPollDelay ms after start, on
// the general scheduler. The component also answers the group rate limits MinUpdateRate and
// DefaultUpdateRate, read by name from the settings root.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "config/address_space.h"
#include "engine/task_scheduler.h"
#include "platform/com/unknown.h"
#include "server/settings.h"

// What the Data Access part offers to make the hidden group.
struct IBackgroundGroupMaker {
    // Makes a hidden group named `name` updating at rate_ms and adds one background item per
    // item ID. S_OK when the group exists (items it refused are left out); *group keeps it.
    CALVEX_NODISCARD virtual HRESULT make_background_group(
        const std::u16string& name, DWORD rate_ms, const std::vector<std::u16string>& item_ids,
        ComPtr<IUnknown>* group) = 0;

  protected:
    ~IBackgroundGroupMaker() = default;
};

struct BackgroundPollSettings {
    DWORD BackgroundPoll = 0;
    DWORD BackgroundPollRate = 500;
    DWORD BackgroundPollDelay = 1000;
    DWORD MinUpdateRate = 2;
    DWORD DefaultUpdateRate = 50;
};

// The three background settings of the server's settings, and the two rate limits read by
// name from the registry root (a value that cannot be read keeps its default).
BackgroundPollSettings read_background_poll_settings(const ServerSettings& settings);

// The item ID of every data item of the address space, template items once per node that
// shows them; port settings and the server's own leaves are not data items.
std::vector<std::u16string> data_item_ids(const AddressSpace& space);

class BackgroundPollComponent : public ComObject<IUnknown> {
  public:
    // The group's name for a number: "$BackgroundPoll_" and the number in ten digits.
    static std::u16string group_name(LONG number);

    // Takes the settings and the item list of the address space and, with BackgroundPoll on,
    // schedules the group's making BackgroundPollDelay ms from now. E_OUTOFMEMORY; E_FAIL
    // when the scheduler refuses the task.
    CALVEX_NODISCARD HRESULT start(const BackgroundPollSettings& settings,
                                   const AddressSpace& space, TaskScheduler* general,
                                   IBackgroundGroupMaker* maker);
    // The Data Access part's maker, whenever it comes (null: the task makes nothing).
    void set_maker(IBackgroundGroupMaker* maker);
    // Cancels the task (waiting for a running one) and releases the group; a group made
    // meanwhile is not kept.
    void stop();

    const BackgroundPollSettings& settings() const { return settings_; }
    std::vector<std::u16string> item_ids() const;
    bool has_group() const;

    // The task's body (tests call it directly).
    void make_group();

  private:
    static void make_group_task(void* context);

    BackgroundPollSettings settings_;
    TaskScheduler* general_ = nullptr;
    IBackgroundGroupMaker* maker_ = nullptr;
    // Lock order: a leaf; the maker is called outside it.
    mutable std::mutex lock_;
    std::vector<std::u16string> items_;
    DWORD task_ = 0;
    bool stopped_ = false;
    bool delay_passed_ = false;  // the delayed task has run (with or without a maker)
    ComPtr<IUnknown> group_;
};
