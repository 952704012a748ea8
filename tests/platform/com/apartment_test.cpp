/*
 * Exercises class registration, per-thread apartment initialisation and the thread message queue.
 * ThingFactory is registered under kThingClsid, and co_create reaches a Thing through it only
 * while the class table is resumed and the cookie is unrevoked. The queue test posts from a second
 * thread to the one running the test, so delivery is checked across threads.
 */
#include "platform/com/apartment.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
struct IThing : IUnknown {
    static constexpr IID kIID = make_guid("{22222222-0000-0000-0000-000000000001}");
    virtual int value() = 0;
};

class Thing : public ComObject<IThing> {
  public:
    int value() override { return 7; }
};

class ThingFactory : public ComObject<IClassFactory> {
  public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        // The local reference goes away on return, so the caller's pointer from QueryInterface is
        // what keeps the object alive.
        ComPtr<Thing> t = make_com<Thing>();
        return t ? t->QueryInterface(riid, ppv) : E_OUTOFMEMORY;
    }
    HRESULT LockServer(bool lock) override {
        locks += lock ? 1 : -1;
        return S_OK;
    }
    int locks = 0;
};

constexpr CLSID kThingClsid = make_guid("{22222222-0000-0000-0000-0000000000FF}");
}  // namespace

TEST(ClassTable, SuspendedUntilResumedThenServedUntilRevoked) {
    ComPtr<ThingFactory> factory = make_com<ThingFactory>();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kThingClsid, factory.get(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    EXPECT_EQ(factory->ref_count(), 2u);  // the table holds one

    ComPtr<IThing> thing;
    // A suspended class answers exactly as an unregistered one does.
    EXPECT_EQ(co_create(kThingClsid, &thing), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    ASSERT_EQ(co_create(kThingClsid, &thing), S_OK);
    EXPECT_EQ(thing->value(), 7);

    // Aggregation is the factory's to refuse.
    void* p = nullptr;
    // Passing thing as the outer object makes CreateInstance refuse before it builds anything.
    EXPECT_EQ(CoCreateInstance(kThingClsid, thing.get(), CLSCTX_ALL, IThing::kIID, &p),
              CLASS_E_NOAGGREGATION);

    ASSERT_EQ(CoSuspendClassObjects(), S_OK);
    EXPECT_EQ(co_create(kThingClsid, &thing), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoResumeClassObjects(), S_OK);

    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    // Revoking released the table's reference, leaving only the local ComPtr.
    EXPECT_EQ(factory->ref_count(), 1u);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(co_create(kThingClsid, &thing), REGDB_E_CLASSNOTREG);
}

TEST(Apartment, InitialiseOncePerThread) {
    // A fresh thread has no apartment yet, so the first call returns S_OK whatever the test thread
    // did earlier.
    std::thread t([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
    });
    t.join();
}

TEST(MessageQueue, MessagesInOrderThenQuit) {
    DWORD main_id = GetCurrentThreadId();
    EXPECT_NE(main_id, 0u);
    std::thread poster([main_id] {
        EXPECT_NE(GetCurrentThreadId(), main_id);
        EXPECT_TRUE(PostThreadMessage(main_id, WM_USER, 1, 0));
        EXPECT_TRUE(PostThreadMessage(main_id, WM_USER, 2, 0));
        EXPECT_TRUE(PostThreadMessage(main_id, WM_QUIT, 0, 0));
    });
    MSG msg;
    std::vector<std::uintptr_t> seen;
    // GetMessage returns 0 for WM_QUIT, so the quit message is not added to seen but stays in msg
    // for the check below.
    while (GetMessage(&msg) > 0) {
        seen.push_back(msg.wParam);
    }
    poster.join();
    EXPECT_EQ(seen, (std::vector<std::uintptr_t>{1, 2}));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_FALSE(PostThreadMessage(0xFFFFFF, WM_QUIT, 0, 0));
}
