// IDispatch, the late-binding interface of OLE Automation, with the structures its methods
// name. Written from the published interface definition: identifier, method order, types.
#pragma once

#include "common/guid.h"
#include "common/hresult.h"
#include "common/types.h"
#include "platform/com/connection.h"  // LPOLESTR
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

using DISPID = LONG;
using UINT = unsigned int;

// No object of this system has type information: the interface is named for IDispatch's
// signature (and so that a null one can travel), its methods are not declared.
struct ITypeInfo : IUnknown {
    static constexpr IID kIID = make_guid("{00020401-0000-0000-C000-000000000046}");

  protected:
    ~ITypeInfo() = default;
};

struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

struct IDispatch : IUnknown {
    static constexpr IID kIID = make_guid("{00020400-0000-0000-C000-000000000046}");
    CALVEX_NODISCARD virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    CALVEX_NODISCARD virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    CALVEX_NODISCARD virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                   LCID lcid, DISPID* rgDispId) = 0;
    CALVEX_NODISCARD virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid,
                                            WORD wFlags, DISPPARAMS* pDispParams,
                                            VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                            UINT* puArgErr) = 0;

  protected:
    ~IDispatch() = default;
};
