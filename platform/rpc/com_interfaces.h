// The descriptions of COM's own interfaces that the servers hand out or take: IClassFactory,
// the enumerators (IEnumString, IEnumUnknown, IEnumConnectionPoints, IEnumConnections), the
// connection points (IConnectionPointContainer, IConnectionPoint) and IDispatch, whose methods
// begin the description of every dual interface.
#pragma once

#include "platform/com/apartment.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch.h"
#include "platform/rpc/interfaces.h"
#include "platform/rpc/marshal.h"

template <>
struct rpc::Wire<CONNECTDATA>
    : rpc::Struct<CONNECTDATA, rpc::Field<&CONNECTDATA::pUnk>, rpc::Field<&CONNECTDATA::dwCookie>> {
};

// The arguments in order, then the named arguments' identifiers, each list after its count.
template <>
struct rpc::Wire<DISPPARAMS>
    : rpc::Struct<DISPPARAMS, rpc::Field<&DISPPARAMS::cArgs>, rpc::Field<&DISPPARAMS::cNamedArgs>,
                  rpc::ArrayField<&DISPPARAMS::cArgs, &DISPPARAMS::rgvarg>,
                  rpc::ArrayField<&DISPPARAMS::cNamedArgs, &DISPPARAMS::rgdispidNamedArgs>> {};

// The exception's texts arrive as BSTRs for the caller to free. The reserved pointer and a
// deferred fill-in function belong to the callee's process: they arrive null.
template <>
struct rpc::Wire<EXCEPINFO>
    : rpc::Struct<EXCEPINFO, rpc::Field<&EXCEPINFO::wCode>, rpc::Field<&EXCEPINFO::wReserved>,
                  rpc::BstrField<&EXCEPINFO::bstrSource>,
                  rpc::BstrField<&EXCEPINFO::bstrDescription>,
                  rpc::BstrField<&EXCEPINFO::bstrHelpFile>, rpc::Field<&EXCEPINFO::dwHelpContext>,
                  rpc::Field<&EXCEPINFO::scode>> {};

namespace rpc {

// IDispatch's four methods. A description of a dual interface begins with them, and its proxy
// with DispatchProxy.
namespace dispatch {
using GetTypeInfoCount = Method<&IDispatch::GetTypeInfoCount, Out>;
using GetTypeInfo = Method<&IDispatch::GetTypeInfo, In, In, Out>;
// One identifier per name (cNames, parameter 2), filled also when a name is unknown.
using GetIDsOfNames = Method<&IDispatch::GetIDsOfNames, In, InArray<2>, In, In, OutEvery<2>>;
using Invoke = Method<&IDispatch::Invoke, In, In, In, In, InPtr, Out, Out, Out>;
}  // namespace dispatch

template <class Desc, class Self>
class DispatchProxy : public InterfaceProxy<Desc, Self> {
  public:
    using InterfaceProxy<Desc, Self>::InterfaceProxy;
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        return this->template call<dispatch::GetTypeInfoCount>(pctinfo);
    }
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {
        return this->template call<dispatch::GetTypeInfo>(iTInfo, lcid, ppTInfo);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                          DISPID* rgDispId) override {
        return this->template call<dispatch::GetIDsOfNames>(riid, rgszNames, cNames, lcid,
                                                            rgDispId);
    }
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                   UINT* puArgErr) override {
        return this->template call<dispatch::Invoke>(dispIdMember, riid, lcid, wFlags, pDispParams,
                                                     pVarResult, pExcepInfo, puArgErr);
    }

  protected:
    ~DispatchProxy() = default;
};

// Registers them with the connection layer (once is enough; again does no harm).
void register_com_interfaces();

}  // namespace rpc
