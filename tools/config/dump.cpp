#include "tools/config/dump.h"

#include "common/strings.h"
#include "tools/config/json.h"

namespace calvex_config_tool {

namespace {

std::string int_array(const LONG* values, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(values[i]);
    }
    return out + "]";
}

// A scalar value as JSON; null for what JSON cannot say.
std::string scalar_json(const VARIANT& v) {
    switch (v.vt) {
        case VT_BOOL:
            return v.boolVal != VARIANT_FALSE ? "true" : "false";
        case VT_I1:
            return std::to_string(v.cVal);
        case VT_UI1:
            return std::to_string(v.bVal);
        case VT_I2:
            return std::to_string(v.iVal);
        case VT_UI2:
            return std::to_string(v.uiVal);
        case VT_I4:
            return std::to_string(v.lVal);
        case VT_UI4:
            return std::to_string(v.ulVal);
        case VT_INT:
            return std::to_string(v.intVal);
        case VT_UINT:
            return std::to_string(v.uintVal);
        case VT_I8:
            return std::to_string(v.llVal);
        case VT_UI8:
            return std::to_string(v.ullVal);
        case VT_R4:
            return json_number(v.fltVal);
        case VT_R8:
            return json_number(v.dblVal);
        case VT_BSTR:
            return json_string(bstr_view(v.bstrVal));
        default:
            return "null";
    }
}

std::string value_json(const Variant& v) {
    if (!v.is_array()) {
        return scalar_json(v.get());
    }
    SAFEARRAY* psa = v.get().parray;
    if (psa == nullptr) {
        return "null";
    }
    SafeArray view = SafeArray::attach(psa);
    std::string elements = "[";
    for (LONG i = view.lbound(); i <= view.ubound(); ++i) {
        Variant e;
        elements += (i == view.lbound() ? "" : ",");
        elements += SUCCEEDED(view.get(i, &e)) ? scalar_json(e.get()) : "null";
    }
    const LONG lbound = view.lbound();
    view.detach();  // the Variant keeps owning the array
    return "{\"lowerBound\":" + std::to_string(lbound) + ",\"elements\":" + elements + "]}";
}

std::string type_json(VARTYPE vt) {
    return vt == VT_EMPTY ? "null" : json_string(std::string_view(vartype_name(vt)));
}

template <class T>
std::string id_or_null(const ComPtr<T>& object) {
    return object ? std::to_string(object->id()) : "null";
}

template <class T>
std::string alarm_id_or_null(const ComPtr<T>& object) {
    return object ? std::to_string(object->alarm_id()) : "null";
}

// The template link and BaseAddress of a device or folder.
void add_template(JsonObject& o, const COPCMemoryBranch& branch) {
    const ComPtr<TemplateRootNode> root = branch.linked_template();
    if (root) {
        o.raw("template", JsonObject()
                              .add("table", std::u16string_view(root->table()))
                              .add("id", root->id())
                              .add("name", std::u16string_view(root->name()))
                              .str());
    } else {
        o.null("template");
    }
    // BaseAddress is taken only with a Template2 link.
    if (root && root->table() == u"Template2FoldersRoot") {
        o.add("baseAddress", static_cast<std::int32_t>(branch.base_address()));
    } else {
        o.null("baseAddress");
    }
}

}  // namespace

void dump_parameters(const ConfigurationDatabase& db, const LineSink& out) {
    const ParameterTables& p = db.parameters();
    for (const auto& [table, id] : db.parameter_order()) {
        JsonObject o;
        o.add("table", table_name_utf8(table)).add("id", id);
        switch (table) {
            case TableId::Conversions: {
                const auto c = p.conversions.find(id);
                o.add("ConversionKind", c->kind())
                    .add("EuLow", c->eu_low())
                    .add("EuHigh", c->eu_high())
                    .add("RawLow", c->raw_low())
                    .add("RawHigh", c->raw_high())
                    .add("ClampMode", c->clamp_mode())
                    .add("ClampLow", c->clamp_low())
                    .add("ClampHigh", c->clamp_high());
                break;
            }
            case TableId::SimulationSignals: {
                const auto s = p.signals.find(id)->parameters();
                o.add("SignalType", s.signal_type);
                // The parameters the type sets, and only those.
                if (s.signal_type >= SimulationSignal::kRandom) {
                    o.add("Offset", s.offset).add("Amplitude", s.amplitude);
                }
                if (s.signal_type >= SimulationSignal::kRamp) {
                    o.add("Period", s.period).add("Phase", s.phase);
                }
                if (s.signal_type == SimulationSignal::kSquare ||
                    s.signal_type == SimulationSignal::kTriangle) {
                    o.add("Duty", s.duty);
                }
                if (s.signal_type == SimulationSignal::kStaircase) {
                    o.add("Steps", s.steps);
                }
                break;
            }
            case TableId::DigitalAlarmDefinitions: {
                const auto d = p.digital_alarms.find(id);
                o.add("Name", std::u16string_view(d->name()))
                    .add("UpdatePeriod", d->update_period())
                    .add("DefinitionFlag", d->definition_flag())
                    .add("DefinitionNote", std::u16string_view(d->definition_note()))
                    .add("Enabled", d->enabled())
                    .add("AlarmState", d->alarm_state())
                    .add("ActiveText", std::u16string_view(d->active_text()))
                    .add("ActiveSeverity", d->active_severity())
                    .add("AckRequired", d->ack_required());
                break;
            }
            case TableId::LimitAlarmDefinitions: {
                const auto l = p.limit_alarms.find(id);
                o.add("Name", std::u16string_view(l->name()))
                    .add("UpdatePeriod", l->update_period())
                    .add("DefinitionFlag", l->definition_flag())
                    .add("DefinitionNote", std::u16string_view(l->definition_note()))
                    .add("Deadband", l->deadband());
                for (std::size_t k = 0; k < kLimitLevelCount; ++k) {
                    const auto& level = l->level(k);
                    o.raw(utf16_to_utf8(limit_level_name(k)),
                          JsonObject()
                              .add("Enabled", level.enabled)
                              .add("Limit", level.limit)
                              .add("Text", std::u16string_view(level.text))
                              .add("Severity", level.severity)
                              .add("AckRequired", level.ack_required)
                              .str());
                }
                break;
            }
            case TableId::DeviceParameters: {
                const DeviceParameterSet& s = p.device_parameters.find(id)->set();
                o.add("ReadMaxBits", s.read_max_bits())
                    .add("ReadMaxWords", s.read_max_words())
                    .add("WriteMaxBits", s.write_max_bits())
                    .add("WriteMaxWords", s.write_max_words())
                    .add("SwapWords", s.swap_words)
                    .add("ReverseBits", s.reverse_bits)
                    .raw("values", int_array(s.values.data(), s.values.size()))
                    .raw("extraValues", int_array(s.extra.data(), s.extra.size()));
                break;
            }
            default:
                break;
        }
        out(o.str());
    }
}

std::string node_line(const COPCMemoryNode& node) {
    JsonObject o;
    o.add("id", std::u16string_view(node.item_id())).add("kind", node_kind_text(node.kind()));
    o.add("name", std::u16string_view(node.name()));
    if (const auto* port = dynamic_cast<const PortNode*>(&node)) {
        o.add("nodeNumber", port->node_number())
            .add("simulate", port->simulate_flag())
            .add("fileName", std::u16string_view(port->file_name()))
            .add("framingMode", port->framing_mode())
            .add("baudRate", port->baud_rate())
            .add("byteSize", std::int32_t{port->byte_size()})
            .add("outxCtsFlow", port->outx_cts_flow())
            .add("parityChecking", port->parity_checking())
            .add("parityScheme", std::int32_t{port->parity_scheme()})
            .add("rtsControl", std::int32_t{port->rts_control()})
            .add("stopBits", std::int32_t{port->stop_bits()});
    } else if (const auto* device = dynamic_cast<const DeviceNode*>(&node)) {
        o.add("nodeNumber", device->node_number())
            .add("simulate", device->simulate_flag())
            .add("station", std::int32_t{device->station_number()})
            .add("plcType", device->plc_type())
            .raw("deviceParameters", id_or_null(device->parameters_record()))
            .add("readMaxBits", device->read_max_bits())
            .add("readMaxWords", device->read_max_words())
            .add("writeMaxBits", device->write_max_bits())
            .add("writeMaxWords", device->write_max_words())
            .add("swapWords", device->swap_words())
            .add("reverseBits", device->reverse_bits())
            .add("readTimeout", device->read_timeout())
            .add("writeTimeout", device->write_timeout())
            .add("failureLimit", device->failure_limit())
            .add("offlineTime", device->offline_time())
            .add("readBitGap", std::int32_t{device->read_bit_gap()})
            .add("readWordGap", std::int32_t{device->read_word_gap()});
        add_template(o, *device);
    } else if (const auto* folder = dynamic_cast<const FolderNode*>(&node)) {
        o.add("nodeNumber", folder->node_number()).add("simulate", folder->simulate_flag());
        add_template(o, *folder);
    } else if (const auto* tfolder = dynamic_cast<const TemplateFolderNode*>(&node)) {
        o.add("nodeNumber", tfolder->node_number()).add("simulate", tfolder->simulate_flag());
    } else if (const auto* item = dynamic_cast<const DataItemNode*>(&node)) {
        const DataItemRecord& r = item->record();
        Variant value;
        const bool has_static =
            item->use_static_value() && SUCCEEDED(item->static_value(&value)) && !value.is_empty();
        o.add("table", config_table_name(item->table()))
            .add("nodeNumber", item->node_number())
            .raw("type", type_json(item->canonical_data_type()))
            .raw("deviceType", type_json(item->device_data_type()))
            .add("rights", item->access_rights())
            .add("area", r.AreaCode)
            .add("address", std::int32_t{item->register_address()})
            .raw("registers", item->has_data_type() ? std::to_string(item->register_count())
                                                    : std::string("null"))
            .add("dataType", r.DataType)
            .add("stringLength", std::int32_t{r.StringLength})
            .add("bitFieldEnabled", r.BitFieldEnabled)
            .add("bitFieldStart", std::int32_t{r.BitFieldStart})
            .add("bitFieldWidth", std::int32_t{r.BitFieldWidth})
            .add("isArray", r.IsArray)
            .add("arrayLowerBound", r.ArrayLowerBound)
            .add("elementCount", r.ElementCount)
            .add("accessMode", std::int32_t{r.AccessMode})
            .add("simulate", item->simulate_flag())
            .add("simulated", item->simulated())
            .add("useStaticValue", item->use_static_value())
            .raw("static", has_static ? value_json(value) : std::string("null"))
            .add("useConversion", item->use_conversion())
            .raw("conversion", id_or_null(item->conversion()))
            .raw("signal", id_or_null(item->simulation_signal()))
            .raw("digitalAlarm", alarm_id_or_null(item->digital_alarm()))
            .raw("limitAlarm", alarm_id_or_null(item->limit_alarm()))
            .add("useAlarms", item->use_alarms() == S_OK)
            .add("itemText", std::u16string_view(item->item_text()));
    } else if (const auto* setting = dynamic_cast<const PortSettingLeaf*>(&node)) {
        Variant value;
        o.raw("type", type_json(setting->canonical_data_type()))
            .add("rights", setting->access_rights())
            .raw("value",
                 SUCCEEDED(setting->read_value(&value)) ? value_json(value) : std::string("null"));
    }
    return o.str();
}

void dump_tree(const COPCMemoryBranch& top, const LineSink& out) {
    // An explicit stack, not recursion: folders may nest without bound. Each level keeps its
    // branch children (which hold the branches of the levels above it) and where it is.
    struct Level {
        const COPCMemoryBranch* branch;
        std::vector<ComPtr<COPCMemoryBranch>> children;
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back({&top, top.branches()});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next < level.children.size()) {
            const COPCMemoryBranch* child = level.children[level.next++].get();
            out(node_line(*child));
            stack.push_back({child, child->branches()});
            continue;
        }
        for (const auto& l : level.branch->leaves()) {
            out(node_line(*l));
        }
        stack.pop_back();
    }
}

}  // namespace calvex_config_tool
