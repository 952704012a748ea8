// The process side of COM: apartment initialisation, the class-object table, object creation
// from it, IClassFactory, and the thread message queue that the server's main thread runs.
//
// The class-object table is the one place where a process publishes its classes. In-process
// callers create objects from it with CoCreateInstance; a transport that serves clients in
// other processes looks class objects up the same way (find_class_object), so the server
// registers its classes once and never knows who calls.
#pragma once

#include <cstdint>
#include <functional>

#include "common/guid.h"
#include "common/hresult.h"
#include "platform/com/unknown.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_SUSPENDED = 4;

struct IClassFactory : IUnknown {
    static constexpr IID kIID = make_guid("{00000001-0000-0000-C000-000000000046}");
    // outer non-null asks for aggregation.
    CALVEX_NODISCARD virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    CALVEX_NODISCARD virtual HRESULT LockServer(bool lock) = 0;
};

// S_OK on a thread's first call, S_FALSE on later calls with the same model,
// RPC_E_CHANGED_MODE when the thread asks for the other model.
CALVEX_NODISCARD HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();

// Enters a class object in the process's table. With REGCLS_SUSPENDED the class is not
// served until CoResumeClassObjects. *cookie identifies the entry for CoRevokeClassObject.
CALVEX_NODISCARD HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* class_object, DWORD clsctx,
                                               DWORD flags, DWORD* cookie);
CALVEX_NODISCARD HRESULT CoResumeClassObjects();
// Stops serving every registered class (entries stay until revoked).
CALVEX_NODISCARD HRESULT CoSuspendClassObjects();
// CO_E_OBJNOTREG for an unknown cookie.
CALVEX_NODISCARD HRESULT CoRevokeClassObject(DWORD cookie);

// The served class object of clsid, queried for riid: this process's own entry, else (with
// CLSCTX_LOCAL_SERVER in clsctx and a transport installed) another process's;
// REGDB_E_CLASSNOTREG when there is none.
CALVEX_NODISCARD HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv);
// Creates an object through the class object's IClassFactory.
CALVEX_NODISCARD HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx,
                                          REFIID riid, void** ppv);

// What a transport to other processes (platform/rpc) adds to the class-object table: it is
// told when the process starts and stops serving its classes, and it finds the class object of
// a class no entry of this process serves. Installed once by a program at start-up.
struct ClassObjectTransport {
    // After CoResumeClassObjects: the process serves its classes from now on. A failure makes
    // CoResumeClassObjects fail with it (the classes stay suspended).
    std::function<HRESULT()> resumed;
    // After CoSuspendClassObjects: no client may activate a class any more.
    std::function<void()> suspended;
    // The class object of clsid from another process (CLSCTX_LOCAL_SERVER).
    std::function<HRESULT(REFCLSID clsid, REFIID riid, void** ppv)> class_object;
};
void set_class_object_transport(ClassObjectTransport transport);

template <class T>
CALVEX_NODISCARD HRESULT co_create(REFCLSID clsid, ComPtr<T>* out) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid_of<T>, out->put_void());
}

// Thread message queues (one per thread, created on first use).
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_USER = 0x0400;

struct MSG {
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

// This thread's identifier (never 0), as PostThreadMessage takes it.
DWORD GetCurrentThreadId();
// Queues a message for a thread; false when the id names no live thread's queue.
bool PostThreadMessage(DWORD thread_id, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam);
// Waits for the next message of this thread: >0 for a message, 0 for WM_QUIT.
int GetMessage(MSG* msg);
// There are no windows: translating and dispatching do nothing, kept so the loop reads as usual.
inline bool TranslateMessage(const MSG*) {
    return false;
}
inline long DispatchMessage(const MSG*) {
    return 0;
}
