// The registry's in-memory tree and its text form, the usual registry export format:
//
//     Windows Registry Editor Version 5.00
//
//     [HKEY_LOCAL_MACHINE\SOFTWARE\Vantrel\Calvex DA and Calvex AE]
//     @="default value"
//     "DormantTime"=dword:000927c0
//     "FileName"="C:\\Plant\\plant.txt"
//     "Path"=hex(2):25,00,50,00,00,00
//
// Used by platform/registry itself and by its tests; the rest of the server goes through
// RegKey (platform/registry/registry.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

enum class RegHive : std::uint32_t {
    ClassesRoot = 0x80000000u,
    LocalMachine = 0x80000002u,
};

struct RegValue {
    std::u16string name;  // empty: the key's default (unnamed) value
    DWORD type = 0;
    std::vector<BYTE> data;  // exactly the bytes stored, strings as UTF-16LE with their NUL
};

// One key. Names keep the case they were written in and are looked up without regard to case.
struct RegNode {
    std::u16string name;
    std::vector<RegValue> values;                   // in the order they were first written
    std::vector<std::unique_ptr<RegNode>> subkeys;  // sorted with compare_no_case

    RegValue* find_value(std::u16string_view value_name);
    const RegValue* find_value(std::u16string_view value_name) const;
    RegNode* find_subkey(std::u16string_view key_name);
    const RegNode* find_subkey(std::u16string_view key_name) const;
    // The subkey of that name, added in sort order when missing; `created` tells which.
    RegNode& subkey(std::u16string_view key_name, bool* created = nullptr);
    // Sets or replaces a value; a replaced value keeps its name's case and its place.
    void set_value(std::u16string_view value_name, DWORD type, std::vector<BYTE> data);
    bool remove_value(std::u16string_view value_name);
    bool remove_subkey(std::u16string_view key_name);  // with everything below it
};

struct RegTree {
    RegNode classes_root{u"HKEY_CLASSES_ROOT", {}, {}};
    RegNode local_machine{u"HKEY_LOCAL_MACHINE", {}, {}};

    RegNode& root(RegHive hive) {
        return hive == RegHive::ClassesRoot ? classes_root : local_machine;
    }
    const RegNode& root(RegHive hive) const {
        return hive == RegHive::ClassesRoot ? classes_root : local_machine;
    }
};

// "HKEY_LOCAL_MACHINE" or "HKEY_CLASSES_ROOT".
std::u16string_view hive_name(RegHive hive);

struct RegParseError {
    int line = 0;  // 1-based line of the text where the fault is
    std::string message;
};

// Parses a whole file: UTF-8 (with or without its byte order mark) or UTF-16LE with its byte
// order mark, LF or CR LF lines. An empty file is an empty registry. Lines starting with ";" are
// comments; a key named twice is one key (parents exist without a section of their own); a value
// named twice in a key keeps the last one; hex data may go on over lines ending in "". Removal
// lines ([-key], "name"=-) and other root keys are faults. On failure `tree` is unspecified.
bool parse_registry_text(std::string_view bytes, RegTree* tree, RegParseError* error);

// The file's text, UTF-8 with LF line ends: keys in compare_no_case order, every key (empty ones
// too) as its own section, the default value first, then the values in their order.
std::string format_registry_text(const RegTree& tree);
