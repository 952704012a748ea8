/*
 * Serves the COM clients that administer the server. The factory hands the same ServerManager to
 * each of them, and the manager passes their requests to the ServerRegistry. Switching a side on
 * opens a connection of that kind and keeps its core and part until the side is switched off. The
 * IDispatch methods at the end only report that there is nothing to call by name.
 */
#include "server/server_manager.h"

#include "server/module.h"

// The factory's instance_ keeps one reference for itself, so the step from 1 to 2 is the first
// outside client and locks the module. A third reference locks nothing more, and Release unlocks
// when the count falls from 2 back to 1. Without this the factory's own reference would keep the
// process alive for good.
ULONG ServerManager::AddRef() {
    const ULONG refs = ComObject<IServerManager>::AddRef();
    if (refs == 2) {
        ComModule::instance().lock();
    }
    return refs;
}

ULONG ServerManager::Release() {
    const ULONG refs = ComObject<IServerManager>::Release();
    if (refs == 1) {
        ComModule::instance().unlock();
    }
    return refs;
}

HRESULT ServerManager::get_Server(IServerAdmin** server) {
    if (server == nullptr) {
        return E_POINTER;
    }
    *server = nullptr;
    ComPtr<ServerCore> core;
    const HRESULT hr = ServerRegistry::instance().get_server(0, &core);
    if (FAILED(hr)) {
        return hr;
    }
    // QueryInterface takes the caller's reference before the local one is dropped at the return.
    return core->QueryInterface(IServerAdmin::kIID, reinterpret_cast<void**>(server));
}

HRESULT ServerManager::get_DAActive(LONG* active) {
    if (active == nullptr) {
        return E_POINTER;
    }
    *active = da_.active.load();
    return S_OK;
}

HRESULT ServerManager::get_AEActive(LONG* active) {
    if (active == nullptr) {
        return E_POINTER;
    }
    *active = ae_.active.load();
    return S_OK;
}

HRESULT ServerManager::put_DAActive(LONG active) {
    return put_active(da_, ConnectionKind::DataAccess, active);
}

HRESULT ServerManager::put_AEActive(LONG active) {
    return put_active(ae_, ConnectionKind::AlarmsEvents, active);
}

HRESULT ServerManager::put_active(Side& side, ConnectionKind kind, LONG active) {
    std::lock_guard lock(put_mutex_);
    // Flags are compared as on/off: a second non-zero value must not open a second
    // connection, whose references would be overwritten and the connection never released.
    if ((active != 0) == (side.active != 0)) {
        side.active = active;
        return S_OK;
    }
    auto& registry = ServerRegistry::instance();
    if (active != 0) {
        ComPtr<ServerCore> core;
        ComPtr<IServerPart> part;
        const HRESULT hr = registry.connect(0, kind, &core, &part);
        // On a failure here or in the release below, the flag and the stored references stay as
        // they were, so the same put can be tried again.
        if (FAILED(hr)) {
            return hr;
        }
        side.core = std::move(core);
        side.part = std::move(part);
    } else {
        const HRESULT hr = registry.release(0, side.core.get(), kind, side.part.get());
        if (FAILED(hr)) {
            return hr;
        }
        side.core.reset();
        side.part.reset();
    }
    side.active = active;
    return S_OK;
}

template <class PartInterface>
HRESULT ServerManager::get_part(ConnectionKind kind, PartInterface** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    HRESULT hr = ServerRegistry::instance().get_part(0, kind, &core, &part);
    if (FAILED(hr)) {
        return hr;
    }
    // The registry may succeed and still give no part, so this is tested before the pointer is
    // used.
    if (!part) {
        return E_FAIL;
    }
    return part->QueryInterface(PartInterface::kIID, reinterpret_cast<void**>(out));
}

HRESULT ServerManager::get_DAPart(IDAPart** part) {
    return get_part(ConnectionKind::DataAccess, part);
}

HRESULT ServerManager::get_AEPart(IAEPart** part) {
    return get_part(ConnectionKind::AlarmsEvents, part);
}

HRESULT ServerManagerFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    // Held across the test and the creation, so two clients arriving together cannot make two
    // managers.
    std::lock_guard lock(mutex_);
    if (!instance_) {
        instance_ = make_com<ServerManager>();
        if (!instance_) {
            ServerCore::note_out_of_memory();
            return E_OUTOFMEMORY;
        }
    }
    // The instance is kept even if it does not support the interface asked for; the next call uses
    // it again.
    return instance_->QueryInterface(riid, ppv);
}

HRESULT ServerManagerFactory::LockServer(bool lock) {
    if (lock) {
        ComModule::instance().lock();
    } else {
        ComModule::instance().unlock();
    }
    return S_OK;
}

HRESULT ServerManager::GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo == nullptr) {
        return E_POINTER;
    }
    *pctinfo = 0;
    return S_OK;
}

HRESULT ServerManager::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo == nullptr) {
        return E_POINTER;
    }
    *ppTInfo = nullptr;
    return DISP_E_BADINDEX;  // there is no type information to hand out
}

// The ids are filled in although the call fails, so a caller reading the array finds no leftover
// values.
HRESULT ServerManager::GetIDsOfNames(REFIID, LPOLESTR*, UINT cNames, LCID, DISPID* rgDispId) {
    if (rgDispId != nullptr) {
        for (UINT i = 0; i < cNames; ++i) {
            rgDispId[i] = -1;  // DISPID_UNKNOWN
        }
    }
    return DISP_E_UNKNOWNNAME;
}

HRESULT ServerManager::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                              UINT*) {
    return DISP_E_MEMBERNOTFOUND;
}
