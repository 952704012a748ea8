/*
 * Reads and writes the chosen configuration file name and the list of recent names, and runs the
 * loop that shows the dialog until a choice is stored or given up. The list is held as one text:
 * read_chooser_state() splits it into names, and commit_choice() joins the updated names again.
 * Access goes through a ConfigurationStore, so the same steps work on the registry or on another
 * store. FileName is written before the list, and its result alone decides whether the choice
 * succeeded.
 */
#include "admin/chooser.h"

#include <algorithm>
#include <utility>

#include "common/allocation.h"
#include "common/strings.h"
#include "platform/registry/registry.h"

namespace calvex_admin {

// For "a", U+0001, "b", U+0001 the separators are at 1 and 3, which gives "a" and "b"; without the
// final U+0001 only "a" comes back. Two separators in a row give an empty name, which is kept.
std::vector<std::u16string> split_recent_names(std::u16string_view text) {
    std::vector<std::u16string> names;
    std::size_t start = 0;
    for (std::size_t end = text.find(kRecentSeparator); end != std::u16string_view::npos;
         end = text.find(kRecentSeparator, start)) {
        names.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::u16string join_recent_names(const std::vector<std::u16string>& names) {
    std::u16string text;
    for (const auto& name : names) {
        text += name;
        text += kRecentSeparator;
    }
    return text;
}

std::optional<std::vector<std::u16string>> updated_recent_names(
    const std::vector<std::u16string>& recent, std::u16string_view chosen) {
    // A name already present keeps its place: choosing it again does not make it the newest.
    if (std::find(recent.begin(), recent.end(), chosen) != recent.end()) {
        return std::nullopt;
    }
    std::vector<std::u16string> names;
    // With 9 names, drop is 1 and the result has 9 - 1 + 1 = 9; with 3 names, drop is 0 and the
    // result has 4. The front is dropped because the oldest name stands there.
    const std::size_t drop = recent.size() >= kMaxRecentNames ? 1 : 0;
    names.reserve(recent.size() - drop + 1);
    names.insert(names.end(), recent.begin() + static_cast<std::ptrdiff_t>(drop), recent.end());
    names.emplace_back(chosen);
    return names;
}

bool storable_name(std::u16string_view text) {
    return text.find(kRecentSeparator) == std::u16string_view::npos &&
           text.find(u'\0') == std::u16string_view::npos;
}

namespace {

class RegistryStore final : public ConfigurationStore {
  public:
    explicit RegistryStore(std::shared_ptr<Registry> registry)
        : registry_(registry ? std::move(registry) : Registry::default_registry()) {}

    HRESULT read(std::u16string_view name, std::u16string* text) override {
        // Read for reading only, as the program at its start does; query_string takes the whole
        // value, so nine long paths are not cut at some buffer's end.
        RegKey key;
        HRESULT hr = key.open(registry_, HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ);
        if (SUCCEEDED(hr)) {
            hr = key.query_string(name, text);
        }
        note(hr);
        return hr;
    }

    HRESULT write(std::u16string_view name, std::u16string_view text) override {
        RegKey key;
        HRESULT hr = key.create(registry_, HKEY_LOCAL_MACHINE, kConfigurationKey, KEY_READ_WRITE);
        if (SUCCEEDED(hr)) {
            hr = key.set_string(name, text);
        }
        note(hr);
        return hr;
    }

    std::string last_error() const override { return last_error_; }

  private:
    // The registry's own text is preferred, and the code's name stands in when there is none. A
    // later success does not clear last_error_, so callers should ask for it only after a failure.
    void note(HRESULT hr) {
        if (FAILED(hr)) {
            last_error_ = registry_last_error();
            if (last_error_.empty()) {
                last_error_ = hresult_name(hr);
            }
        }
    }

    std::shared_ptr<Registry> registry_;
    std::string last_error_;
};

}  // namespace

std::unique_ptr<ConfigurationStore> make_registry_store(std::shared_ptr<Registry> registry) {
    return std::make_unique<RegistryStore>(std::move(registry));
}

HRESULT read_chooser_state(ConfigurationStore& store, ChooserState* state) {
    return guard_allocation([&]() -> HRESULT {
        ChooserState read;
        HRESULT hr = store.read(kFileNameValue, &read.file_name);
        if (FAILED(hr)) {
            // A missing value is an ordinary empty name and the list is still read. Any other
            // failure ends here, before the second read.
            read.file_name.clear();
            if (hr != HRESULT_FILE_NOT_FOUND) {
                *state = std::move(read);
                return hr;
            }
        }
        std::u16string recent;
        hr = store.read(kRecentFileNamesValue, &recent);
        if (FAILED(hr) && hr != HRESULT_FILE_NOT_FOUND) {
            *state = std::move(read);
            return hr;
        }
        // Here hr is either a success or "not found", and the latter gives an empty list.
        read.recent = split_recent_names(SUCCEEDED(hr) ? recent : std::u16string());
        *state = std::move(read);
        return S_OK;
    });
}

HRESULT commit_choice(ConfigurationStore& store, const ChooserState& state,
                      std::u16string_view chosen, HRESULT* recent_result) {
    // Set before anything can fail, so a refused name or a failed FileName write also leaves
    // S_FALSE: the list was not touched.
    if (recent_result != nullptr) {
        *recent_result = S_FALSE;
    }
    if (!storable_name(chosen)) {
        return E_INVALIDARG;
    }
    return guard_allocation([&]() -> HRESULT {
        const HRESULT hr = store.write(kFileNameValue, chosen);
        if (FAILED(hr)) {
            return hr;
        }
        const auto names = updated_recent_names(state.recent, chosen);
        if (names) {
            // A list that cannot be written leaves the old one; the choice itself is made.
            const HRESULT written = store.write(kRecentFileNamesValue, join_recent_names(*names));
            if (recent_result != nullptr) {
                *recent_result = written;
            }
        }
        return S_OK;
    });
}

HRESULT run_chooser(ConfigurationStore& store, ChooserDialog& dialog) {
    return guard_allocation([&]() -> HRESULT {
        ChooserState state;
        // A registry that cannot be read starts the dialog empty; its failure shows at OK, whose
        // write fails on the same file.
        bool state_read = SUCCEEDED(read_chooser_state(store, &state));
        std::u16string combo = state.file_name;
        std::u16string problem;
        for (;;) {
            if (dialog.show(state.recent, &combo, problem) != ChooserDialog::Result::Ok) {
                return S_FALSE;
            }
            if (!state_read) {
                // The file may have been mended while the dialog was up: the list is then built
                // from the names stored, not from the empty list shown, which would lose them.
                ChooserState now;
                state_read = SUCCEEDED(read_chooser_state(store, &now));
                if (state_read) {
                    // Only the list is taken over. The combo keeps what the operator typed, not
                    // the FileName just read.
                    state.recent = std::move(now.recent);
                }
            }
            const HRESULT hr = commit_choice(store, state, combo);
            if (SUCCEEDED(hr)) {
                return S_OK;
            }
            // The store could answer E_INVALIDARG too, so the name is tested again: a refused name
            // never reached the store, and last_error() would say nothing about it.
            problem = hr == E_INVALIDARG && !storable_name(combo)
                          ? std::u16string(u"The name holds a character that cannot be stored.")
                          : u"FileName was not written: " + utf8_to_utf16(store.last_error());
        }
    });
}

}  // namespace calvex_admin
