/*
 * Picks a directory path from the environment and makes sure that group and others have no rights
 * on it. runtime_directory joins the two steps: the path is worked out first without touching the
 * file system, then created or checked, and handed out only once the check has passed.
 */
#include "platform/rpc/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty come out alike, so an empty variable falls through to the next choice.
    return v == nullptr ? std::string() : std::string(v);
}

// "/a/b//" -> "/a/b": lstat of "link/" would follow the link.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::string runtime_directory_path() {
    std::string own = env_value("CALVEX_RUNTIME_DIR");
    if (!own.empty()) {
        return without_trailing_slashes(std::move(own));
    }
    const std::string xdg = env_value("XDG_RUNTIME_DIR");
    if (!xdg.empty()) {
        return without_trailing_slashes(xdg) + "/calvex";
    }
    return "/tmp/calvex-" + std::to_string(::geteuid());
}

HRESULT ensure_private_directory(const std::string& path) {
    if (path.empty()) {
        return E_INVALIDARG;
    }
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask may have taken the owner's bits; the check below wants 0700 exactly as made.
        if (::chmod(path.c_str(), 0700) != 0) {
            return E_FAIL;
        }
    } else if (errno != EEXIST) {
        return E_FAIL;
    }
    // Runs for a directory just made as well as for one found, so both meet the same conditions. A
    // mode of 0710, say, gives 0710 & 077 = 010 and is refused.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return E_FAIL;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return E_ACCESSDENIED;
    }
    return S_OK;
}

HRESULT runtime_directory(std::string* path) {
    if (path == nullptr) {
        return E_POINTER;
    }
    std::string dir = runtime_directory_path();
    const HRESULT hr = ensure_private_directory(dir);
    if (FAILED(hr)) {
        return hr;
    }
    *path = std::move(dir);
    return S_OK;
}
