#include "server/module.h"

ComModule& ComModule::instance() {
    static ComModule module;
    return module;
}

ComModule::ComModule() = default;

ComModule::~ComModule() {
    stop_monitor();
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
        } else if (const DWORD main = main_thread_id_; main != 0) {
            PostThreadMessage(main, WM_QUIT, 0, 0);
        }
    }
    return left;
}

void ComModule::monitor() {
    while (!stopping_) {
        monitor_idle_ = true;
        shutdown_event_.wait(INFINITE);
        monitor_idle_ = false;
        do {
            activity_ = false;
        } while (!stopping_ && shutdown_event_.wait(kShutdownTimeoutMs));
        if (stopping_) {
            break;
        }
        if (!activity_ && lock_count_ == 0) {
            // A failure to suspend only means classes stay served until the loop revokes
            // them, a moment later.
            (void)CoSuspendClassObjects();
            if (lock_count_ == 0) {
                PostThreadMessage(main_thread_id_, WM_QUIT, 0, 0);
                break;
            }
        }
    }
    monitor_idle_ = false;
}

void ComModule::stop_monitor() {
    if (!monitor_thread_.joinable()) {
        return;
    }
    stopping_ = true;
    shutdown_event_.set();
    monitor_thread_.join();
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

bool ComModule::wait_until_unlocked(std::chrono::milliseconds bound) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (lock_count_.load() != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

HRESULT ComModule::run(const std::vector<ClassObject>& classes) {
    main_thread_id_ = GetCurrentThreadId();
    // A fresh start each run (tests run the loop more than once in one process).
    delayed_shutdown_ = true;
    activity_ = false;
    stopping_ = false;
    shutdown_event_.reset();
    HRESULT hr = classes.empty() ? S_FALSE : S_OK;
    for (const ClassObject& c : classes) {
        DWORD cookie = 0;
        const HRESULT reg = CoRegisterClassObject(c.clsid, c.object.get(), CLSCTX_LOCAL_SERVER,
                                                  REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
        if (FAILED(reg)) {
            (void)revoke_all();  // the registration's failure is the one to report
            return reg;
        }
        cookies_.push_back(cookie);
    }
    if (hr == S_OK) {
        monitor_thread_ = std::thread([this] { monitor(); });
        hr = CoResumeClassObjects();
        if (FAILED(hr)) {
            stop_monitor();
            (void)revoke_all();  // the resume's failure is the one to report
            return hr;
        }
        if (count_down_from_start_) {
            shutdown_event_.set();  // as a last release would; an object meanwhile keeps it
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
    // The monitor posted the WM_QUIT and has ended, or the WM_QUIT came from elsewhere (a stop
    // signal) and the monitor may still be counting down: either way it is joined here.
    stop_monitor();
    if (delayed_shutdown_) {
        current_clock().sleep_ms(kShutdownPauseMs);
    }
    return hr;
}
