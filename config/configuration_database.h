// ConfigurationDatabase: loads the whole configuration file. It owns what the file becomes:
// the five parameter tables (conversions, simulation signals, digital and limit alarm
// definitions, device parameters), the address space with its root branch, the template
// registry, and the DBExchange that builds the nodes.
//
// Load order: the parameter tables first, in the order Conversions, SimulationSignals,
// DigitalAlarmDefinitions, LimitAlarmDefinitions, DeviceParameters (so that the address-space
// rows find them complete), then the thirteen address-space tables (DBExchange). Every load is a
// full load: the tables and the address space are cleared first; the first error ends it.
//
// One thread loads; the tree is then read-only for the nodes' fields (see nodes.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "config/db_exchange.h"
#include "config/nodes.h"
#include "config/parameters.h"
#include "config/table_record.h"
#include "config/text_table_reader.h"

class ConfigurationDatabase {
  public:
    ConfigurationDatabase();
    ~ConfigurationDatabase();
    ConfigurationDatabase(const ConfigurationDatabase&) = delete;
    ConfigurationDatabase& operator=(const ConfigurationDatabase&) = delete;

    // The CreateCounters and ShowCounters settings, kept for whoever publishes the counters.
    void set_counter_options(bool create_counters, bool show_counters) {
        create_counters_ = create_counters;
        show_counters_ = show_counters;
    }
    bool create_counters() const { return create_counters_; }
    bool show_counters() const { return show_counters_; }

    // The 8-bit code page of files without FF FE (default: default_code_page()).
    void set_code_page(CodePage cp);
    CodePage code_page() const { return code_page_; }

    // Loads the configuration named file_name (its ".txt" name is read, see text_file_name).
    // S_OK; E_HANDLE when the file cannot be opened; E_FAIL for a missing section or a too long
    // line; E_INVALIDARG for a refused parameter row or a missing parent; E_OUTOFMEMORY; the
    // parent's error when it refuses a child (OPC_E_DUPLICATENAME, E_INVALIDARG). After a
    // failure, what was built is dropped: the tables and the address space are empty.
    CALVEX_NODISCARD HRESULT load(std::u16string_view file_name);

    // The name given to the last successful load; empty before one.
    const std::u16string& file_name() const { return file_name_; }
    // The diagnostic text of the last failed load, as the loader words it, or empty.
    const std::string& diagnostic() const { return report_.diagnostic; }
    // Where and why the last load failed, for people; empty after success.
    const std::string& detail() const { return report_.detail; }
    // What the last load noticed without failing (cut texts, values that did not convert,
    // references to rows that are not loaded, repeated IDs, parameter objects that cannot give
    // a value): the first LoadReport::kMaxWarnings of them, and the count of the others.
    const std::vector<LoadWarning>& warnings() const { return report_.warnings; }
    std::size_t warnings_dropped() const { return report_.warnings_dropped; }
    const LoadReport& report() const { return report_; }

    // Look-ups by row ID, used while address-space rows are applied.
    // E_FAIL (and *out null) when no DeviceParameters row has that ID.
    CALVEX_NODISCARD HRESULT find_device_parameters(LONG id, ComPtr<DeviceParameters>* out) const;
    // nullptr when the ID is not loaded.
    ComPtr<Conversion> find_conversion(LONG id) const;
    ComPtr<SimulationSignal> find_simulation_signal(LONG id) const;
    ComPtr<DigitalAlarmDefinition> find_digital_alarm(LONG id) const;
    ComPtr<LimitAlarmDefinition> find_limit_alarm(LONG id) const;

    const ParameterTables& parameters() const { return parameters_; }
    // The parameter objects in the order their rows were first loaded (a repeated ID keeps its
    // first place): table and ID.
    const std::vector<std::pair<TableId, LONG>>& parameter_order() const {
        return parameter_order_;
    }

    // The address space is made anew by every load, so that its name order follows the
    // NamesCaseSensitive setting in force at the load.
    AddressSpace& address_space() { return *space_; }
    const AddressSpace& address_space() const { return *space_; }
    const ComPtr<COPCMemoryBranch>& root() const { return space_->root(); }
    TemplateRegistry& templates() { return templates_; }
    DBExchange& exchange() { return exchange_; }
    const DBExchange& exchange() const { return exchange_; }

    // Drops everything loaded.
    void clear();

  private:
    // The load after the tables are cleared; the index it makes is in use by the exchange until
    // load() takes it back.
    CALVEX_NODISCARD HRESULT load_file(std::u16string_view file_name);
    CALVEX_NODISCARD HRESULT load_parameters(std::u16string_view file_name,
                                             const TextFileIndex* index);
    CALVEX_NODISCARD HRESULT explain_refusal(TableId t, std::size_t line, const TableRecord& row,
                                             HRESULT hr);

    bool create_counters_ = false;
    bool show_counters_ = false;
    CodePage code_page_;
    std::u16string file_name_;
    LoadReport report_;
    ParameterTables parameters_;
    std::vector<std::pair<TableId, LONG>> parameter_order_;
    TemplateRegistry templates_;
    std::unique_ptr<AddressSpace> space_;
    DBExchange exchange_;
};
