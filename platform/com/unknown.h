// Our own small COM: IUnknown, the implementation helper ComObject, and ComPtr.
//
// Reference counting is done only here: objects are made with make_com<T>() and held in
// ComPtr; no code outside this layer calls AddRef or Release by hand.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/guid.h"
#include "common/hresult.h"
#include "common/types.h"

// Every interface names its IID as a static member kIID.
template <class T>
inline constexpr const IID& iid_of = T::kIID;

struct IUnknown {
    static constexpr IID kIID = make_guid("{00000000-0000-0000-C000-000000000046}");

    // Sets *ppv to null first; on success adds a reference; E_NOINTERFACE otherwise.
    CALVEX_NODISCARD virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    // Frees the object when the count reaches 0.
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};

// The reference count of a ComObject. add_ref_if_alive lets an object that keeps a non-owning
// pointer to another (a connection point to its container) take a reference safely: once the
// count has reached 0 the object is being destroyed and must not be handed out again.
class ComRefCount {
  public:
    ULONG ref_count() const { return refs_.load(std::memory_order_relaxed); }

    // Adds a reference unless the count already reached 0; true when it added one.
    bool add_ref_if_alive() {
        ULONG n = refs_.load(std::memory_order_relaxed);
        while (n != 0) {
            if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

  protected:
    ComRefCount() = default;
    ~ComRefCount() = default;
    std::atomic<ULONG> refs_{0};
};

// Implements IUnknown for a class that implements Interfaces... (each derived from IUnknown).
// QueryInterface answers IUnknown (through the first interface) and each listed interface;
// a derived class answers more (base interfaces of its interfaces, say) by overriding
// query_extra. The count is atomic; the object deletes itself at 0.
template <class... Interfaces>
class ComObject : public Interfaces..., public ComRefCount {
    static_assert(sizeof...(Interfaces) > 0, "a COM object implements at least one interface");
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

  public:
    CALVEX_NODISCARD HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (riid == IUnknown::kIID) {
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        } else {
            // The first listed interface that matches wins; the fold stops there.
            (void)((riid == iid_of<Interfaces> ? (*ppv = static_cast<Interfaces*>(this), true)
                                               : false) ||
                   ...);
        }
        if (*ppv == nullptr) {
            *ppv = query_extra(riid);
        }
        if (*ppv == nullptr) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  protected:
    ComObject() = default;
    virtual ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // Further interfaces this object answers; the pointer returned is not yet referenced.
    virtual void* query_extra(REFIID) { return nullptr; }
};

template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Shares a raw pointer: adds a reference.
    explicit ComPtr(T* p) : p_(p) { add(); }
    ComPtr(const ComPtr& o) : p_(o.p_) { add(); }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& o) : p_(o.get()) {
        add();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(ComPtr<U>&& o) noexcept : p_(o.detach()) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Takes over a reference the caller already owns (as from an out-parameter).
    static ComPtr attach(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    // Hands the reference to the caller, who then owns it.
    T* detach() { return std::exchange(p_, nullptr); }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) {
            p->Release();
        }
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // For out-parameters: releases what is held and gives the slot to fill.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    // QueryInterface into another ComPtr.
    template <class U>
    CALVEX_NODISCARD HRESULT as(ComPtr<U>* out) const {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (p_ == nullptr) {
            out->reset();
            return E_POINTER;
        }
        return p_->QueryInterface(iid_of<U>, out->put_void());
    }

    // Hands a new reference to a caller's out-parameter.
    CALVEX_NODISCARD HRESULT copy_to(T** out) const {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = p_;
        add();
        return S_OK;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

  private:
    void add() const {
        if (p_ != nullptr) {
            p_->AddRef();
        }
    }
    T* p_ = nullptr;
};

// Makes a reference-counted object; nullptr (not an exception) when memory runs out.
template <class T, class... Args>
ComPtr<T> make_com(Args&&... args) {
    T* p = new (std::nothrow) T(std::forward<Args>(args)...);
    return ComPtr<T>(p);
}

// Task memory for results handed to clients: the client frees them with CoTaskMemFree.
void* CoTaskMemAlloc(std::size_t size);
void* CoTaskMemRealloc(void* p, std::size_t size);
void CoTaskMemFree(void* p);

// Owns task memory until it is handed to a client.
template <class T>
struct TaskMemDeleter {
    void operator()(T* p) const { CoTaskMemFree(p); }
};
