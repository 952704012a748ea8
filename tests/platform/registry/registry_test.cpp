// Keys and values through RegKey: names, access rights, typed reads, deletion, enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/strings.h"
#include "tests/platform/registry/registry_test_support.h"

using RegistryKeys = RegistryFileTest;

// Drives RegKey against a registry file that belongs to one test alone, checking returned codes
// and values and, in several tests, the text of the file itself. The fixture supplies registry_,
// bound to path_, and key(), which creates or opens a path under HKEY_LOCAL_MACHINE with full
// access. Tests typically set up state through key(), act through a second handle, a raw file edit
// or threads, then read back. Each step builds on the state the steps before it left, so their
// order within a test matters.
TEST_F(RegistryKeys, MissingFileIsAnEmptyRegistryAndTheFirstWriteMakesTheDirectory) {
    // The directories do not exist yet, and TearDown removes them along with dir_. path_ still
    // names the fixture's own file, so read_file() would not show what this registry writes.
    registry_ = Registry::at(dir_ + "/new/dir/registry.reg");
    EXPECT_EQ(registry_->check(), S_OK);
    for (RegHive hive : {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT}) {
        RegKey root;
        // An empty path opens the hive itself, which succeeds even with no file behind it.
        ASSERT_EQ(root.open(registry_, hive, u""), S_OK);
        std::u16string name;
        EXPECT_EQ(root.enum_key(0, &name), HRESULT_NO_MORE_ITEMS);
        RegKey k;
        EXPECT_EQ(k.open(registry_, hive, u"SOFTWARE\\Vantrel"), HRESULT_FILE_NOT_FOUND);
        EXPECT_NE(registry_last_error().find("SOFTWARE\\Vantrel: no such key"), std::string::npos)
            << registry_last_error();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/new"));  // reading writes nothing

    RegKey k;
    DWORD disposition = 0;
    ASSERT_EQ(
        k.create(registry_, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantrel", KEY_ALL_ACCESS, &disposition),
        S_OK)
        << registry_last_error();
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/new/dir/registry.reg"));
    // disposition still holds REG_CREATED_NEW_KEY here, so the check below also proves that the
    // second create overwrites it.
    ASSERT_EQ(
        k.create(registry_, HKEY_LOCAL_MACHINE, u"software\\VANTREL", KEY_ALL_ACCESS, &disposition),
        S_OK);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

TEST_F(RegistryKeys, NamesMatchWithoutCaseAndKeepTheCaseFirstWritten) {
    RegKey k = key(u"SOFTWARE\\Ωμεγα\\Straße");
    ASSERT_EQ(k.set_dword(u"DormantTime", 1), S_OK);
    ASSERT_EQ(k.set_dword(u"DORMANTTIME", 2), S_OK);  // the same value

    RegKey again;
    ASSERT_EQ(again.open(registry_, HKEY_LOCAL_MACHINE, u"software\\ΩΜΕΓΑ\\STRASSE"),
              HRESULT_FILE_NOT_FOUND);  // ß is no SS: folding is per character
    ASSERT_EQ(again.open(registry_, HKEY_LOCAL_MACHINE, u"software\\ωμεγα\\STRAßE"), S_OK);
    // path() gives the spelling stored when the key was created, not the one passed to open.
    EXPECT_EQ(again.path(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Ωμεγα\\Straße");
    DWORD d = 0;
    ASSERT_EQ(again.query_dword(u"dormanttime", &d), S_OK);
    EXPECT_EQ(d, 2u);
    std::vector<std::u16string> names;
    ASSERT_EQ(again.value_names(&names), S_OK);
    // A single name in its first spelling: the second write replaced the data (2) but not the
    // name.
    EXPECT_EQ(names, std::vector<std::u16string>{u"DormantTime"});
    // A key created again under another case is the same key.
    RegKey other = key(u"SOFTWARE\\ΩΜΕΓΑ");
    ASSERT_EQ(other.subkey_names(&names), S_OK);
    EXPECT_EQ(names, std::vector<std::u16string>{u"Straße"});
}

TEST_F(RegistryKeys, DeleteKeyTakesEverythingBelowIt) {
    ASSERT_EQ(key(u"CLSID\\{A}\\ProgID").set_string(u"", u"Vantrel.MorvaneDA.3"), S_OK);
    ASSERT_EQ(key(u"CLSID\\{A}\\Programmable\\Deeper").set_dword(u"x", 1), S_OK);
    ASSERT_EQ(key(u"CLSID\\{B}").set_dword(u"y", 2), S_OK);
    RegKey clsid = key(u"CLSID");
    RegKey deep;
    // Opened before the delete and with full access, so the later failures on this handle come
    // from the deletion and not from missing rights.
    ASSERT_EQ(deep.open(registry_, HKEY_LOCAL_MACHINE, u"CLSID\\{A}\\Programmable\\Deeper",
                        KEY_ALL_ACCESS),
              S_OK);

    ASSERT_EQ(clsid.delete_key(u"{a}"), S_OK);
    std::vector<std::u16string> names;
    ASSERT_EQ(clsid.subkey_names(&names), S_OK);
    EXPECT_EQ(names, std::vector<std::u16string>{u"{B}"});
    // Searching the whole text for the name also catches a leftover section of a deeper key, whose
    // header would carry {A} in its path.
    EXPECT_EQ(read_file().find("{A}"), std::string::npos) << read_file();
    // A key opened before keeps telling that it is gone.
    DWORD d = 0;
    EXPECT_EQ(deep.query_dword(u"x", &d), HRESULT_KEY_DELETED);
    EXPECT_EQ(deep.set_dword(u"x", 3), HRESULT_KEY_DELETED);
    RegKey sub;
    EXPECT_EQ(sub.create(deep, u"New"), HRESULT_KEY_DELETED);
    EXPECT_EQ(clsid.delete_key(u"{A}"), HRESULT_FILE_NOT_FOUND);
    // A path below the key works; the key and the hives cannot delete themselves.
    ASSERT_EQ(key(u"CLSID\\{B}\\Sub").set_dword(u"z", 1), S_OK);
    EXPECT_EQ(clsid.delete_key(u"{B}\\Sub"), S_OK);
    EXPECT_EQ(clsid.delete_key(u""), E_INVALIDARG);
    RegKey root;
    // Full access rules out E_ACCESSDENIED, so the refusal below is about the empty path.
    ASSERT_EQ(root.open(registry_, HKEY_LOCAL_MACHINE, u"", KEY_ALL_ACCESS), S_OK);
    EXPECT_EQ(root.delete_key(u""), E_INVALIDARG);
    ASSERT_EQ(clsid.subkey_names(&names), S_OK);
    EXPECT_EQ(names, std::vector<std::u16string>{u"{B}"});
}

TEST_F(RegistryKeys, EnumerationListsSubkeysSortedAndValuesInTheirOrder) {
    RegKey k = key(u"Drivers\\SerialPorts");
    // Neither sorted nor in one case, so insertion order and sorted order give different results.
    for (const char16_t* port : {u"COM3:", u"com1:", u"COM2:"}) {
        ASSERT_EQ(k.set_string(port, u"/dev/null"), S_OK);
    }
    ASSERT_EQ(k.set_string(u"", u"default"), S_OK);
    for (const char16_t* sub : {u"b", u"C", u"a"}) {
        RegKey s;
        ASSERT_EQ(s.create(k, sub), S_OK);
    }
    std::vector<std::u16string> keys;
    std::u16string name;
    for (DWORD i = 0; k.enum_key(i, &name) == S_OK; ++i) {
        keys.push_back(name);
    }
    // Sorting ignores case: by plain character code C (67) would come before a (97).
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"a", u"b", u"C"}));
    std::vector<std::u16string> values;
    DWORD type = 0;
    for (DWORD i = 0; k.enum_value(i, &name, &type) == S_OK; ++i) {
        values.push_back(name);
        EXPECT_EQ(type, REG_SZ);
    }
    // The unnamed default value was set last yet is listed first; the others keep the order they
    // were written in.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"", u"COM3:", u"com1:", u"COM2:"}));
    // The loops above stop on any code but S_OK; these two checks pin the reason. Four values use
    // indexes 0 to 3 and three keys 0 to 2, so 4 and 3 are the first past the end.
    EXPECT_EQ(k.enum_value(4, &name), HRESULT_NO_MORE_ITEMS);
    EXPECT_EQ(k.enum_key(3, &name), HRESULT_NO_MORE_ITEMS);

    ASSERT_EQ(k.delete_value(u"COM3:"), S_OK);
    EXPECT_EQ(k.delete_value(u"COM3:"), HRESULT_FILE_NOT_FOUND);
    ASSERT_EQ(k.value_names(&values), S_OK);
    EXPECT_EQ(values, (std::vector<std::u16string>{u"", u"com1:", u"COM2:"}));
}

TEST_F(RegistryKeys, AccessRightsDecideWhatAKeyMayDo) {
    ASSERT_EQ(key(u"SOFTWARE\\Vantrel").set_dword(u"MaxTags", 5), S_OK);
    // Compared after the refused calls to show that none of them touched the file.
    const std::string before = read_file();
    RegKey ro;
    ASSERT_EQ(ro.open(registry_, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantrel", KEY_READ), S_OK);
    RegKey sub;
    EXPECT_EQ(ro.set_dword(u"MaxTags", 6), E_ACCESSDENIED);
    EXPECT_EQ(ro.delete_value(u"MaxTags"), E_ACCESSDENIED);
    // There is no subkey X, so this answer also shows that rights are checked before the name is
    // looked up.
    EXPECT_EQ(ro.delete_key(u"X"), E_ACCESSDENIED);
    EXPECT_EQ(sub.create(ro, u"X"), E_ACCESSDENIED);
    EXPECT_NE(registry_last_error().find("KEY_CREATE_SUB_KEY"), std::string::npos);
    EXPECT_EQ(read_file(), before);
    DWORD d = 0;
    EXPECT_EQ(ro.query_dword(u"MaxTags", &d), S_OK);
    EXPECT_EQ(d, 5u);

    RegKey wo;
    ASSERT_EQ(wo.open(registry_, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantrel", KEY_WRITE), S_OK);
    EXPECT_EQ(wo.query_dword(u"MaxTags", &d), E_ACCESSDENIED);
    std::u16string name;
    EXPECT_EQ(wo.enum_key(0, &name), E_ACCESSDENIED);
    EXPECT_EQ(wo.set_dword(u"MaxTags", 7), S_OK);
    // The rights of a subkey are those asked for in its own create: the parent handle cannot read,
    // yet a request for reading and writing succeeds.
    ASSERT_EQ(sub.create(wo, u"Configuration", KEY_READ_WRITE), S_OK);
    EXPECT_EQ(sub.set_string(u"FileName", u"/srv/plant.txt"), S_OK);

    RegKey closed;
    EXPECT_EQ(closed.query_dword(u"MaxTags", &d), E_HANDLE);
    EXPECT_EQ(sub.open(closed, u"X"), E_HANDLE);
}

TEST_F(RegistryKeys, TypedReadsTellMissingFromWrongType) {
    RegKey k = key(u"Settings");
    ASSERT_EQ(k.set_string(u"ScanRate", u"100"), S_OK);
    ASSERT_EQ(k.set_dword(u"MaxTags", 1000), S_OK);
    ASSERT_EQ(k.set_string(u"Expand", u"%X%", REG_EXPAND_SZ), S_OK);
    ASSERT_EQ(k.set_multi_string(u"List", {u"a", u"b"}), S_OK);
    // set_value takes raw bytes and does not hold the length to the type, so two bytes can be
    // stored as REG_DWORD. The typed read is what refuses them.
    ASSERT_EQ(k.set_value(u"Short", REG_DWORD, std::vector<BYTE>{1, 2}), S_OK);

    // One stored value and the result each of the three typed reads must give for it.
    struct Case {
        const char16_t* name;
        HRESULT dword, string, multi;
    };
    const Case cases[] = {
        {u"Missing", HRESULT_FILE_NOT_FOUND, HRESULT_FILE_NOT_FOUND, HRESULT_FILE_NOT_FOUND},
        {u"ScanRate", HRESULT_UNSUPPORTED_TYPE, S_OK, HRESULT_UNSUPPORTED_TYPE},
        {u"MaxTags", S_OK, HRESULT_UNSUPPORTED_TYPE, HRESULT_UNSUPPORTED_TYPE},
        {u"Expand", HRESULT_UNSUPPORTED_TYPE, S_OK, HRESULT_UNSUPPORTED_TYPE},
        {u"List", HRESULT_UNSUPPORTED_TYPE, HRESULT_UNSUPPORTED_TYPE, S_OK},
        {u"Short", HRESULT_UNSUPPORTED_TYPE, HRESULT_UNSUPPORTED_TYPE, HRESULT_UNSUPPORTED_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.name));
        // Marker contents for the outputs: a failed read must leave its output as it was, which
        // the checks after the calls verify.
        DWORD d = 0xDEAD;
        std::u16string s = u"keep";
        std::vector<std::u16string> list{u"keep"};
        EXPECT_EQ(k.query_dword(c.name, &d), c.dword);
        EXPECT_EQ(k.query_string(c.name, &s), c.string);
        EXPECT_EQ(k.query_multi_string(c.name, &list), c.multi);
        if (FAILED(c.dword)) {
            EXPECT_EQ(d, 0xDEADu);
        }
        if (FAILED(c.string)) {
            EXPECT_EQ(s, u"keep");
        }
        if (FAILED(c.multi)) {
            EXPECT_EQ(list, std::vector<std::u16string>{u"keep"});
        }
    }
    DWORD d = 0;
    std::u16string s;
    std::vector<std::u16string> list;
    DWORD type = 0;
    ASSERT_EQ(k.query_dword(u"MaxTags", &d), S_OK);
    EXPECT_EQ(d, 1000u);
    ASSERT_EQ(k.query_string(u"Expand", &s, &type), S_OK);
    EXPECT_EQ(s, u"%X%");  // not expanded
    EXPECT_EQ(type, REG_EXPAND_SZ);
    ASSERT_EQ(k.query_multi_string(u"List", &list), S_OK);
    EXPECT_EQ(list, (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(k.query_dword(u"ScanRate", &d), HRESULT_UNSUPPORTED_TYPE);
    EXPECT_NE(registry_last_error().find("is REG_SZ"), std::string::npos) << registry_last_error();
}

TEST_F(RegistryKeys, ShortBufferGetsMoreDataAndTheSizeNeeded) {
    RegKey k = key(u"Configuration");
    const std::u16string name(300, u'x');  // longer than the 520-byte buffer of a 260-char path
    ASSERT_EQ(k.set_string(u"FileName", name), S_OK);
    std::vector<BYTE> buffer(520, 0xEE);
    // size goes in as the room in the buffer and comes back as the bytes the value needs.
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD type = 0;
    EXPECT_EQ(k.query_value(u"FileName", &type, buffer.data(), &size), HRESULT_MORE_DATA);
    // 300 characters and the terminator are 301 units of 2 bytes, so 602 bytes. Nothing is copied
    // in part, as the untouched 0xEE fill shows.
    EXPECT_EQ(size, 602u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](BYTE b) { return b == 0xEE; }));
    size = 0;
    // A null buffer only asks for the size, so the answer is S_OK even though size came in as 0.
    EXPECT_EQ(k.query_value(u"FileName", &type, nullptr, &size), S_OK);
    EXPECT_EQ(size, 602u);
    buffer.resize(size);
    EXPECT_EQ(k.query_value(u"FileName", &type, buffer.data(), &size), S_OK);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(buffer[0], 'x');
    // Characters fill bytes 0 to 599; the terminator starts at byte 600.
    EXPECT_EQ(buffer[600], 0);
    EXPECT_EQ(k.query_value(u"Nope", &type, buffer.data(), &size), HRESULT_FILE_NOT_FOUND);
}

TEST_F(RegistryKeys, BadNamesAndValuesAreRefused) {
    RegKey k = key(u"A");
    const std::string before = read_file();
    RegKey sub;
    // The explicit length 4 keeps the embedded null, at which a plain literal would end. \xD800 is
    // half of a surrogate pair, and 256 characters is one more than a key name may have.
    const std::vector<std::u16string> bad_paths = {u"\\A",
                                                   u"A\\",
                                                   u"A\\\\B",
                                                   u"line\nbreak",
                                                   std::u16string(u"nul\0", 4),
                                                   u"\xD800",
                                                   std::u16string(256, u'k')};
    for (const std::u16string& bad : bad_paths) {
        EXPECT_EQ(sub.create(k, bad), E_INVALIDARG) << utf16_to_utf8(bad);
    }
    EXPECT_EQ(sub.create(k, std::u16string(255, u'k')), S_OK);
    // Taken again because the 255-character key just created has changed the file; the refused
    // calls below must leave this state alone.
    const std::string with_long_key = read_file();
    for (std::u16string_view bad : {std::u16string_view(u"a\rb"), std::u16string_view(u"a\0b", 3),
                                    std::u16string_view(u"\xDC00")}) {
        EXPECT_EQ(k.set_dword(bad, 1), E_INVALIDARG);
    }
    EXPECT_EQ(k.set_string(u"s", std::u16string_view(u"a\0b", 3)), E_INVALIDARG);
    EXPECT_EQ(k.set_string(u"s", u"text", REG_BINARY), E_INVALIDARG);
    // An empty string marks the end of a REG_MULTI_SZ list, so it cannot be an element.
    EXPECT_EQ(k.set_multi_string(u"m", {u"a", u""}), E_INVALIDARG);
    EXPECT_EQ(read_file(), with_long_key);
    EXPECT_NE(before, with_long_key);
}

TEST_F(RegistryKeys, AnEditOfTheFileIsSeenByTheNextCall) {
    RegKey k = key(u"Settings");
    ASSERT_EQ(k.set_dword(u"ScanRate", 50), S_OK);
    DWORD d = 0;
    // Reading once before the edit means contents remembered from this read would give 50 again
    // below.
    ASSERT_EQ(k.query_dword(u"ScanRate", &d), S_OK);
    // Same size, written at once: the replaced file is still noticed.
    std::string text = read_file();
    // 50 is stored as hex 00000032 and 100 is 00000064, so the edit keeps the file's length and
    // size alone cannot reveal it.
    text.replace(text.find("00000032"), 8, "00000064");
    const std::string edited = dir_ + "/edited";
    write_file(edited, text);
    std::filesystem::rename(edited, path_);
    ASSERT_EQ(k.query_dword(u"ScanRate", &d), S_OK);
    EXPECT_EQ(d, 100u);
}

TEST_F(RegistryKeys, DefaultFileComesFromTheEnvironment) {
    const char* saved = std::getenv("CALVEX_REGISTRY");
    // Copied because the pointer from getenv may not survive the environment changes below.
    const std::string keep = saved != nullptr ? saved : "";
    ::unsetenv("CALVEX_REGISTRY");
    EXPECT_EQ(Registry::default_path(), "/var/lib/calvex/registry.reg");
    ::setenv("CALVEX_REGISTRY", path_.c_str(), 1);
    // The same object, not just an equal one: asking for a path already open in the fixture
    // returns the shared Registry.
    EXPECT_EQ(Registry::default_registry(), registry_);
    RegKey k;
    ASSERT_EQ(k.create(HKEY_LOCAL_MACHINE, u"ViaEnvironment"), S_OK);
    EXPECT_NE(read_file().find("[HKEY_LOCAL_MACHINE\\ViaEnvironment]"), std::string::npos);
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was unset is unset again, not left empty.
    if (saved != nullptr) {
        ::setenv("CALVEX_REGISTRY", keep.c_str(), 1);
    } else {
        ::unsetenv("CALVEX_REGISTRY");
    }
}

TEST_F(RegistryKeys, ThreadsWritingDifferentValuesAllKeepTheirs) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    // Sized before the threads start; each writes only its own slot, so no lock is needed.
    std::vector<HRESULT> results(kThreads, S_OK);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            RegKey k;
            // All threads create the same key through their own handle, so one makes it and the
            // others open it.
            HRESULT hr = k.create(Registry::at(path_), HKEY_LOCAL_MACHINE, u"Threads");
            // Stops at the first failure and keeps its code for the check after the join.
            for (int i = 0; i < kEach && SUCCEEDED(hr); ++i) {
                hr = k.set_dword(utf8_to_utf16("t" + std::to_string(t) + "_" + std::to_string(i)),
                                 static_cast<DWORD>(i));
            }
            results[t] = hr;
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (HRESULT hr : results) {
        EXPECT_EQ(hr, S_OK);
    }
    std::vector<std::u16string> names;
    ASSERT_EQ(key(u"Threads").value_names(&names), S_OK);
    // Names run from t0_0 to t3_24, 4 * 25 = 100 distinct values. A write that saved over another
    // thread's would leave fewer.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
}
