// The COM enumerator and connection-point interfaces: IEnumString, IEnumUnknown,
// IConnectionPointContainer, IConnectionPoint, IEnumConnectionPoints and IEnumConnections, with
// the identifiers and method order of the platform's definitions.
//
// Memory follows COM's rules: the callee allocates what it hands out (task memory for strings,
// a reference for interfaces) and the caller frees it; nothing is handed out on failure.
#pragma once

#include "common/guid.h"
#include "common/hresult.h"
#include "common/types.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

struct IEnumString : IUnknown {
    static constexpr IID kIID = make_guid("{00000101-0000-0000-C000-000000000046}");
    // Up to celt strings (task memory, the caller frees each); S_FALSE when fewer were left.
    // fetched may be null only when celt is 1.
    CALVEX_NODISCARD virtual HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* fetched) = 0;
    CALVEX_NODISCARD virtual HRESULT Skip(ULONG celt) = 0;
    CALVEX_NODISCARD virtual HRESULT Reset() = 0;
    CALVEX_NODISCARD virtual HRESULT Clone(IEnumString** ppenum) = 0;

  protected:
    ~IEnumString() = default;
};

struct IEnumUnknown : IUnknown {
    static constexpr IID kIID = make_guid("{00000100-0000-0000-C000-000000000046}");
    CALVEX_NODISCARD virtual HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* fetched) = 0;
    CALVEX_NODISCARD virtual HRESULT Skip(ULONG celt) = 0;
    CALVEX_NODISCARD virtual HRESULT Reset() = 0;
    CALVEX_NODISCARD virtual HRESULT Clone(IEnumUnknown** ppenum) = 0;

  protected:
    ~IEnumUnknown() = default;
};

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;

struct IConnectionPoint : IUnknown {
    static constexpr IID kIID = make_guid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
    CALVEX_NODISCARD virtual HRESULT GetConnectionInterface(IID* piid) = 0;
    CALVEX_NODISCARD virtual HRESULT GetConnectionPointContainer(
        IConnectionPointContainer** ppcpc) = 0;
    CALVEX_NODISCARD virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    CALVEX_NODISCARD virtual HRESULT Unadvise(DWORD cookie) = 0;
    CALVEX_NODISCARD virtual HRESULT EnumConnections(IEnumConnections** ppenum) = 0;

  protected:
    ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
    static constexpr IID kIID = make_guid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
    CALVEX_NODISCARD virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppenum) = 0;
    CALVEX_NODISCARD virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) = 0;

  protected:
    ~IConnectionPointContainer() = default;
};

struct IEnumConnectionPoints : IUnknown {
    static constexpr IID kIID = make_guid("{B196B285-BAB4-101A-B69C-00AA00341D07}");
    CALVEX_NODISCARD virtual HRESULT Next(ULONG celt, IConnectionPoint** rgelt, ULONG* fetched) = 0;
    CALVEX_NODISCARD virtual HRESULT Skip(ULONG celt) = 0;
    CALVEX_NODISCARD virtual HRESULT Reset() = 0;
    CALVEX_NODISCARD virtual HRESULT Clone(IEnumConnectionPoints** ppenum) = 0;

  protected:
    ~IEnumConnectionPoints() = default;
};

struct IEnumConnections : IUnknown {
    static constexpr IID kIID = make_guid("{B196B287-BAB4-101A-B69C-00AA00341D07}");
    // Each CONNECTDATA's pUnk carries a reference the caller releases.
    CALVEX_NODISCARD virtual HRESULT Next(ULONG celt, CONNECTDATA* rgelt, ULONG* fetched) = 0;
    CALVEX_NODISCARD virtual HRESULT Skip(ULONG celt) = 0;
    CALVEX_NODISCARD virtual HRESULT Reset() = 0;
    CALVEX_NODISCARD virtual HRESULT Clone(IEnumConnections** ppenum) = 0;

  protected:
    ~IEnumConnections() = default;
};
