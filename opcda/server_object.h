// COPCServer: the Data Access server object, one per client connection. It names, makes,
// finds and removes groups, reports the server status and lets the client browse the address
// space. Every group of every server object is also in one process-wide group registry.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/object_count.h"
#include "opcda/browse.h"
#include "opcda/da_host.h"
#include "opcda/group.h"
#include "opcda/opcda.h"

// The server object's private face, used only inside the process.
struct ICalvexServer : IUnknown {
    static constexpr IID kIID = make_guid("{6A1C6E10-3F0B-4B8E-9C55-1D0D9A7C0102}");
    virtual COPCServer* server() = 0;

  protected:
    ~ICalvexServer() = default;
};

// The vendor text of the server status.
inline constexpr char16_t kVendorInfo[] = u"Vantrel Calvex DA and Calvex AE";

class COPCServer final : public ComObject<IOPCServer, IOPCBrowseServerAddressSpace, ICalvexServer>,
                         public Counted<COPCServer> {
  public:
    static constexpr const char* kCountName = "COPCServer";

    // `connection` is what keeps the host alive for this object (the client's counted
    // connection to the core, or nothing for the core's own server objects); it is let go
    // after the groups.
    COPCServer(IDataAccessHost* host, ComPtr<IUnknown> connection);
    ~COPCServer() override;

    // The steps of AddGroup for the server's own callers (the background poller's group).
    CALVEX_NODISCARD HRESULT add_group(const COPCGroup::Setup& setup, ComPtr<COPCGroup>* group);
    // For the group: SetName and CloneGroup go through the server's group lock.
    CALVEX_NODISCARD HRESULT rename_group(COPCGroup* group, const std::u16string& name);
    CALVEX_NODISCARD HRESULT clone_group(COPCGroup* group, LPCWSTR name,
                                         const COPCGroup::Setup& setup, REFIID riid,
                                         LPUNKNOWN* ppUnk);
    // Generated names so far (the name counter).
    DWORD name_counter() const;
    // The groups now in the process-wide registry (all server objects).
    static std::size_t registered_groups();

    COPCServer* server() override { return this; }

    // IOPCServer
    CALVEX_NODISCARD HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                                      OPCHANDLE hClientGroup, LONG* pTimeBias,
                                      FLOAT* pPercentDeadband, DWORD dwLCID,
                                      OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                                      REFIID riid, LPUNKNOWN* ppUnk) override;
    CALVEX_NODISCARD HRESULT GetErrorString(HRESULT dwError, LCID dwLocale,
                                            LPWSTR* ppString) override;
    CALVEX_NODISCARD HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
    CALVEX_NODISCARD HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
    CALVEX_NODISCARD HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
    CALVEX_NODISCARD HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid,
                                                   LPUNKNOWN* ppUnk) override;

    // IOPCBrowseServerAddressSpace
    CALVEX_NODISCARD HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
    CALVEX_NODISCARD HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                                  LPCWSTR szString) override;
    CALVEX_NODISCARD HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                                              LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                                              DWORD dwAccessRightsFilter,
                                              LPENUMSTRING* ppIEnumString) override;
    CALVEX_NODISCARD HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
    CALVEX_NODISCARD HRESULT BrowseAccessPaths(LPCWSTR szItemID,
                                               LPENUMSTRING* ppIEnumString) override;

  private:
    void count(DWORD counter_id) const;
    // A free generated name; the name counter moves by one. Group lock held.
    CALVEX_NODISCARD HRESULT generate_name(std::u16string* name);
    // Makes, sets up and enters a group. Group lock held.
    CALVEX_NODISCARD HRESULT make_group_locked(COPCGroup::Setup setup, ComPtr<COPCGroup>* group);
    // Takes a group out of the maps and the registry and detaches it. Group lock held.
    void drop_group_locked(const ComPtr<COPCGroup>& group);

    const ComPtr<IUnknown> connection_;  // let go last
    IDataAccessHost* const host_;
    const std::shared_ptr<std::atomic<std::uint64_t>> last_update_;
    std::unique_ptr<AddressSpaceBrowser> browser_;  // null without an address space

    // The group lock. Lock order: before every lock of a group.
    mutable std::shared_mutex group_lock_;
    std::map<std::u16string, ComPtr<COPCGroup>, std::less<>> by_name_;
    std::map<OPCHANDLE, ComPtr<COPCGroup>> by_handle_;
    DWORD name_counter_ = 0;
    OPCHANDLE next_handle_ = 1;
};
