// The server's tuning values, read from the registry at every initialisation of the core. Each
// initialisation starts again from the defaults, so a value removed from the registry falls back
// to its default at the next one, also of the same core.
#pragma once

#include <string>

#include "common/hresult.h"
#include "common/types.h"

// Identity of the server.
inline constexpr char16_t kCompanyName[] = u"Vantrel";
inline constexpr char16_t kProductDisplayName[] = u"Calvex DA and Calvex AE";
inline constexpr char16_t kProductShortName[] = u"Calvex";
inline constexpr char16_t kVendorString[] = u"Vantrel Calvex DA and Calvex AE";
inline constexpr WORD kVersionMajor = 3;
inline constexpr WORD kVersionMinor = 50;
inline constexpr WORD kVersionBuild = 1;
// HKEY_LOCAL_MACHINE\ this
inline constexpr char16_t kSettingsRoot[] = u"SOFTWARE\\Vantrel\\Calvex DA and Calvex AE";
inline constexpr char16_t kConfigurationSubkey[] = u"Configuration";

// Every value as read: flags keep their full 32-bit value and count as on when not 0; no
// clamping. The defaults are those of a core that finds nothing in the registry.
struct ServerSettings {
    DWORD AlwaysForceUpdate = 0;
    DWORD AlwaysUpdateTimestamp = 1;
    DWORD ShowPropertyNodes = 0;
    std::u16string DefaultAlarmMessageFormat = u"%s %s";
    DWORD DormantTime = 600000;
    DWORD DormantCollectionRate = 10000;
    DWORD ScannerStopDelay = 15000;
    DWORD MaxTags = 0x7FFFFFFF;
    DWORD ScanRate = 50;
    DWORD BackgroundMinIdle = 200;
    DWORD BackgroundPoll = 0;
    DWORD BackgroundPollRate = 500;
    DWORD BackgroundPollDelay = 1000;
    DWORD NamesCaseSensitive = 0;
    DWORD ConversionStrictness = 5;
    DWORD ComponentNumThreads = 2;
    DWORD DAComponentNumThreads = 2;
    DWORD AEComponentNumThreads = 2;
    DWORD ChannelMaxTags = 1000;
    DWORD SubscriptionUpdateMethod = 0;
    DWORD DebugWatchEnable = 0;
    DWORD WriteAutoUpdateCache = 1;
    DWORD TrackingWrites = 0;
    DWORD CreateCounters = 0;
    DWORD ShowCounters = 0;
    DWORD InitialUpdateDelay = 0;
};

// Reads every value of ServerSettings from the registry root, in declaration order; a value that
// is missing or of the wrong type leaves the field as it was. Also sets the process-wide
// NamesCaseSensitive (to 0 when absent). S_OK, unless the registry itself cannot be read (a
// malformed file: HRESULT_BADDB; an unreadable one: HRESULT_REGISTRY_IO_FAILED or
// E_ACCESSDENIED): then the registry's error, with its file and line, goes to the trace once
// and that error is returned, rather than a set of defaults the operator did not choose.
CALVEX_NODISCARD HRESULT read_settings(ServerSettings* settings);

// Reads one REG_DWORD under the root into *value, which keeps its value when the registry
// value cannot be read. S_OK when read, E_FAIL otherwise.
CALVEX_NODISCARD HRESULT read_dword_setting(const std::u16string& name, DWORD* value);

// Reads one REG_SZ (or REG_EXPAND_SZ, not expanded) under root\Configuration; E_FAIL when the
// root, the subkey or the value is missing or not a string.
CALVEX_NODISCARD HRESULT read_configuration_string(const std::u16string& name,
                                                   std::u16string* value);

// Configuration\FileName, or the executable's directory followed by "Calvex.mdb" (just
// "Calvex.mdb" when the executable's path cannot be had).
std::u16string configuration_file_name();
// The same for the core's start: a registry that cannot be read is traced and its error
// returned, instead of the default name.
CALVEX_NODISCARD HRESULT read_configuration_file_name(std::u16string* name);

// Reads MinimumRTUFrameTimeout (ms, taken as unsigned) into the process-wide value of
// common/process_settings.h, as seconds.
void read_minimum_frame_timeout();

// The running executable's full path ("" when it cannot be had).
std::string executable_path();
