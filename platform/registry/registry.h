// The registry: keys and typed values under HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT, kept in one
// text file in the usual registry export format (platform/registry/registry_file.h).
//
// The file is named by CALVEX_REGISTRY (default /var/lib/calvex/registry.reg); Registry::at names
// one explicitly. A missing file is an empty registry; the directory is made at the first write.
//
// Several processes may share the file:
// - Every call sees the file as it is now: a change by another process (or an operator's editor)
//   is picked up by the next call.
// - Every change is a read-modify-write under an advisory lock on "<file>.lock", and the new file
//   replaces the old one atomically (temporary file, fsync, rename, fsync of the directory): two
//   writers both keep their values, and a crash leaves the previous file whole.
// - A malformed file is never overwritten: reads and writes fail with HRESULT_BADDB and
//   registry_last_error() names the line ("/var/lib/calvex/registry.reg:12: expected ...").
//
// Key and value names are compared without regard to case (compare_no_case) and keep the case
// they were first written in. All calls are thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "platform/registry/registry_file.h"

using REGSAM = DWORD;

inline constexpr RegHive HKEY_CLASSES_ROOT = RegHive::ClassesRoot;
inline constexpr RegHive HKEY_LOCAL_MACHINE = RegHive::LocalMachine;

// Access rights. Queries need KEY_QUERY_VALUE, enumerating subkeys KEY_ENUMERATE_SUB_KEYS,
// setting and deleting values KEY_SET_VALUE, creating and deleting subkeys KEY_CREATE_SUB_KEY;
// a call without the right fails with E_ACCESSDENIED. The hives themselves allow everything.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_READ_WRITE = KEY_READ | KEY_WRITE;  // 0x2001F
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

// What RegKey::create did.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// The text of the last failed registry call on this thread: what failed and why, with the file
// and line for a malformed file. Empty until a call fails.
std::string registry_last_error();

// One registry file. Objects are shared per path within the process.
class Registry {
  public:
    // The registry kept in `path`.
    static std::shared_ptr<Registry> at(const std::string& path);
    // The registry named by CALVEX_REGISTRY now, or the default file.
    static std::shared_ptr<Registry> default_registry();
    // CALVEX_REGISTRY when set and not empty, else "/var/lib/calvex/registry.reg".
    static std::string default_path();

    explicit Registry(std::string path);
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    const std::string& path() const { return path_; }

    // Reads the file when it changed: S_OK when it is missing or well formed, HRESULT_BADDB when
    // malformed, HRESULT_REGISTRY_IO_FAILED or E_ACCESSDENIED when it cannot be read.
    CALVEX_NODISCARD HRESULT check();

    // For RegKey: `fn` runs on the current tree under the registry's lock.
    template <typename Fn>
    CALVEX_NODISCARD HRESULT read(Fn&& fn) {
        std::lock_guard lock(mutex_);
        const HRESULT hr = refresh();
        return FAILED(hr) ? hr : fn(static_cast<const RegTree&>(tree_));
    }

    // For RegKey: under the file lock, `fn(tree, changed)` changes a freshly read tree and sets
    // `changed`; a successful change is written back atomically.
    template <typename Fn>
    CALVEX_NODISCARD HRESULT modify(Fn&& fn) {
        std::lock_guard lock(mutex_);
        FileLock file_lock;
        RegTree tree;
        HRESULT hr = begin_modify(&file_lock, &tree);
        if (FAILED(hr)) {
            return hr;
        }
        bool changed = false;
        hr = fn(tree, changed);
        if (FAILED(hr) || !changed) {
            return hr;
        }
        const HRESULT written = write(tree);
        return FAILED(written) ? written : hr;
    }

  private:
    struct Identity {
        bool exists = false;
        unsigned long long dev = 0, ino = 0;
        long long size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
        bool operator==(const Identity&) const = default;
    };
    // The lock file's descriptor, held for one change.
    class FileLock {
      public:
        FileLock() = default;
        ~FileLock();
        FileLock(const FileLock&) = delete;
        FileLock& operator=(const FileLock&) = delete;
        int fd = -1;
    };

    CALVEX_NODISCARD HRESULT refresh();
    CALVEX_NODISCARD HRESULT load(RegTree* tree, Identity* identity);
    CALVEX_NODISCARD HRESULT begin_modify(FileLock* lock, RegTree* tree);
    CALVEX_NODISCARD HRESULT write(const RegTree& tree);

    const std::string path_;
    // Lock order: this, then the file's flock. Taken under the server's registry and core
    // locks when a connection reads its settings.
    std::mutex mutex_;
    bool loaded_ = false;
    Identity identity_;
    RegTree tree_;
    HRESULT load_result_ = S_OK;
    std::string load_error_;
};

// An open key, like a registry key handle: opened with some access rights, closed by its
// destructor. The key is found again by its path at every call, so a change made elsewhere is
// seen; when the key itself was deleted meanwhile, calls fail with HRESULT_KEY_DELETED.
//
// Names: a subkey path is one or more key names separated by "\" (empty opens the same key
// again); key names are 1 to 255 characters without NUL, CR or LF; value names (empty: the
// default value) have no NUL, CR or LF. Bad names fail with E_INVALIDARG.
//
// Several threads may query and change through one RegKey at once; opening, closing or moving
// it must not overlap with other calls on the same object.
class RegKey {
  public:
    RegKey() = default;
    RegKey(RegKey&& other) noexcept = default;
    RegKey& operator=(RegKey&& other) noexcept = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // Opens an existing key: HRESULT_FILE_NOT_FOUND when it is missing.
    CALVEX_NODISCARD HRESULT open(RegHive hive, std::u16string_view subkey,
                                  REGSAM access = KEY_READ);
    CALVEX_NODISCARD HRESULT open(std::shared_ptr<Registry> registry, RegHive hive,
                                  std::u16string_view subkey, REGSAM access = KEY_READ);
    CALVEX_NODISCARD HRESULT open(const RegKey& parent, std::u16string_view subkey,
                                  REGSAM access = KEY_READ);

    // Opens the key, creating it and any missing key above it; `disposition` receives
    // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Through a parent this needs
    // KEY_CREATE_SUB_KEY on the parent.
    CALVEX_NODISCARD HRESULT create(RegHive hive, std::u16string_view subkey,
                                    REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr);
    CALVEX_NODISCARD HRESULT create(std::shared_ptr<Registry> registry, RegHive hive,
                                    std::u16string_view subkey, REGSAM access = KEY_ALL_ACCESS,
                                    DWORD* disposition = nullptr);
    CALVEX_NODISCARD HRESULT create(const RegKey& parent, std::u16string_view subkey,
                                    REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr);

    void close();
    bool is_open() const { return registry_ != nullptr; }
    REGSAM access() const { return access_; }
    // "HKEY_LOCAL_MACHINE\SOFTWARE\Vantrel" with the names as stored.
    std::u16string path() const;

    // A value's type and bytes (strings as UTF-16LE with their NUL): HRESULT_FILE_NOT_FOUND
    // when it is missing.
    CALVEX_NODISCARD HRESULT query_value(std::u16string_view name, DWORD* type,
                                         std::vector<BYTE>* data) const;
    // Into a caller's buffer of *size bytes; *size receives the value's size. A null `data` asks
    // for the size only; a buffer too short gives HRESULT_MORE_DATA and leaves it untouched.
    CALVEX_NODISCARD HRESULT query_value(std::u16string_view name, DWORD* type, BYTE* data,
                                         DWORD* size) const;

    // Typed reads: HRESULT_FILE_NOT_FOUND when the value is missing, HRESULT_UNSUPPORTED_TYPE
    // when it has another type; `out` is left untouched on failure.
    CALVEX_NODISCARD HRESULT query_dword(std::u16string_view name, DWORD* out) const;
    // REG_SZ or REG_EXPAND_SZ (not expanded); the text up to the first NUL.
    CALVEX_NODISCARD HRESULT query_string(std::u16string_view name, std::u16string* out,
                                          DWORD* type = nullptr) const;
    CALVEX_NODISCARD HRESULT query_multi_string(std::u16string_view name,
                                                std::vector<std::u16string>* out) const;

    // Sets a value of any type, replacing one of the same name (whose name keeps its case).
    CALVEX_NODISCARD HRESULT set_value(std::u16string_view name, DWORD type,
                                       std::span<const BYTE> data);
    CALVEX_NODISCARD HRESULT set_dword(std::u16string_view name, DWORD value);
    // REG_SZ or REG_EXPAND_SZ; the text must not hold a NUL.
    CALVEX_NODISCARD HRESULT set_string(std::u16string_view name, std::u16string_view text,
                                        DWORD type = REG_SZ);
    // Each string must be non-empty and hold no NUL (an empty one would end the list).
    CALVEX_NODISCARD HRESULT set_multi_string(std::u16string_view name,
                                              const std::vector<std::u16string>& list);
    CALVEX_NODISCARD HRESULT set_binary(std::u16string_view name, std::span<const BYTE> data);

    CALVEX_NODISCARD HRESULT delete_value(std::u16string_view name);
    // Deletes the subkey with all its subkeys and values.
    CALVEX_NODISCARD HRESULT delete_key(std::u16string_view subkey);

    // The index-th subkey name (compare_no_case order) or value (in the order written):
    // HRESULT_NO_MORE_ITEMS past the end. `type` and `data` may be null.
    CALVEX_NODISCARD HRESULT enum_key(DWORD index, std::u16string* name) const;
    CALVEX_NODISCARD HRESULT enum_value(DWORD index, std::u16string* name, DWORD* type = nullptr,
                                        std::vector<BYTE>* data = nullptr) const;
    // All subkey or value names at once.
    CALVEX_NODISCARD HRESULT subkey_names(std::vector<std::u16string>* names) const;
    CALVEX_NODISCARD HRESULT value_names(std::vector<std::u16string>* names) const;

  private:
    CALVEX_NODISCARD HRESULT open_or_create(std::shared_ptr<Registry> registry, RegHive hive,
                                            std::vector<std::u16string> base,
                                            std::u16string_view subkey, REGSAM access, bool create,
                                            DWORD* disposition);
    std::string path_text() const;  // path() in UTF-8, for messages
    // Runs `fn(node)` on this key's node in the current tree.
    template <typename Fn>
    CALVEX_NODISCARD HRESULT with_node(REGSAM needed, const char* what, Fn&& fn) const;
    template <typename Fn>
    CALVEX_NODISCARD HRESULT change_node(REGSAM needed, const char* what, Fn&& fn);

    std::shared_ptr<Registry> registry_;
    RegHive hive_ = RegHive::LocalMachine;
    std::vector<std::u16string> names_;  // below the hive, as stored
    REGSAM access_ = 0;
};
