// Enumerators over a snapshot: IEnumString, IEnumUnknown, IEnumConnections and
// IEnumConnectionPoints, all from one template.
//
// The elements are taken when the enumerator is made; a clone shares them and copies the
// position. Next hands out copies by COM's rules (strings in task memory, interfaces with a
// reference) and all or nothing: when memory runs out midway, what this call already handed out
// is freed, *fetched is 0 and the position stays. Each enumerator has its own lock (a leaf:
// nothing is called out under it but CoTaskMemAlloc and AddRef), so one enumerator may be used
// from several threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/allocation.h"
#include "common/hresult.h"
#include "platform/com/connection.h"
#include "platform/com/unknown.h"

// The call an enumerator reports to its hook.
enum class EnumCall { Next, Skip, Reset, Clone };

// Called at the start of every Next, Skip, Reset and Clone (bad arguments included), outside the
// enumerator's lock; clones report to the same hook. It must be cheap and must not throw.
using EnumHook = std::function<void(EnumCall)>;

// How one kind of enumerator stores and hands out its elements. Traits gives:
//   Interface       the enumerator interface (IEnumString...)
//   Element         what Next fills in (LPOLESTR, IUnknown*, CONNECTDATA...)
//   Stored          what the snapshot keeps
//   static bool copy_out(const Stored&, Element*) noexcept    false when memory ran out
//   static void free_out(Element*) noexcept                   undoes copy_out
template <class Traits>
class SnapshotEnumerator final : public ComObject<typename Traits::Interface> {
  public:
    using Interface = typename Traits::Interface;
    using Element = typename Traits::Element;
    using Stored = typename Traits::Stored;

    struct Snapshot {
        std::vector<Stored> items;
        EnumHook hook;
    };

    // nullptr when memory runs out.
    static ComPtr<Interface> make(std::vector<Stored> items, EnumHook hook = {}) {
        std::shared_ptr<const Snapshot> snapshot;
        if (!try_allocation([&] {
                snapshot =
                    std::make_shared<const Snapshot>(Snapshot{std::move(items), std::move(hook)});
            })) {
            return nullptr;
        }
        return make_com<SnapshotEnumerator>(std::move(snapshot), 0);
    }

    SnapshotEnumerator(std::shared_ptr<const Snapshot> snapshot, std::size_t position)
        : snapshot_(std::move(snapshot)), position_(position) {}

    CALVEX_NODISCARD HRESULT Next(ULONG celt, Element* rgelt, ULONG* fetched) override {
        report(EnumCall::Next);
        if (fetched != nullptr) {
            *fetched = 0;
        }
        if (rgelt == nullptr) {
            return E_POINTER;
        }
        if (fetched == nullptr && celt != 1) {
            return E_INVALIDARG;
        }
        const std::vector<Stored>& items = snapshot_->items;
        std::lock_guard lock(mutex_);  // leaf
        const std::size_t count = std::min<std::size_t>(celt, items.size() - position_);
        for (std::size_t i = 0; i < count; ++i) {
            if (!Traits::copy_out(items[position_ + i], &rgelt[i])) {
                for (std::size_t j = 0; j < i; ++j) {
                    Traits::free_out(&rgelt[j]);
                }
                return E_OUTOFMEMORY;
            }
        }
        position_ += count;
        if (fetched != nullptr) {
            *fetched = static_cast<ULONG>(count);
        }
        return count == celt ? S_OK : S_FALSE;
    }

    CALVEX_NODISCARD HRESULT Skip(ULONG celt) override {
        report(EnumCall::Skip);
        std::lock_guard lock(mutex_);  // leaf
        const std::size_t left = snapshot_->items.size() - position_;
        if (celt > left) {
            position_ = snapshot_->items.size();
            return S_FALSE;
        }
        position_ += celt;
        return S_OK;
    }

    CALVEX_NODISCARD HRESULT Reset() override {
        report(EnumCall::Reset);
        std::lock_guard lock(mutex_);  // leaf
        position_ = 0;
        return S_OK;
    }

    CALVEX_NODISCARD HRESULT Clone(Interface** ppenum) override {
        report(EnumCall::Clone);
        if (ppenum == nullptr) {
            return E_POINTER;
        }
        *ppenum = nullptr;
        std::size_t position = 0;
        {
            std::lock_guard lock(mutex_);  // leaf
            position = position_;
        }
        ComPtr<SnapshotEnumerator> clone = make_com<SnapshotEnumerator>(snapshot_, position);
        if (!clone) {
            return E_OUTOFMEMORY;
        }
        *ppenum = clone.detach();
        return S_OK;
    }

  private:
    void report(EnumCall call) const {
        if (snapshot_->hook) {
            snapshot_->hook(call);
        }
    }

    const std::shared_ptr<const Snapshot> snapshot_;
    std::mutex mutex_;  // guards position_; a leaf
    std::size_t position_;
};

// The element kinds of the COM enumerators.
struct StringEnumTraits {
    using Interface = IEnumString;
    using Element = LPOLESTR;
    using Stored = std::u16string;
    static bool copy_out(const Stored& s, Element* out) noexcept;
    static void free_out(Element* out) noexcept;
};

struct UnknownEnumTraits {
    using Interface = IEnumUnknown;
    using Element = IUnknown*;
    using Stored = ComPtr<IUnknown>;
    static bool copy_out(const Stored& p, Element* out) noexcept;
    static void free_out(Element* out) noexcept;
};

// A connection as an IEnumConnections hands it out: the sink and its cookie.
struct SinkConnection {
    ComPtr<IUnknown> sink;
    DWORD cookie = 0;
};

struct ConnectionEnumTraits {
    using Interface = IEnumConnections;
    using Element = CONNECTDATA;
    using Stored = SinkConnection;
    static bool copy_out(const Stored& c, Element* out) noexcept;
    static void free_out(Element* out) noexcept;
};

struct ConnectionPointEnumTraits {
    using Interface = IEnumConnectionPoints;
    using Element = IConnectionPoint*;
    using Stored = ComPtr<IConnectionPoint>;
    static bool copy_out(const Stored& p, Element* out) noexcept;
    static void free_out(Element* out) noexcept;
};

// Each makes an enumerator over `items` in their order; nullptr when memory runs out. `hook`,
// if given, is told of every call (see EnumHook).
ComPtr<IEnumString> make_string_enumerator(std::vector<std::u16string> items, EnumHook hook = {});
ComPtr<IEnumUnknown> make_unknown_enumerator(std::vector<ComPtr<IUnknown>> items,
                                             EnumHook hook = {});
ComPtr<IEnumConnections> make_connection_enumerator(std::vector<SinkConnection> items,
                                                    EnumHook hook = {});
ComPtr<IEnumConnectionPoints> make_connection_point_enumerator(
    std::vector<ComPtr<IConnectionPoint>> items, EnumHook hook = {});
