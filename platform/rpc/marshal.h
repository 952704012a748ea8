// How a COM call travels between processes: the rule for each value type (`Wire<T>`), the kind
// of each parameter (In, Out, arrays sized by another parameter, interfaces), and a method's
// description built from them. One description per method drives both sides: the proxy encodes
// what goes in and decodes what comes out into the caller's memory (task memory, as COM's
// callee would allocate it), and the stub decodes the arguments, calls the object and encodes
// the results, then frees what the object handed out.
//
// Every array travels with its own element count; a decoder checks it against the parameter
// that sizes the array before anyone reads it, so a count never comes from the peer alone.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/filetime.h"
#include "common/guid.h"
#include "common/hresult.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/rpc/wire.h"

// What encoding and decoding an interface reference needs: the connection it travels on.
class MarshalContext {
  public:
    // Encodes p (null allowed) as an interface reference of iid for the peer.
    virtual void put_interface(WireWriter& w, IUnknown* p, const IID& iid) = 0;
    // Decodes an interface reference into *ppv: a new reference of iid, or null. False when the
    // reference is malformed or names no object.
    virtual bool get_interface(WireReader& r, const IID& iid, void** ppv) = 0;

  protected:
    ~MarshalContext() = default;
};

namespace rpc {

struct Encoder {
    MarshalContext& ctx;
    WireWriter& w;
    HRESULT hr = S_OK;  // the first value that could not be encoded
};

struct Decoder {
    MarshalContext& ctx;
    WireReader& r;
    HRESULT result = S_OK;  // the proxy side: the method's HRESULT, read before the out values
};

// The largest number of elements of minimum size `min_bytes` that a message can hold.
inline constexpr std::uint64_t max_elements(std::size_t min_bytes) {
    return kMaxMessageBytes / (min_bytes == 0 ? 1 : min_bytes);
}

// ---- Values ------------------------------------------------------------------------------------
// Wire<T>: put(Encoder&, const T&); get(Decoder&, T*) into zeroed storage, allocating what T
// points to as COM's callee would; free(T*) releases that again; kMinBytes, the least a value
// takes on the wire (bounds element counts).
template <class T, class = void>
struct Wire;

template <class T>
struct Wire<T, std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>>> {
    static constexpr std::size_t kMinBytes = sizeof(T);
    static void put(Encoder& e, const T& v) {
        if constexpr (std::is_enum_v<T>) {
            Wire<std::underlying_type_t<T>>::put(e, static_cast<std::underlying_type_t<T>>(v));
        } else if constexpr (std::is_same_v<T, float>) {
            e.w.f32(v);
        } else if constexpr (std::is_same_v<T, double>) {
            e.w.f64(v);
        } else if constexpr (sizeof(T) == 1) {
            e.w.u8(static_cast<std::uint8_t>(v));
        } else if constexpr (sizeof(T) == 2) {
            e.w.u16(static_cast<std::uint16_t>(v));
        } else if constexpr (sizeof(T) == 4) {
            e.w.u32(static_cast<std::uint32_t>(v));
        } else {
            static_assert(sizeof(T) == 8);
            e.w.u64(static_cast<std::uint64_t>(v));
        }
    }
    static bool get(Decoder& d, T* v) {
        if constexpr (std::is_enum_v<T>) {
            std::underlying_type_t<T> u{};
            const bool ok = Wire<std::underlying_type_t<T>>::get(d, &u);
            *v = static_cast<T>(u);
            return ok;
        } else if constexpr (std::is_same_v<T, float>) {
            *v = d.r.f32();
        } else if constexpr (std::is_same_v<T, double>) {
            *v = d.r.f64();
        } else if constexpr (sizeof(T) == 1) {
            *v = static_cast<T>(d.r.u8());
        } else if constexpr (sizeof(T) == 2) {
            *v = static_cast<T>(d.r.u16());
        } else if constexpr (sizeof(T) == 4) {
            *v = static_cast<T>(d.r.u32());
        } else {
            *v = static_cast<T>(d.r.u64());
        }
        return d.r.ok();
    }
    static void free(T*) {}
};

// A fixed-size value the codec writes and reads with functions of its own.
template <class T, std::size_t kBytes, auto kPut, auto kGet>
struct CodecValue {
    static constexpr std::size_t kMinBytes = kBytes;
    static void put(Encoder& e, const T& v) { (e.w.*kPut)(v); }
    static bool get(Decoder& d, T* v) {
        *v = (d.r.*kGet)();
        return d.r.ok();
    }
    static void free(T*) {}
};
template <>
struct Wire<GUID> : CodecValue<GUID, 16, &WireWriter::guid, &WireReader::guid> {};
template <>
struct Wire<FILETIME> : CodecValue<FILETIME, 8, &WireWriter::filetime, &WireReader::filetime> {};

template <>
struct Wire<VARIANT> {
    static constexpr std::size_t kMinBytes = 2;
    static void put(Encoder& e, const VARIANT& v) {
        const HRESULT hr = e.w.variant(v);
        if (FAILED(hr) && SUCCEEDED(e.hr)) {
            e.hr = hr;
        }
    }
    static bool get(Decoder& d, VARIANT* v) { return SUCCEEDED(d.r.variant(v)); }
    static void free(VARIANT* v) { (void)VariantClear(v); }
};

// Strings in task memory (LPWSTR, and LPCWSTR as the callee sees it): null travels as null.
template <class T>
struct Wire<T,
            std::enable_if_t<std::is_same_v<T, char16_t*> || std::is_same_v<T, const char16_t*>>> {
    static constexpr std::size_t kMinBytes = 4;
    static void put(Encoder& e, T v) { e.w.wstring(v); }
    static bool get(Decoder& d, T* v) {
        char16_t* s = nullptr;
        const bool ok = SUCCEEDED(d.r.task_wstring(&s));
        *v = s;
        return ok;
    }
    static void free(T* v) {
        CoTaskMemFree(const_cast<char16_t*>(*v));
        *v = nullptr;
    }
};

// Interface pointers: a reference to an object the peer can call back.
template <class I>
struct Wire<I*, std::enable_if_t<std::is_base_of_v<IUnknown, I>>> {
    static constexpr std::size_t kMinBytes = 1;
    static void put(Encoder& e, I* v) { e.ctx.put_interface(e.w, v, iid_of<I>); }
    static bool get(Decoder& d, I** v) {
        void* p = nullptr;
        const bool ok = d.ctx.get_interface(d.r, iid_of<I>, &p);
        *v = static_cast<I*>(p);
        return ok && d.r.ok();
    }
    static void free(I** v) {
        if (*v != nullptr) {
            (*v)->Release();
            *v = nullptr;
        }
    }
};

// ---- Structures --------------------------------------------------------------------------------
// A structure is described by its fields in order: Wire<S> : Struct<S, Field<&S::a>, ...>.

template <auto M>
struct MemberOf;
template <class S, class T, T S::*M>
struct MemberOf<M> {
    using Owner = S;
    using Type = T;
};

template <auto M>
struct Field {
    using T = typename MemberOf<M>::Type;
    template <class S>
    static void put(Encoder& e, const S& s) {
        Wire<T>::put(e, s.*M);
    }
    template <class S>
    static bool get(Decoder& d, S* s) {
        return Wire<T>::get(d, &(s->*M));
    }
    template <class S>
    static void free(S* s) {
        Wire<T>::free(&(s->*M));
    }
    static constexpr std::size_t kMinBytes = Wire<T>::kMinBytes;
};

// An array member sized by a count member (a blob of bytes, the attributes of an event): task
// memory, as the callee allocates it. A null pointer travels as null whatever the count says,
// so the receiver's own checks meet it as the sender had it.
template <auto Count, auto Pointer>
struct ArrayField {
    using E = std::remove_pointer_t<typename MemberOf<Pointer>::Type>;
    template <class S>
    static void put(Encoder& e, const S& s) {
        const E* p = s.*Pointer;
        e.w.u8(p != nullptr ? 1 : 0);
        if (p == nullptr) {
            return;
        }
        const std::uint32_t n = static_cast<std::uint32_t>(s.*Count);
        e.w.u32(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            Wire<E>::put(e, p[i]);
        }
    }
    template <class S>
    static bool get(Decoder& d, S* s) {
        const std::uint8_t present = d.r.u8();
        if (!d.r.ok() || present > 1) {
            return false;
        }
        if (present == 0) {
            return true;
        }
        const std::uint32_t n = d.r.count(Wire<E>::kMinBytes);
        if (!d.r.ok() || n != static_cast<std::uint32_t>(s->*Count)) {
            return false;  // the count member travels first and must agree
        }
        if (n == 0) {
            return true;
        }
        E* p = static_cast<E*>(CoTaskMemAlloc(sizeof(E) * n));
        if (p == nullptr) {
            return false;
        }
        std::memset(static_cast<void*>(p), 0, sizeof(E) * n);
        s->*Pointer = p;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!Wire<E>::get(d, &p[i])) {
                return false;  // the caller frees the structure, this array included
            }
        }
        return true;
    }
    template <class S>
    static void free(S* s) {
        E* p = s->*Pointer;
        if (p != nullptr) {
            for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(s->*Count); ++i) {
                Wire<E>::free(&p[i]);
            }
            CoTaskMemFree(p);
            s->*Pointer = nullptr;
        }
    }
    static constexpr std::size_t kMinBytes = 1;
};

// A BSTR member: allocated as a BSTR (SysAllocString's), which the receiver frees as one.
template <auto M>
struct BstrField {
    template <class S>
    static void put(Encoder& e, const S& s) {
        e.w.bstr(s.*M);
    }
    template <class S>
    static bool get(Decoder& d, S* s) {
        return SUCCEEDED(d.r.bstr(&(s->*M)));
    }
    template <class S>
    static void free(S* s) {
        SysFreeString(s->*M);
        s->*M = nullptr;
    }
    static constexpr std::size_t kMinBytes = 4;
};

template <class S, class... Fields>
struct Struct {
    static constexpr std::size_t kMinBytes = (Fields::kMinBytes + ... + 0);
    static void put(Encoder& e, const S& s) { (Fields::put(e, s), ...); }
    static bool get(Decoder& d, S* s) {
        if (!(Fields::get(d, s) && ...)) {
            free(s);
            return false;
        }
        return true;
    }
    // Fields not yet decoded are zero, which every rule frees as nothing.
    static void free(S* s) { (Fields::free(s), ...); }
};

// ---- Parameters --------------------------------------------------------------------------------
// A parameter kind tells, for the parameter at index I of type T:
//   proxy side: put_in<I>(Encoder&, args) and get_out<I>(Decoder&, args) -> bool, with args the
//     tuple of the caller's arguments; clear_out<I>(args) nulls what the caller gets back when
//     the call did not go through or its reply was malformed (after free_out<I>(args) undid
//     what was decoded);
//   stub side: Holder<T>, the argument's storage: get_in(Decoder&, holders) -> bool, arg(),
//     put_out(Encoder&, holders, hr), check(holders) -> bool after all are decoded, and its
//     destructor frees what the object handed out.

// The element count that parameter N gives: its value, or what it points to (0 for null).
template <std::size_t N, class Args>
std::uint64_t count_arg(const Args& args) {
    using A = std::tuple_element_t<N, Args>;
    if constexpr (std::is_pointer_v<A>) {
        return std::get<N>(args) == nullptr ? 0 : static_cast<std::uint64_t>(*std::get<N>(args));
    } else {
        return static_cast<std::uint64_t>(std::get<N>(args));
    }
}

template <class T>
using Stored = std::remove_cv_t<std::remove_reference_t<T>>;

// A value the object reads: scalars, REFIID, strings, interface pointers.
struct In {
    template <std::size_t I, class Args>
    static void put_in(Encoder& e, const Args& args) {
        Wire<Stored<std::tuple_element_t<I, Args>>>::put(e, std::get<I>(args));
    }
    template <std::size_t, class Args>
    static bool get_out(Decoder&, const Args&, std::uint32_t&) {
        return true;
    }
    template <std::size_t, class Args>
    static void free_out(const Args&, std::uint32_t) {}
    template <std::size_t, class Args>
    static void clear_out(const Args&) {}

    template <class T>
    struct Holder {
        Stored<T> v{};
        Holder() = default;
        Holder(const Holder&) = delete;
        ~Holder() { Wire<Stored<T>>::free(&v); }
        template <class H>
        bool get_in(Decoder& d, H&) {
            return Wire<Stored<T>>::get(d, &v);
        }
        T arg() { return v; }
        template <class H>
        void put_out(Encoder&, H&, HRESULT) {}
        template <class H>
        bool check(H&) const {
            return true;
        }
        std::uint64_t count() const { return static_cast<std::uint64_t>(v); }
    };
};

// A single value behind a pointer, in, out or both; a null pointer travels as null, so the
// object sees null as an in-process caller would have passed it.
template <bool kIn, bool kOut>
struct Single {
    template <std::size_t I, class Args>
    static void put_in(Encoder& e, const Args& args) {
        const auto* p = std::get<I>(args);
        e.w.u8(p != nullptr ? 1 : 0);
        if constexpr (kIn) {
            if (p != nullptr) {
                Wire<Stored<decltype(*p)>>::put(e, *p);
            }
        }
    }
    template <std::size_t I, class Args>
    static bool get_out(Decoder& d, const Args& args, std::uint32_t&) {
        if constexpr (kOut) {
            auto* p = std::get<I>(args);
            const bool present = d.r.u8() != 0;
            if (!d.r.ok() || present != (p != nullptr)) {
                return false;
            }
            if (p == nullptr) {
                return true;
            }
            using T = Stored<decltype(*p)>;
            if constexpr (kIn) {
                Wire<T>::free(p);  // an [in, out] value: the callee's copy replaces it
            }
            std::memset(static_cast<void*>(p), 0, sizeof(T));
            return Wire<T>::get(d, p);
        } else {
            return true;
        }
    }
    template <std::size_t I, class Args>
    static void free_out(const Args& args, std::uint32_t) {
        if constexpr (kOut && !kIn) {
            if (auto* p = std::get<I>(args)) {
                Wire<Stored<decltype(*p)>>::free(p);
            }
        }
    }
    template <std::size_t I, class Args>
    static void clear_out(const Args& args) {
        if constexpr (kOut && !kIn) {
            if (auto* p = std::get<I>(args)) {
                std::memset(static_cast<void*>(p), 0, sizeof(*p));
            }
        }
    }

    template <class T>
    struct Holder {
        using V = Stored<std::remove_pointer_t<T>>;
        V v{};
        bool present = false;
        Holder() = default;
        Holder(const Holder&) = delete;
        ~Holder() { Wire<V>::free(&v); }
        template <class H>
        bool get_in(Decoder& d, H&) {
            present = d.r.u8() != 0;
            if (kIn && present) {
                return Wire<V>::get(d, &v);
            }
            return d.r.ok();
        }
        T arg() { return present ? &v : nullptr; }
        template <class H>
        void put_out(Encoder& e, H&, HRESULT) {
            if constexpr (kOut) {
                e.w.u8(present ? 1 : 0);
                if (present) {
                    Wire<V>::put(e, v);
                }
            }
        }
        template <class H>
        bool check(H&) const {
            return true;
        }
        std::uint64_t count() const { return present ? static_cast<std::uint64_t>(v) : 0; }
    };
};
using InPtr = Single<true, false>;
using Out = Single<false, true>;
using InOut = Single<true, true>;

// One value the callee allocates in task memory (T** out: a status structure).
struct OutAlloc {
    template <std::size_t I, class Args>
    static void put_in(Encoder& e, const Args& args) {
        e.w.u8(std::get<I>(args) != nullptr ? 1 : 0);
    }
    template <std::size_t I, class Args>
    static bool get_out(Decoder& d, const Args& args, std::uint32_t&) {
        auto** pp = std::get<I>(args);
        using T = Stored<decltype(**pp)>;
        const std::uint8_t tag = d.r.u8();  // 0: no slot, 1: null, 2: a value
        if (!d.r.ok() || (tag == 0) != (pp == nullptr) || tag > 2) {
            return false;
        }
        if (tag != 2) {
            return true;
        }
        T* p = static_cast<T*>(CoTaskMemAlloc(sizeof(T)));
        if (p == nullptr) {
            return false;
        }
        std::memset(static_cast<void*>(p), 0, sizeof(T));
        *pp = p;
        return Wire<T>::get(d, p);
    }
    template <std::size_t I, class Args>
    static void free_out(const Args& args, std::uint32_t) {
        if (auto** pp = std::get<I>(args); pp != nullptr && *pp != nullptr) {
            Wire<Stored<decltype(**pp)>>::free(*pp);
            CoTaskMemFree(*pp);
            *pp = nullptr;
        }
    }
    template <std::size_t I, class Args>
    static void clear_out(const Args& args) {
        if (auto** pp = std::get<I>(args)) {
            *pp = nullptr;
        }
    }

    template <class T>
    struct Holder {
        using V = Stored<std::remove_pointer_t<std::remove_pointer_t<T>>>;
        V* p = nullptr;
        bool present = false;
        Holder() = default;
        Holder(const Holder&) = delete;
        ~Holder() {
            if (p != nullptr) {
                Wire<V>::free(p);
                CoTaskMemFree(p);
            }
        }
        template <class H>
        bool get_in(Decoder& d, H&) {
            present = d.r.u8() != 0;
            return d.r.ok();
        }
        T arg() { return present ? &p : nullptr; }
        template <class H>
        void put_out(Encoder& e, H&, HRESULT) {
            e.w.u8(!present ? 0 : p == nullptr ? 1 : 2);
            if (present && p != nullptr) {
                Wire<V>::put(e, *p);
            }
        }
        template <class H>
        bool check(H&) const {
            return true;
        }
    };
};

// An array the caller passes, sized by parameter N.
template <std::size_t N>
struct InArray {
    template <std::size_t I, class Args>
    static void put_in(Encoder& e, const Args& args) {
        const auto* p = std::get<I>(args);
        using T = Stored<decltype(*p)>;
        const std::uint64_t n = p == nullptr ? 0 : count_arg<N>(args);
        e.w.u8(p != nullptr ? 1 : 0);
        if (n > max_elements(Wire<T>::kMinBytes)) {
            e.hr = E_INVALIDARG;  // more than any message can carry
            return;
        }
        e.w.u32(static_cast<std::uint32_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
            Wire<T>::put(e, p[i]);
        }
    }
    template <std::size_t, class Args>
    static bool get_out(Decoder&, const Args&, std::uint32_t&) {
        return true;
    }
    template <std::size_t, class Args>
    static void free_out(const Args&, std::uint32_t) {}
    template <std::size_t, class Args>
    static void clear_out(const Args&) {}

    template <class T>
    struct Holder {
        using V = Stored<std::remove_pointer_t<T>>;
        std::vector<V> items;
        bool present = false;
        Holder() = default;
        Holder(const Holder&) = delete;
        ~Holder() {
            for (V& v : items) {
                Wire<V>::free(&v);
            }
        }
        template <class H>
        bool get_in(Decoder& d, H&) {
            present = d.r.u8() != 0;
            const std::uint32_t n = d.r.count(Wire<V>::kMinBytes);
            if (!d.r.ok() || (!present && n != 0)) {
                return false;
            }
            items.resize(n);  // value-initialised: zero, as each rule expects
            for (V& v : items) {
                if (!Wire<V>::get(d, &v)) {
                    return false;
                }
            }
            return true;
        }
        T arg() { return present ? items.data() : nullptr; }
        template <class H>
        void put_out(Encoder&, H&, HRESULT) {}
        // The array holds exactly as many elements as its size parameter says.
        template <class H>
        bool check(H& holders) const {
            return !present || items.size() == std::get<N>(holders).count();
        }
    };
};

// An array the callee allocates in task memory (T** out), sized by parameter N (in or out).
template <std::size_t N>
struct OutArray {
    template <std::size_t I, class Args>
    static void put_in(Encoder& e, const Args& args) {
        e.w.u8(std::get<I>(args) != nullptr ? 1 : 0);
    }
    template <std::size_t I, class Args>
    static bool get_out(Decoder& d, const Args& args, std::uint32_t& decoded) {
        auto** pp = std::get<I>(args);
        using T = Stored<decltype(**pp)>;
        const std::uint8_t tag = d.r.u8();  // 0: no slot, 1: null, 2: an array
        if (!d.r.ok() || (tag == 0) != (pp == nullptr) || tag > 2) {
            return false;
        }
        if (tag != 2) {
            return true;
        }
        const std::uint32_t n = d.r.count(Wire<T>::kMinBytes);
        if (!d.r.ok()) {
            return false;
        }
        T* p = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * (n == 0 ? 1 : n)));
        if (p == nullptr) {
            return false;
        }
        std::memset(static_cast<void*>(p), 0, sizeof(T) * n);
        *pp = p;
        decoded = n;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!Wire<T>::get(d, &p[i])) {
                return false;
            }
        }
        return true;
    }
    template <std::size_t I, class Args>
    static void free_out(const Args& args, std::uint32_t decoded) {
        if (auto** pp = std::get<I>(args); pp != nullptr && *pp != nullptr) {
            for (std::uint32_t i = 0; i < decoded; ++i) {
                Wire<Stored<decltype(**pp)>>::free(&(*pp)[i]);
            }
            CoTaskMemFree(*pp);
            *pp = nullptr;
        }
    }
    template <std::size_t I, class Args>
    static void clear_out(const Args& args) {
        if (auto** pp = std::get<I>(args)) {
            *pp = nullptr;
        }
    }
    // The proxy's check once every out value is decoded: the array's count is its size
    // parameter's (a null array counts nothing).
    template <std::size_t I, class Args>
    static bool check_out(const Args& args, std::uint32_t decoded) {
        auto** pp = std::get<I>(args);
        return pp == nullptr || *pp == nullptr || decoded == count_arg<N>(args);
    }

    template <class T>
    struct Holder {
        using V = Stored<std::remove_pointer_t<std::remove_pointer_t<T>>>;
        V* p = nullptr;
        std::uint64_t n = 0;  // elements the callee handed out, once put_out has run
        bool present = false;
        Holder() = default;
        Holder(const Holder&) = delete;
        ~Holder() {
            if (p != nullptr) {
                for (std::uint64_t i = 0; i < n; ++i) {
                    Wire<V>::free(&p[i]);
                }
                CoTaskMemFree(p);
            }
        }
        template <class H>
        bool get_in(Decoder& d, H&) {
            present = d.r.u8() != 0;
            return d.r.ok();
        }
        T arg() { return present ? &p : nullptr; }
        template <class H>
        void put_out(Encoder& e, H& holders, HRESULT) {
            n = p == nullptr ? 0 : std::get<N>(holders).count();
            e.w.u8(!present ? 0 : p == nullptr ? 1 : 2);
            if (present && p != nullptr) {
                e.w.u32(static_cast<std::uint32_t>(n));
                for (std::uint64_t i = 0; i < n; ++i) {
                    Wire<V>::put(e, p[i]);
                }
            }
        }
        template <class H>
        bool check(H&) const {
            return true;
        }
    };
};

// An array the caller provides with room for parameter N's count of elements, which the
// callee fills: as many as parameter F (ULONG* fetched) says, or, when F is null, all of them
// on S_OK and none otherwise (the enumerators' Next).
template <std::size_t N, std::size_t F>
struct OutFill {
    template <std::size_t I, class Args>
    static void put_in(Encoder& e, const Args& args) {
        e.w.u8(std::get<I>(args) != nullptr ? 1 : 0);
    }
    template <std::size_t I, class Args>
    static bool get_out(Decoder& d, const Args& args, std::uint32_t& decoded) {
        auto* p = std::get<I>(args);
        using T = Stored<decltype(*p)>;
        const std::uint32_t n = d.r.count(Wire<T>::kMinBytes);
        // A failed Next hands out nothing, and its caller frees nothing: elements that came
        // with a failure would be lost, so such a reply does not fit the call.
        if (!d.r.ok() || n > (p == nullptr ? 0 : count_arg<N>(args)) ||
            (FAILED(d.result) && n != 0)) {
            return false;
        }
        decoded = n;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::memset(static_cast<void*>(&p[i]), 0, sizeof(T));
            if (!Wire<T>::get(d, &p[i])) {
                decoded = i + 1;
                return false;
            }
        }
        return true;
    }
    template <std::size_t I, class Args>
    static void free_out(const Args& args, std::uint32_t decoded) {
        if (auto* p = std::get<I>(args)) {
            for (std::uint32_t i = 0; i < decoded; ++i) {
                Wire<Stored<decltype(*p)>>::free(&p[i]);
            }
        }
    }
    template <std::size_t, class Args>
    static void clear_out(const Args&) {}
    // As many as the fetched count says, when the caller asked for it.
    template <std::size_t I, class Args>
    static bool check_out(const Args& args, std::uint32_t decoded) {
        return std::get<F>(args) == nullptr || decoded == count_arg<F>(args);
    }

    template <class T>
    struct Holder {
        using V = Stored<std::remove_pointer_t<T>>;
        std::vector<V> items;
        std::uint64_t n = 0;  // elements the callee filled, once put_out has run
        bool present = false;
        Holder() = default;
        Holder(const Holder&) = delete;
        ~Holder() {
            for (std::uint64_t i = 0; i < n && i < items.size(); ++i) {
                Wire<V>::free(&items[i]);
            }
        }
        template <class H>
        bool get_in(Decoder& d, H&) {
            present = d.r.u8() != 0;
            return d.r.ok();
        }
        T arg() { return present ? items.data() : nullptr; }
        template <class H>
        void put_out(Encoder& e, H& holders, HRESULT hr) {
            const auto& fetched = std::get<F>(holders);
            n = fetched.present ? fetched.count() : (hr == S_OK ? items.size() : 0);
            n = std::min<std::uint64_t>(n, items.size());
            // All n are freed here; none travel with a failure (see get_out).
            const std::uint64_t sent = FAILED(hr) ? 0 : n;
            e.w.u32(static_cast<std::uint32_t>(sent));
            for (std::uint64_t i = 0; i < sent; ++i) {
                Wire<V>::put(e, items[i]);
            }
        }
        // Room for the caller's count, once known; a count no message could carry is refused.
        template <class H>
        bool check(H& holders) {
            const std::uint64_t room = std::get<N>(holders).count();
            if (!present || room > max_elements(Wire<V>::kMinBytes)) {
                return !present;
            }
            items.resize(room);
            return true;
        }
    };
};

// An interface pointer handed out (void** or IUnknown**) whose IID is parameter N.
template <std::size_t N>
struct OutIface {
    template <std::size_t I, class Args>
    static void put_in(Encoder& e, const Args& args) {
        e.w.u8(std::get<I>(args) != nullptr ? 1 : 0);
    }
    template <std::size_t I, class Args>
    static bool get_out(Decoder& d, const Args& args, std::uint32_t&) {
        auto* pp = std::get<I>(args);
        const std::uint8_t present = d.r.u8();
        if (!d.r.ok() || (present != 0) != (pp != nullptr)) {
            return false;
        }
        if (pp == nullptr) {
            return true;
        }
        void* p = nullptr;
        const bool ok = d.ctx.get_interface(d.r, std::get<N>(args), &p);
        *pp = static_cast<Stored<decltype(*pp)>>(p);
        return ok;
    }
    template <std::size_t I, class Args>
    static void free_out(const Args& args, std::uint32_t) {
        if (auto* pp = std::get<I>(args); pp != nullptr && *pp != nullptr) {
            static_cast<IUnknown*>(*pp)->Release();
            *pp = nullptr;
        }
    }
    template <std::size_t I, class Args>
    static void clear_out(const Args& args) {
        if (auto* pp = std::get<I>(args)) {
            *pp = nullptr;
        }
    }

    template <class T>
    struct Holder {
        using V = Stored<std::remove_pointer_t<T>>;  // void* or IUnknown*
        V p = nullptr;
        bool present = false;
        Holder() = default;
        Holder(const Holder&) = delete;
        ~Holder() {
            if (p != nullptr) {
                static_cast<IUnknown*>(p)->Release();
            }
        }
        template <class H>
        bool get_in(Decoder& d, H&) {
            present = d.r.u8() != 0;
            return d.r.ok();
        }
        T arg() { return present ? &p : nullptr; }
        template <class H>
        void put_out(Encoder& e, H& holders, HRESULT) {
            e.w.u8(present ? 1 : 0);
            if (present) {
                e.ctx.put_interface(e.w, static_cast<IUnknown*>(p), std::get<N>(holders).v);
            }
        }
        template <class H>
        bool check(H&) const {
            return true;
        }
    };
};

// An array the caller provides with room for parameter N's count of elements, all of which the
// callee fills whatever it answers (IDispatch::GetIDsOfNames gives DISPID_UNKNOWN for each name
// it does not know, with its failure).
template <std::size_t N>
struct OutEvery {
    template <std::size_t I, class Args>
    static void put_in(Encoder& e, const Args& args) {
        e.w.u8(std::get<I>(args) != nullptr ? 1 : 0);
    }
    template <std::size_t I, class Args>
    static bool get_out(Decoder& d, const Args& args, std::uint32_t& decoded) {
        auto* p = std::get<I>(args);
        using T = Stored<decltype(*p)>;
        const std::uint32_t n = d.r.count(Wire<T>::kMinBytes);
        if (!d.r.ok() || n != (p == nullptr ? 0 : count_arg<N>(args))) {
            return false;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            std::memset(static_cast<void*>(&p[i]), 0, sizeof(T));
            decoded = i + 1;
            if (!Wire<T>::get(d, &p[i])) {
                return false;
            }
        }
        return true;
    }
    template <std::size_t I, class Args>
    static void free_out(const Args& args, std::uint32_t decoded) {
        if (auto* p = std::get<I>(args)) {
            for (std::uint32_t i = 0; i < decoded; ++i) {
                Wire<Stored<decltype(*p)>>::free(&p[i]);
            }
        }
    }
    template <std::size_t, class Args>
    static void clear_out(const Args&) {}

    template <class T>
    struct Holder {
        using V = Stored<std::remove_pointer_t<T>>;
        std::vector<V> items;
        bool present = false;
        Holder() = default;
        Holder(const Holder&) = delete;
        ~Holder() {
            for (V& v : items) {
                Wire<V>::free(&v);
            }
        }
        template <class H>
        bool get_in(Decoder& d, H&) {
            present = d.r.u8() != 0;
            return d.r.ok();
        }
        T arg() { return present ? items.data() : nullptr; }
        template <class H>
        void put_out(Encoder& e, H&, HRESULT) {
            e.w.u32(static_cast<std::uint32_t>(items.size()));
            for (const V& v : items) {
                Wire<V>::put(e, v);
            }
        }
        // Room for the caller's count (zeroed); a count no message could carry is refused.
        template <class H>
        bool check(H& holders) {
            const std::uint64_t room = std::get<N>(holders).count();
            if (!present || room > max_elements(Wire<V>::kMinBytes)) {
                return !present;
            }
            items.resize(room);
            return true;
        }
    };
};

// ---- Methods -----------------------------------------------------------------------------------

template <class F>
struct MethodTraits;
template <class C, class... A>
struct MethodTraits<HRESULT (C::*)(A...)> {
    using Interface = C;
    using Args = std::tuple<A...>;
};

// One method: its member pointer and the kind of each parameter, in order.
template <auto M, class... Kinds>
struct Method {
    using Traits = MethodTraits<decltype(M)>;
    using Interface = typename Traits::Interface;
    using Args = typename Traits::Args;
    static_assert(std::tuple_size_v<Args> == sizeof...(Kinds),
                  "a method's description names a kind for each parameter");
    using KindList = std::tuple<Kinds...>;
    template <std::size_t I>
    using Kind = std::tuple_element_t<I, KindList>;

    // Proxy side.
    static HRESULT encode_in(Encoder& e, const Args& args) {
        put_all(e, args, std::index_sequence_for<Kinds...>{});
        return e.hr;
    }
    // Decodes the out values into the caller's memory; on a malformed reply frees what was
    // decoded and clears every out value.
    static bool decode_out(Decoder& d, const Args& args) {
        clear_out(args);  // nothing of the caller's is freed, whatever its out slots held
        std::array<std::uint32_t, sizeof...(Kinds) + 1> decoded{};
        const bool ok =
            get_all(d, args, decoded, std::index_sequence_for<Kinds...>{}) && d.r.at_end();
        if (!ok) {
            free_all(args, decoded, std::index_sequence_for<Kinds...>{});
            clear_out(args);
        }
        return ok;
    }
    static void clear_out(const Args& args) {
        clear_all(args, std::index_sequence_for<Kinds...>{});
    }

    // Stub side: decodes the arguments, calls the object, encodes hr and the out values.
    // RPC_E_INVALID_DATA when the call's content does not fit this description.
    static HRESULT invoke(Interface* object, Decoder& d, Encoder& e) {
        return invoke_with(object, d, e, std::index_sequence_for<Kinds...>{});
    }

  private:
    using Counts = std::array<std::uint32_t, sizeof...(Kinds) + 1>;
    template <std::size_t... I>
    static void put_all(Encoder& e, const Args& args, std::index_sequence<I...>) {
        (Kind<I>::template put_in<I>(e, args), ...);
    }
    template <std::size_t... I>
    static bool get_all(Decoder& d, const Args& args, Counts& decoded, std::index_sequence<I...>) {
        if (!(Kind<I>::template get_out<I>(d, args, decoded[I]) && ...)) {
            return false;
        }
        return (check_out_one<I>(args, decoded[I]) && ...);
    }
    template <std::size_t I>
    static bool check_out_one(const Args& args, std::uint32_t decoded) {
        if constexpr (requires { Kind<I>::template check_out<I>(args, decoded); }) {
            return Kind<I>::template check_out<I>(args, decoded);
        } else {
            return true;
        }
    }
    template <std::size_t... I>
    static void free_all(const Args& args, const Counts& decoded, std::index_sequence<I...>) {
        (Kind<I>::template free_out<I>(args, decoded[I]), ...);
    }
    template <std::size_t... I>
    static void clear_all(const Args& args, std::index_sequence<I...>) {
        (Kind<I>::template clear_out<I>(args), ...);
    }

    template <std::size_t... I>
    static HRESULT invoke_with(Interface* object, Decoder& d, Encoder& e,
                               std::index_sequence<I...>) {
        std::tuple<typename Kind<I>::template Holder<std::tuple_element_t<I, Args>>...> holders;
        const bool decoded = (std::get<I>(holders).get_in(d, holders) && ...) && d.r.at_end() &&
                             (std::get<I>(holders).check(holders) && ...);
        if (!decoded) {
            return RPC_E_INVALID_DATA;
        }
        const HRESULT hr = (object->*M)(std::get<I>(holders).arg()...);
        e.w.i32(hr);
        (std::get<I>(holders).put_out(e, holders, hr), ...);
        return e.hr;
    }
};

}  // namespace rpc
