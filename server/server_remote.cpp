/*
 * Describes the administration interfaces to the RPC layer: each interface gets a descriptor that
 * lists its methods in call order with a marshalling rule for the argument, and a proxy whose
 * overrides send a local call through `call<Method>`. The name getters need a string rule of their
 * own, defined here, whose caller half and callee half must write and read the same flag and text
 * in the same order. The two parts share a proxy template with an empty method list, so it answers
 * everything locally. register_server_interfaces then passes each proxy's info to the layer under
 * the interface's name.
 */
#include "server/server_remote.h"

#include <string>

#include "platform/rpc/com_interfaces.h"
#include "platform/rpc/interfaces.h"
#include "platform/rpc/marshal.h"
#include "server/server_core.h"
#include "server/server_manager.h"
#include "server/server_parts.h"

namespace {

using namespace rpc;

// A name the callee writes into the caller's std::u16string (IServerAdmin's getters). A null
// pointer travels as null, so the object answers it (E_POINTER) as in process; the caller's
// string is replaced only by a value that came back.
struct OutText {
    template <std::size_t I, class Args>
    static void put_in(Encoder& e, const Args& args) {
        // The request says just whether a pointer was given, 1 or 0; the string's present content
        // is not sent, since the argument is output.
        e.w.u8(std::get<I>(args) != nullptr ? 1 : 0);
    }
    template <std::size_t I, class Args>
    static bool get_out(Decoder& d, const Args& args, std::uint32_t&) {
        std::u16string* p = std::get<I>(args);
        const std::uint8_t present = d.r.u8();
        // The reply's flag must agree with the pointer passed. A 1 for a null pointer would
        // announce a text with nowhere to go, so it counts as a malformed reply, as do a 0 for a
        // real pointer and a flag of 2 or more.
        if (!d.r.ok() || present > 1 || (present == 1) != (p != nullptr)) {
            return false;
        }
        if (p == nullptr) {
            return true;
        }
        bool is_null = false;
        // Decoded into a local first: a truncated or null text returns false while the caller's
        // string is still untouched.
        std::u16string text = d.r.wstring(&is_null);
        if (!d.r.ok() || is_null) {
            return false;
        }
        *p = std::move(text);
        return true;
    }
    // Nothing to free or clear: the text lives in std::u16string objects, and the caller's string
    // keeps its old value on failure.
    template <std::size_t, class Args>
    static void free_out(const Args&, std::uint32_t) {}
    template <std::size_t, class Args>
    static void clear_out(const Args&) {}

    template <class T>
    struct Holder {
        std::u16string v;
        bool present = false;
        Holder() = default;
        // arg() hands out the address of v, so the holder must stay in place from the call until
        // put_out has sent the text.
        Holder(const Holder&) = delete;
        template <class H>
        bool get_in(Decoder& d, H&) {
            const std::uint8_t flag = d.r.u8();
            present = flag == 1;
            return d.r.ok() && flag <= 1;
        }
        T arg() { return present ? &v : nullptr; }
        template <class H>
        void put_out(Encoder& e, H&, HRESULT) {
            // The call's result is not consulted: v goes out as the object left it, empty if it
            // was not touched.
            e.w.u8(present ? 1 : 0);
            if (present) {
                e.w.wstring(std::u16string_view(v));
            }
        }
        template <class H>
        bool check(H&) const {
            return true;
        }
    };
};

namespace admin {
using GetMakerName = Method<&IServerAdmin::get_MakerName, OutText>;
using GetProductName = Method<&IServerAdmin::get_ProductName, OutText>;
using Desc = InterfaceDesc<IServerAdmin, GetMakerName, GetProductName>;
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT get_MakerName(std::u16string* name) override { return call<admin::GetMakerName>(name); }
    HRESULT get_ProductName(std::u16string* name) override {
        return call<admin::GetProductName>(name);
    }
};
}  // namespace admin

// A part crosses as an object with no method to call: the client holds it (its reference keeps
// the part object alive, as in process), compares its identity and asks its interfaces. Its
// kind is its interface's; starting and stopping it are the core's alone.
template <class I, ConnectionKind kKind>
class PartProxy final : public InterfaceProxy<InterfaceDesc<I>, PartProxy<I, kKind>> {
  public:
    using InterfaceProxy<InterfaceDesc<I>, PartProxy>::InterfaceProxy;
    HRESULT start() override { return E_ACCESSDENIED; }
    HRESULT stop() override { return E_ACCESSDENIED; }
    ConnectionKind kind() const override { return kKind; }
};

namespace manager {
using GetServer = Method<&IServerManager::get_Server, Out>;
using GetDAActive = Method<&IServerManager::get_DAActive, Out>;
using PutDAActive = Method<&IServerManager::put_DAActive, In>;
using GetAEActive = Method<&IServerManager::get_AEActive, Out>;
using PutAEActive = Method<&IServerManager::put_AEActive, In>;
using GetDAPart = Method<&IServerManager::get_DAPart, Out>;
using GetAEPart = Method<&IServerManager::get_AEPart, Out>;
using Desc = InterfaceDesc<IServerManager, dispatch::GetTypeInfoCount, dispatch::GetTypeInfo,
                           dispatch::GetIDsOfNames, dispatch::Invoke, GetServer, GetDAActive,
                           PutDAActive, GetAEActive, PutAEActive, GetDAPart, GetAEPart>;
class Proxy final : public DispatchProxy<Desc, Proxy> {
  public:
    using DispatchProxy::DispatchProxy;
    HRESULT get_Server(IServerAdmin** server) override { return call<GetServer>(server); }
    HRESULT get_DAActive(LONG* active) override { return call<GetDAActive>(active); }
    HRESULT put_DAActive(LONG active) override { return call<PutDAActive>(active); }
    HRESULT get_AEActive(LONG* active) override { return call<GetAEActive>(active); }
    HRESULT put_AEActive(LONG active) override { return call<PutAEActive>(active); }
    HRESULT get_DAPart(IDAPart** part) override { return call<GetDAPart>(part); }
    HRESULT get_AEPart(IAEPart** part) override { return call<GetAEPart>(part); }
};
}  // namespace manager

}  // namespace

void register_server_interfaces() {
    register_com_interfaces();
    register_interface(manager::Proxy::info("IServerManager"));
    register_interface(admin::Proxy::info("IServerAdmin"));
    // The kind given here is what kind() answers without a call, so it has to match the interface
    // beside it.
    register_interface(PartProxy<IDAPart, ConnectionKind::DataAccess>::info("IDAPart"));
    register_interface(PartProxy<IAEPart, ConnectionKind::AlarmsEvents>::info("IAEPart"));
}
