#include "config/configuration_database.h"

#include <array>
#include <map>

#include "common/allocation.h"
#include "common/strings.h"

ConfigurationDatabase::ConfigurationDatabase()
    : code_page_(default_code_page()),
      space_(std::make_unique<AddressSpace>()),
      exchange_(*space_, templates_, parameters_, report_) {
    exchange_.set_code_page(code_page_);
}

ConfigurationDatabase::~ConfigurationDatabase() {
    clear();
}

void ConfigurationDatabase::set_code_page(CodePage cp) {
    code_page_ = cp;
    exchange_.set_code_page(cp);
}

void ConfigurationDatabase::clear() {
    exchange_.clear();
    parameters_.clear();
    parameter_order_.clear();
}

HRESULT ConfigurationDatabase::find_device_parameters(LONG id,
                                                      ComPtr<DeviceParameters>* out) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = parameters_.device_parameters.find(id);
    return *out ? S_OK : E_FAIL;
}

ComPtr<Conversion> ConfigurationDatabase::find_conversion(LONG id) const {
    return parameters_.conversions.find(id);
}

ComPtr<SimulationSignal> ConfigurationDatabase::find_simulation_signal(LONG id) const {
    return parameters_.signals.find(id);
}

ComPtr<DigitalAlarmDefinition> ConfigurationDatabase::find_digital_alarm(LONG id) const {
    return parameters_.digital_alarms.find(id);
}

ComPtr<LimitAlarmDefinition> ConfigurationDatabase::find_limit_alarm(LONG id) const {
    return parameters_.limit_alarms.find(id);
}

HRESULT ConfigurationDatabase::load(std::u16string_view file_name) {
    report_.reset();
    clear();
    // Names, warnings, details and the objects of the tables all allocate: running out of
    // memory anywhere fails the load like any other error.
    const HRESULT hr = guard_allocation([&] { return load_file(file_name); });
    exchange_.set_file_index(nullptr);
    if (FAILED(hr)) {
        // What a failed load made is of no use: the next attempt starts from empty tables.
        clear();
    }
    return hr;
}

HRESULT ConfigurationDatabase::load_file(std::u16string_view file_name) {
    std::u16string name(file_name);
    // One pass over the file finds every section and decides the code page, so that the
    // eighteen tables need not each search the file from the top. Should it fail, the readers
    // search by themselves and report what is wrong with the file.
    TextFileIndex index;
    const TextFileIndex* usable = nullptr;
    {
        std::array<std::u16string_view, kTableCount> names{};
        for (std::size_t i = 0; i < kTableCount; ++i) {
            names[i] = all_table_layouts()[i].name;
        }
        if (SUCCEEDED(index.build(name, code_page_, names.data(), names.size()))) {
            usable = &index;
            if (index.first_non_utf8_line() != 0) {
                report_.warnings.push_back({"", index.first_non_utf8_line(), "",
                                            "not UTF-8; the whole file is read as Windows-1252"});
            }
        }
    }
    exchange_.set_file_index(usable);
    HRESULT hr = load_parameters(name, usable);
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<AddressSpace> fresh = std::make_unique<AddressSpace>();
    space_->clear();
    space_ = std::move(fresh);
    exchange_.set_address_space(*space_);
    hr = exchange_.load(name);
    if (FAILED(hr)) {
        return hr;
    }
    file_name_ = std::move(name);
    return S_OK;
}

namespace {

// Why an object loaded from a parameter row cannot produce values, or empty: the objects
// whose configuration can leave a value without a number (a range with equal ends, a signal
// without a period) are loaded anyway, read as a configuration error, and warned about.
std::string parameter_problem(const Conversion& c) {
    return c.problem();
}
std::string parameter_problem(const SimulationSignal& s) {
    const std::string why = s.problem();
    return why.empty() ? why : why + "; the signal reads with quality 0x04 (configuration error)";
}
template <class Object>
std::string parameter_problem(const Object&) {
    return {};
}

// Loads one parameter table through its ParameterTable, noting first appearances, then warns
// once for each object whose configuration is invalid, at the last row that filled it.
template <class Table, class Record>
RowLoopResult load_parameter_table(
    TableId t, Table& table, std::u16string_view file_name, CodePage cp, const TextFileIndex* index,
    LoadReport& report, std::vector<std::pair<TableId, LONG>>& order,
    const std::function<HRESULT(TableId, std::size_t, const TableRecord&, HRESULT)>& refused) {
    table.clear();
    std::map<LONG, std::size_t> last_line;
    const RowLoopResult result = read_table_rows(
        t, file_name, cp, report,
        [&](const TableRecord& row, std::size_t line) -> HRESULT {
            Record rec;
            fill_record(rec, row);
            const bool repeated = static_cast<bool>(table.find(rec.ID));
            const HRESULT hr = table.apply(rec);
            if (FAILED(hr)) {
                return refused(t, line, row, hr);
            }
            last_line[rec.ID] = line;
            if (repeated) {
                report.warn(t, line, "",
                            "ID " + std::to_string(rec.ID) +
                                " appeared before; this row fills that object "
                                "again");
            } else {
                order.emplace_back(t, rec.ID);
            }
            return hr;
        },
        index);
    if (SUCCEEDED(result.hr)) {
        std::map<std::size_t, LONG> by_line;
        for (const auto& [id, line] : last_line) {
            by_line.emplace(line, id);
        }
        for (const auto& [line, id] : by_line) {
            const std::string why = parameter_problem(*table.find(id));
            if (!why.empty()) {
                report.warn(t, line, "", "ID " + std::to_string(id) + ": " + why);
            }
        }
    }
    return result;
}

}  // namespace

HRESULT ConfigurationDatabase::explain_refusal(TableId t, std::size_t line, const TableRecord& row,
                                               HRESULT hr) {
    std::string why;
    if (t == TableId::Conversions) {
        ConversionRecord rec;
        fill_record(rec, row);
        if (rec.ConversionKind >= 0 && rec.ConversionKind <= 2 && rec.ClampMode == 2 &&
            !(rec.ClampHigh > rec.ClampLow)) {
            why = "ClampHigh is not above ClampLow with ClampMode 2";
        }
    } else if (t == TableId::SimulationSignals) {
        SimulationSignalRecord rec;
        fill_record(rec, row);
        if (!SimulationSignal::is_signal_type(rec.SignalType)) {
            why = "SignalType " + std::to_string(rec.SignalType) + " is not 0 to 7";
        }
    }
    report_.detail = table_name_utf8(t) + " line " + std::to_string(line) + " (ID " +
                     std::to_string(row.int32(0)) + "): the row is refused (" + hresult_text(hr) +
                     ")" + (why.empty() ? "" : ": " + why);
    return hr;
}

HRESULT ConfigurationDatabase::load_parameters(std::u16string_view file_name,
                                               const TextFileIndex* index) {
    parameter_order_.clear();
    const auto refused = [this](TableId t, std::size_t line, const TableRecord& row, HRESULT hr) {
        return explain_refusal(t, line, row, hr);
    };
    RowLoopResult r = load_parameter_table<ConversionTable, ConversionRecord>(
        TableId::Conversions, parameters_.conversions, file_name, code_page_, index, report_,
        parameter_order_, refused);
    if (SUCCEEDED(r.hr)) {
        r = load_parameter_table<SimulationSignalTable, SimulationSignalRecord>(
            TableId::SimulationSignals, parameters_.signals, file_name, code_page_, index, report_,
            parameter_order_, refused);
    }
    if (SUCCEEDED(r.hr)) {
        r = load_parameter_table<DigitalAlarmTable, DigitalAlarmRecord>(
            TableId::DigitalAlarmDefinitions, parameters_.digital_alarms, file_name, code_page_,
            index, report_, parameter_order_, refused);
    }
    if (SUCCEEDED(r.hr)) {
        r = load_parameter_table<LimitAlarmTable, LimitAlarmRecord>(
            TableId::LimitAlarmDefinitions, parameters_.limit_alarms, file_name, code_page_, index,
            report_, parameter_order_, refused);
    }
    if (SUCCEEDED(r.hr)) {
        r = load_parameter_table<DeviceParametersTable, DeviceParametersRecord>(
            TableId::DeviceParameters, parameters_.device_parameters, file_name, code_page_, index,
            report_, parameter_order_, refused);
    }
    // The parameter tables have no diagnostic texts of their own; detail says what happened.
    return r.hr;
}
