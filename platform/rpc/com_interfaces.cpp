#include "platform/rpc/com_interfaces.h"

namespace rpc {

namespace {

namespace class_factory {
using CreateInstance = Method<&IClassFactory::CreateInstance, In, In, OutIface<1>>;
using LockServer = Method<&IClassFactory::LockServer, In>;
using Desc = InterfaceDesc<IClassFactory, CreateInstance, LockServer>;
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    // The alias must be qualified: inside the class, plain CreateInstance names this member
    // function and not the Method type. In the alias, OutIface<1> points at parameter 1 counted
    // from zero, riid, because void** alone does not say which interface comes back.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return call<class_factory::CreateInstance>(outer, riid, ppv);
    }
    HRESULT LockServer(bool lock) override { return call<class_factory::LockServer>(lock); }
};
}  // namespace class_factory

// The four enumerators differ only in their element; Next fills the caller's array.
template <class I, class E>
struct Enumerator {
    using Next = Method<&I::Next, In, OutFill<0, 2>, Out>;
    using Skip = Method<&I::Skip, In>;
    using Reset = Method<&I::Reset>;
    using Clone = Method<&I::Clone, Out>;
    using Desc = InterfaceDesc<I, Next, Skip, Reset, Clone>;
    // Self is the final class, handed through to InterfaceProxy. The base depends on template
    // parameters, so call needs this->template to be found and parsed as a template.
    template <class Self>
    class ProxyBase : public InterfaceProxy<Desc, Self> {
      public:
        using InterfaceProxy<Desc, Self>::InterfaceProxy;
        // In OutFill<0, 2> the numbers are parameter positions: celt (0) is the room in rgelt and
        // fetched (2) the count delivered. Asked for 10 with 4 left, an enumerator fills 4
        // elements and reports 4.
        HRESULT Next(ULONG celt, E* rgelt, ULONG* fetched) override {
            return this->template call<typename Enumerator::Next>(celt, rgelt, fetched);
        }
        HRESULT Skip(ULONG celt) override {
            return this->template call<typename Enumerator::Skip>(celt);
        }
        HRESULT Reset() override { return this->template call<typename Enumerator::Reset>(); }
        HRESULT Clone(I** ppenum) override {
            return this->template call<typename Enumerator::Clone>(ppenum);
        }
    };
    class Proxy final : public ProxyBase<Proxy> {
      public:
        using ProxyBase<Proxy>::ProxyBase;
    };
};

using EnumString = Enumerator<IEnumString, LPOLESTR>;
using EnumUnknown = Enumerator<IEnumUnknown, IUnknown*>;
using EnumConnectionPoints = Enumerator<IEnumConnectionPoints, IConnectionPoint*>;
using EnumConnections = Enumerator<IEnumConnections, CONNECTDATA>;

namespace container {
using EnumConnectionPoints = Method<&IConnectionPointContainer::EnumConnectionPoints, Out>;
using FindConnectionPoint = Method<&IConnectionPointContainer::FindConnectionPoint, In, Out>;
using Desc = InterfaceDesc<IConnectionPointContainer, EnumConnectionPoints, FindConnectionPoint>;
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppenum) override {
        return call<container::EnumConnectionPoints>(ppenum);
    }
    // A plain Out is enough for ppcp, as its type already fixes the interface; riid is only an
    // input here.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) override {
        return call<container::FindConnectionPoint>(riid, ppcp);
    }
};
}  // namespace container

namespace point {
using GetConnectionInterface = Method<&IConnectionPoint::GetConnectionInterface, Out>;
using GetConnectionPointContainer = Method<&IConnectionPoint::GetConnectionPointContainer, Out>;
using Advise = Method<&IConnectionPoint::Advise, In, Out>;
using Unadvise = Method<&IConnectionPoint::Unadvise, In>;
using EnumConnections = Method<&IConnectionPoint::EnumConnections, Out>;
using Desc = InterfaceDesc<IConnectionPoint, GetConnectionInterface, GetConnectionPointContainer,
                           Advise, Unadvise, EnumConnections>;
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetConnectionInterface(IID* piid) override {
        return call<point::GetConnectionInterface>(piid);
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppcpc) override {
        return call<point::GetConnectionPointContainer>(ppcpc);
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        return call<point::Advise>(sink, cookie);
    }
    HRESULT Unadvise(DWORD cookie) override { return call<point::Unadvise>(cookie); }
    HRESULT EnumConnections(IEnumConnections** ppenum) override {
        return call<point::EnumConnections>(ppenum);
    }
};
}  // namespace point

namespace dispatch_interface {
using Desc = InterfaceDesc<IDispatch, dispatch::GetTypeInfoCount, dispatch::GetTypeInfo,
                           dispatch::GetIDsOfNames, dispatch::Invoke>;
class Proxy final : public DispatchProxy<Desc, Proxy> {
  public:
    using DispatchProxy::DispatchProxy;
};
}  // namespace dispatch_interface

}  // namespace

void register_com_interfaces() {
    register_interface(class_factory::Proxy::info("IClassFactory"));
    register_interface(EnumString::Proxy::info("IEnumString"));
    register_interface(EnumUnknown::Proxy::info("IEnumUnknown"));
    register_interface(EnumConnectionPoints::Proxy::info("IEnumConnectionPoints"));
    register_interface(EnumConnections::Proxy::info("IEnumConnections"));
    register_interface(container::Proxy::info("IConnectionPointContainer"));
    register_interface(point::Proxy::info("IConnectionPoint"));
    register_interface(dispatch_interface::Proxy::info("IDispatch"));
}

}  // namespace rpc
