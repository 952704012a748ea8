/*
 * Checks what register_server and unregister_server leave in the registry by reading the whole
 * HKEY_CLASSES_ROOT tree back and comparing it with literal tables. The fixture's dump walks the
 * tree recursively into a map, and classes_root starts it at the root, so a key too many is
 * noticed as well as a missing one. The tests cover a first registration, one over leftovers of an
 * older one together with its removal, and a registry file that cannot be parsed.
 */
#include "server/registration.h"

#include <gtest/gtest.h>

#include <map>

#include "common/strings.h"
#include "platform/registry/registry.h"
#include "server_test_support.h"

namespace {

class RegistrationTest : public ServerTestBase {
  protected:
    // Every key below HKEY_CLASSES_ROOT with its string values, as "path" -> {name -> text}.
    using Dump = std::map<std::u16string, std::map<std::u16string, std::u16string>>;
    // Recurses depth first and adds one map entry for each key it visits. A child that cannot be
    // opened ends only this call, because ASSERT_EQ returns from the function it stands in; the
    // callers go on with their own subkeys, and the test is already marked as failed.
    static void dump(const RegKey& key, const std::u16string& path, Dump* out) {
        // Indexing creates the entry even if the key has no values, so a bare key such as
        // Programmable shows up as an empty map and can be compared.
        auto& values = (*out)[path];
        std::vector<std::u16string> names;
        EXPECT_EQ(key.value_names(&names), S_OK);
        for (const auto& n : names) {
            std::u16string text;
            EXPECT_EQ(key.query_string(n, &text), S_OK) << utf16_to_utf8(path + u"@" + n);
            values[n] = text;
        }
        std::vector<std::u16string> subkeys;
        EXPECT_EQ(key.subkey_names(&subkeys), S_OK);
        for (const auto& s : subkeys) {
            RegKey child;
            ASSERT_EQ(child.open(key, s, KEY_READ), S_OK);
            // The root has an empty path, so its children get no leading backslash: "CLSID" first,
            // then "CLSID\{...}" one level down.
            dump(child, path.empty() ? s : path + u"\\" + s, out);
        }
    }
    static Dump classes_root() {
        RegKey root;
        EXPECT_EQ(root.open(HKEY_CLASSES_ROOT, u"", KEY_READ), S_OK);
        Dump d;
        dump(root, u"", &d);
        // The walk also recorded the root itself under the empty path; the tables list only keys
        // below it.
        d.erase(u"");
        return d;
    }
};

}  // namespace

TEST_F(RegistrationTest, RegServerWritesEveryEntry) {
    ASSERT_EQ(register_server("/opt/calvex/bin/VantrelCalvexRun"), S_OK);
    const std::u16string exe = u"/opt/calvex/bin/VantrelCalvexRun";
    const std::u16string app = u"{8A1DB1E0-11CD-416F-B147-D01D337A08ED}";
    const std::u16string da = u"{43065C45-0A9B-4723-9F1C-B47AD81FE6E1}";
    const std::u16string ae = u"{36F8F842-DBEE-4A3C-8709-A18C7F92C1B0}";
    const std::u16string mgr = u"{91F8E8C6-6125-45DD-BB08-66A89326C27F}";
    const std::u16string lib = u"TypeLib\\{D5AED1E1-904C-11D2-B067-009027242C59}";
    // An empty value name stands for a key's default value. Parents such as AppID and CLSID are
    // listed too, since the dump records them like other keys. HELPDIR is the directory part of
    // the executable's path, here /opt/calvex/bin, while LocalServer32 and win32 hold the full
    // path.
    const Dump expected = {
        {u"AppID", {}},
        {u"AppID\\" + app,
         {{u"", u"VantrelMorvane DA and Morvane AE"}, {u"RunAs", u"Interactive User"}}},
        {u"AppID\\Calvex.EXE", {{u"AppID", app}}},
        {u"Vantrel.MorvaneDA.3", {{u"", u"VantrelMorvaneDA"}}},
        {u"Vantrel.MorvaneDA.3\\CLSID", {{u"", da}}},
        {u"Vantrel.MorvaneDA.3\\OPC", {{u"Vendor", u"Vantrel"}}},
        {u"Vantrel.MorvaneDA", {{u"", u"VantrelMorvaneDA"}}},
        {u"Vantrel.MorvaneDA\\CLSID", {{u"", da}}},
        {u"Vantrel.MorvaneDA\\CurVer", {{u"", u"Vantrel.MorvaneDA.3"}}},
        {u"Vantrel.MorvaneDA\\OPC", {{u"Vendor", u"Vantrel"}}},
        {u"Vantrel.MorvaneAE.1", {{u"", u"VantrelMorvaneAE"}}},
        {u"Vantrel.MorvaneAE.1\\CLSID", {{u"", ae}}},
        {u"Vantrel.MorvaneAE", {{u"", u"VantrelMorvaneAE"}}},
        {u"Vantrel.MorvaneAE\\CLSID", {{u"", ae}}},
        {u"Vantrel.MorvaneAE\\CurVer", {{u"", u"Vantrel.MorvaneAE.1"}}},
        {u"Vantrel.Morvane.Manager.1", {{u"", u"VantrelMorvane OPC Administrator"}}},
        {u"Vantrel.Morvane.Manager.1\\CLSID", {{u"", mgr}}},
        {u"Vantrel.Morvane.Manager", {{u"", u"VantrelMorvane OPC Administrator"}}},
        {u"Vantrel.Morvane.Manager\\CLSID", {{u"", mgr}}},
        {u"Vantrel.Morvane.Manager\\CurVer", {{u"", u"Vantrel.Morvane.Manager.1"}}},
        {u"CLSID", {}},
        {u"CLSID\\" + da, {{u"", u"VantrelMorvaneDA"}, {u"AppID", app}}},
        {u"CLSID\\" + da + u"\\ProgID", {{u"", u"Vantrel.MorvaneDA.3"}}},
        {u"CLSID\\" + da + u"\\VersionIndependentProgID", {{u"", u"Vantrel.MorvaneDA"}}},
        {u"CLSID\\" + da + u"\\Programmable", {}},
        {u"CLSID\\" + da + u"\\LocalServer32", {{u"", exe}}},
        {u"CLSID\\" + ae, {{u"", u"VantrelMorvaneAE"}, {u"AppID", app}}},
        {u"CLSID\\" + ae + u"\\ProgID", {{u"", u"Vantrel.MorvaneAE.1"}}},
        {u"CLSID\\" + ae + u"\\VersionIndependentProgID", {{u"", u"Vantrel.MorvaneAE"}}},
        {u"CLSID\\" + ae + u"\\Programmable", {}},
        {u"CLSID\\" + ae + u"\\LocalServer32", {{u"", exe}}},
        {u"CLSID\\" + mgr, {{u"", u"VantrelMorvane OPC Administrator"}, {u"AppID", app}}},
        {u"CLSID\\" + mgr + u"\\ProgID", {{u"", u"Vantrel.Morvane.Manager.1"}}},
        {u"CLSID\\" + mgr + u"\\VersionIndependentProgID", {{u"", u"Vantrel.Morvane.Manager"}}},
        {u"CLSID\\" + mgr + u"\\Programmable", {}},
        {u"CLSID\\" + mgr + u"\\LocalServer32", {{u"", exe}}},
        {u"TypeLib", {}},
        {lib, {}},
        {lib + u"\\1.0", {{u"", u"Calvex DA and Calvex AE Type Library"}}},
        {lib + u"\\1.0\\409", {}},
        {lib + u"\\1.0\\409\\win32", {{u"", exe}}},
        {lib + u"\\1.0\\FLAGS", {{u"", u"0"}}},
        {lib + u"\\1.0\\HELPDIR", {{u"", u"/opt/calvex/bin"}}},
    };
    const Dump actual = classes_root();
    // Comparing key by key names the entry that differs, which a comparison of the two whole maps
    // would bury in output.
    for (const auto& [key, values] : expected) {
        const auto it = actual.find(key);
        ASSERT_NE(it, actual.end()) << "missing key " << utf16_to_utf8(key);
        EXPECT_EQ(it->second, values) << utf16_to_utf8(key);
    }
    // Each expected key was found above, so equal sizes prove that registration wrote no further
    // key.
    EXPECT_EQ(actual.size(), expected.size());
}

TEST_F(RegistrationTest, StaleSubkeysAreReplacedAndUnregistrationCleansUp) {
    // A subkey that registration itself never writes, placed under the Data Access class. It
    // disappears only if the class key is removed before it is written anew.
    RegKey stale;
    ASSERT_EQ(stale.create(HKEY_CLASSES_ROOT,
                           u"CLSID\\{43065C45-0A9B-4723-9F1C-B47AD81FE6E1}\\InprocServer32",
                           KEY_READ_WRITE),
              S_OK);
    RegKey other;  // somebody else's class: must survive both commands
    ASSERT_EQ(other.create(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}",
                           KEY_READ_WRITE),
              S_OK);
    ASSERT_EQ(register_server("/x/VantrelCalvexRun"), S_OK);
    EXPECT_EQ(
        classes_root().count(u"CLSID\\{43065C45-0A9B-4723-9F1C-B47AD81FE6E1}\\InprocServer32"), 0u);

    ASSERT_EQ(unregister_server(), S_OK);
    const Dump left = classes_root();
    // The shared parents AppID, CLSID and TypeLib stay behind empty, because other programs keep
    // their entries below them; only the server's own subtrees go.
    const Dump expected = {{u"AppID", {}},
                           {u"CLSID", {}},
                           {u"CLSID\\{00000000-1111-2222-3333-444444444444}", {}},
                           {u"TypeLib", {}}};
    EXPECT_EQ(left, expected);
    // Removing what is already gone is no error.
    EXPECT_EQ(unregister_server(), S_OK);
}

TEST_F(RegistrationTest, FirstFailureEndsTheCommand) {
    // A malformed registry file: the first write fails with the registry's error.
    const std::string path = std::getenv("CALVEX_REGISTRY");
    {
        // The file is closed before the commands run, so that the buffered text is on disk when
        // the registry reads it.
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\X]\ngarbage\n", f);
        std::fclose(f);
    }
    EXPECT_EQ(register_server("/x/VantrelCalvexRun"), HRESULT_BADDB);
    // Unregistration tolerates missing keys but not an unreadable registry, so it reports the same
    // error as registration.
    EXPECT_EQ(unregister_server(), HRESULT_BADDB);
}
