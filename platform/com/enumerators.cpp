/*
 * Does the element copying for SnapshotEnumerator and binds each element kind to that template
 * through a factory. Next calls copy_out once per element while holding the enumerator's lock, and
 * if one reports failure it calls free_out on the elements it had already filled in. Each free_out
 * must therefore undo exactly what its copy_out did.
 */
#include "platform/com/enumerators.h"

#include "platform/com/task_memory.h"

namespace {
// Hands out a new reference (the caller releases it).
template <class T>
T* share(const ComPtr<T>& p) noexcept {
    // Copying the ComPtr takes the extra reference; detach then gives up the pointer without
    // releasing it.
    ComPtr<T> copy = p;
    return copy.detach();
}

// Releases a reference handed out by share() and nulls the slot.
template <class T>
void drop(T** slot) noexcept {
    // attach adopts the reference without adding one, so reset releases just the one that share()
    // took.
    ComPtr<T>::attach(*slot).reset();
    *slot = nullptr;
}
}  // namespace

bool StringEnumTraits::copy_out(const Stored& s, Element* out) noexcept {
    *out = co_task_string(s);
    // The only copy_out here that can fail. A null result leaves nothing to free in this slot, so
    // Next frees only the earlier ones.
    return *out != nullptr;
}

void StringEnumTraits::free_out(Element* out) noexcept {
    CoTaskMemFree(*out);
    *out = nullptr;
}

bool UnknownEnumTraits::copy_out(const Stored& p, Element* out) noexcept {
    *out = share(p);
    return true;
}

void UnknownEnumTraits::free_out(Element* out) noexcept {
    drop(out);
}

bool ConnectionEnumTraits::copy_out(const Stored& c, Element* out) noexcept {
    out->pUnk = share(c.sink);
    out->dwCookie = c.cookie;
    return true;
}

void ConnectionEnumTraits::free_out(Element* out) noexcept {
    drop(&out->pUnk);
    out->dwCookie = 0;
}

bool ConnectionPointEnumTraits::copy_out(const Stored& p, Element* out) noexcept {
    *out = share(p);
    return true;
}

void ConnectionPointEnumTraits::free_out(Element* out) noexcept {
    drop(out);
}

ComPtr<IEnumString> make_string_enumerator(std::vector<std::u16string> items, EnumHook hook) {
    return SnapshotEnumerator<StringEnumTraits>::make(std::move(items), std::move(hook));
}

ComPtr<IEnumUnknown> make_unknown_enumerator(std::vector<ComPtr<IUnknown>> items, EnumHook hook) {
    return SnapshotEnumerator<UnknownEnumTraits>::make(std::move(items), std::move(hook));
}

ComPtr<IEnumConnections> make_connection_enumerator(std::vector<SinkConnection> items,
                                                    EnumHook hook) {
    return SnapshotEnumerator<ConnectionEnumTraits>::make(std::move(items), std::move(hook));
}

ComPtr<IEnumConnectionPoints> make_connection_point_enumerator(
    std::vector<ComPtr<IConnectionPoint>> items, EnumHook hook) {
    return SnapshotEnumerator<ConnectionPointEnumTraits>::make(std::move(items), std::move(hook));
}
