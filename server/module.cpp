#include "server/module.h"

ComModule& ComModule::instance() {
    static ComModule module;
    return module;
}

ComModule::ComModule() = default;

ComModule::~ComModule() {
    if (monitor_thread_.joinable()) {
        // The process is ending: do not wait for a monitor that may still be counting down.
        monitor_thread_.detach();
    }
}

LONG ComModule::lock() {
    return ++lock_count_;
}

LONG ComModule::unlock() {
    const LONG left = --lock_count_;
    if (left == 0) {
        if (delayed_shutdown_) {
            activity_ = true;
            shutdown_event_.set();
        } else if (main_thread_id_ != 0) {
            PostThreadMessage(main_thread_id_, WM_QUIT, 0, 0);
        }
    }
    return left;
}

void ComModule::monitor() {
    while (true) {
        shutdown_event_.wait(INFINITE);
        do {
            activity_ = false;
        } while (shutdown_event_.wait(kShutdownTimeoutMs));
        if (!activity_ && lock_count_ == 0) {
            CoSuspendClassObjects();
            if (lock_count_ == 0) {
                break;
            }
        }
    }
    monitor_done_.set();
    PostThreadMessage(main_thread_id_, WM_QUIT, 0, 0);
}

HRESULT ComModule::revoke_all() {
    HRESULT result = S_OK;
    for (DWORD cookie : cookies_) {
        const HRESULT hr = CoRevokeClassObject(cookie);
        if (FAILED(hr) && SUCCEEDED(result)) {
            result = hr;
        }
    }
    cookies_.clear();
    return result;
}

HRESULT ComModule::run(const std::vector<ClassObject>& classes) {
    main_thread_id_ = GetCurrentThreadId();
    // A fresh start each run (tests run the loop more than once in one process).
    delayed_shutdown_ = true;
    activity_ = false;
    shutdown_event_.reset();
    monitor_done_.reset();
    HRESULT hr = classes.empty() ? S_FALSE : S_OK;
    for (const ClassObject& c : classes) {
        DWORD cookie = 0;
        const HRESULT reg = CoRegisterClassObject(c.clsid, c.object.get(), CLSCTX_LOCAL_SERVER,
                                                  REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
        if (FAILED(reg)) {
            revoke_all();
            return reg;
        }
        cookies_.push_back(cookie);
    }
    if (hr == S_OK) {
        monitor_thread_ = std::thread([this] { monitor(); });
        hr = CoResumeClassObjects();
        if (FAILED(hr)) {
            shutdown_event_.set();
            if (monitor_done_.wait(2 * kShutdownTimeoutMs)) {
                monitor_thread_.join();
            }
            revoke_all();
            return hr;
        }
    } else {
        delayed_shutdown_ = false;
    }

    MSG msg;
    while (GetMessage(&msg) > 0) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }

    hr = revoke_all();
    if (monitor_thread_.joinable()) {
        // A WM_QUIT from elsewhere (a stop signal) can leave the monitor waiting for ever.
        if (monitor_done_.is_set()) {
            monitor_thread_.join();
        } else {
            monitor_thread_.detach();
        }
    }
    if (delayed_shutdown_) {
        current_clock().sleep_ms(kShutdownPauseMs);
    }
    return hr;
}
