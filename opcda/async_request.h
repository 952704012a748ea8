// COPCAsyncRequest: one IOPCAsyncIO2 Read, Write or Refresh2 of a group, run as a one-shot task
// on the Data Access scheduler, and the two process-wide identifier registries that give each
// live request its request ID and the cancel ID its client gets.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/object_count.h"
#include "opcda/item.h"
#include "opcda/opcda.h"
#include "platform/com/unknown.h"

class COPCGroup;

// Identifiers of live requests: the counter plus one, 0 skipped on wrap-around, an identifier
// still held skipped, so identifiers are unique among live requests.
class AsyncIdRegistry {
  public:
    static AsyncIdRegistry& requests();
    static AsyncIdRegistry& cancels();

    // E_OUTOFMEMORY; E_FAIL when every identifier is held.
    CALVEX_NODISCARD HRESULT take(const void* owner, DWORD* id);
    void give_back(DWORD id);
    std::size_t live() const;
    // Tests: the next identifier is the counter plus one.
    void set_counter_for_test(DWORD counter);

  private:
    mutable std::mutex lock_;  // a leaf
    DWORD counter_ = 0;
    std::map<DWORD, const void*> live_;
};

class COPCAsyncRequest final : public ComObject<IUnknown>, public Counted<COPCAsyncRequest> {
  public:
    static constexpr const char* kCountName = "COPCAsyncRequest";

    enum class Kind { Read, Write, Refresh };

    COPCAsyncRequest(Kind kind, COPCGroup* group, DWORD transaction_id, OPCDATASOURCE source);
    ~COPCAsyncRequest() override;

    // The items (and for a write their values, copied) the request carries.
    CALVEX_NODISCARD HRESULT add(std::shared_ptr<COPCItem> item, const VARIANT* value);
    bool empty() const { return items_.empty(); }
    // Takes the two identifiers. E_OUTOFMEMORY; E_FAIL.
    CALVEX_NODISCARD HRESULT take_ids();
    DWORD cancel_id() const { return cancel_id_; }
    // Schedules the task (due at once). False when the scheduler refused it.
    bool schedule();
    // The task's body: performs the request when its group still has it pending, delivers the
    // completion, and gives the identifiers back.
    void run();

  private:
    static void run_task(void* context);
    void perform_read();
    void perform_write();
    void perform_refresh();
    void give_back_ids();

    const Kind kind_;
    const ComPtr<IUnknown> group_owner_;  // keeps the group until the request ends
    COPCGroup* const group_;
    const DWORD transaction_id_;
    const OPCDATASOURCE source_;
    std::vector<std::shared_ptr<COPCItem>> items_;
    std::vector<Variant> values_;
    DWORD request_id_ = 0;
    DWORD cancel_id_ = 0;
};
