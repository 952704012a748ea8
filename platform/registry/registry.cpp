/*
 * Serves Windows-style registry keys and values out of one text file. A RegKey holds no node, only
 * a registry, a hive, a list of names and its access rights; its queries and changes walk those
 * names again inside Registry::read or Registry::modify. Reads run on a cached tree that refresh()
 * reloads when the file's stat data differs. A change loads a fresh tree under the file lock,
 * edits it, and lets write() replace the file and drop the cache. Failure texts go to a per-thread
 * string.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "common/strings.h"

namespace {

constexpr const char* kDefaultPath = "/var/lib/calvex/registry.reg";
// Far beyond any real registry file; a bigger file is refused rather than read into memory.
constexpr long long kMaxFileSize = 64ll << 20;
// Both limits count UTF-16 units, so a character outside the basic plane counts as two.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;

// A successful call does not clear this text, so it is meaningful only right after a failure on
// the same thread.
thread_local std::string t_last_error;

void set_error(std::string text) {
    t_last_error = std::move(text);
}

// Splits failures into missing permission (which includes a read-only file system) and everything
// else, so a full disk gives HRESULT_REGISTRY_IO_FAILED.
CALVEX_NODISCARD HRESULT errno_result(int err) {
    return (err == EACCES || err == EPERM || err == EROFS) ? E_ACCESSDENIED
                                                           : HRESULT_REGISTRY_IO_FAILED;
}

// Takes the error number as an argument because building the text can itself change errno; callers
// save errno first.
std::string io_text(const std::string& path, const char* what, int err) {
    return path + ": " + what + ": " + std::strerror(err);
}

// Owns one descriptor. A negative one, as a failed open() returns, is allowed and never closed;
// copying is disabled because two owners would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result (a late write error shows up here).
    int close() {
        const int rc = ::close(fd_);
        // Cleared even when close() failed: Linux has released the number by then, and a second
        // close in the destructor could hit a descriptor another thread has just opened.
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// Loops because write() may accept only part of the data: if it takes 4 of 10 bytes, the next
// round offers the other 6. On false, errno still holds the reason for the caller, and part of the
// data may already be in the file.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool has_line_break_or_nul(std::u16string_view s) {
    // The explicit length 3 is needed because the set begins with NUL; measured as a C string it
    // would be empty and nothing would ever match.
    return s.find_first_of(std::u16string_view(u"\0\r\n", 3)) != std::u16string_view::npos;
}

// An unpaired surrogate has no UTF-8 form, so such text does not survive the round trip.
// RegKey::path() makes the same trip, so a name accepted here comes back from it unchanged.
bool valid_utf16(std::u16string_view s) {
    return utf8_to_utf16(utf16_to_utf8(s)) == s;
}

// A backslash is not looked for here, since split_subkey() has already cut the path at each one.
bool valid_key_name(std::u16string_view s) {
    return !s.empty() && s.size() <= kMaxKeyNameLength && !has_line_break_or_nul(s) &&
           valid_utf16(s);
}

// Unlike a key name, a value name may be empty, which names the default value, and may contain a
// backslash.
bool valid_value_name(std::u16string_view s) {
    return s.size() <= kMaxValueNameLength && !has_line_break_or_nul(s) && valid_utf16(s);
}

// "A\B\C" into its names; empty gives none. False for an empty or otherwise bad name.
bool split_subkey(std::u16string_view subkey, std::vector<std::u16string>* names) {
    // Cuts at each backslash and checks every piece, so a leading, trailing or doubled separator
    // fails: "A\" gives "A" and then an empty name. On false, the names accepted so far remain in
    // the list.
    names->clear();
    if (subkey.empty()) {
        return true;
    }
    while (true) {
        const std::size_t sep = subkey.find(u'\\');
        const std::u16string_view name = subkey.substr(0, sep);
        if (!valid_key_name(name)) {
            return false;
        }
        names->emplace_back(name);
        if (sep == std::u16string_view::npos) {
            return true;
        }
        subkey.remove_prefix(sep + 1);
    }
}

std::string type_name(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        default:
            return "type " + std::to_string(type);
    }
}

// Appends both lists below the hive name, so a message can join a key's own names with a relative
// path. With two empty lists the result is the hive name alone.
std::string join_path(RegHive hive, const std::vector<std::u16string>& a,
                      const std::vector<std::u16string>& b = {}) {
    std::u16string out(hive_name(hive));
    for (const auto* part : {&a, &b}) {
        for (const auto& name : *part) {
            out += u'\\';
            out += name;
        }
    }
    return utf16_to_utf8(out);
}

// The text of a string value: its UTF-16LE units up to the first NUL.
std::u16string string_from_bytes(const std::vector<BYTE>& data) {
    std::u16string out;
    // The bound i + 1 drops an odd last byte, and a missing NUL is tolerated: the bytes 41 00 42
    // give "A".
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            break;
        }
        out.push_back(c);
    }
    return out;
}

// Writes the low byte first and then a two-byte NUL: "A" becomes 41 00 00 00. An empty string adds
// just the NUL, which set_multi_string() uses to end its list.
void append_utf16le(std::vector<BYTE>* out, std::u16string_view s) {
    for (char16_t c : s) {
        out->push_back(static_cast<BYTE>(c & 0xFF));
        out->push_back(static_cast<BYTE>(c >> 8));
    }
    out->push_back(0);
    out->push_back(0);
}

// Follows the names down from a node; an empty list returns the node itself. Being a template, it
// serves both the const tree of a read and the mutable tree of a change. The names as the tree
// spells them are appended to `stored`, also for the levels passed before a miss, so callers clear
// it first.
template <typename Node>
Node* walk(Node* node, const std::vector<std::u16string>& names,
           std::vector<std::u16string>* stored = nullptr) {
    for (const auto& name : names) {
        node = node->find_subkey(name);
        if (node == nullptr) {
            return nullptr;
        }
        if (stored != nullptr) {
            stored->push_back(node->name);
        }
    }
    return node;
}

// Lock order: a leaf (the map of open registry files only).
std::mutex& registries_mutex() {
    static std::mutex m;
    return m;
}

// Weak pointers let a Registry go away with its last user. Access the map only while holding
// registries_mutex().
std::map<std::string, std::weak_ptr<Registry>>& registries() {
    static std::map<std::string, std::weak_ptr<Registry>> m;
    return m;
}

}  // namespace

std::string registry_last_error() {
    return t_last_error;
}

// ---------------------------------------------------------------------------------------------
// Registry

std::shared_ptr<Registry> Registry::at(const std::string& path) {
    // Held over lookup and insertion, so two threads asking for one path get the same object. The
    // path text is the key as given: "a.reg" and "./a.reg" make two objects, which then exclude
    // each other's changes only through the file lock.
    std::lock_guard lock(registries_mutex());
    auto& map = registries();
    // Drops entries whose Registry is gone, so the map does not grow with every path ever used.
    // erase() returns the following iterator, which keeps the loop valid.
    for (auto it = map.begin(); it != map.end();) {
        it = it->second.expired() ? map.erase(it) : std::next(it);
    }
    // Indexing adds an empty entry for a new path; its lock() gives null, and the code below fills
    // it.
    if (auto existing = map[path].lock()) {
        return existing;
    }
    auto created = std::make_shared<Registry>(path);
    map[path] = created;
    return created;
}

std::string Registry::default_path() {
    // The environment is read at every call, so a changed variable affects keys opened afterwards,
    // while open keys keep their Registry. A variable set to an empty string counts as unset.
    const char* env = std::getenv("CALVEX_REGISTRY");
    return (env != nullptr && *env != '\0') ? std::string(env) : std::string(kDefaultPath);
}

std::shared_ptr<Registry> Registry::default_registry() {
    return at(default_path());
}

Registry::Registry(std::string path) : path_(std::move(path)) {}

Registry::FileLock::~FileLock() {
    // The descriptor stays -1 when begin_modify() failed before opening the lock file. modify()
    // declares this object after its mutex guard, so the file lock is released first and the mutex
    // second.
    if (fd >= 0) {
        ::close(fd);  // releases the flock
    }
}

HRESULT Registry::check() {
    std::lock_guard lock(mutex_);
    return refresh();
}

// Brings tree_ up to date with the file; the caller must hold mutex_. It compares the file's stat
// data with that of the last load and parses again only on a difference.
HRESULT Registry::refresh() {
    struct stat st {};
    // Stays at its defaults when the file is missing. That equals the identity load() gives for a
    // missing file, so an empty registry is cached like any other.
    Identity now;
    if (::stat(path_.c_str(), &st) == 0) {
        now = {true,
               static_cast<unsigned long long>(st.st_dev),
               static_cast<unsigned long long>(st.st_ino),
               static_cast<long long>(st.st_size),
               static_cast<long long>(st.st_mtim.tv_sec),
               static_cast<long long>(st.st_mtim.tv_nsec),
               static_cast<long long>(st.st_ctim.tv_sec),
               static_cast<long long>(st.st_ctim.tv_nsec)};
    } else if (errno != ENOENT) {
        const int err = errno;
        set_error(io_text(path_, "cannot read the registry file", err));
        return errno_result(err);
    }
    if (loaded_ && now == identity_) {
        // A malformed file is not parsed again until it changes. Its message is set anew because
        // the error text belongs to a thread, and this thread may not be the one that loaded the
        // file.
        if (FAILED(load_result_)) {
            set_error(load_error_);
        }
        return load_result_;
    }
    // Loaded into locals, so the cached members change only once the outcome is known.
    RegTree tree;
    Identity identity;
    const HRESULT hr = load(&tree, &identity);
    if (FAILED(hr) && hr != HRESULT_BADDB) {
        loaded_ = false;  // an I/O fault is not remembered; the next call tries again
        return hr;
    }
    loaded_ = true;
    // This is the identity load() took from the file it opened, not the one from stat() above. If
    // the file was replaced between the two, the cache still matches its own contents and the next
    // call notices any later change.
    identity_ = identity;
    tree_ = std::move(tree);
    load_result_ = hr;
    load_error_ = FAILED(hr) ? registry_last_error() : std::string();
    return hr;
}

// Reads and parses the file into the caller's tree without touching the cache, so refresh() and
// begin_modify() can share it. On every failure the tree is left empty.
HRESULT Registry::load(RegTree* tree, Identity* identity) {
    *tree = RegTree{};
    *identity = Identity{};
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return S_OK;  // no file yet: an empty registry
        }
        const int err = errno;
        set_error(io_text(path_, "cannot open the registry file", err));
        return errno_result(err);
    }
    // Asks the open descriptor, not the path, so the identity describes the very file being read
    // even if another is renamed over it. It is taken before reading, so a write during the read
    // normally shows up as a difference at the next refresh().
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        set_error(io_text(path_, "cannot read the registry file", err));
        return errno_result(err);
    }
    if (!S_ISREG(st.st_mode)) {
        set_error(path_ + ": the registry file is not a regular file");
        return HRESULT_REGISTRY_IO_FAILED;
    }
    *identity = {true,
                 static_cast<unsigned long long>(st.st_dev),
                 static_cast<unsigned long long>(st.st_ino),
                 static_cast<long long>(st.st_size),
                 static_cast<long long>(st.st_mtim.tv_sec),
                 static_cast<long long>(st.st_mtim.tv_nsec),
                 static_cast<long long>(st.st_ctim.tv_sec),
                 static_cast<long long>(st.st_ctim.tv_nsec)};
    std::string bytes;
    char buf[65536];
    // Reads to the end of the file instead of relying on the size from fstat(), since the file may
    // grow meanwhile.
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            set_error(io_text(path_, "cannot read the registry file", err));
            return errno_result(err);
        }
        if (n == 0) {
            break;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
        // Checked after each chunk, so memory use passes the limit by at most one buffer. A file
        // of exactly 64 MiB is accepted. HRESULT_BADDB makes refresh() remember the refusal until
        // the file changes.
        if (static_cast<long long>(bytes.size()) > kMaxFileSize) {
            set_error(path_ + ": the registry file is larger than 64 MiB");
            return HRESULT_BADDB;
        }
    }
    RegParseError error;
    if (!parse_registry_text(bytes, tree, &error)) {
        *tree = RegTree{};
        set_error(path_ + ":" + std::to_string(error.line) + ": " + error.message);
        return HRESULT_BADDB;
    }
    return S_OK;
}

// Prepares a change: makes the directory, takes the file lock, then reads the file. The lock stays
// in the caller's FileLock until after write(). A malformed file fails here, so modify() never
// reaches the step that would replace it.
HRESULT Registry::begin_modify(FileLock* lock, RegTree* tree) {
    const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            set_error(io_text(path_, "cannot create the registry's directory", ec.value()));
            return errno_result(ec.value());
        }
    }
    // The data file is replaced at every write, so the lock lives on a file of its own.
    const std::string lock_path = path_ + ".lock";
    // The lock file is left in place after use. If it were removed, one process could hold a lock
    // on the deleted file while another locked a new one of the same name.
    lock->fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock->fd < 0) {
        const int err = errno;
        set_error(io_text(lock_path, "cannot open the registry lock file", err));
        return errno_result(err);
    }
    // Waits without a time limit for other writers; a signal only restarts the wait.
    while (::flock(lock->fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            set_error(io_text(lock_path, "cannot lock the registry lock file", err));
            return errno_result(err);
        }
    }
    // Reading must follow locking. If two writers both read the file before either locked it, the
    // second would write back a tree without the first one's value. The identity is not needed, as
    // the cache is not filled here.
    Identity identity;
    return load(tree, &identity);
}

// Replaces the file with the given tree; the caller must hold mutex_ and the file lock. The old
// file stays untouched until the rename, so a failure before it loses nothing but the new change.
HRESULT Registry::write(const RegTree& tree) {
    const std::string text = format_registry_text(tree);
    const std::string tmp_path = path_ + ".tmp";  // only ever written under the file lock
    // Callers pass errno as an argument, so it is read before unlink() can change it.
    auto fail = [&](const char* what, int err) {
        ::unlink(tmp_path.c_str());
        set_error(io_text(path_, what, err));
        return errno_result(err);
    };
    struct stat old {};
    const bool had_file = ::stat(path_.c_str(), &old) == 0;
    // O_TRUNC also empties a temporary file left behind by an interrupted write.
    Fd fd(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return fail("cannot create the temporary registry file", errno);
    }
    if (had_file) {
        // The new file keeps the old one's permissions and, where we may, its owner.
        (void)::fchmod(fd.get(), old.st_mode & 07777);
        // Only a privileged process can give a file to another owner, so others skip the attempt.
        if (::geteuid() == 0) {
            (void)::fchown(fd.get(), old.st_uid, old.st_gid);
        }
    }
    if (!write_all(fd.get(), text)) {
        return fail("cannot write the temporary registry file", errno);
    }
    // Flushed before the rename: otherwise a crash could leave the registry's name on a file whose
    // contents never reached the disk.
    if (::fsync(fd.get()) != 0) {
        return fail("cannot flush the temporary registry file", errno);
    }
    // Closed by hand so that a late write error is still caught while the old file is in place.
    if (fd.close() != 0) {
        return fail("cannot write the temporary registry file", errno);
    }
    if (::rename(tmp_path.c_str(), path_.c_str()) != 0) {
        return fail("cannot replace the registry file", errno);
    }
    // Done before the directory is flushed, because the file is already replaced at this point
    // even if the flush below fails.
    loaded_ = false;  // the next read takes the file as written
    std::string dir = std::filesystem::path(path_).parent_path().string();
    // A bare file name such as "registry.reg" has no parent path, and open() does not accept an
    // empty one.
    if (dir.empty()) {
        dir = ".";
    }
    // The rename is an entry in the directory, so the directory needs its own fsync to make it
    // last through a crash.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) {
        const int err = errno;
        set_error(io_text(path_, "cannot flush the registry's directory", err));
        return errno_result(err);
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// RegKey

HRESULT RegKey::open(RegHive hive, std::u16string_view subkey, REGSAM access) {
    return open(Registry::default_registry(), hive, subkey, access);
}

HRESULT RegKey::open(std::shared_ptr<Registry> registry, RegHive hive, std::u16string_view subkey,
                     REGSAM access) {
    return open_or_create(std::move(registry), hive, {}, subkey, access, false, nullptr);
}

// Only an open parent is required here; its access rights are not consulted, unlike in create().
HRESULT RegKey::open(const RegKey& parent, std::u16string_view subkey, REGSAM access) {
    if (!parent.is_open()) {
        set_error("registry: the parent key is not open");
        return E_HANDLE;
    }
    return open_or_create(parent.registry_, parent.hive_, parent.names_, subkey, access, false,
                          nullptr);
}

HRESULT RegKey::create(RegHive hive, std::u16string_view subkey, REGSAM access,
                       DWORD* disposition) {
    return create(Registry::default_registry(), hive, subkey, access, disposition);
}

HRESULT RegKey::create(std::shared_ptr<Registry> registry, RegHive hive, std::u16string_view subkey,
                       REGSAM access, DWORD* disposition) {
    return open_or_create(std::move(registry), hive, {}, subkey, access, true, disposition);
}

HRESULT RegKey::create(const RegKey& parent, std::u16string_view subkey, REGSAM access,
                       DWORD* disposition) {
    if (!parent.is_open()) {
        set_error("registry: the parent key is not open");
        return E_HANDLE;
    }
    // Tested before any lookup, so the right is needed even when the subkey already exists.
    if ((parent.access_ & KEY_CREATE_SUB_KEY) == 0) {
        set_error(parent.path_text() + ": creating a subkey needs KEY_CREATE_SUB_KEY access");
        return E_ACCESSDENIED;
    }
    return open_or_create(parent.registry_, parent.hive_, parent.names_, subkey, access, true,
                          disposition);
}

// Common path of all open and create forms. `base` holds the parent's names, empty for a hive, and
// `subkey` is split and looked up below it. The key is first sought with a plain read, so opening
// an existing one takes no file lock. The members are assigned only at the end: a failed call
// leaves this RegKey as it was. The by-value `registry` and `base` allow the parent to be this
// same object.
HRESULT RegKey::open_or_create(std::shared_ptr<Registry> registry, RegHive hive,
                               std::vector<std::u16string> base, std::u16string_view subkey,
                               REGSAM access, bool create, DWORD* disposition) {
    if (registry == nullptr) {
        set_error("registry: no registry given");
        return E_INVALIDARG;
    }
    if (hive != RegHive::LocalMachine && hive != RegHive::ClassesRoot) {
        set_error("registry: unknown root key");
        return E_INVALIDARG;
    }
    std::vector<std::u16string> names;
    if (!split_subkey(subkey, &names)) {
        set_error("registry: bad key path \"" + utf16_to_utf8(subkey) +
                  "\" (names of 1 to 255 characters without NUL or line breaks)");
        return E_INVALIDARG;
    }
    // Tells two misses apart: the parent's own names no longer lead anywhere, or the parent is
    // there and the path below it is not. A key opened from a hive has an empty base, so it can
    // only meet the second.
    auto missing = [&](HRESULT hr) {
        set_error(hr == HRESULT_KEY_DELETED ? join_path(hive, base) + ": the key was deleted"
                                            : join_path(hive, base, names) + ": no such key");
        return hr;
    };
    const std::string saved_error = t_last_error;
    std::vector<std::u16string> stored;
    HRESULT hr = registry->read([&](const RegTree& tree) -> HRESULT {
        stored.clear();
        const RegNode* node = walk(&tree.root(hive), base, &stored);
        if (node == nullptr) {
            return missing(HRESULT_KEY_DELETED);
        }
        return walk(node, names, &stored) == nullptr ? missing(HRESULT_FILE_NOT_FOUND) : S_OK;
    });
    DWORD result = REG_OPENED_EXISTING_KEY;
    // A deleted parent gives HRESULT_KEY_DELETED and does not come here, so creating a subkey
    // never brings its parent back.
    if (hr == HRESULT_FILE_NOT_FOUND && create) {
        // Not finding the key first is part of creating it, not a failure to report.
        t_last_error = saved_error;
        hr = registry->modify([&](RegTree& tree, bool& changed) -> HRESULT {
            // The read pass may have left part of the path: with "A\B" where only A exists it
            // stored "A", and without clearing the result would be "A\A\B".
            stored.clear();
            RegNode* node = walk(&tree.root(hive), base, &stored);
            if (node == nullptr) {
                return missing(HRESULT_KEY_DELETED);
            }
            // Creates the levels that are missing. A key below a newly made one is new as well, so
            // `changed` also says whether the last key was created. For "A\B" with A present, A
            // leaves it false and B sets it, giving REG_CREATED_NEW_KEY.
            for (const auto& name : names) {
                bool created = false;
                node = &node->subkey(name, &created);
                changed = changed || created;
                stored.push_back(node->name);
            }
            // Another process may have made it in the meantime.
            result = changed ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
            return S_OK;
        });
    }
    // Includes a failed write, so the disposition is not set for a key whose creation was reported
    // as failed.
    if (FAILED(hr)) {
        return hr;
    }
    if (disposition != nullptr) {
        *disposition = result;
    }
    registry_ = std::move(registry);
    hive_ = hive;
    names_ = std::move(stored);
    access_ = access;
    return S_OK;
}

// hive_ keeps its value; is_open() depends on registry_ alone.
void RegKey::close() {
    registry_.reset();
    names_.clear();
    access_ = 0;
}

std::u16string RegKey::path() const {
    return utf8_to_utf16(path_text());
}

std::string RegKey::path_text() const {
    return join_path(hive_, names_);
}

// Runs `fn` while the registry's mutex is held. That mutex is not recursive, so `fn` must not call
// into the same registry again; path_text() is fine because it takes no lock. The node belongs to
// the cached tree, so `fn` must copy out what it returns.
template <typename Fn>
HRESULT RegKey::with_node(REGSAM needed, const char* what, Fn&& fn) const {
    if (!is_open()) {
        set_error("registry: the key is not open");
        return E_HANDLE;
    }
    // Every bit in `needed` must be present. KEY_READ (0x20019) contains KEY_QUERY_VALUE (0x1) but
    // not KEY_SET_VALUE (0x2), so such a key can be queried and not changed.
    if ((access_ & needed) != needed) {
        set_error(path_text() + ": " + what + " needs access the key was not opened with");
        return E_ACCESSDENIED;
    }
    return registry_->read([&](const RegTree& tree) -> HRESULT {
        const RegNode* node = walk(&tree.root(hive_), names_);
        if (node == nullptr) {
            set_error(path_text() + ": the key was deleted");
            return HRESULT_KEY_DELETED;
        }
        return fn(*node);
    });
}

// The changing counterpart of with_node(). `fn` edits a tree read for this one change and must set
// `changed` for it to be written; if it fails, its edits are discarded with the tree. It too runs
// under the mutex and must not re-enter the registry.
template <typename Fn>
HRESULT RegKey::change_node(REGSAM needed, const char* what, Fn&& fn) {
    if (!is_open()) {
        set_error("registry: the key is not open");
        return E_HANDLE;
    }
    if ((access_ & needed) != needed) {
        set_error(path_text() + ": " + what + " needs access the key was not opened with");
        return E_ACCESSDENIED;
    }
    return registry_->modify([&](RegTree& tree, bool& changed) -> HRESULT {
        RegNode* node = walk(&tree.root(hive_), names_);
        if (node == nullptr) {
            set_error(path_text() + ": the key was deleted");
            return HRESULT_KEY_DELETED;
        }
        return fn(*node, changed);
    });
}

namespace {

// Finds a value or says why not.
const RegValue* find_or_report(const RegNode& node, std::u16string_view name,
                               const std::string& key_path) {
    // The returned pointer leads into the node and is valid only inside the callback that received
    // the node.
    const RegValue* v = node.find_value(name);
    if (v == nullptr) {
        set_error(key_path + ": no value " +
                  (name.empty() ? std::string("(default)") : "\"" + utf16_to_utf8(name) + "\""));
    }
    return v;
}

CALVEX_NODISCARD HRESULT wrong_type(const std::string& key_path, std::u16string_view name,
                                    const RegValue& v, const char* wanted) {
    set_error(key_path + ": value \"" + utf16_to_utf8(name) + "\" is " + type_name(v.type) +
              ", not " + wanted);
    return HRESULT_UNSUPPORTED_TYPE;
}

}  // namespace

HRESULT RegKey::query_value(std::u16string_view name, DWORD* type, std::vector<BYTE>* data) const {
    return with_node(KEY_QUERY_VALUE, "reading a value", [&](const RegNode& node) -> HRESULT {
        const RegValue* v = find_or_report(node, name, path_text());
        if (v == nullptr) {
            return HRESULT_FILE_NOT_FOUND;
        }
        if (type != nullptr) {
            *type = v->type;
        }
        if (data != nullptr) {
            *data = v->data;
        }
        return S_OK;
    });
}

HRESULT RegKey::query_value(std::u16string_view name, DWORD* type, BYTE* data, DWORD* size) const {
    // With both pointers null the call is still valid and reports only the type.
    if (size == nullptr && data != nullptr) {
        set_error("registry: a buffer needs its size");
        return E_INVALIDARG;
    }
    return with_node(KEY_QUERY_VALUE, "reading a value", [&](const RegNode& node) -> HRESULT {
        const RegValue* v = find_or_report(node, name, path_text());
        if (v == nullptr) {
            return HRESULT_FILE_NOT_FOUND;
        }
        if (type != nullptr) {
            *type = v->type;
        }
        if (size == nullptr) {
            return S_OK;
        }
        const auto needed = static_cast<DWORD>(v->data.size());
        // For a 10-byte value and a 4-byte buffer, *size becomes 10 and no data is copied, though
        // the type has been stored. The value can change before the caller tries again, so the
        // second call may also come up short.
        if (data != nullptr && *size < needed) {
            set_error(path_text() + ": value \"" + utf16_to_utf8(name) + "\" needs " +
                      std::to_string(needed) + " bytes, the buffer has " + std::to_string(*size));
            *size = needed;
            return HRESULT_MORE_DATA;
        }
        // An empty vector may have a null data(), which memcpy() must not be given even for zero
        // bytes.
        if (data != nullptr && needed > 0) {
            std::memcpy(data, v->data.data(), needed);
        }
        *size = needed;
        return S_OK;
    });
}

HRESULT RegKey::query_dword(std::u16string_view name, DWORD* out) const {
    return with_node(KEY_QUERY_VALUE, "reading a value", [&](const RegNode& node) -> HRESULT {
        const RegValue* v = find_or_report(node, name, path_text());
        if (v == nullptr) {
            return HRESULT_FILE_NOT_FOUND;
        }
        // The length is checked as well because set_value() accepts any number of bytes under any
        // type. The bytes are little-endian: 01 02 00 00 gives 1 + 2 * 256 = 513. The top byte is
        // widened to DWORD before its shift so that it cannot run into the sign bit of an int.
        if (v->type != REG_DWORD || v->data.size() != 4) {
            return wrong_type(path_text(), name, *v, "a 4-byte REG_DWORD");
        }
        *out = v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) |
               (static_cast<DWORD>(v->data[3]) << 24);
        return S_OK;
    });
}

HRESULT RegKey::query_string(std::u16string_view name, std::u16string* out, DWORD* type) const {
    return with_node(KEY_QUERY_VALUE, "reading a value", [&](const RegNode& node) -> HRESULT {
        const RegValue* v = find_or_report(node, name, path_text());
        if (v == nullptr) {
            return HRESULT_FILE_NOT_FOUND;
        }
        // Both types are stored alike, so `type` is how a caller learns whether the text still has
        // variables to expand.
        if (v->type != REG_SZ && v->type != REG_EXPAND_SZ) {
            return wrong_type(path_text(), name, *v, "REG_SZ or REG_EXPAND_SZ");
        }
        *out = string_from_bytes(v->data);
        if (type != nullptr) {
            *type = v->type;
        }
        return S_OK;
    });
}

HRESULT RegKey::query_multi_string(std::u16string_view name,
                                   std::vector<std::u16string>* out) const {
    return with_node(KEY_QUERY_VALUE, "reading a value", [&](const RegNode& node) -> HRESULT {
        const RegValue* v = find_or_report(node, name, path_text());
        if (v == nullptr) {
            return HRESULT_FILE_NOT_FOUND;
        }
        if (v->type != REG_MULTI_SZ) {
            return wrong_type(path_text(), name, *v, "REG_MULTI_SZ");
        }
        std::vector<std::u16string> list;
        std::u16string current;
        // Each NUL ends one string and a NUL with nothing before it ends the list: the units A, 0,
        // B, 0, 0 give "A" and "B". Anything after that is ignored, as is an odd last byte.
        for (std::size_t i = 0; i + 1 < v->data.size(); i += 2) {
            const auto c = static_cast<char16_t>(v->data[i] | (v->data[i + 1] << 8));
            if (c != 0) {
                current.push_back(c);
            } else if (current.empty()) {
                break;  // the empty string that ends the list
            } else {
                list.push_back(std::move(current));
                // A moved-from string has no specified contents, so it is emptied before the next
                // one is collected.
                current.clear();
            }
        }
        if (!current.empty()) {
            list.push_back(std::move(current));  // last string without its NUL: keep it
        }
        *out = std::move(list);
        return S_OK;
    });
}

// The setters all end here. The name is checked before any lock is taken; whether the data suits
// the type is not checked.
HRESULT RegKey::set_value(std::u16string_view name, DWORD type, std::span<const BYTE> data) {
    if (!valid_value_name(name)) {
        set_error("registry: bad value name \"" + utf16_to_utf8(name) +
                  "\" (no NUL or line breaks, at most 16383 characters)");
        return E_INVALIDARG;
    }
    return change_node(KEY_SET_VALUE, "setting a value", [&](RegNode& node, bool& changed) {
        const RegValue* old = node.find_value(name);
        // The four-iterator form of std::equal compares lengths too, so a shorter or longer value
        // is never taken for the same. Leaving `changed` false keeps the file as it is, and other
        // processes need not reload it.
        if (old != nullptr && old->type == type &&
            std::equal(old->data.begin(), old->data.end(), data.begin(), data.end())) {
            return S_OK;  // nothing to write
        }
        node.set_value(name, type, std::vector<BYTE>(data.begin(), data.end()));
        changed = true;
        return S_OK;
    });
}

HRESULT RegKey::set_dword(std::u16string_view name, DWORD value) {
    // Shifts give the little-endian order query_dword() expects whatever the host's byte order:
    // 513 becomes 01 02 00 00.
    const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                           static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    return set_value(name, REG_DWORD, bytes);
}

HRESULT RegKey::set_string(std::u16string_view name, std::u16string_view text, DWORD type) {
    // A NUL inside the text is refused because query_string() would stop at it and lose the rest.
    if ((type != REG_SZ && type != REG_EXPAND_SZ) ||
        text.find(u'\0') != std::u16string_view::npos) {
        set_error("registry: a string value is REG_SZ or REG_EXPAND_SZ text without NUL");
        return E_INVALIDARG;
    }
    std::vector<BYTE> bytes;
    append_utf16le(&bytes, text);
    return set_value(name, type, bytes);
}

HRESULT RegKey::set_multi_string(std::u16string_view name,
                                 const std::vector<std::u16string>& list) {
    std::vector<BYTE> bytes;
    for (const auto& s : list) {
        if (s.empty() || s.find(u'\0') != std::u16string::npos) {
            set_error("registry: the strings of a REG_MULTI_SZ must be non-empty and without NUL");
            return E_INVALIDARG;
        }
        append_utf16le(&bytes, s);
    }
    // The closing empty string. {"A", "B"} is stored as 41 00 00 00 42 00 00 00 00 00, and an
    // empty list as 00 00, which reads back as an empty list.
    append_utf16le(&bytes, u"");
    return set_value(name, REG_MULTI_SZ, bytes);
}

HRESULT RegKey::set_binary(std::u16string_view name, std::span<const BYTE> data) {
    return set_value(name, REG_BINARY, data);
}

HRESULT RegKey::delete_value(std::u16string_view name) {
    return change_node(KEY_SET_VALUE, "deleting a value", [&](RegNode& node, bool& changed) {
        // Looked up first so that a missing value gets its message and the file is not rewritten.
        if (find_or_report(node, name, path_text()) == nullptr) {
            return HRESULT_FILE_NOT_FOUND;
        }
        changed = node.remove_value(name);
        return S_OK;
    });
}

// KEY_CREATE_SUB_KEY is needed on this key only, however deep the path goes. A RegKey still open
// on a removed key gets HRESULT_KEY_DELETED at its next query or change.
HRESULT RegKey::delete_key(std::u16string_view subkey) {
    std::vector<std::u16string> names;
    // An empty path splits without error into no names and would mean this key itself, so it is
    // refused separately.
    if (!split_subkey(subkey, &names) || names.empty()) {
        set_error("registry: bad key path \"" + utf16_to_utf8(subkey) +
                  "\" to delete (a key cannot delete itself)");
        return E_INVALIDARG;
    }
    return change_node(KEY_CREATE_SUB_KEY, "deleting a subkey", [&](RegNode& node, bool& changed) {
        // All names but the last lead to the parent of the key to remove: "A\B" walks to A and
        // removes B from it. For a single name the list is empty and the parent is this key's own
        // node.
        const std::vector<std::u16string> above(names.begin(), names.end() - 1);
        RegNode* parent = walk(&node, above);
        if (parent == nullptr || !parent->remove_subkey(names.back())) {
            set_error(join_path(hive_, names_, names) + ": no such key");
            return HRESULT_FILE_NOT_FOUND;
        }
        changed = true;
        return S_OK;
    });
}

// The index applies to the tree as it is at this call. If the first subkey is deleted between
// calls with 0 and 1, the others move up and one is skipped; subkey_names() avoids this by copying
// the names in one call.
HRESULT RegKey::enum_key(DWORD index, std::u16string* name) const {
    return with_node(KEY_ENUMERATE_SUB_KEYS, "listing subkeys", [&](const RegNode& node) {
        if (index >= node.subkeys.size()) {
            return HRESULT_NO_MORE_ITEMS;
        }
        *name = node.subkeys[index]->name;
        return S_OK;
    });
}

// Positions can shift between calls as in enum_key(). `name` must not be null.
HRESULT RegKey::enum_value(DWORD index, std::u16string* name, DWORD* type,
                           std::vector<BYTE>* data) const {
    return with_node(KEY_QUERY_VALUE, "listing values", [&](const RegNode& node) {
        if (index >= node.values.size()) {
            return HRESULT_NO_MORE_ITEMS;
        }
        const RegValue& v = node.values[index];
        *name = v.name;
        if (type != nullptr) {
            *type = v.type;
        }
        if (data != nullptr) {
            *data = v.data;
        }
        return S_OK;
    });
}

// All names come from one tree under one lock. The list is cleared only once the key has been
// found, so a failed call leaves it as it was.
HRESULT RegKey::subkey_names(std::vector<std::u16string>* names) const {
    return with_node(KEY_ENUMERATE_SUB_KEYS, "listing subkeys", [&](const RegNode& node) {
        names->clear();
        for (const auto& sub : node.subkeys) {
            names->push_back(sub->name);
        }
        return S_OK;
    });
}

// Needs KEY_QUERY_VALUE, not KEY_ENUMERATE_SUB_KEYS. The default value, if set, appears as an
// empty name.
HRESULT RegKey::value_names(std::vector<std::u16string>* names) const {
    return with_node(KEY_QUERY_VALUE, "listing values", [&](const RegNode& node) {
        names->clear();
        for (const auto& v : node.values) {
            names->push_back(v.name);
        }
        return S_OK;
    });
}
