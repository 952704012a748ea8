/*
 * Runs a line-based shell over COM: run_shell collects characters into lines, Shell::execute
 * parses one line, and Shell::call turns it into one method call whose HRESULT and out values are
 * printed as a JSON line. The method is looked up in kMethods by name and by the interfaces the
 * target answered when it was bound; the row's run function reads its arguments through a
 * ShellCallContext. A run function has to read every argument it knows before it asks ok(),
 * because ok() also rejects names nobody read. bound_ is the state shared between lines: named
 * objects and the out values that later references read. Callbacks print through the same locked
 * Output, so their lines can fall between those of calls.
 */
#include "tools/opc/shell.h"

#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/allocation.h"
#include "common/strings.h"
#include "opcae/categories.h"
#include "platform/com/apartment.h"
#include "tools/opc/ae_format.h"
#include "tools/opc/client.h"
#include "tools/poll/options.h"
#include "tools/poll/variant_json.h"

namespace opc_tool {

using calvex_tools::Json;
using calvex_tools::json_line;
using poll_tool::result_hex;
using poll_tool::timestamp_json;
using poll_tool::variant_json;

namespace {

// Out arrays the shell allocates itself (the rgelt of a Next) are limited to this.
constexpr std::uint64_t kMaxElements = 65536;

// Pairs an interface's name with its IID. The table below is searched in both directions: from
// name to IID when an argument is read, and from IID to name when a result is printed.
struct NamedIid {
    const char* name;
    IID iid;
};

// An interface listed here can be named in a riid argument even when kMethods has no row for it.
// IOPCItemProperties, for example, can be asked for by QueryInterface and the object gets bound,
// but the shell has no method of that interface to call on it.
const NamedIid kInterfaces[] = {
    {"IUnknown", IUnknown::kIID},
    {"IOPCServer", IOPCServer::kIID},
    {"IOPCBrowseServerAddressSpace", IOPCBrowseServerAddressSpace::kIID},
    {"IOPCGroupStateMgt", IOPCGroupStateMgt::kIID},
    {"IOPCItemMgt", IOPCItemMgt::kIID},
    {"IOPCSyncIO", IOPCSyncIO::kIID},
    {"IOPCAsyncIO2", IOPCAsyncIO2::kIID},
    {"IOPCDataCallback", IOPCDataCallback::kIID},
    {"IEnumOPCItemAttributes", IEnumOPCItemAttributes::kIID},
    {"IEnumString", IEnumString::kIID},
    {"IEnumUnknown", IEnumUnknown::kIID},
    {"IConnectionPointContainer", IConnectionPointContainer::kIID},
    {"IConnectionPoint", IConnectionPoint::kIID},
    {"IEnumConnectionPoints", IEnumConnectionPoints::kIID},
    {"IEnumConnections", IEnumConnections::kIID},
    {"IClassFactory", IClassFactory::kIID},
    {"IOPCServerPublicGroups", IID_IOPCServerPublicGroups},
    {"IOPCPublicGroupStateMgt", IID_IOPCPublicGroupStateMgt},
    {"IOPCAsyncIO", IID_IOPCAsyncIO},
    {"IOPCItemProperties", IID_IOPCItemProperties},
    {"IOPCCommon", IID_IOPCCommon},
    {"IOPCShutdown", IID_IOPCShutdown},
    {"IOPCEventServer", IOPCEventServer::kIID},
    {"IOPCEventSubscriptionMgt", IOPCEventSubscriptionMgt::kIID},
    {"IOPCEventSink", IOPCEventSink::kIID},
    {"IOPCEventAreaBrowser", IID_IOPCEventAreaBrowser},
};

// Searches kInterfaces linearly and answers the name of the first entry with this IID. An IID that
// is not in the table is no error: it is printed as GUID text, so the out value still says which
// interface the server meant.
Json iid_json(const IID& iid) {
    for (const NamedIid& n : kInterfaces) {
        if (n.iid == iid) {
            return n.name;
        }
    }
    return guid_format(iid);
}

// Names accepted wherever a method takes an integer. integer_of compares them exactly, case
// included, so "True" is not found here although "true" and "TRUE" are. The table is searched
// before the data type names, so a word in both would take its value from here. Values written to
// items go through variant() instead, which does not use this table.
const std::pair<const char*, std::int64_t> kWords[] = {
    {"true", 1},
    {"false", 0},
    {"TRUE", 1},
    {"FALSE", 0},
    {"OPC_DS_CACHE", OPC_DS_CACHE},
    {"OPC_DS_DEVICE", OPC_DS_DEVICE},
    {"OPC_BRANCH", OPC_BRANCH},
    {"OPC_LEAF", OPC_LEAF},
    {"OPC_FLAT", OPC_FLAT},
    {"OPC_NS_HIERARCHIAL", OPC_NS_HIERARCHIAL},
    {"OPC_NS_FLAT", OPC_NS_FLAT},
    {"OPC_BROWSE_UP", OPC_BROWSE_UP},
    {"OPC_BROWSE_DOWN", OPC_BROWSE_DOWN},
    {"OPC_BROWSE_TO", OPC_BROWSE_TO},
    {"OPC_ENUM_PRIVATE_CONNECTIONS", OPC_ENUM_PRIVATE_CONNECTIONS},
    {"OPC_ENUM_PUBLIC_CONNECTIONS", OPC_ENUM_PUBLIC_CONNECTIONS},
    {"OPC_ENUM_ALL_CONNECTIONS", OPC_ENUM_ALL_CONNECTIONS},
    {"OPC_ENUM_PRIVATE", OPC_ENUM_PRIVATE},
    {"OPC_ENUM_PUBLIC", OPC_ENUM_PUBLIC},
    {"OPC_ENUM_ALL", OPC_ENUM_ALL},
    {"OPC_SIMPLE_EVENT", OPC_SIMPLE_EVENT},
    {"OPC_TRACKING_EVENT", OPC_TRACKING_EVENT},
    {"OPC_CONDITION_EVENT", OPC_CONDITION_EVENT},
    {"OPC_ALL_EVENTS", OPC_ALL_EVENTS},
};

// Turns n result codes into an array of hex texts. A null pointer gives JSON null rather than [],
// so the output tells a server that handed out no array from one that handed out an array for zero
// items. The memory stays the caller's; p must hold at least n elements.
Json hresults_json(const HRESULT* p, DWORD n) {
    if (p == nullptr) {
        return nullptr;
    }
    Json a = Json::array();
    for (DWORD i = 0; i < n; ++i) {
        a.push_back(result_hex(p[i]));
    }
    return a;
}

// Keeps a null string apart from an empty one: the first prints as null, the second as "".
Json text_json(const char16_t* s) {
    return s == nullptr ? Json(nullptr) : calvex_tools::json_text(s);
}

// A reference's value turned back into a shell value.
ShellValue from_json(const Json& j) {
    // A JSON null matches none of the branches below, so v then goes back just as it was
    // constructed.
    ShellValue v;
    // Integers are tested before numbers in general, because an integer is a number too and would
    // otherwise come back as a Real, which integer_of refuses. With this order an out value of 7
    // can be used as a handle in the next call, while 7.5 becomes a Real.
    if (j.is_number_integer()) {
        v.kind = ShellValue::Kind::Integer;
        // Shell integers are signed 64-bit, so an unsigned JSON value is read in its own type
        // first and then cast. A DWORD such as 4294967295 fits and keeps its value.
        v.integer = j.is_number_unsigned() ? static_cast<std::int64_t>(j.get<std::uint64_t>())
                                           : j.get<std::int64_t>();
    } else if (j.is_number()) {
        v.kind = ShellValue::Kind::Real;
        v.real = j.get<double>();
    } else if (j.is_string()) {
        v.kind = ShellValue::Kind::String;
        v.text = j.get<std::string>();
    } else if (j.is_boolean()) {
        // The shell has no boolean kind of its own, so a printed true comes back as the integer 1
        // and can be passed on as a BOOL argument.
        v.kind = ShellValue::Kind::Integer;
        v.integer = j.get<bool>() ? 1 : 0;
    } else if (j.is_array()) {
        v.kind = ShellValue::Kind::Array;
        // Arrays and objects are converted recursively, so a reference may name a whole array,
        // such as the ppErrors of an earlier call, and not just a single element.
        for (const Json& e : j) {
            v.items.push_back(from_json(e));
        }
    } else if (j.is_object()) {
        v.kind = ShellValue::Kind::Record;
        for (const auto& [k, e] : j.items()) {
            v.fields.emplace_back(k, from_json(e));
        }
    }
    return v;
}

}  // namespace

// One call's arguments, checked as the method reads them, and its out values.
class ShellCallContext {
  public:
    // Holds both by reference, so a context must not outlive the call it was made for. Shell::call
    // creates one on its stack per call and is done with it before it returns.
    ShellCallContext(Shell& shell, const ShellCall& call) : shell_(shell), call_(call) {}

    // Decides whether the COM method may be called. An error recorded by any reader comes first;
    // after that, an argument that no reader asked for is refused. This is why a run function
    // reads its arguments up front: with dwRat=500 typed for dwRequestedUpdateRate, the reader
    // sees the right name as omitted, and it is this check that finds dwRat in no reader's list
    // and stops the call.
    bool ok() {
        if (!error_.empty()) {
            return false;
        }
        for (const ShellArg& a : call_.args) {
            if (used_.count(a.name) == 0) {
                return fail("the argument " + a.name + " is not one of " + call_.method + "'s");
            }
        }
        return true;
    }
    const std::string& error() const { return error_; }

    // The argument, references resolved; null when omitted.
    std::optional<ShellValue> get(const std::string& name) {
        // Recorded before the search and whether or not the argument was given, so the set ends up
        // as the list of names the method knows. ok() compares the typed names with it.
        used_.insert(name);
        // The first argument of that name wins. Null is returned both for an omitted argument and
        // for a reference that fails to resolve; the two differ in that the second leaves an
        // error, so ok() stops the call even though the reader goes on as if nothing was given.
        for (const ShellArg& a : call_.args) {
            if (a.name == name) {
                ShellValue v;
                if (!resolve(a.value, &v, 0)) {
                    return std::nullopt;
                }
                return v;
            }
        }
        return std::nullopt;
    }
    // Looks at the typed arguments alone and, unlike get(), neither resolves a reference nor marks
    // the name as read. A method that uses it still has to read the argument by other means, as
    // count_of does.
    bool given(const std::string& name) const {
        for (const ShellArg& a : call_.args) {
            if (a.name == name) {
                return true;
            }
        }
        return false;
    }

    // Turns one resolved value into an integer: null counts as 0, a word is looked up in kWords
    // and then among the data type names, and a Real, String, Array or Record is refused. On
    // failure the 0 returned is just a filler, since the error recorded with it keeps ok() from
    // letting the call through. The text in what leads the message, so callers pass the argument's
    // name or a dotted path to a record's field.
    std::int64_t integer_of(const ShellValue& v, const std::string& what) {
        switch (v.kind) {
            case ShellValue::Kind::Null:
                return 0;
            case ShellValue::Kind::Integer:
                return v.integer;
            case ShellValue::Kind::Word: {
                for (const auto& [word, value] : kWords) {
                    if (v.text == word) {
                        return value;
                    }
                }
                // Data types can be written by name wherever an integer is expected, not just in
                // VARTYPE arguments, because the reader does not know which type the caller will
                // cast the result to.
                if (const auto vt = poll_tool::parse_vartype(v.text)) {
                    return *vt;
                }
                fail(what + ": \"" + v.text + "\" is not a known name");
                return 0;
            }
            default:
                fail(what + " takes an integer");
                return 0;
        }
    }

    // A DWORD, BOOL, LONG, OPCHANDLE, enum or VARTYPE value: omitted 0.
    template <class T>
    T value(const std::string& name) {
        // The cast to T narrows without a range check, which lets the shell send bit patterns on
        // purpose: -1 read as a DWORD goes out as 4294967295. An omitted argument gives T{}, that
        // is zero, so the shell puts in no default of its own for a missing value.
        const auto v = get(name);
        return v ? static_cast<T>(integer_of(*v, name)) : T{};
    }
    float real(const std::string& name) {
        const auto v = get(name);
        if (!v) {
            return 0.0F;
        }
        if (v->kind == ShellValue::Kind::Real) {
            return static_cast<float>(v->real);
        }
        return static_cast<float>(integer_of(*v, name));
    }

    // A pointer to an in-value: omitted or null, none.
    template <class T>
    std::optional<T> in_pointer(const std::string& name) {
        // Keeps omitted apart from zero, which value() cannot do: no argument or null gives no
        // value and later a null pointer, while 0 gives a pointer to 0. A method with optional
        // in-values relies on this to leave some of them out.
        const auto v = get(name);
        if (!v || v->kind == ShellValue::Kind::Null) {
            return std::nullopt;
        }
        // Just the floating-point instances accept a Real. For FLOAT both 2.5 and 2 work, the
        // second through integer_of, whereas 2.5 for a LONG falls through to integer_of and is
        // refused there.
        if constexpr (std::is_floating_point_v<T>) {
            if (v->kind == ShellValue::Kind::Real) {
                return static_cast<T>(v->real);
            }
        }
        return static_cast<T>(integer_of(*v, name));
    }

    // An in-string: omitted or null, NULL.
    std::optional<std::u16string> text(const std::string& name) {
        // Accepts a bare word as well as a quoted string, so names without special characters need
        // no quotes. The result owns its characters; a run function has to keep the optional in a
        // local variable until the COM call is over, because it passes a pointer into it.
        const auto v = get(name);
        if (!v || v->kind == ShellValue::Kind::Null) {
            return std::nullopt;
        }
        if (v->kind != ShellValue::Kind::String && v->kind != ShellValue::Kind::Word) {
            fail(name + " takes a string");
            return std::nullopt;
        }
        return utf8_to_utf16(v->text);
    }

    // An out-pointer: passed unless given as null.
    bool out(const std::string& name) {
        // Answers whether the method gets a pointer for this out value. The sense is the opposite
        // of an in-value: omitting the name means the value is wanted, and writing null makes the
        // shell pass NULL, which lets a user see how the server treats a missing out-pointer.
        // Other values are an error, and the false returned with it is not acted on because ok()
        // fails.
        const auto v = get(name);
        if (!v) {
            return true;
        }
        if (v->kind != ShellValue::Kind::Null) {
            fail(name + " is an out-pointer: omit it, or null");
        }
        return false;
    }

    // Reads an interface ID and falls back to IUnknown when it is omitted or null. An interface
    // name is recognised as a bare word only; a quoted string is tried as a GUID. A word that is
    // not in kInterfaces gets a second chance as a GUID too, and if that fails the IUnknown
    // returned is a filler next to the recorded error.
    IID riid(const std::string& name) {
        const auto v = get(name);
        if (!v || v->kind == ShellValue::Kind::Null) {
            return IUnknown::kIID;
        }
        if (v->kind == ShellValue::Kind::Word) {
            for (const NamedIid& n : kInterfaces) {
                if (v->text == n.name) {
                    return n.iid;
                }
            }
        }
        if (v->kind == ShellValue::Kind::String || v->kind == ShellValue::Kind::Word) {
            if (const auto g = guid_parse(v->text)) {
                return *g;
            }
        }
        fail(name + ": an interface name or a GUID string \"{...}\"");
        return IUnknown::kIID;
    }

    // An interface argument: a bound name or sink; omitted or null, NULL.
    IUnknown* object(const std::string& name) {
        // The pointer returned is borrowed: the reference belongs to the binding in bound_, which
        // stays in place while the arguments are read and the call runs. Callers must not release
        // it or keep it past the call.
        const auto v = get(name);
        if (!v || v->kind == ShellValue::Kind::Null) {
            return nullptr;
        }
        if (v->kind == ShellValue::Kind::Word) {
            const auto found = shell_.bound_.find(v->text);
            // A name can be bound without an object, when an earlier call stored just its out
            // values under it. Such a name serves for references but cannot be passed as an
            // interface, so the object is tested as well as the name.
            if (found != shell_.bound_.end() && found->second.object) {
                return found->second.object.get();
            }
        }
        fail(name + ": not a bound interface");
        return nullptr;
    }

    // An array of values; none when omitted or null.
    template <class T>
    std::optional<std::vector<T>> array(const std::string& name) {
        // Null and an empty array are different results here: null gives no vector and later a
        // NULL pointer with no length, while [] gives a vector of length 0. count_of relies on the
        // difference.
        const auto v = get(name);
        if (!v || v->kind == ShellValue::Kind::Null) {
            return std::nullopt;
        }
        if (v->kind != ShellValue::Kind::Array) {
            fail(name + " takes an array [...]");
            return std::nullopt;
        }
        std::vector<T> out;
        for (const ShellValue& e : v->items) {
            // The elements go through integer_of, so named constants and data type names work
            // inside an array too, and one bad element records an error for the whole argument.
            // The loop goes on after an error; the vector is then never used, since ok() fails.
            out.push_back(static_cast<T>(integer_of(e, name)));
        }
        return out;
    }

    // dwCount: omitted, the length of the longest array given; never more than an array
    // given has (the server would read past it).
    DWORD count(std::initializer_list<std::size_t> lengths) { return count_of("dwCount", lengths); }
    // A count argument of another name (dwNumCategories, dwNumAreas, ...), the same way.
    DWORD count_of(const std::string& name, std::initializer_list<std::size_t> lengths) {
        // SIZE_MAX in lengths stands for an array that was not given, and such entries are left
        // out of both figures. An array given as [] counts as length 0, so it does set the limit.
        std::size_t longest = 0;
        std::size_t shortest = SIZE_MAX;
        for (const std::size_t n : lengths) {
            if (n != SIZE_MAX) {
                longest = std::max(longest, n);
                shortest = std::min(shortest, n);
            }
        }
        // With one array of 3 handles and no count typed, the method gets 3. When no array was
        // given at all, longest is still 0 and the method gets a count of 0 with null pointers.
        if (!given(name)) {
            used_.insert(name);
            return static_cast<DWORD>(longest);
        }
        const DWORD n = value<DWORD>(name);
        // A typed count may be lower than the arrays but not higher than the shortest of them:
        // with 3 handles, dwCount=2 passes and dwCount=4 is refused. If no array was given,
        // shortest is still SIZE_MAX and the typed count goes to the server with a null pointer,
        // so that combination can be tried on purpose.
        if (shortest != SIZE_MAX && n > shortest) {
            fail(name + " " + std::to_string(n) + " is more than an array given holds");
        }
        return n;
    }

    // Binds an interface handed out (taking its reference) and answers its name for "out".
    Json bind(IUnknown* raw, bool use_as) {
        // attach takes over the reference that came with the out-pointer instead of adding one, so
        // the binding ends up as its owner and callers must not release raw afterwards. A null
        // pointer, as after a failed call, binds nothing and prints as null.
        ComPtr<IUnknown> object = ComPtr<IUnknown>::attach(raw);
        if (!object) {
            return nullptr;
        }
        // Under use_as the object gets the name the user chose; otherwise it gets a generated one
        // such as "obj7". The counter moves on just when a generated name is made, and it belongs
        // to the shell, so such names do not repeat from line to line.
        std::string name =
            use_as && !call_.as.empty() ? call_.as : "obj" + std::to_string(shell_.next_object_++);
        // Tells Shell::call that the chosen name already holds an object, so that it adds the out
        // values to that binding instead of replacing it with one that has no object.
        if (use_as && !call_.as.empty()) {
            as_bound_ = true;
        }
        // Reuses the entry when the name is already bound, and the assignment below then drops
        // what was held under it. That may be the very object the current method runs on, which is
        // why Shell::call holds a reference of its own.
        Shell::Binding& binding = shell_.bound_[name];
        binding = Shell::Binding{std::move(object), Json::object(), {}};
        // Has to follow the assignment: the interfaces are asked of the new object, and
        // Shell::call finds no method on a binding whose faces were not learned.
        Shell::learn_faces(binding);
        return name;
    }
    bool as_bound() const { return as_bound_; }

    // Keeps the first error, because later ones are often just its consequences. It returns false
    // so that bool functions can write "return fail(...)", and so that the enumerators can use it
    // inside a condition, where "!c.fail(...)" records the error and is true.
    bool fail(const std::string& why) {
        if (error_.empty()) {
            error_ = why;
        }
        return false;
    }

    // pItemValues: each as a VARIANT.
    std::optional<std::vector<Variant>> values(const std::string& name) {
        // Differs from array() in that the elements keep their own types as Variants instead of
        // all becoming one integer type. [1, 2.5, "on"] gives an integer, a double and a string.
        const auto v = get(name);
        if (!v || v->kind == ShellValue::Kind::Null) {
            return std::nullopt;
        }
        if (v->kind != ShellValue::Kind::Array) {
            fail(name + " takes an array [...]");
            return std::nullopt;
        }
        std::vector<Variant> out;
        for (const ShellValue& e : v->items) {
            out.push_back(variant(e, name));
        }
        return out;
    }

    // Builds a Variant from one shell value, picking the type from the way it was written unless a
    // record names it. Recursion comes from records whose value= is a record again; its depth is
    // bounded, because get() resolved the argument first and resolve() refuses deeper nesting than
    // kShellMaxDepth.
    Variant variant(const ShellValue& e, const std::string& name) {
        switch (e.kind) {
            case ShellValue::Kind::Null:
                return Variant();
            case ShellValue::Kind::Integer:
                // The smallest of two widths is chosen: 5 becomes a 32-bit integer, 3000000000
                // does not fit one and becomes a 64-bit integer. A server that wants another type
                // can be given it through a record with vt=.
                if (e.integer >= INT32_MIN && e.integer <= INT32_MAX) {
                    return Variant(static_cast<std::int32_t>(e.integer));
                }
                return Variant(static_cast<std::int64_t>(e.integer));
            case ShellValue::Kind::Real:
                return Variant(e.real);
            case ShellValue::Kind::String:
                return Variant(utf8_to_utf16(e.text));
            case ShellValue::Kind::Word:
                // Just the lower-case words are booleans here. TRUE, which integer_of would accept
                // as 1, is refused, as is a bare word meant as text: it is ambiguous in a place
                // that takes a value of any type.
                if (e.text == "true" || e.text == "false") {
                    return Variant(e.text == "true");
                }
                fail(name + ": \"" + e.text + "\" is not a value (quote a text)");
                return Variant();
            case ShellValue::Kind::Record: {
                // The fields are collected first and converted after the loop, so vt= and value=
                // may come in either order. A missing value= converts an empty Variant, and a
                // missing vt= asks for VT_EMPTY.
                VARTYPE vt = VT_EMPTY;
                const ShellValue* inner = nullptr;
                for (const auto& [field, fv] : e.fields) {
                    if (field == "vt") {
                        vt = static_cast<VARTYPE>(integer_of(fv, name + ".vt"));
                    } else if (field == "value") {
                        // Points into the record itself, which outlives this block, so the value
                        // need not be copied.
                        inner = &fv;
                    } else {
                        fail(name + ": a value record has vt= and value= only");
                    }
                }
                Variant base = inner != nullptr ? variant(*inner, name) : Variant();
                Variant converted;
                // The conversion takes place in the shell, before any call. {vt=VT_I2,
                // value=70000}, too large for 16 bits, therefore shows up as an argument error
                // with the reason's name and not as a result of the server.
                const HRESULT hr = base.converted(vt, &converted, 0x0409);
                if (FAILED(hr)) {
                    fail(name + ": the value does not convert to " + vartype_name(vt) + " (" +
                         hresult_name(hr) + ")");
                }
                return converted;
            }
            default:
                fail(name + ": arrays as values are not supported");
                return Variant();
        }
    }

    // pItemArray: the OPCITEMDEFs, with the strings and blobs they point to.
    struct ItemDefs {
        // Deques, because pointers into their elements are stored in defs while more elements are
        // added. Appending to a deque leaves the existing elements where they are; a vector would
        // move them when it grows, and short strings, which sit inside the string object, would
        // leave the stored pointers dangling. Moving the whole ItemDefs keeps the elements in
        // place too.
        std::deque<std::u16string> strings;
        std::deque<std::vector<BYTE>> blobs;
        std::vector<OPCITEMDEF> defs;
    };
    // Turns an array of strings and records into OPCITEMDEFs. The result has to stay alive until
    // the COM call returns, since the definitions point into its strings and blobs. An element
    // that is in error is still appended, so positions stay in step, but the recorded error keeps
    // the array from being used.
    std::optional<ItemDefs> item_defs(const std::string& name) {
        const auto v = get(name);
        if (!v || v->kind == ShellValue::Kind::Null) {
            return std::nullopt;
        }
        if (v->kind != ShellValue::Kind::Array) {
            fail(name + " takes an array [...]");
            return std::nullopt;
        }
        ItemDefs out;
        for (std::size_t i = 0; i < v->items.size(); ++i) {
            const ShellValue& e = v->items[i];
            OPCITEMDEF def{};
            // The short form: a plain string is an active item whose client handle is its
            // position, so in ["a", "b"] the second has hClient 1. The record form starts from
            // zeros instead: {szItemID="b"} is inactive with hClient 0 unless bActive and hClient
            // are given.
            if (e.kind == ShellValue::Kind::String) {
                out.strings.push_back(utf8_to_utf16(e.text));
                def.szItemID = out.strings.back().data();
                def.bActive = kTrue;
                def.hClient = static_cast<OPCHANDLE>(i);
            } else if (e.kind == ShellValue::Kind::Record) {
                for (const auto& [field, fv] : e.fields) {
                    // Names the field in error messages, as in pItemArray.hClient.
                    const std::string what = name + "." + field;
                    if (field == "szAccessPath" || field == "szItemID") {
                        // Both strings are read in the same way, so the branch just picks which
                        // member gets the pointer. Null leaves that member as NULL. Unlike text(),
                        // a bare word is not taken as a string here.
                        LPWSTR* slot = field == "szItemID" ? &def.szItemID : &def.szAccessPath;
                        if (fv.kind == ShellValue::Kind::String) {
                            out.strings.push_back(utf8_to_utf16(fv.text));
                            *slot = out.strings.back().data();
                        } else if (fv.kind != ShellValue::Kind::Null) {
                            fail(what + " takes a string");
                        }
                    } else if (field == "bActive") {
                        def.bActive = static_cast<BOOL>(integer_of(fv, what));
                    } else if (field == "hClient") {
                        def.hClient = static_cast<OPCHANDLE>(integer_of(fv, what));
                    } else if (field == "dwBlobSize") {
                        def.dwBlobSize = static_cast<DWORD>(integer_of(fv, what));
                    } else if (field == "vtRequestedDataType") {
                        def.vtRequestedDataType = static_cast<VARTYPE>(integer_of(fv, what));
                    } else if (field == "wReserved") {
                        def.wReserved = static_cast<WORD>(integer_of(fv, what));
                    } else if (field == "pBlob") {
                        if (fv.kind == ShellValue::Kind::Array) {
                            // The vector is filled completely before its address is taken below,
                            // because it may move its bytes while it grows. Elements are cast to a
                            // byte without a range check, so 300 becomes 44.
                            out.blobs.emplace_back();
                            for (const ShellValue& b : fv.items) {
                                out.blobs.back().push_back(static_cast<BYTE>(integer_of(b, what)));
                            }
                            def.pBlob = out.blobs.back().data();
                        } else if (fv.kind != ShellValue::Kind::Null) {
                            fail(what + " takes an array of bytes");
                        }
                    } else {
                        fail(what + " is not a member of OPCITEMDEF");
                    }
                }
                // The server reads dwBlobSize bytes: never more than the blob has.
                const std::size_t has = def.pBlob != nullptr ? out.blobs.back().size() : 0;
                // Checked after all fields were read, since dwBlobSize and pBlob can come in
                // either order. The size is not filled in from the blob: with pBlob=[1,2,3] and no
                // dwBlobSize the server is told 0, a size of 3 passes, and 4 is refused.
                if (def.dwBlobSize > has && def.pBlob != nullptr) {
                    fail(name + ": dwBlobSize is more than pBlob holds");
                }
            } else {
                fail(name + ": each item is {...} or a string");
            }
            out.defs.push_back(def);
        }
        return out;
    }

    // An array of strings (pszSource, pszAreaList, ...): each STRING or WORD, or null for a
    // NULL element; none when omitted or null.
    struct Texts {
        // Kept in a deque for the same reason as in ItemDefs: pointers refers to the characters of
        // these strings while further ones are appended. The pointers are valid as long as this
        // object lives.
        std::deque<std::u16string> strings;
        std::vector<LPWSTR> pointers;
    };
    // Null elements are kept as null pointers and not skipped, so that element i still belongs to
    // element i of the parallel arrays in the same call. The length for the count is therefore
    // that of pointers and not that of strings: ["a", null] has 2 pointers and 1 string.
    std::optional<Texts> texts(const std::string& name) {
        const auto v = get(name);
        if (!v || v->kind == ShellValue::Kind::Null) {
            return std::nullopt;
        }
        if (v->kind != ShellValue::Kind::Array) {
            fail(name + " takes an array [...]");
            return std::nullopt;
        }
        Texts out;
        for (const ShellValue& e : v->items) {
            if (e.kind == ShellValue::Kind::Null) {
                out.pointers.push_back(nullptr);
            } else if (e.kind == ShellValue::Kind::String || e.kind == ShellValue::Kind::Word) {
                out.strings.push_back(utf8_to_utf16(e.text));
                out.pointers.push_back(out.strings.back().data());
            } else {
                fail(name + " takes strings");
            }
        }
        return out;
    }

    // An array of FILETIMEs: each an ISO-8601 UTC STRING as the shell prints times, or an
    // INTEGER count of 100 ns since 1601; none when omitted or null.
    std::optional<std::vector<FILETIME>> filetimes(const std::string& name) {
        const auto v = get(name);
        if (!v || v->kind == ShellValue::Kind::Null) {
            return std::nullopt;
        }
        if (v->kind != ShellValue::Kind::Array) {
            fail(name + " takes an array [...]");
            return std::nullopt;
        }
        // Accepting both forms lets an active time copied from an earlier line be typed back as
        // text, while an exact tick count can be given as a number.
        std::vector<FILETIME> out;
        for (const ShellValue& e : v->items) {
            if (e.kind == ShellValue::Kind::Integer) {
                out.push_back(FILETIME{static_cast<std::uint64_t>(e.integer)});
            } else if (const auto t = e.kind == ShellValue::Kind::String
                                          ? parse_ae_time(e.text)
                                          : std::optional<FILETIME>()) {
                out.push_back(*t);
            } else {
                fail(name + ": a time is \"YYYY-MM-DDTHH:MM:SS.fffZ\" or a number of 100 ns");
                // A placeholder that keeps the result as long as the input. It does not reach the
                // server, because the error is recorded just before.
                out.push_back(FILETIME{});
            }
        }
        return out;
    }

    // Filled by the run function with one member per out-pointer that was passed, named after the
    // parameter. Shell::call prints it as "out" and, if the line has an as name, stores it in that
    // binding, where references find the values under the same names.
    Json out_json = Json::object();

  private:
    // Replaces references anywhere in a value by what they point to, writing the result to out.
    // References read the out values stored with a binding, not the bound object. It returns false
    // with an error recorded when a name, field or element does not exist; out may then be half
    // done, and get() throws it away.
    bool resolve(const ShellValue& in, ShellValue* out, int depth) {
        // Limits the recursion that the nested arrays and records of a typed value cause, here and
        // in the readers that later walk the result.
        if (depth > kShellMaxDepth) {
            return fail("values nest too deep");
        }
        if (in.kind == ShellValue::Kind::Ref) {
            const auto found = shell_.bound_.find(in.text);
            if (found == shell_.bound_.end()) {
                return fail("$" + in.text + ": nothing is bound to that name");
            }
            const Json* at = &found->second.out;
            // Follows the path from the stored out values inwards. With ppErrors holding two
            // elements, the steps "field ppErrors, index 1" end at the second code, and index 2 is
            // reported as an error. Kind and bounds are tested before each access, so a path that
            // leaves the stored values never reads past them.
            for (const RefStep& step : in.path) {
                if (step.is_index) {
                    if (!at->is_array() || step.index >= at->size()) {
                        return fail("$" + in.text + ": no element [" + std::to_string(step.index) +
                                    "]");
                    }
                    at = &(*at)[static_cast<std::size_t>(step.index)];
                } else {
                    if (!at->is_object() || !at->contains(step.field)) {
                        return fail("$" + in.text + ": no field " + step.field);
                    }
                    at = &(*at)[step.field];
                }
            }
            *out = from_json(*at);
            // An interface handed out is stored as the name it was bound to, such as "obj1".
            // Turning that text back into a word lets a reference to it be used as an interface
            // argument, because object() accepts words and not strings.
            if (out->kind == ShellValue::Kind::String && shell_.bound_.count(out->text) != 0 &&
                at->is_string()) {
                out->kind = ShellValue::Kind::Word;  // a bound interface's name
            }
            return true;
        }
        *out = in;
        for (ShellValue& item : out->items) {
            // Works from a copy, because out is this same element: resolve() reads in while it
            // overwrites out, and the two must not be one object.
            if (!resolve(ShellValue(item), &item, depth + 1)) {
                return false;
            }
        }
        for (auto& field : out->fields) {
            if (!resolve(ShellValue(field.second), &field.second, depth + 1)) {
                return false;
            }
        }
        return true;
    }

    // Gives access to the bindings: get() and object() read them, and bind() adds to them.
    Shell& shell_;
    const ShellCall& call_;
    // The names the readers asked for, whether they were given or not; filled by get() and
    // count_of(), and read by ok().
    std::set<std::string> used_;
    std::string error_;
    // Set when bind() stored an object under the call's as name. It stays false when the interface
    // came back null.
    bool as_bound_ = false;
};

namespace {

using Ctx = ShellCallContext;

// One method: its interface and how it is called. `run` reads the arguments, and calls only
// when they are all sound (ctx.ok()); it answers the HRESULT, or nothing when it did not call.
struct Method {
    // Compared with the optional interface qualifier of a typed call, which tells apart methods of
    // the same name on different interfaces.
    const char* interface;
    // The interface whose pointer run expects. Shell::call passes the pointer the object gave for
    // exactly this IID, so this has to match the type that run casts to.
    IID iid;
    const char* name;
    // A plain function pointer, so a lambda in the table must not capture anything; what it needs
    // comes in through the object and the context.
    std::optional<HRESULT> (*run)(void* object, Ctx& ctx);
};

// The cast checks nothing. It is sound because p is the pointer obtained for the row's IID; a row
// whose IID and type differ would call through the wrong function table.
template <class T>
T* as(void* p) {
    return static_cast<T*>(p);
}

// Prints the results and frees the blob inside each one, which freeing the array alone would not
// do. The array itself is freed by the caller's TaskPtr, so this may be called once per array.
// Just the blob's size is printed, not its bytes.
Json item_results_json(OPCITEMRESULT* r, DWORD n) {
    if (r == nullptr) {
        return nullptr;
    }
    Json a = Json::array();
    for (DWORD i = 0; i < n; ++i) {
        Json e = Json::object();
        e["hServer"] = r[i].hServer;
        e["vtCanonicalDataType"] = r[i].vtCanonicalDataType;
        e["dwAccessRights"] = r[i].dwAccessRights;
        e["dwBlobSize"] = r[i].dwBlobSize;
        CoTaskMemFree(r[i].pBlob);
        a.push_back(std::move(e));
    }
    return a;
}

// Prints the states of a read. The array is task memory that the caller frees, but the values
// inside can own strings or arrays, which that would not release.
Json item_states_json(OPCITEMSTATE* s, DWORD n) {
    if (s == nullptr) {
        return nullptr;
    }
    Json a = Json::array();
    for (DWORD i = 0; i < n; ++i) {
        // Takes over the value inside the element, so it is cleared at the end of each round,
        // after variant_json has read it.
        const Variant value = Variant::attach(&s[i].vDataValue);
        Json e = Json::object();
        e["hClient"] = s[i].hClient;
        e["vt"] = value.get().vt;
        e["value"] = variant_json(value.get());
        e["quality"] = s[i].wQuality;
        e["timestamp"] = timestamp_json(s[i].ftTimeStamp);
        a.push_back(std::move(e));
    }
    return a;
}

// Prints n item attributes and releases what each element owns. The caller passes 0 for n when it
// does not know how many were handed out, and the result is then an empty array.
Json attributes_json(OPCITEMATTRIBUTES* p, ULONG n) {
    if (p == nullptr) {
        return nullptr;
    }
    Json a = Json::array();
    for (ULONG i = 0; i < n; ++i) {
        // These owners free the two strings, the blob and the value at the end of the round. The
        // lines below still read through the raw members, so the owners have to live until the
        // element has been printed.
        const TaskPtr<char16_t> path(p[i].szAccessPath);
        const TaskPtr<char16_t> id(p[i].szItemID);
        const TaskPtr<BYTE> blob(p[i].pBlob);
        const Variant eu = Variant::attach(&p[i].vEUInfo);
        Json e = Json::object();
        e["szAccessPath"] = text_json(p[i].szAccessPath);
        e["szItemID"] = text_json(p[i].szItemID);
        e["bActive"] = p[i].bActive;
        e["hClient"] = p[i].hClient;
        e["hServer"] = p[i].hServer;
        e["dwAccessRights"] = p[i].dwAccessRights;
        e["dwBlobSize"] = p[i].dwBlobSize;
        e["vtRequestedDataType"] = p[i].vtRequestedDataType;
        e["vtCanonicalDataType"] = p[i].vtCanonicalDataType;
        e["dwEUType"] = static_cast<std::int32_t>(p[i].dwEUType);
        e["vEUInfo"] = variant_json(eu.get());
        a.push_back(std::move(e));
    }
    return a;
}

// Turns an optional in-value into the pointer a COM method takes: the address of the value inside
// the optional, or NULL. The optional has to outlive the call, which is why it is taken by
// reference and not by value.
template <class T>
T* opt_ptr(std::optional<T>& o) {
    return o ? &*o : nullptr;
}

// The array counterpart of opt_ptr. An argument that was not given becomes NULL, and the pointer
// is valid as long as the optional is neither changed nor destroyed.
template <class T>
T* opt_data(std::optional<std::vector<T>>& o) {
    return o ? o->data() : nullptr;
}

// Gives count_of its marker for an array that was not given. Returning 0 instead would make a
// missing array look like an empty one and limit a typed count to 0.
std::size_t opt_size(const auto& o) {
    return o ? o->size() : SIZE_MAX;
}

// Next of the enumerators whose elements are interfaces.
template <class E, class T>
std::optional<HRESULT> next_objects(void* p, Ctx& c) {
    // The enumerator's typed count is read before anything is allocated, because the shell has to
    // provide an array of that size itself.
    const ULONG celt = c.value<ULONG>("celt");
    const bool want = c.out("rgelt");
    const bool want_fetched = c.out("pceltFetched");
    // fail() returns false, so the second half is true whenever it is reached; putting it in the
    // condition records the message on the way to the return. The limit comes before the vector
    // below, so an oversized celt allocates nothing: 65536 passes, 65537 does not.
    if (celt > kMaxElements && !c.fail("celt: at most 65536")) {
        return std::nullopt;
    }
    if (!c.ok()) {
        return std::nullopt;
    }
    // Starts out null, so that slots the server did not fill can be recognised afterwards.
    std::vector<T*> elements(celt, nullptr);
    ULONG fetched = 0;
    const HRESULT hr =
        as<E>(p)->Next(celt, want ? elements.data() : nullptr, want_fetched ? &fetched : nullptr);
    if (want) {
        Json a = Json::array();
        // Goes over the whole array and not just up to fetched, because fetched stays 0 when the
        // user passed pceltFetched as null. Asking for 5 and getting 2 objects gives two names, as
        // the three null slots are skipped.
        for (ULONG i = 0; i < celt; ++i) {
            if (elements[i] != nullptr) {
                // The names are generated ones, since one as name could not stand for several
                // objects. With an as name on the line, the array of names is stored there, and a
                // reference to one element leads to the object.
                a.push_back(c.bind(elements[i], false));
            }
        }
        c.out_json["rgelt"] = a;
    }
    if (want_fetched) {
        c.out_json["pceltFetched"] = fetched;
    }
    return hr;
}

// Works for every enumerator type in the table that has a Skip row. E is named in the row next to
// the IID, and the two have to agree, since the pointer is cast to E.
template <class E>
std::optional<HRESULT> skip(void* p, Ctx& c) {
    const ULONG celt = c.value<ULONG>("celt");
    if (!c.ok()) {
        return std::nullopt;
    }
    return as<E>(p)->Skip(celt);
}

// Takes no arguments, yet still asks ok(): that is what rejects a name typed by mistake.
template <class E>
std::optional<HRESULT> reset(void* p, Ctx& c) {
    if (!c.ok()) {
        return std::nullopt;
    }
    return as<E>(p)->Reset();
}

// The new enumerator is bound under the as name or a generated one, as an object of its own next
// to the original, so both can be advanced separately.
template <class E>
std::optional<HRESULT> clone(void* p, Ctx& c) {
    const bool want = c.out("ppEnum");
    if (!c.ok()) {
        return std::nullopt;
    }
    // Typed as E because Clone writes an E pointer; it becomes an IUnknown when it is handed to
    // bind().
    E* raw = nullptr;
    const HRESULT hr = as<E>(p)->Clone(want ? &raw : nullptr);
    if (want) {
        c.out_json["ppEnum"] = c.bind(raw, true);
    }
    return hr;
}

// A method that hands out one interface through LPUNKNOWN* ppUnk (or another name).
std::optional<HRESULT> interface_out(Ctx& c, const char* name, bool want,
                                     const std::function<HRESULT(IUnknown**)>& call) {
    // ok() is asked here and not by the callers, so they must have read all their arguments first,
    // including the out-pointer whose result arrives as want. The callback runs at most once and
    // before this function returns, so it may capture the caller's locals by reference.
    if (!c.ok()) {
        return std::nullopt;
    }
    // Stays null when the call fails without setting it, and bind() then prints null and binds
    // nothing. A failing call's HRESULT is returned as it is; nullopt is kept for calls that were
    // not made.
    IUnknown* raw = nullptr;
    const HRESULT hr = call(want ? &raw : nullptr);
    if (want) {
        c.out_json[name] = c.bind(raw, true);
    }
    return hr;
}

// Copies the numbers out and leaves the memory to the caller. As with the other array printers,
// null and [] stay apart: null means no array came back.
Json dwords_json(const DWORD* p, DWORD n) {
    if (p == nullptr) {
        return nullptr;
    }
    Json a = Json::array();
    for (DWORD i = 0; i < n; ++i) {
        a.push_back(p[i]);
    }
    return a;
}

// An array of task-memory strings handed out: printed, and each string freed.
Json take_texts_json(LPWSTR* p, DWORD n) {
    if (p == nullptr) {
        return nullptr;
    }
    Json a = Json::array();
    for (DWORD i = 0; i < n; ++i) {
        // Owns one string for one round, so it is freed right after it was copied into the JSON.
        // The array that held the pointers is left to the caller.
        const TaskPtr<char16_t> owner(p[i]);
        a.push_back(text_json(p[i]));
    }
    return a;
}

// The Query...Names methods: pdwCount and an array of names out.
std::optional<HRESULT> names_out(Ctx& c, const char* name,
                                 const std::function<HRESULT(DWORD*, LPWSTR**)>& call) {
    // The method's own in-arguments were read by the caller before this; the two out-pointers
    // complete the list, and ok() can then judge the names typed.
    const bool want_count = c.out("pdwCount");
    const bool want = c.out(name);
    if (!c.ok()) {
        return std::nullopt;
    }
    DWORD n = 0;
    LPWSTR* names = nullptr;
    const HRESULT hr = call(want_count ? &n : nullptr, want ? &names : nullptr);
    // Frees the array of pointers alone; the strings it points to are freed one by one in
    // take_texts_json, which runs while this owner is still alive.
    const TaskPtr<LPWSTR> owner(names);
    if (want_count) {
        c.out_json["pdwCount"] = n;
    }
    if (want) {
        // Without the count the number handed out is unknown: none are read then.
        c.out_json[name] = take_texts_json(names, want_count ? n : 0);
    }
    return hr;
}

// The Enable/Disable methods: a count and an array of names in.
std::optional<HRESULT> names_in(Ctx& c, const char* count_name, const char* name,
                                const std::function<HRESULT(DWORD, LPWSTR*)>& call) {
    // Kept in a local variable for the whole function, because the pointers passed to the method
    // lead into its strings.
    auto names = c.texts(name);
    // The count's name differs between methods, so it is passed in. With pszAreas=["A","B"] and no
    // dwNumAreas the method gets 2; with neither of them it gets 0 and NULL.
    const DWORD n = c.count_of(count_name, {names ? names->pointers.size() : SIZE_MAX});
    if (!c.ok()) {
        return std::nullopt;
    }
    return call(n, names ? names->pointers.data() : nullptr);
}

// A deleter for unique_ptr, so that a condition state goes through free_condition_state and not
// through a plain free of the outer structure. unique_ptr does not call it for a null pointer.
struct ConditionStateFree {
    void operator()(OPCCONDITIONSTATE* s) const { free_condition_state(s); }
};

// The methods the shell can call, one row each. Row order matters where interfaces share a method
// name, because Shell::call takes the first row whose interface the object answers. Read on a
// group with both interfaces means IOPCSyncIO's, as that row comes first; IOPCAsyncIO2's needs the
// interface qualifier. A new row follows the pattern of the others: read all arguments, ask ok(),
// call, give the memory handed out to its owners, then fill out_json for the pointers passed.
const Method kMethods[] = {
    {"IUnknown", IUnknown::kIID, "QueryInterface",
     [](void* p, Ctx& c) {
         // QueryInterface writes a pointer of the type riid asks for. It can be held as an
         // IUnknown because every COM interface begins with IUnknown's methods, and bind() asks
         // the object anew for the interfaces the shell knows.
         const IID riid = c.riid("riid");
         const bool want = c.out("ppvObject");
         return interface_out(c, "ppvObject", want, [&](IUnknown** out) {
             return as<IUnknown>(p)->QueryInterface(riid, reinterpret_cast<void**>(out));
         });
     }},
    // IOPCServer
    {"IOPCServer", IOPCServer::kIID, "AddGroup",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // The converted string, like the optional values below, lives in this frame while the
         // lambda passes pointers into it.
         auto name = c.text("szName");
         const BOOL active = c.value<BOOL>("bActive");
         const DWORD rate = c.value<DWORD>("dwRequestedUpdateRate");
         const OPCHANDLE client = c.value<OPCHANDLE>("hClientGroup");
         auto bias = c.in_pointer<LONG>("pTimeBias");
         // Given as a real or an integer; omitted, the server gets NULL and not a deadband of 0.
         auto deadband = c.in_pointer<FLOAT>("pPercentDeadband");
         const DWORD lcid = c.value<DWORD>("dwLCID");
         const bool want_group = c.out("phServerGroup");
         const bool want_rate = c.out("pRevisedUpdateRate");
         const IID riid = c.riid("riid");
         const bool want = c.out("ppUnk");
         // Declared out here because the lambda receives just the interface pointer. The lambda
         // refers to them and is run inside interface_out, while this frame still exists.
         OPCHANDLE group = 0;
         DWORD revised = 0;
         return interface_out(c, "ppUnk", want, [&](IUnknown** out) {
             const HRESULT hr = as<IOPCServer>(p)->AddGroup(
                 name ? name->c_str() : nullptr, active, rate, client, opt_ptr(bias),
                 opt_ptr(deadband), lcid, want_group ? &group : nullptr,
                 want_rate ? &revised : nullptr, riid, out);
             // These are added inside the lambda because interface_out returns only the HRESULT;
             // here the values are known and the call has been made.
             if (want_group) {
                 c.out_json["phServerGroup"] = group;
             }
             if (want_rate) {
                 c.out_json["pRevisedUpdateRate"] = revised;
             }
             return hr;
         });
     }},
    {"IOPCServer", IOPCServer::kIID, "GetErrorString",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // The cast narrows to 32 bits, so a failure code can be typed as the unsigned number it
         // is often shown as: 2147942487, which is 0x80070057, becomes the HRESULT -2147024809.
         const HRESULT error = c.value<HRESULT>("dwError");
         const LCID locale = c.value<LCID>("dwLocale");
         const bool want = c.out("ppString");
         if (!c.ok()) {
             return std::nullopt;
         }
         LPWSTR text = nullptr;
         const HRESULT hr =
             as<IOPCServer>(p)->GetErrorString(error, locale, want ? &text : nullptr);
         // Frees the string when the lambda ends, after text_json has copied it. The owner is set
         // up whatever the HRESULT is, and holds null if no string came back.
         const TaskPtr<char16_t> owner(text);
         if (want) {
             c.out_json["ppString"] = text_json(text);
         }
         return hr;
     }},
    {"IOPCServer", IOPCServer::kIID, "GetGroupByName",
     [](void* p, Ctx& c) {
         auto name = c.text("szName");
         const IID riid = c.riid("riid");
         const bool want = c.out("ppUnk");
         return interface_out(c, "ppUnk", want, [&](IUnknown** out) {
             return as<IOPCServer>(p)->GetGroupByName(name ? name->c_str() : nullptr, riid, out);
         });
     }},
    {"IOPCServer", IOPCServer::kIID, "GetStatus",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const bool want = c.out("ppServerStatus");
         if (!c.ok()) {
             return std::nullopt;
         }
         // One block of task memory that in turn points to a separately allocated vendor string,
         // so both need an owner. The second owner's initialiser has to test s first, because s
         // stays null after a failed call or when NULL was passed.
         OPCSERVERSTATUS* s = nullptr;
         const HRESULT hr = as<IOPCServer>(p)->GetStatus(want ? &s : nullptr);
         const TaskPtr<OPCSERVERSTATUS> owner(s);
         const TaskPtr<char16_t> vendor(s != nullptr ? s->szVendorInfo : nullptr);
         if (want) {
             // Null is printed when the pointer was passed but no structure came back, so the
             // member is present whenever the user did not suppress it.
             Json j = nullptr;
             if (s != nullptr) {
                 j = Json::object();
                 j["ftStartTime"] = timestamp_json(s->ftStartTime);
                 j["ftCurrentTime"] = timestamp_json(s->ftCurrentTime);
                 j["ftLastUpdateTime"] = timestamp_json(s->ftLastUpdateTime);
                 j["dwServerState"] = static_cast<std::int32_t>(s->dwServerState);
                 j["dwGroupCount"] = s->dwGroupCount;
                 j["dwBandWidth"] = s->dwBandWidth;
                 j["wMajorVersion"] = s->wMajorVersion;
                 j["wMinorVersion"] = s->wMinorVersion;
                 j["wBuildNumber"] = s->wBuildNumber;
                 j["wReserved"] = s->wReserved;
                 j["szVendorInfo"] = text_json(s->szVendorInfo);
             }
             c.out_json["ppServerStatus"] = j;
         }
         return hr;
     }},
    {"IOPCServer", IOPCServer::kIID, "RemoveGroup",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const OPCHANDLE group = c.value<OPCHANDLE>("hServerGroup");
         const BOOL force = c.value<BOOL>("bForce");
         if (!c.ok()) {
             return std::nullopt;
         }
         return as<IOPCServer>(p)->RemoveGroup(group, force);
     }},
    {"IOPCServer", IOPCServer::kIID, "CreateGroupEnumerator",
     [](void* p, Ctx& c) {
         const auto scope = c.value<OPCENUMSCOPE>("dwScope");
         const IID riid = c.riid("riid");
         const bool want = c.out("ppUnk");
         return interface_out(c, "ppUnk", want, [&](IUnknown** out) {
             return as<IOPCServer>(p)->CreateGroupEnumerator(scope, riid, out);
         });
     }},
    // IOPCBrowseServerAddressSpace
    {"IOPCBrowseServerAddressSpace", IOPCBrowseServerAddressSpace::kIID, "QueryOrganization",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const bool want = c.out("pNameSpaceType");
         if (!c.ok()) {
             return std::nullopt;
         }
         // Printed below whatever the HRESULT is. After a failed call the output may therefore
         // show this zero, which then says nothing about the server's organization; hr has to be
         // read first.
         OPCNAMESPACETYPE type{};
         const HRESULT hr =
             as<IOPCBrowseServerAddressSpace>(p)->QueryOrganization(want ? &type : nullptr);
         if (want) {
             c.out_json["pNameSpaceType"] = static_cast<std::int32_t>(type);
         }
         return hr;
     }},
    {"IOPCBrowseServerAddressSpace", IOPCBrowseServerAddressSpace::kIID, "ChangeBrowsePosition",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const auto direction = c.value<OPCBROWSEDIRECTION>("dwBrowseDirection");
         auto text = c.text("szString");
         if (!c.ok()) {
             return std::nullopt;
         }
         return as<IOPCBrowseServerAddressSpace>(p)->ChangeBrowsePosition(
             direction, text ? text->c_str() : nullptr);
     }},
    {"IOPCBrowseServerAddressSpace", IOPCBrowseServerAddressSpace::kIID, "BrowseOPCItemIDs",
     [](void* p, Ctx& c) {
         const auto type = c.value<OPCBROWSETYPE>("dwBrowseFilterType");
         auto filter = c.text("szFilterCriteria");
         const auto vt = c.value<VARTYPE>("vtDataTypeFilter");
         const auto rights = c.value<DWORD>("dwAccessRightsFilter");
         const bool want = c.out("ppIEnumString");
         return interface_out(c, "ppIEnumString", want, [&](IUnknown** out) {
             // The method writes an IEnumString pointer, so it gets a variable of that type, which
             // is then stored in the IUnknown slot. Casting the slot's address would hide the
             // difference in types.
             IEnumString* e = nullptr;
             const HRESULT hr = as<IOPCBrowseServerAddressSpace>(p)->BrowseOPCItemIDs(
                 type, filter ? filter->c_str() : nullptr, vt, rights, out ? &e : nullptr);
             // out is null when the user passed null for the out-pointer. The same test chose NULL
             // for the call above, so the server sees the null, and there is no slot to write to
             // here.
             if (out != nullptr) {
                 *out = e;
             }
             return hr;
         });
     }},
    {"IOPCBrowseServerAddressSpace", IOPCBrowseServerAddressSpace::kIID, "GetItemID",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto name = c.text("szItemDataID");
         const bool want = c.out("szItemID");
         if (!c.ok()) {
             return std::nullopt;
         }
         LPWSTR id = nullptr;
         // data() and not c_str(), because the parameter is a pointer to non-const characters.
         const HRESULT hr = as<IOPCBrowseServerAddressSpace>(p)->GetItemID(
             name ? name->data() : nullptr, want ? &id : nullptr);
         const TaskPtr<char16_t> owner(id);
         if (want) {
             c.out_json["szItemID"] = text_json(id);
         }
         return hr;
     }},
    {"IOPCBrowseServerAddressSpace", IOPCBrowseServerAddressSpace::kIID, "BrowseAccessPaths",
     [](void* p, Ctx& c) {
         // An omitted szItemID is sent as NULL, and "" as an empty string, so both cases can be
         // tried on a server.
         auto id = c.text("szItemID");
         const bool want = c.out("ppIEnumString");
         return interface_out(c, "ppIEnumString", want, [&](IUnknown** out) {
             IEnumString* e = nullptr;
             const HRESULT hr = as<IOPCBrowseServerAddressSpace>(p)->BrowseAccessPaths(
                 id ? id->c_str() : nullptr, out ? &e : nullptr);
             if (out != nullptr) {
                 *out = e;
             }
             return hr;
         });
     }},
    // IOPCGroupStateMgt
    {"IOPCGroupStateMgt", IOPCGroupStateMgt::kIID, "GetState",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // Position links three arrays: names[i], want[i] and values[i] below belong to the same
         // parameter. Inserting or moving an entry in one of them means changing the others and
         // the indices in the call as well.
         const char* names[] = {"pUpdateRate", "pActive", "ppName", "pTimeBias",
                                "pPercentDeadband", "pLCID", "phClientGroup", "phServerGroup"};
         bool want[8];
         for (int i = 0; i < 8; ++i) {
             want[i] = c.out(names[i]);
         }
         if (!c.ok()) {
             return std::nullopt;
         }
         DWORD rate = 0;
         BOOL active = 0;
         LPWSTR name = nullptr;
         LONG bias = 0;
         FLOAT deadband = 0;
         DWORD lcid = 0;
         OPCHANDLE client = 0;
         OPCHANDLE server = 0;
         const HRESULT hr = as<IOPCGroupStateMgt>(p)->GetState(
             want[0] ? &rate : nullptr, want[1] ? &active : nullptr, want[2] ? &name : nullptr,
             want[3] ? &bias : nullptr, want[4] ? &deadband : nullptr, want[5] ? &lcid : nullptr,
             want[6] ? &client : nullptr, want[7] ? &server : nullptr);
         const TaskPtr<char16_t> owner(name);
         // All eight are converted, wanted or not, and the loop below picks the wanted ones.
         // Parameters that were passed as null still hold their initial zeros here, and those are
         // not printed.
         const Json values[] = {rate,
                                active,
                                text_json(name),
                                bias,
                                calvex_tools::float_value(deadband),
                                lcid,
                                client,
                                server};
         for (int i = 0; i < 8; ++i) {
             if (want[i]) {
                 c.out_json[names[i]] = values[i];
             }
         }
         return hr;
     }},
    {"IOPCGroupStateMgt", IOPCGroupStateMgt::kIID, "SetState",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // The group's settings are pointers, so leaving one out sends NULL and not zero. A line
         // with just pActive=false passes a single non-null setting, and the server can tell that
         // the update rate was not meant to change.
         auto rate = c.in_pointer<DWORD>("pRequestedUpdateRate");
         const bool want = c.out("pRevisedUpdateRate");
         auto active = c.in_pointer<BOOL>("pActive");
         auto bias = c.in_pointer<LONG>("pTimeBias");
         auto deadband = c.in_pointer<FLOAT>("pPercentDeadband");
         auto lcid = c.in_pointer<DWORD>("pLCID");
         auto client = c.in_pointer<OPCHANDLE>("phClientGroup");
         if (!c.ok()) {
             return std::nullopt;
         }
         DWORD revised = 0;
         const HRESULT hr = as<IOPCGroupStateMgt>(p)->SetState(
             opt_ptr(rate), want ? &revised : nullptr, opt_ptr(active), opt_ptr(bias),
             opt_ptr(deadband), opt_ptr(lcid), opt_ptr(client));
         if (want) {
             c.out_json["pRevisedUpdateRate"] = revised;
         }
         return hr;
     }},
    {"IOPCGroupStateMgt", IOPCGroupStateMgt::kIID, "SetName",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto name = c.text("szName");
         if (!c.ok()) {
             return std::nullopt;
         }
         return as<IOPCGroupStateMgt>(p)->SetName(name ? name->c_str() : nullptr);
     }},
    {"IOPCGroupStateMgt", IOPCGroupStateMgt::kIID, "CloneGroup",
     [](void* p, Ctx& c) {
         auto name = c.text("szName");
         const IID riid = c.riid("riid");
         const bool want = c.out("ppUnk");
         return interface_out(c, "ppUnk", want, [&](IUnknown** out) {
             return as<IOPCGroupStateMgt>(p)->CloneGroup(name ? name->c_str() : nullptr, riid,
                                                         out);
         });
     }},
    // IOPCItemMgt
    {"IOPCItemMgt", IOPCItemMgt::kIID, "AddItems",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // Owns the strings and blobs that the definitions point to, so it has to stay in scope
         // until AddItems has returned.
         auto defs = c.item_defs("pItemArray");
         // The count follows the array unless dwCount is typed. It is also the number of results
         // and errors read afterwards, as the method reports no count of its own.
         const DWORD n = c.count({defs ? defs->defs.size() : SIZE_MAX});
         const bool want_results = c.out("ppAddResults");
         const bool want_errors = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         OPCITEMRESULT* results = nullptr;
         HRESULT* errors = nullptr;
         const HRESULT hr = as<IOPCItemMgt>(p)->AddItems(
             n, defs ? defs->defs.data() : nullptr, want_results ? &results : nullptr,
             want_errors ? &errors : nullptr);
         // Declared before the printing, so the arrays are freed on every way out of the function.
         // The owner of the results frees the array only; item_results_json frees the blobs, and
         // does so before this owner's turn comes.
         const TaskPtr<OPCITEMRESULT> r(results);
         const TaskPtr<HRESULT> e(errors);
         if (want_results) {
             c.out_json["ppAddResults"] = item_results_json(results, n);
         }
         if (want_errors) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    {"IOPCItemMgt", IOPCItemMgt::kIID, "ValidateItems",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto defs = c.item_defs("pItemArray");
         const DWORD n = c.count({defs ? defs->defs.size() : SIZE_MAX});
         const BOOL blob = c.value<BOOL>("bBlobUpdate");
         const bool want_results = c.out("ppValidationResults");
         const bool want_errors = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         // Starts as null and stays so if the server hands out nothing, which item_results_json
         // prints as null instead of reading n elements.
         OPCITEMRESULT* results = nullptr;
         HRESULT* errors = nullptr;
         const HRESULT hr = as<IOPCItemMgt>(p)->ValidateItems(
             n, defs ? defs->defs.data() : nullptr, blob, want_results ? &results : nullptr,
             want_errors ? &errors : nullptr);
         const TaskPtr<OPCITEMRESULT> r(results);
         const TaskPtr<HRESULT> e(errors);
         if (want_results) {
             c.out_json["ppValidationResults"] = item_results_json(results, n);
         }
         if (want_errors) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    {"IOPCItemMgt", IOPCItemMgt::kIID, "RemoveItems",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto handles = c.array<OPCHANDLE>("phServer");
         // opt_size gives the marker for a missing array, so RemoveItems with dwCount typed and no
         // phServer reaches the server as a count with a NULL pointer.
         const DWORD n = c.count({opt_size(handles)});
         const bool want = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         HRESULT* errors = nullptr;
         const HRESULT hr =
             as<IOPCItemMgt>(p)->RemoveItems(n, opt_data(handles), want ? &errors : nullptr);
         const TaskPtr<HRESULT> e(errors);
         if (want) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    {"IOPCItemMgt", IOPCItemMgt::kIID, "SetActiveState",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto handles = c.array<OPCHANDLE>("phServer");
         const DWORD n = c.count({opt_size(handles)});
         // Omitted means 0, so SetActiveState without bActive deactivates the items.
         const BOOL active = c.value<BOOL>("bActive");
         const bool want = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         HRESULT* errors = nullptr;
         const HRESULT hr = as<IOPCItemMgt>(p)->SetActiveState(n, opt_data(handles), active,
                                                               want ? &errors : nullptr);
         const TaskPtr<HRESULT> e(errors);
         if (want) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    {"IOPCItemMgt", IOPCItemMgt::kIID, "SetClientHandles",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto handles = c.array<OPCHANDLE>("phServer");
         auto clients = c.array<OPCHANDLE>("phClient");
         // Both arrays are listed, so a typed count is held against the shorter one: with 3 server
         // handles and 2 client handles, dwCount=3 is refused and dwCount=2 passes.
         const DWORD n = c.count({opt_size(handles), opt_size(clients)});
         const bool want = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         HRESULT* errors = nullptr;
         const HRESULT hr = as<IOPCItemMgt>(p)->SetClientHandles(
             n, opt_data(handles), opt_data(clients), want ? &errors : nullptr);
         const TaskPtr<HRESULT> e(errors);
         if (want) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    {"IOPCItemMgt", IOPCItemMgt::kIID, "SetDatatypes",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto handles = c.array<OPCHANDLE>("phServer");
         // The elements can be written as data type names, since integer_of knows them, and an
         // array may mix names and numbers.
         auto types = c.array<VARTYPE>("pRequestedDatatypes");
         const DWORD n = c.count({opt_size(handles), opt_size(types)});
         const bool want = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         HRESULT* errors = nullptr;
         const HRESULT hr = as<IOPCItemMgt>(p)->SetDatatypes(n, opt_data(handles),
                                                             opt_data(types),
                                                             want ? &errors : nullptr);
         const TaskPtr<HRESULT> e(errors);
         if (want) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    {"IOPCItemMgt", IOPCItemMgt::kIID, "CreateEnumerator",
     [](void* p, Ctx& c) {
         const IID riid = c.riid("riid");
         const bool want = c.out("ppUnk");
         return interface_out(c, "ppUnk", want, [&](IUnknown** out) {
             return as<IOPCItemMgt>(p)->CreateEnumerator(riid, out);
         });
     }},
    // IOPCSyncIO
    {"IOPCSyncIO", IOPCSyncIO::kIID, "Read",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // OPC_DS_CACHE and OPC_DS_DEVICE can be typed as words. An omitted source is sent as the
         // value 0, as the shell picks no source for the user.
         const auto source = c.value<OPCDATASOURCE>("dwSource");
         auto handles = c.array<OPCHANDLE>("phServer");
         const DWORD n = c.count({opt_size(handles)});
         const bool want_values = c.out("ppItemValues");
         const bool want_errors = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         OPCITEMSTATE* states = nullptr;
         HRESULT* errors = nullptr;
         const HRESULT hr =
             as<IOPCSyncIO>(p)->Read(source, n, opt_data(handles),
                                     want_values ? &states : nullptr, want_errors ? &errors : nullptr);
         // Frees the array of states alone; the values inside are taken over and cleared one by
         // one in item_states_json, which has finished by the time this owner is destroyed.
         const TaskPtr<OPCITEMSTATE> s(states);
         const TaskPtr<HRESULT> e(errors);
         if (want_values) {
             c.out_json["ppItemValues"] = item_states_json(states, n);
         }
         if (want_errors) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    {"IOPCSyncIO", IOPCSyncIO::kIID, "Write",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto handles = c.array<OPCHANDLE>("phServer");
         auto values = c.values("pItemValues");
         // As elsewhere with parallel arrays, a typed dwCount may not be greater than the shorter
         // of handles and values.
         const DWORD n = c.count({opt_size(handles), opt_size(values)});
         const bool want = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         std::vector<VARIANT> raw;  // shallow: the Variants own the values
         for (const Variant& v : values ? *values : std::vector<Variant>{}) {
             raw.push_back(v.get());
         }
         HRESULT* errors = nullptr;
         const HRESULT hr = as<IOPCSyncIO>(p)->Write(n, opt_data(handles),
                                                     values ? raw.data() : nullptr,
                                                     want ? &errors : nullptr);
         const TaskPtr<HRESULT> e(errors);
         if (want) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    // IOPCAsyncIO2
    {"IOPCAsyncIO2", IOPCAsyncIO2::kIID, "Read",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto handles = c.array<OPCHANDLE>("phServer");
         const DWORD n = c.count({opt_size(handles)});
         // Chosen by the user and handed to the server as typed. The callback lines print a
         // dwTransid, which is what lets a completion be matched to the line that started it.
         const DWORD transaction = c.value<DWORD>("dwTransactionID");
         const bool want_cancel = c.out("pdwCancelID");
         const bool want = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         // Printed even when the call fails, and then 0 unless the server wrote something else. A
         // later Cancel2 can take the number by reference from this call's out values.
         DWORD cancel = 0;
         HRESULT* errors = nullptr;
         const HRESULT hr =
             as<IOPCAsyncIO2>(p)->Read(n, opt_data(handles), transaction,
                                       want_cancel ? &cancel : nullptr, want ? &errors : nullptr);
         const TaskPtr<HRESULT> e(errors);
         if (want_cancel) {
             c.out_json["pdwCancelID"] = cancel;
         }
         if (want) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    {"IOPCAsyncIO2", IOPCAsyncIO2::kIID, "Write",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto handles = c.array<OPCHANDLE>("phServer");
         auto values = c.values("pItemValues");
         const DWORD n = c.count({opt_size(handles), opt_size(values)});
         const DWORD transaction = c.value<DWORD>("dwTransactionID");
         const bool want_cancel = c.out("pdwCancelID");
         const bool want = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         std::vector<VARIANT> raw;
         for (const Variant& v : values ? *values : std::vector<Variant>{}) {
             raw.push_back(v.get());
         }
         DWORD cancel = 0;
         HRESULT* errors = nullptr;
         const HRESULT hr = as<IOPCAsyncIO2>(p)->Write(
             n, opt_data(handles), values ? raw.data() : nullptr, transaction,
             want_cancel ? &cancel : nullptr, want ? &errors : nullptr);
         const TaskPtr<HRESULT> e(errors);
         if (want_cancel) {
             c.out_json["pdwCancelID"] = cancel;
         }
         if (want) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    {"IOPCAsyncIO2", IOPCAsyncIO2::kIID, "Refresh2",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const auto source = c.value<OPCDATASOURCE>("dwSource");
         const DWORD transaction = c.value<DWORD>("dwTransactionID");
         // With pdwCancelID=null the server gets a NULL pointer and nothing is printed for it; the
         // refresh then has no number that Cancel2 could be given.
         const bool want = c.out("pdwCancelID");
         if (!c.ok()) {
             return std::nullopt;
         }
         DWORD cancel = 0;
         const HRESULT hr =
             as<IOPCAsyncIO2>(p)->Refresh2(source, transaction, want ? &cancel : nullptr);
         if (want) {
             c.out_json["pdwCancelID"] = cancel;
         }
         return hr;
     }},
    {"IOPCAsyncIO2", IOPCAsyncIO2::kIID, "Cancel2",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const DWORD id = c.value<DWORD>("dwCancelID");
         if (!c.ok()) {
             return std::nullopt;
         }
         return as<IOPCAsyncIO2>(p)->Cancel2(id);
     }},
    {"IOPCAsyncIO2", IOPCAsyncIO2::kIID, "SetEnable",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const BOOL enable = c.value<BOOL>("bEnable");
         if (!c.ok()) {
             return std::nullopt;
         }
         return as<IOPCAsyncIO2>(p)->SetEnable(enable);
     }},
    {"IOPCAsyncIO2", IOPCAsyncIO2::kIID, "GetEnable",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const bool want = c.out("pbEnable");
         if (!c.ok()) {
             return std::nullopt;
         }
         BOOL enable = 0;
         const HRESULT hr = as<IOPCAsyncIO2>(p)->GetEnable(want ? &enable : nullptr);
         if (want) {
             c.out_json["pbEnable"] = enable;
         }
         return hr;
     }},
    // IConnectionPointContainer, IConnectionPoint
    {"IConnectionPointContainer", IConnectionPointContainer::kIID, "FindConnectionPoint",
     [](void* p, Ctx& c) {
         const IID riid = c.riid("riid");
         const bool want = c.out("ppCP");
         return interface_out(c, "ppCP", want, [&](IUnknown** out) {
             // The connection point is held in its own type for the call and then passed on as an
             // IUnknown. bind() finds its IConnectionPoint again through learn_faces, so Advise
             // can be called on the new name right away.
             IConnectionPoint* cp = nullptr;
             const HRESULT hr = as<IConnectionPointContainer>(p)->FindConnectionPoint(
                 riid, out ? &cp : nullptr);
             if (out != nullptr) {
                 *out = cp;
             }
             return hr;
         });
     }},
    {"IConnectionPointContainer", IConnectionPointContainer::kIID, "EnumConnectionPoints",
     [](void* p, Ctx& c) {
         const bool want = c.out("ppEnum");
         return interface_out(c, "ppEnum", want, [&](IUnknown** out) {
             IEnumConnectionPoints* e = nullptr;
             const HRESULT hr =
                 as<IConnectionPointContainer>(p)->EnumConnectionPoints(out ? &e : nullptr);
             if (out != nullptr) {
                 *out = e;
             }
             return hr;
         });
     }},
    {"IConnectionPoint", IConnectionPoint::kIID, "GetConnectionInterface",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const bool want = c.out("pIID");
         if (!c.ok()) {
             return std::nullopt;
         }
         IID iid{};
         const HRESULT hr = as<IConnectionPoint>(p)->GetConnectionInterface(want ? &iid : nullptr);
         // Printed by name when the IID is in kInterfaces. After a failed call iid may still be
         // all zeros, which is printed in GUID form.
         if (want) {
             c.out_json["pIID"] = iid_json(iid);
         }
         return hr;
     }},
    {"IConnectionPoint", IConnectionPoint::kIID, "GetConnectionPointContainer",
     [](void* p, Ctx& c) {
         const bool want = c.out("ppCPC");
         return interface_out(c, "ppCPC", want, [&](IUnknown** out) {
             IConnectionPointContainer* cpc = nullptr;
             const HRESULT hr =
                 as<IConnectionPoint>(p)->GetConnectionPointContainer(out ? &cpc : nullptr);
             if (out != nullptr) {
                 *out = cpc;
             }
             return hr;
         });
     }},
    {"IConnectionPoint", IConnectionPoint::kIID, "Advise",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // Usually the shell's own object, typed as the word sink; omitted, it is NULL. The
         // pointer is borrowed from the binding: a server that keeps the sink has to take a
         // reference of its own, as COM asks.
         IUnknown* sink = c.object("pUnkSink");
         const bool want = c.out("pdwCookie");
         if (!c.ok()) {
             return std::nullopt;
         }
         DWORD cookie = 0;
         // Callback lines can begin to appear before this call's own result line, because the
         // result is printed after the method has returned.
         const HRESULT hr = as<IConnectionPoint>(p)->Advise(sink, want ? &cookie : nullptr);
         if (want) {
             c.out_json["pdwCookie"] = cookie;
         }
         return hr;
     }},
    {"IConnectionPoint", IConnectionPoint::kIID, "Unadvise",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const DWORD cookie = c.value<DWORD>("dwCookie");
         if (!c.ok()) {
             return std::nullopt;
         }
         return as<IConnectionPoint>(p)->Unadvise(cookie);
     }},
    {"IConnectionPoint", IConnectionPoint::kIID, "EnumConnections",
     [](void* p, Ctx& c) {
         const bool want = c.out("ppEnum");
         return interface_out(c, "ppEnum", want, [&](IUnknown** out) {
             IEnumConnections* e = nullptr;
             const HRESULT hr = as<IConnectionPoint>(p)->EnumConnections(out ? &e : nullptr);
             if (out != nullptr) {
                 *out = e;
             }
             return hr;
         });
     }},
    // The enumerators
    {"IEnumString", IEnumString::kIID, "Next",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const ULONG celt = c.value<ULONG>("celt");
         const bool want = c.out("rgelt");
         const bool want_fetched = c.out("pceltFetched");
         if (celt > kMaxElements && !c.fail("celt: at most 65536")) {
             return std::nullopt;
         }
         if (!c.ok()) {
             return std::nullopt;
         }
         // The shell provides the array, so celt has the same limit as in next_objects. The null
         // start values let unfilled slots be told from strings.
         std::vector<LPOLESTR> strings(celt, nullptr);
         ULONG fetched = 0;
         const HRESULT hr = as<IEnumString>(p)->Next(celt, want ? strings.data() : nullptr,
                                                     want_fetched ? &fetched : nullptr);
         Json a = Json::array();
         for (LPOLESTR s : strings) {
             // Takes each string over, null ones included, so all of them are freed even though
             // only the filled slots are printed. The loop covers celt slots and does not depend
             // on fetched, which stays 0 if pceltFetched was passed as null.
             const TaskPtr<OLECHAR> owner(s);
             if (s != nullptr) {
                 a.push_back(text_json(s));
             }
         }
         if (want) {
             c.out_json["rgelt"] = a;
         }
         if (want_fetched) {
             c.out_json["pceltFetched"] = fetched;
         }
         return hr;
     }},
    {"IEnumString", IEnumString::kIID, "Skip", skip<IEnumString>},
    {"IEnumString", IEnumString::kIID, "Reset", reset<IEnumString>},
    {"IEnumString", IEnumString::kIID, "Clone", clone<IEnumString>},
    {"IEnumUnknown", IEnumUnknown::kIID, "Next", next_objects<IEnumUnknown, IUnknown>},
    {"IEnumUnknown", IEnumUnknown::kIID, "Skip", skip<IEnumUnknown>},
    {"IEnumUnknown", IEnumUnknown::kIID, "Reset", reset<IEnumUnknown>},
    {"IEnumUnknown", IEnumUnknown::kIID, "Clone", clone<IEnumUnknown>},
    {"IEnumConnectionPoints", IEnumConnectionPoints::kIID, "Next",
     next_objects<IEnumConnectionPoints, IConnectionPoint>},
    {"IEnumConnectionPoints", IEnumConnectionPoints::kIID, "Skip", skip<IEnumConnectionPoints>},
    {"IEnumConnectionPoints", IEnumConnectionPoints::kIID, "Reset", reset<IEnumConnectionPoints>},
    {"IEnumConnectionPoints", IEnumConnectionPoints::kIID, "Clone", clone<IEnumConnectionPoints>},
    {"IEnumConnections", IEnumConnections::kIID, "Next",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const ULONG celt = c.value<ULONG>("celt");
         const bool want = c.out("rgelt");
         const bool want_fetched = c.out("pceltFetched");
         if (celt > kMaxElements && !c.fail("celt: at most 65536")) {
             return std::nullopt;
         }
         if (!c.ok()) {
             return std::nullopt;
         }
         // Null pUnk marks a slot the server did not fill; the loop below skips those.
         std::vector<CONNECTDATA> data(celt, CONNECTDATA{nullptr, 0});
         ULONG fetched = 0;
         const HRESULT hr = as<IEnumConnections>(p)->Next(celt, want ? data.data() : nullptr,
                                                          want_fetched ? &fetched : nullptr);
         Json a = Json::array();
         for (const CONNECTDATA& d : data) {
             if (d.pUnk != nullptr) {
                 Json e = Json::object();
                 // Each sink comes with a reference that now goes to a binding under a generated
                 // name. It lasts until the name is released or the shell ends.
                 e["pUnk"] = c.bind(d.pUnk, false);
                 e["dwCookie"] = d.dwCookie;
                 a.push_back(std::move(e));
             }
         }
         if (want) {
             c.out_json["rgelt"] = a;
         }
         if (want_fetched) {
             c.out_json["pceltFetched"] = fetched;
         }
         return hr;
     }},
    {"IEnumConnections", IEnumConnections::kIID, "Skip", skip<IEnumConnections>},
    {"IEnumConnections", IEnumConnections::kIID, "Reset", reset<IEnumConnections>},
    {"IEnumConnections", IEnumConnections::kIID, "Clone", clone<IEnumConnections>},
    {"IEnumOPCItemAttributes", IEnumOPCItemAttributes::kIID, "Next",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // Not limited as in the other Next rows, because here the server allocates the array and
         // the shell sets aside nothing in proportion to celt.
         const ULONG celt = c.value<ULONG>("celt");
         const bool want = c.out("ppItemArray");
         const bool want_fetched = c.out("pceltFetched");
         if (!c.ok()) {
             return std::nullopt;
         }
         OPCITEMATTRIBUTES* items = nullptr;
         ULONG fetched = 0;
         const HRESULT hr = as<IEnumOPCItemAttributes>(p)->Next(
             celt, want ? &items : nullptr, want_fetched ? &fetched : nullptr);
         // Frees the array after printing; the strings, blobs and values inside belong to
         // attributes_json while it runs.
         const TaskPtr<OPCITEMATTRIBUTES> owner(items);
         // Without the count the number handed out is unknown: none are read then.
         const Json a = attributes_json(items, want_fetched ? fetched : 0);
         if (want) {
             c.out_json["ppItemArray"] = a;
         }
         if (want_fetched) {
             c.out_json["pceltFetched"] = fetched;
         }
         return hr;
     }},
    {"IEnumOPCItemAttributes", IEnumOPCItemAttributes::kIID, "Skip",
     skip<IEnumOPCItemAttributes>},
    {"IEnumOPCItemAttributes", IEnumOPCItemAttributes::kIID, "Reset",
     reset<IEnumOPCItemAttributes>},
    {"IEnumOPCItemAttributes", IEnumOPCItemAttributes::kIID, "Clone",
     clone<IEnumOPCItemAttributes>},
    // IOPCEventServer
    {"IOPCEventServer", IOPCEventServer::kIID, "GetStatus",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const bool want = c.out("ppEventServerStatus");
         if (!c.ok()) {
             return std::nullopt;
         }
         OPCEVENTSERVERSTATUS* s = nullptr;
         const HRESULT hr = as<IOPCEventServer>(p)->GetStatus(want ? &s : nullptr);
         // As in the data server's GetStatus, the structure and its vendor string are separate
         // allocations with an owner each, and s is tested before its member is read.
         const TaskPtr<OPCEVENTSERVERSTATUS> owner(s);
         const TaskPtr<char16_t> vendor(s != nullptr ? s->szVendorInfo : nullptr);
         if (want) {
             c.out_json["ppEventServerStatus"] = s != nullptr ? event_status_json(*s) : Json();
         }
         return hr;
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "CreateEventSubscription",
     [](void* p, Ctx& c) {
         const BOOL active = c.value<BOOL>("bActive");
         const DWORD buffer = c.value<DWORD>("dwBufferTime");
         const DWORD max_size = c.value<DWORD>("dwMaxSize");
         const OPCHANDLE client = c.value<OPCHANDLE>("hClientSubscription");
         const IID riid = c.riid("riid");
         const bool want = c.out("ppUnk");
         const bool want_buffer = c.out("pdwRevisedBufferTime");
         const bool want_max = c.out("pdwRevisedMaxSize");
         // Live in this frame because the lambda, run inside interface_out, fills them. The
         // revised values are worth reading, since the server may grant another buffer time or
         // size than was asked for.
         DWORD revised_buffer = 0;
         DWORD revised_max = 0;
         return interface_out(c, "ppUnk", want, [&](IUnknown** out) {
             const HRESULT hr = as<IOPCEventServer>(p)->CreateEventSubscription(
                 active, buffer, max_size, client, riid, out,
                 want_buffer ? &revised_buffer : nullptr, want_max ? &revised_max : nullptr);
             if (want_buffer) {
                 c.out_json["pdwRevisedBufferTime"] = revised_buffer;
             }
             if (want_max) {
                 c.out_json["pdwRevisedMaxSize"] = revised_max;
             }
             return hr;
         });
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "QueryAvailableFilters",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const bool want = c.out("pdwFilterMask");
         if (!c.ok()) {
             return std::nullopt;
         }
         DWORD mask = 0;
         const HRESULT hr = as<IOPCEventServer>(p)->QueryAvailableFilters(want ? &mask : nullptr);
         if (want) {
             c.out_json["pdwFilterMask"] = mask;
         }
         return hr;
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "QueryEventCategories",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const DWORD type = c.value<DWORD>("dwEventType");
         const bool want_count = c.out("pdwCount");
         const bool want_ids = c.out("ppdwEventCategories");
         const bool want_descs = c.out("ppszEventCategoryDescs");
         if (!c.ok()) {
             return std::nullopt;
         }
         // One count serves two arrays. If the user passes pdwCount=null there is no way to know
         // how long they are, so both are printed as empty arrays and nothing in them is read.
         DWORD n = 0;
         DWORD* ids = nullptr;
         LPWSTR* descs = nullptr;
         const HRESULT hr = as<IOPCEventServer>(p)->QueryEventCategories(
             type, want_count ? &n : nullptr, want_ids ? &ids : nullptr,
             want_descs ? &descs : nullptr);
         // Owners of the two arrays; the description strings are freed separately as they are
         // printed.
         const TaskPtr<DWORD> ids_owner(ids);
         const TaskPtr<LPWSTR> descs_owner(descs);
         if (want_count) {
             c.out_json["pdwCount"] = n;
         }
         if (want_ids) {
             c.out_json["ppdwEventCategories"] = dwords_json(ids, want_count ? n : 0);
         }
         if (want_descs) {
             c.out_json["ppszEventCategoryDescs"] = take_texts_json(descs, want_count ? n : 0);
         }
         return hr;
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "QueryConditionNames",
     [](void* p, Ctx& c) {
         // Has to be read before names_out is called, because ok() in there would otherwise report
         // dwEventCategory as a name the method does not have.
         const DWORD category = c.value<DWORD>("dwEventCategory");
         return names_out(c, "ppszConditionNames", [&](DWORD* n, LPWSTR** names) {
             return as<IOPCEventServer>(p)->QueryConditionNames(category, n, names);
         });
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "QuerySubConditionNames",
     [](void* p, Ctx& c) {
         // The optional stays in this frame while the lambda passes its characters on. Omitted,
         // the server gets NULL, which is not the same as an empty name.
         auto condition = c.text("szConditionName");
         return names_out(c, "ppszSubConditionNames", [&](DWORD* n, LPWSTR** names) {
             return as<IOPCEventServer>(p)->QuerySubConditionNames(
                 condition ? condition->data() : nullptr, n, names);
         });
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "QuerySourceConditions",
     [](void* p, Ctx& c) {
         auto source = c.text("szSource");
         return names_out(c, "ppszConditionNames", [&](DWORD* n, LPWSTR** names) {
             return as<IOPCEventServer>(p)->QuerySourceConditions(
                 source ? source->data() : nullptr, n, names);
         });
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "GetConditionState",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto source = c.text("szSource");
         auto condition = c.text("szConditionName");
         auto ids = c.array<DWORD>("pdwAttributeIDs");
         // The count has another name than dwCount here, and the array may be left out altogether;
         // the method then gets 0 and NULL, and the state is printed with an empty list of
         // attribute IDs.
         const DWORD n = c.count_of("dwNumEventAttrs", {opt_size(ids)});
         const bool want = c.out("ppConditionState");
         if (!c.ok()) {
             return std::nullopt;
         }
         OPCCONDITIONSTATE* state = nullptr;
         const HRESULT hr = as<IOPCEventServer>(p)->GetConditionState(
             source ? source->data() : nullptr, condition ? condition->data() : nullptr, n,
             opt_data(ids), want ? &state : nullptr);
         // The structure owns further memory, so it goes through ConditionStateFree and not
         // through a TaskPtr. It is destroyed at the end of the lambda, after the state has been
         // printed.
         const std::unique_ptr<OPCCONDITIONSTATE, ConditionStateFree> owner(state);
         if (want) {
             c.out_json["ppConditionState"] =
                 state != nullptr
                     ? condition_state_json(*state, ids ? std::span<const DWORD>(*ids)
                                                        : std::span<const DWORD>())
                     : Json();
         }
         return hr;
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "EnableConditionByArea",
     [](void* p, Ctx& c) {
         // The four Enable and Disable rows differ in the names of their arguments and in the
         // method called; reading, checking and counting are done in names_in.
         return names_in(c, "dwNumAreas", "pszAreas", [&](DWORD n, LPWSTR* names) {
             return as<IOPCEventServer>(p)->EnableConditionByArea(n, names);
         });
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "EnableConditionBySource",
     [](void* p, Ctx& c) {
         return names_in(c, "dwNumSources", "pszSources", [&](DWORD n, LPWSTR* names) {
             return as<IOPCEventServer>(p)->EnableConditionBySource(n, names);
         });
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "DisableConditionByArea",
     [](void* p, Ctx& c) {
         return names_in(c, "dwNumAreas", "pszAreas", [&](DWORD n, LPWSTR* names) {
             return as<IOPCEventServer>(p)->DisableConditionByArea(n, names);
         });
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "DisableConditionBySource",
     [](void* p, Ctx& c) {
         return names_in(c, "dwNumSources", "pszSources", [&](DWORD n, LPWSTR* names) {
             return as<IOPCEventServer>(p)->DisableConditionBySource(n, names);
         });
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "AckCondition",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto by = c.text("szAcknowledgerID");
         auto comment = c.text("szComment");
         // Sources, conditions, times and cookies are parallel arrays: element i of each describes
         // the same condition. A null among the strings is kept as a NULL element so that this
         // holds.
         auto sources = c.texts("pszSource");
         auto conditions = c.texts("pszConditionName");
         auto times = c.filetimes("pftActiveTime");
         // Times and cookies are best taken over from the event or state being acknowledged: times
         // may be typed back as the text the shell prints, cookies as plain numbers.
         auto cookies = c.array<DWORD>("pdwCookie");
         // A typed dwCount is held against the shortest array: with two sources, conditions and
         // times but one cookie, dwCount=2 is refused. Arrays left out do not take part and are
         // sent as NULL.
         const DWORD n = c.count({sources ? sources->pointers.size() : SIZE_MAX,
                                  conditions ? conditions->pointers.size() : SIZE_MAX,
                                  opt_size(times), opt_size(cookies)});
         const bool want = c.out("ppErrors");
         if (!c.ok()) {
             return std::nullopt;
         }
         HRESULT* errors = nullptr;
         const HRESULT hr = as<IOPCEventServer>(p)->AckCondition(
             n, by ? by->data() : nullptr, comment ? comment->data() : nullptr,
             sources ? sources->pointers.data() : nullptr,
             conditions ? conditions->pointers.data() : nullptr, opt_data(times),
             opt_data(cookies), want ? &errors : nullptr);
         const TaskPtr<HRESULT> e(errors);
         if (want) {
             c.out_json["ppErrors"] = hresults_json(errors, n);
         }
         return hr;
     }},
    {"IOPCEventServer", IOPCEventServer::kIID, "CreateAreaBrowser",
     [](void* p, Ctx& c) {
         const IID riid = c.riid("riid");
         const bool want = c.out("ppUnk");
         return interface_out(c, "ppUnk", want, [&](IUnknown** out) {
             return as<IOPCEventServer>(p)->CreateAreaBrowser(riid, out);
         });
     }},
    // IOPCEventSubscriptionMgt
    {"IOPCEventSubscriptionMgt", IOPCEventSubscriptionMgt::kIID, "SetFilter",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // The shell adds no defaults: an omitted severity bound is sent as 0, unlike the option
         // defaults of 1 and 1000 used for the command line. To see the whole range,
         // dwHighSeverity has to be given.
         const DWORD types = c.value<DWORD>("dwEventType");
         auto categories = c.array<DWORD>("pdwEventCategories");
         // The three lists are independent, so each has its own count that is checked against its
         // own array. A category list of 2 and an area list of 5 do not limit each other.
         const DWORD num_categories = c.count_of("dwNumCategories", {opt_size(categories)});
         const DWORD low = c.value<DWORD>("dwLowSeverity");
         const DWORD high = c.value<DWORD>("dwHighSeverity");
         auto areas = c.texts("pszAreaList");
         const DWORD num_areas =
             c.count_of("dwNumAreas", {areas ? areas->pointers.size() : SIZE_MAX});
         auto sources = c.texts("pszSourceList");
         const DWORD num_sources =
             c.count_of("dwNumSources", {sources ? sources->pointers.size() : SIZE_MAX});
         if (!c.ok()) {
             return std::nullopt;
         }
         return as<IOPCEventSubscriptionMgt>(p)->SetFilter(
             types, num_categories, opt_data(categories), low, high, num_areas,
             areas ? areas->pointers.data() : nullptr, num_sources,
             sources ? sources->pointers.data() : nullptr);
     }},
    {"IOPCEventSubscriptionMgt", IOPCEventSubscriptionMgt::kIID, "SelectReturnedAttributes",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const DWORD category = c.value<DWORD>("dwEventCategory");
         // The parameter's name looks like a single number, but it takes an array. Its count is
         // the plain dwCount, whereas GetConditionState calls its own dwNumEventAttrs.
         auto ids = c.array<DWORD>("dwAttributeIDs");
         const DWORD n = c.count({opt_size(ids)});
         if (!c.ok()) {
             return std::nullopt;
         }
         return as<IOPCEventSubscriptionMgt>(p)->SelectReturnedAttributes(category, n,
                                                                          opt_data(ids));
     }},
    {"IOPCEventSubscriptionMgt", IOPCEventSubscriptionMgt::kIID, "GetReturnedAttributes",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const DWORD category = c.value<DWORD>("dwEventCategory");
         const bool want_count = c.out("pdwCount");
         const bool want_ids = c.out("ppdwAttributeIDs");
         if (!c.ok()) {
             return std::nullopt;
         }
         // Passed as NULL if the user wants no count, and then stays 0, so the IDs are not read
         // and the array is printed empty. The owner below frees the array in either case.
         DWORD n = 0;
         DWORD* ids = nullptr;
         const HRESULT hr = as<IOPCEventSubscriptionMgt>(p)->GetReturnedAttributes(
             category, want_count ? &n : nullptr, want_ids ? &ids : nullptr);
         const TaskPtr<DWORD> owner(ids);
         if (want_count) {
             c.out_json["pdwCount"] = n;
         }
         if (want_ids) {
             c.out_json["ppdwAttributeIDs"] = dwords_json(ids, want_count ? n : 0);
         }
         return hr;
     }},
    {"IOPCEventSubscriptionMgt", IOPCEventSubscriptionMgt::kIID, "Refresh",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // The number of a connection, such as the pdwCookie that an Advise of the shell's sink
         // put out; a reference to that out value saves typing it.
         const DWORD connection = c.value<DWORD>("dwConnection");
         if (!c.ok()) {
             return std::nullopt;
         }
         return as<IOPCEventSubscriptionMgt>(p)->Refresh(connection);
     }},
    {"IOPCEventSubscriptionMgt", IOPCEventSubscriptionMgt::kIID, "CancelRefresh",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         const DWORD connection = c.value<DWORD>("dwConnection");
         if (!c.ok()) {
             return std::nullopt;
         }
         return as<IOPCEventSubscriptionMgt>(p)->CancelRefresh(connection);
     }},
    {"IOPCEventSubscriptionMgt", IOPCEventSubscriptionMgt::kIID, "GetState",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         // The order of these names is also that of want, of the arguments in the call and of
         // values below, so a change to one has to be made in all four.
         const char* names[] = {"pbActive", "pdwBufferTime", "pdwMaxSize",
                                "phClientSubscription"};
         bool want[4];
         for (int i = 0; i < 4; ++i) {
             want[i] = c.out(names[i]);
         }
         if (!c.ok()) {
             return std::nullopt;
         }
         BOOL active = 0;
         DWORD buffer = 0;
         DWORD max_size = 0;
         OPCHANDLE client = 0;
         const HRESULT hr = as<IOPCEventSubscriptionMgt>(p)->GetState(
             want[0] ? &active : nullptr, want[1] ? &buffer : nullptr,
             want[2] ? &max_size : nullptr, want[3] ? &client : nullptr);
         const Json values[] = {active, buffer, max_size, client};
         for (int i = 0; i < 4; ++i) {
             if (want[i]) {
                 c.out_json[names[i]] = values[i];
             }
         }
         return hr;
     }},
    {"IOPCEventSubscriptionMgt", IOPCEventSubscriptionMgt::kIID, "SetState",
     [](void* p, Ctx& c) -> std::optional<HRESULT> {
         auto active = c.in_pointer<BOOL>("pbActive");
         auto buffer = c.in_pointer<DWORD>("pdwBufferTime");
         auto max_size = c.in_pointer<DWORD>("pdwMaxSize");
         // Passed by value, unlike the three settings above: omitted, it is sent as 0 and not as
         // "leave as it is". A line that changes only the buffer time therefore also sends a
         // client handle, and should repeat the one in use.
         const OPCHANDLE client = c.value<OPCHANDLE>("hClientSubscription");
         const bool want_buffer = c.out("pdwRevisedBufferTime");
         const bool want_max = c.out("pdwRevisedMaxSize");
         if (!c.ok()) {
             return std::nullopt;
         }
         DWORD revised_buffer = 0;
         DWORD revised_max = 0;
         const HRESULT hr = as<IOPCEventSubscriptionMgt>(p)->SetState(
             opt_ptr(active), opt_ptr(buffer), opt_ptr(max_size), client,
             want_buffer ? &revised_buffer : nullptr, want_max ? &revised_max : nullptr);
         if (want_buffer) {
             c.out_json["pdwRevisedBufferTime"] = revised_buffer;
         }
         if (want_max) {
             c.out_json["pdwRevisedMaxSize"] = revised_max;
         }
         return hr;
     }},
};

// Turns one data callback into a line. The pointers in cb are read before this returns, so nothing
// refers to the server's arrays afterwards. The member names are those of the callback's
// parameters, which is why the master error has one name for reads and changes and another for
// writes.
Json callback_json(const Callback& cb) {
    Json j = Json::object();
    j["callback"] = cb.name;
    j["dwTransid"] = cb.transid;
    j["hGroup"] = cb.group;
    const std::string_view name = cb.name;
    if (name == "OnDataChange" || name == "OnReadComplete") {
        j["hrMasterquality"] = result_hex(cb.master_quality);
        j["hrMastererror"] = result_hex(cb.master_error);
    } else if (name == "OnWriteComplete") {
        j["hrMastererr"] = result_hex(cb.master_error);
    }
    // A cancel notice concerns a transaction and not items, so the line ends here without dwCount
    // and items.
    if (name == "OnCancelComplete") {
        return j;
    }
    j["dwCount"] = cb.count;
    Json items = Json::array();
    for (DWORD i = 0; i < cb.count; ++i) {
        Json e = Json::object();
        // Each array is tested on its own, because not every kind of callback has all of them. A
        // callback with client handles and errors alone gives items with just hClient and result,
        // and no members set to null.
        if (cb.client_handles != nullptr) {
            e["hClient"] = cb.client_handles[i];
        }
        if (cb.values != nullptr) {
            e["vt"] = cb.values[i].vt;
            e["value"] = variant_json(cb.values[i]);
        }
        if (cb.qualities != nullptr) {
            e["quality"] = cb.qualities[i];
        }
        if (cb.timestamps != nullptr) {
            e["timestamp"] = timestamp_json(cb.timestamps[i]);
        }
        if (cb.errors != nullptr) {
            e["result"] = result_hex(cb.errors[i]);
        }
        items.push_back(std::move(e));
    }
    j["items"] = std::move(items);
    return j;
}

// One OnEvent: the events in "pEvents" by member name. Which attributes a subscription
// returns is the caller's choice, so the attributes carry no IDs here.
Json event_callback_json(const EventCallback& cb) {
    Json j = Json::object();
    j["callback"] = "OnEvent";
    j["hClientSubscription"] = cb.subscription;
    j["bRefresh"] = cb.refresh != 0;
    j["bLastRefresh"] = cb.last_refresh != 0;
    j["dwCount"] = cb.count;
    // A missing array is printed as null even if the count is not 0, so the line shows what the
    // server sent and no element is read.
    if (cb.events == nullptr) {
        j["pEvents"] = nullptr;
        return j;
    }
    Json events = Json::array();
    for (DWORD i = 0; i < cb.count; ++i) {
        Json e = Json::object();
        // The empty list stands for the attribute IDs, which are not known at this point.
        add_event_members(cb.events[i], {}, &e);
        events.push_back(std::move(e));
    }
    j["pEvents"] = std::move(events);
    return j;
}

}  // namespace

// Sets up the names a session starts with: server, ae if there is an event server, and sink if it
// could be made. server must not be null, because learn_faces queries it without a test; events
// may be. The print function is stored before the sink exists, so a callback cannot find it unset.
Shell::Shell(IOPCServer* server, std::function<void(const std::string&)> print,
             IOPCEventServer* events)
    : output_(std::make_shared<Output>()) {
    output_->print = std::move(print);
    bound_["server"] = Binding{ComPtr<IUnknown>(server), Json::object(), {}};
    learn_faces(bound_["server"]);
    if (events != nullptr) {
        bound_["ae"] = Binding{ComPtr<IUnknown>(events), Json::object(), {}};
        learn_faces(bound_["ae"]);
    }
    // Captures the shared Output and not the shell. A server may keep the sink longer than the
    // shell lives, and a callback then still finds a valid lock and flag. The flag is read under
    // the lock that the destructor sets it under, so print does not run once the destructor is
    // through.
    const auto print_line = [output = output_](const std::string& text) {
        std::lock_guard<std::mutex> guard(output->lock);
        if (output->open) {
            output->print(text);
        }
    };
    // One object takes both kinds of callbacks, so the same word sink serves data groups and event
    // subscriptions. Both functions build the whole line first and take the lock only to print it.
    const ComPtr<DataSink> sink = make_com<DataSink>(
        [print_line](const Callback& c) { print_line(json_line(callback_json(c))); },
        [print_line](const EventCallback& c) { print_line(json_line(event_callback_json(c))); });
    // Creation can fail, and the shell then works without callbacks: an Advise with pUnkSink=sink
    // reports that sink is not a bound interface.
    if (sink) {
        bound_["sink"] = Binding{
            ComPtr<IUnknown>(static_cast<IOPCDataCallback*>(sink.get())), Json::object(), {}};
        learn_faces(bound_["sink"]);
    }
}

Shell::~Shell() {
    // Releases the objects before the lock is taken. A callback that arrives while the server lets
    // go of them can still get the lock and print, and does not have to wait for this thread.
    bound_.clear();
    std::lock_guard<std::mutex> guard(output_->lock);
    output_->open = false;  // a late callback prints nothing
}

void Shell::emit(const Json& line) {
    // The text is made before the lock is taken, so a callback on another thread waits for the
    // printing at most. One lock for results and callbacks keeps two lines from being mixed. The
    // open flag is not asked, as this runs only while the shell exists.
    const std::string text = json_line(line);
    std::lock_guard<std::mutex> guard(output_->lock);
    output_->print(text);
}

// Prints an error as a line of its own and returns false, so callers can report and fail in one
// statement. Column 0 means that no position is known and leaves the member out; parse errors are
// the ones that pass a position.
bool Shell::error(const std::string& why, std::size_t column) {
    Json j = Json::object();
    j["error"] = why;
    if (column != 0) {
        j["column"] = column;
    }
    emit(j);
    return false;
}

// Runs one line and answers whether it succeeded; every failure has been printed by then. A parse
// error, an unknown name and a failing HRESULT all count as failures, an empty line as success.
bool Shell::execute(std::string_view line) {
    bool ok = false;
    // The work runs inside guard_allocation, which reports running out of memory as a failed
    // HRESULT, so one oversized line ends in an error line and not in the end of the session. The
    // returns inside leave just the lambda, which is why the result travels through ok.
    const HRESULT hr = guard_allocation([&] {
        const ShellParse parsed = parse_shell_line(line);
        if (!parsed.ok) {
            ok = error(parsed.error, parsed.column);
            return;
        }
        const ShellCall& c = parsed.call;
        switch (c.kind) {
            case ShellCall::Kind::Empty:
                ok = true;
                return;
            case ShellCall::Kind::Wait: {
                // No lock is held while this sleeps, so callbacks can print in the meantime; this
                // is how a script gives them time. The wait's own line comes out afterwards and
                // marks the end of the pause.
                std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
                Json j = Json::object();
                j["wait"] = c.wait_ms;
                emit(j);
                ok = true;
                return;
            }
            case ShellCall::Kind::Release: {
                // Drops the object together with its out values, so references to the name fail
                // from here on. The starting names can be released too: after releasing server,
                // calls without a target report that server is not bound. An object still held
                // under another name stays alive through that one.
                if (bound_.erase(c.target) == 0) {
                    ok = error("release: nothing is bound to " + c.target);
                    return;
                }
                Json j = Json::object();
                j["release"] = c.target;
                emit(j);
                ok = true;
                return;
            }
            case ShellCall::Kind::Call:
                ok = call(c);
                return;
        }
    });
    if (FAILED(hr)) {
        return error("out of memory");
    }
    return ok;
}

// Asks the object for the interface of each method in the table and keeps the pointers that come
// back, so that a later call can see which methods apply without querying again. It has to be run
// whenever a binding gets a new object; the faces of the one before are cleared first.
void Shell::learn_faces(Binding& binding) {
    binding.faces.clear();
    for (const Method& m : kMethods) {
        // Many rows share an interface, for example the six of IOPCServer, so a row whose
        // interface is already in the list is passed over.
        const bool known = std::any_of(binding.faces.begin(), binding.faces.end(),
                                       [&](const auto& f) { return f.first == m.iid; });
        ComPtr<IUnknown> face;
        // IUnknown is taken from the binding as it stands. A QueryInterface typed by the user thus
        // goes to the pointer the server handed out and not to one the shell obtained itself.
        if (!known && m.iid == IUnknown::kIID) {
            binding.faces.emplace_back(m.iid, binding.object);  // QueryInterface is the object's
        } else if (!known && SUCCEEDED(binding.object->QueryInterface(m.iid, face.put_void())) &&
                   face) {
            binding.faces.emplace_back(m.iid, std::move(face));
        }
    }
}

// Runs one method on one bound object. Everything up to method->run works on the shell's side
// only, so a wrong name or argument gives an error line with no hr; a line with hr means that the
// server was called.
bool Shell::call(const ShellCall& call) {
    const std::string target = call.target.empty() ? "server" : call.target;
    const auto found = bound_.find(target);
    // A name may exist without an object, if it was made to hold out values alone. It is refused
    // as a target in the same way as an unknown name.
    if (found == bound_.end() || !found->second.object) {
        return error(target + " is not a bound interface");
    }
    // Hold the object: the call may rebind its name.
    const ComPtr<IUnknown> object = found->second.object;
    const Method* method = nullptr;
    ComPtr<IUnknown> face;
    bool known = false;
    for (const Method& m : kMethods) {
        // An interface qualifier narrows the search to that interface's rows. Without one, Next
        // fits five rows, and the faces below decide which of them belongs to the object.
        if (call.method != m.name || (!call.interface.empty() && call.interface != m.interface)) {
            continue;
        }
        // Remembers that the name exists somewhere in the table, which separates the two messages
        // below: a method unknown to the shell, and a known one that this object does not offer.
        known = true;
        // The object's interface for the method, as the shell got it when binding the object.
        for (const auto& f : found->second.faces) {
            if (f.first == m.iid) {
                // Copies the pointer with a reference of its own, so it stays valid if the call
                // rebinds the target's name and its faces are replaced.
                face = f.second;
            }
        }
        if (face) {
            method = &m;
            break;
        }
    }
    if (!known) {
        return error((call.interface.empty() ? "" : call.interface + "::") + call.method +
                     " is not a method the shell knows");
    }
    if (method == nullptr) {
        return error(target + " does not answer the interface of " + call.method);
    }
    ShellCallContext ctx(*this, call);
    const std::optional<HRESULT> hr = method->run(face.get(), ctx);
    // No HRESULT means that an argument was refused and nothing was called. The context then holds
    // the first reason, because ok() returns false only with an error recorded. No binding has
    // been changed at this point.
    if (!hr) {
        return error(call.method + ": " + ctx.error());
    }
    // Reached when the method has no interface to give or gave none. After AddGroup as g fails, g
    // holds just the out values: they can be referenced, but a call on g says that it is not a
    // bound interface.
    if (!call.as.empty() && !ctx.as_bound()) {
        // The out values alone, for references.
        Binding& b = bound_[call.as];
        b.object.reset();
        b.out = ctx.out_json;
    } else if (ctx.as_bound()) {
        // bind() has already put the object and its faces under this name, so just the out values
        // are added. One name then serves both uses: after AddGroup as g, methods are called on g,
        // and a reference to g's phServerGroup gives the handle that RemoveGroup takes.
        bound_[call.as].out = ctx.out_json;
    }
    // Built for failed calls too, with the out values as they stand, so the user sees what the
    // server wrote along with its failure.
    Json j = Json::object();
    j["call"] = call.method;
    j["hr"] = result_hex(*hr);
    j["hrName"] = hresult_name(*hr);
    j["out"] = ctx.out_json;
    emit(j);
    // Judged by the sign of the HRESULT, so S_FALSE, which an enumerator answers at its end, still
    // counts as success for the exit code.
    return SUCCEEDED(*hr);
}

int run_shell(IOPCServer* server, std::FILE* in, std::FILE* out, IOPCEventServer* events,
              const std::atomic<bool>* stop) {
    // The shell lives as long as this function. Its destructor closes the output on return, so a
    // late callback cannot write to out after the caller has closed it.
    Shell shell(
        server,
        [out](const std::string& line) {
            std::fputs(line.c_str(), out);
            std::fputc('\n', out);
            // Flushed after each line, so a program reading the output through a pipe gets a
            // result before it sends the next command, and callback lines do not sit in the
            // buffer.
            std::fflush(out);
        },
        events);
    bool good = true;
    std::string line;
    // Reads by character, so a line may have any length. The assignment in the header's last part
    // runs on continue as well.
    for (int c = std::fgetc(in);; c = std::fgetc(in)) {
        // Tested after a character has been read, so setting stop does not itself end a read that
        // is waiting for input. A line that was only partly read when stop is seen is dropped and
        // not run.
        if (stop != nullptr && stop->load()) {
            break;
        }
        if (c == EOF || c == '\n') {
            // Runs a last line that has no newline at its end, but does not run an additional
            // empty one when the input ends right after a newline. Empty lines in between do go to
            // execute, which accepts them.
            if (!line.empty() || c != EOF) {
                // execute stands first so that it runs even after an earlier failure; with the
                // operands swapped, the first failing line would keep all later ones from being
                // run. One failure is enough for the exit code 1.
                good = shell.execute(line) && good;
            }
            line.clear();
            if (c == EOF) {
                break;
            }
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    return good ? 0 : 1;
}

}  // namespace opc_tool
