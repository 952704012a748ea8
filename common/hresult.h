// HRESULT codes. Every interface of the server answers with one of these.
#pragma once

#include <string>

#include "common/types.h"

// On the declaration of every function that answers an HRESULT: a dropped result does not
// compile (warnings are errors). Where a result is ignored on purpose, the call is cast to
// void with a comment saying why. HRESULT itself stays a plain 32-bit integer.
#define CALVEX_NODISCARD [[nodiscard]]

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

CALVEX_NODISCARD constexpr HRESULT make_hresult(std::uint32_t bits) {
    return static_cast<HRESULT>(bits);
}
// A Win32 error code carried as an HRESULT (facility 7); 0 stays S_OK.
CALVEX_NODISCARD constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t err) {
    return err == 0 ? 0 : make_hresult((err & 0xFFFFu) | 0x80070000u);
}

// COM and OLE Automation.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = make_hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = make_hresult(0x80004002);
inline constexpr HRESULT E_POINTER = make_hresult(0x80004003);
inline constexpr HRESULT E_ABORT = make_hresult(0x80004004);
inline constexpr HRESULT E_FAIL = make_hresult(0x80004005);
inline constexpr HRESULT E_PENDING = make_hresult(0x8000000A);
inline constexpr HRESULT E_UNEXPECTED = make_hresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = make_hresult(0x80070005);
inline constexpr HRESULT E_HANDLE = make_hresult(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = make_hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = make_hresult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = make_hresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = make_hresult(0x80040111);
inline constexpr HRESULT REGDB_E_READREGDB = make_hresult(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = make_hresult(0x80040151);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = make_hresult(0x80040154);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = make_hresult(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = make_hresult(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = make_hresult(0x80040202);
inline constexpr HRESULT CO_E_NOTINITIALIZED = make_hresult(0x800401F0);
inline constexpr HRESULT CO_E_OBJNOTREG = make_hresult(0x800401FB);
inline constexpr HRESULT RPC_E_CHANGED_MODE = make_hresult(0x80010106);
// Calls between processes: the call's content did not fit its interface; the peer is gone; no
// server could be started for a class; the server is ending and starts no more objects.
inline constexpr HRESULT RPC_E_INVALID_DATA = make_hresult(0x8001010F);
inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = make_hresult(0x800706BA);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = make_hresult(0x80080005);
inline constexpr HRESULT CO_E_SERVER_STOPPING = make_hresult(0x80080008);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = make_hresult(0x80020003);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = make_hresult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = make_hresult(0x80020006);
inline constexpr HRESULT DISP_E_BADVARTYPE = make_hresult(0x80020008);
inline constexpr HRESULT DISP_E_OVERFLOW = make_hresult(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = make_hresult(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = make_hresult(0x8002000D);
inline constexpr HRESULT TYPE_E_REGISTRYACCESS = make_hresult(0x8002801C);

// Win32 errors as HRESULTs (registry, files, serial lines).
inline constexpr HRESULT HRESULT_FILE_NOT_FOUND = make_hresult(0x80070002);
inline constexpr HRESULT HRESULT_PATH_NOT_FOUND = make_hresult(0x80070003);
inline constexpr HRESULT HRESULT_INVALID_DATA = make_hresult(0x8007000D);
inline constexpr HRESULT HRESULT_SHARING_VIOLATION = make_hresult(0x80070020);
inline constexpr HRESULT HRESULT_LOCK_VIOLATION = make_hresult(0x80070021);
inline constexpr HRESULT HRESULT_MORE_DATA = make_hresult(0x800700EA);
inline constexpr HRESULT HRESULT_NO_MORE_ITEMS = make_hresult(0x80070103);
inline constexpr HRESULT HRESULT_BADDB = make_hresult(0x800703F1);
inline constexpr HRESULT HRESULT_REGISTRY_IO_FAILED = make_hresult(0x800703F8);
inline constexpr HRESULT HRESULT_KEY_DELETED = make_hresult(0x800703FA);
inline constexpr HRESULT HRESULT_TIMEOUT = make_hresult(0x800705B4);
inline constexpr HRESULT HRESULT_UNSUPPORTED_TYPE = make_hresult(0x8007065E);

// OPC Data Access 2.05a.
inline constexpr HRESULT OPC_E_INVALIDHANDLE = make_hresult(0xC0040001);
inline constexpr HRESULT OPC_E_BADTYPE = make_hresult(0xC0040004);
inline constexpr HRESULT OPC_E_PUBLIC = make_hresult(0xC0040005);
inline constexpr HRESULT OPC_E_BADRIGHTS = make_hresult(0xC0040006);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = make_hresult(0xC0040007);
inline constexpr HRESULT OPC_E_INVALIDITEMID = make_hresult(0xC0040008);
inline constexpr HRESULT OPC_E_INVALIDFILTER = make_hresult(0xC0040009);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = make_hresult(0xC004000A);
inline constexpr HRESULT OPC_E_RANGE = make_hresult(0xC004000B);
inline constexpr HRESULT OPC_E_DUPLICATENAME = make_hresult(0xC004000C);
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = make_hresult(0x0004000D);
inline constexpr HRESULT OPC_S_CLAMP = make_hresult(0x0004000E);
inline constexpr HRESULT OPC_S_INUSE = make_hresult(0x0004000F);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = make_hresult(0xC0040010);
inline constexpr HRESULT OPC_E_NOTFOUND = make_hresult(0xC0040011);
inline constexpr HRESULT OPC_E_INVALID_PID = make_hresult(0xC0040203);

// OPC Alarms and Events 1.10. OPC_E_INVALIDBRANCHNAME shares its value with OPC_E_INVALID_PID.
inline constexpr HRESULT OPC_S_ALREADYACKED = make_hresult(0x00040200);
inline constexpr HRESULT OPC_S_INVALIDBUFFERTIME = make_hresult(0x00040201);
inline constexpr HRESULT OPC_S_INVALIDMAXSIZE = make_hresult(0x00040202);
inline constexpr HRESULT OPC_S_INVALIDKEEPALIVETIME = make_hresult(0x00040203);
inline constexpr HRESULT OPC_E_INVALIDBRANCHNAME = make_hresult(0xC0040203);
inline constexpr HRESULT OPC_E_INVALIDTIME = make_hresult(0xC0040204);
inline constexpr HRESULT OPC_E_BUSY = make_hresult(0xC0040205);
inline constexpr HRESULT OPC_E_NOINFO = make_hresult(0xC0040206);

// The server's own codes.
// A property that a simulation signal does not handle: the tag falls back to its normal path.
inline constexpr HRESULT CALVEX_E_PROPERTY_NOT_HANDLED = make_hresult(0xC0040401);
// The worker threads of a task scheduler could not be started.
inline constexpr HRESULT CALVEX_E_THREADS_NOT_STARTED = make_hresult(0xC0040406);
// A value cannot be produced because its configuration is invalid (a conversion with an empty
// range, a signal without a period) or the result is not a finite number: the tag engine reads
// it as quality 0x04 (configuration error) with an empty value.
inline constexpr HRESULT CALVEX_E_CONFIGURATION = make_hresult(0xC0040407);

// The code's symbolic name ("E_INVALIDARG"), or its hex form ("0x80070001") when it has none.
std::string hresult_name(HRESULT hr);
// "0x80070057 E_INVALIDARG": how tools and messages show a code.
std::string hresult_text(HRESULT hr);
