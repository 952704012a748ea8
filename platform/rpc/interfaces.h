// The interfaces that can be called across processes: each is described once
// (InterfaceDesc: its methods in vtable order), and that description gives both its stub (the
// dispatch of a call to the object) and its proxy (InterfaceProxy, whose methods are one line
// each). A library that defines interfaces registers their descriptions at start-up
// (register_interface); a process can call or be called only through registered interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <tuple>
#include <type_traits>

#include "common/guid.h"
#include "common/hresult.h"
#include "platform/com/unknown.h"
#include "platform/rpc/marshal.h"

class ProxyManager;

namespace rpc {

// A call of one method through a proxy manager: encode the arguments, send, wait, decode.
HRESULT proxy_call(ProxyManager& manager, const IID& iid, std::uint16_t method,
                   const std::function<HRESULT(Encoder&)>& encode,
                   const std::function<bool(Decoder&)>& decode, const std::function<void()>& clear);
// The remote object's identity, its proxy manager's IUnknown (not yet referenced).
IUnknown* manager_identity(ProxyManager& manager);

// What the connection knows of one interface.
struct InterfaceInfo {
    IID iid;
    const char* name;
    std::uint16_t method_count;
    // Calls method `method` on `object` (the interface pointer QueryInterface gave for iid).
    // RPC_E_INVALID_DATA when the arguments do not fit; otherwise the status of encoding
    // the result (S_OK, or why a value could not be encoded).
    HRESULT (*dispatch)(void* object, std::uint16_t method, Decoder& d, Encoder& e);
    // A new proxy of this interface for the remote object `manager` stands for.
    IUnknown* (*make_proxy)(ProxyManager& manager);
};

// Adds an interface (a second registration of the same IID is ignored).
void register_interface(const InterfaceInfo& info);
// The registered interface of iid, or null.
const InterfaceInfo* find_interface(const IID& iid);

template <class I, class... Methods>
struct InterfaceDesc {
    using Interface = I;
    static constexpr std::uint16_t kMethodCount = sizeof...(Methods);

    template <class M>
    static constexpr std::uint16_t index_of() {
        constexpr bool hits[] = {std::is_same_v<M, Methods>...};
        for (std::uint16_t i = 0; i < kMethodCount; ++i) {
            if (hits[i]) {
                return i;
            }
        }
        return kMethodCount;
    }

    static HRESULT dispatch(void* object, std::uint16_t method, Decoder& d, Encoder& e) {
        if constexpr (kMethodCount == 0) {
            // An interface held across processes but not called there: its proxy answers alone.
            (void)object, (void)method, (void)d, (void)e;
            return RPC_E_INVALID_DATA;
        } else {
            using Call = HRESULT (*)(I*, Decoder&, Encoder&);
            static constexpr Call table[] = {
                +[](I* o, Decoder& dd, Encoder& ee) { return Methods::invoke(o, dd, ee); }...};
            if (method >= kMethodCount) {
                return RPC_E_INVALID_DATA;
            }
            return table[method](static_cast<I*>(object), d, e);
        }
    }
};

// The proxy of one interface of a remote object: a tear-off of the object's proxy manager,
// which is its identity (QueryInterface for IUnknown or any other interface goes there).
template <class Desc, class ProxyClass>
class InterfaceProxy : public Desc::Interface {
  public:
    using I = typename Desc::Interface;

    explicit InterfaceProxy(ProxyManager& manager)
        : identity_(manager_identity(manager)), manager_(&manager) {}

    CALVEX_NODISCARD HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == iid_of<I>) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        return identity_->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete static_cast<ProxyClass*>(this);
        }
        return left;
    }

    static IUnknown* make(ProxyManager& manager) {
        ProxyClass* p = new (std::nothrow) ProxyClass(manager);
        if (p != nullptr) {
            p->AddRef();
        }
        return static_cast<I*>(p);
    }
    static InterfaceInfo info(const char* name) {
        return InterfaceInfo{iid_of<I>, name, Desc::kMethodCount, &Desc::dispatch, &make};
    }

  protected:
    ~InterfaceProxy() = default;

    // The remote call of method M with the caller's arguments.
    template <class M, class... A>
    HRESULT call(A... a) {
        static_assert(Desc::template index_of<M>() < Desc::kMethodCount,
                      "the method belongs to this interface's description");
        const typename M::Args args(a...);
        return proxy_call(
            *manager_, iid_of<I>, Desc::template index_of<M>(),
            [&](Encoder& e) { return M::encode_in(e, args); },
            [&](Decoder& d) { return M::decode_out(d, args); }, [&] { M::clear_out(args); });
    }

  private:
    ComPtr<IUnknown> identity_;  // keeps the manager alive
    ProxyManager* manager_;
    std::atomic<ULONG> refs_{0};
};

}  // namespace rpc
