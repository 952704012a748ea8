/*
 * Turns a loaded configuration into lines of JSON and hands them one by one to a LineSink.
 * dump_parameters goes through the loading order and looks up each object in its table's
 * container; dump_tree walks the branches and leaves and has node_line write each of them. A line
 * starts as a Json object, is filled field by field and becomes text in json_line. Node lines name
 * parameter objects by ID only, so a reader joins them with the lines of dump_parameters. The
 * database is only read, and no state is kept from one call to the next.
 */
#include "tools/config/dump.h"

#include "common/strings.h"
#include "tools/common/json.h"

namespace calvex_config_tool {

using calvex_tools::float_value;
using calvex_tools::Json;
using calvex_tools::json_line;
using calvex_tools::json_text;

namespace {

// A scalar value as JSON; null for what JSON cannot say.
Json scalar_json(const VARIANT& v) {
    // Integers are taken here first; the switch sees only the types that integer_json turns down.
    if (Json number; calvex_tools::integer_json(v, &number)) {
        return number;
    }
    switch (v.vt) {
        case VT_BOOL:
            // VARIANT_BOOL is a 16-bit integer whose true is -1. The comparison makes it a C++
            // bool, so the JSON says true and not -1, and any other non-zero value counts as true
            // too.
            return v.boolVal != VARIANT_FALSE;
        case VT_R4:
            // A float does not go straight into Json as the double below does: widened to double,
            // 0.1f is 0.10000000149011612.
            return float_value(v.fltVal);
        case VT_R8:
            return v.dblVal;
        case VT_BSTR:
            return json_text(bstr_view(v.bstrVal));
        default:
            // Whatever type neither integer_json nor a case above takes ends as null, so the
            // value's type cannot be told from the output here.
            return nullptr;
    }
}

// A scalar becomes a plain JSON value, an array an object that keeps its lower bound. An array
// with bounds 1 to 3 holding 10, 20 and 30 gives lowerBound 1 and elements [10,20,30], so element
// k of the list has index lowerBound + k.
Json value_json(const Variant& v) {
    if (!v.is_array()) {
        return scalar_json(v.get());
    }
    // The array flag can be set with no array behind it; that gives null, not an empty list.
    SAFEARRAY* psa = v.get().parray;
    if (psa == nullptr) {
        return nullptr;
    }
    // The wrapper borrows the Variant's array for its accessors and makes no copy. A return added
    // between here and detach() would leave two owners for one array.
    SafeArray view = SafeArray::attach(psa);
    Json elements = Json::array();
    // ubound() is the last valid index, hence <=. An empty array has an upper bound one below its
    // lower bound, so the loop does not run and elements stays [].
    for (LONG i = view.lbound(); i <= view.ubound(); ++i) {
        Variant e;
        // An element that cannot be fetched is written as null and not left out; otherwise the
        // elements after it would move to a wrong index.
        elements.push_back(SUCCEEDED(view.get(i, &e)) ? scalar_json(e.get()) : Json());
    }
    // Read before detach(), after which the view no longer has an array to ask.
    const LONG lbound = view.lbound();
    view.detach();  // the Variant keeps owning the array
    return {{"lowerBound", lbound}, {"elements", std::move(elements)}};
}

// VT_EMPTY stands for no type and gives null, so a reader never meets it as a type name.
Json type_json(VARTYPE vt) {
    return vt == VT_EMPTY ? Json() : Json(vartype_name(vt));
}

// A null here means that no object is linked. That covers a reference the loader left empty
// because its target was not loaded, so the two cases look alike in the dump.
template <class T>
Json id_or_null(const ComPtr<T>& object) {
    return object ? Json(object->id()) : Json();
}

// The same for alarm definitions, which give their number through alarm_id() and not id().
template <class T>
Json alarm_id_or_null(const ComPtr<T>& object) {
    return object ? Json(object->alarm_id()) : Json();
}

// The template link and BaseAddress of a device or folder.
void add_template(Json& o, const COPCMemoryBranch& branch) {
    // The pointer is held for the whole function, since both fields below ask the same root.
    const ComPtr<TemplateRootNode> root = branch.linked_template();
    // The table is written beside the ID because a link can lead into more than one template
    // table, and the ID alone would not say which.
    o["template"] = root ? Json{{"table", json_text(root->table())},
                                {"id", root->id()},
                                {"name", json_text(root->name())}}
                         : Json();
    // BaseAddress is taken only with a Template2 link.
    o["baseAddress"] = root && root->table() == u"Template2FoldersRoot"
                           ? Json(static_cast<std::int32_t>(branch.base_address()))
                           : Json();
}

}  // namespace

// The order list holds only pairs of table and ID; the objects themselves sit in one container per
// table. Each pair must have its object in the container of its table, because the results of
// find() are used without a test.
void dump_parameters(const ConfigurationDatabase& db, const LineSink& out) {
    const ParameterTables& p = db.parameters();
    for (const auto& [table, id] : db.parameter_order()) {
        Json o;
        o["table"] = table_name_utf8(table);
        o["id"] = id;
        switch (table) {
            case TableId::Conversions: {
                const auto c = p.conversions.find(id);
                // From here on the keys are the column names of the file, so a line can be held
                // against its row. The clamp limits are written whatever ClampMode says.
                o["ConversionKind"] = c->kind();
                o["EuLow"] = c->eu_low();
                o["EuHigh"] = c->eu_high();
                o["RawLow"] = c->raw_low();
                o["RawHigh"] = c->raw_high();
                o["ClampMode"] = c->clamp_mode();
                o["ClampLow"] = c->clamp_low();
                o["ClampHigh"] = c->clamp_high();
                break;
            }
            case TableId::SimulationSignals: {
                const auto s = p.signals.find(id)->parameters();
                o["SignalType"] = s.signal_type;
                // The parameters the type sets, and only those.
                if (s.signal_type >= SimulationSignal::kRandom) {
                    o["Offset"] = s.offset;
                    o["Amplitude"] = s.amplitude;
                }
                // The >= tests rest on the numeric order of the signal types. A type below kRandom
                // prints SignalType alone, kRandom adds Offset and Amplitude, and the types from
                // kRamp on add Period and Phase as well; a staircase then gets Steps on top. A new
                // type needs a number that fits these tests, or a test of its own.
                if (s.signal_type >= SimulationSignal::kRamp) {
                    o["Period"] = s.period;
                    o["Phase"] = s.phase;
                }
                if (s.signal_type == SimulationSignal::kSquare ||
                    s.signal_type == SimulationSignal::kTriangle) {
                    o["Duty"] = s.duty;
                }
                if (s.signal_type == SimulationSignal::kStaircase) {
                    o["Steps"] = s.steps;
                }
                break;
            }
            case TableId::DigitalAlarmDefinitions: {
                const auto d = p.digital_alarms.find(id);
                o["Name"] = json_text(d->name());
                o["UpdatePeriod"] = d->update_period();
                o["DefinitionFlag"] = d->definition_flag();
                o["DefinitionNote"] = json_text(d->definition_note());
                o["Enabled"] = d->enabled();
                o["AlarmState"] = d->alarm_state();
                o["ActiveText"] = json_text(d->active_text());
                o["ActiveSeverity"] = d->active_severity();
                o["AckRequired"] = d->ack_required();
                break;
            }
            case TableId::LimitAlarmDefinitions: {
                const auto l = p.limit_alarms.find(id);
                o["Name"] = json_text(l->name());
                o["UpdatePeriod"] = l->update_period();
                o["DefinitionFlag"] = l->definition_flag();
                o["DefinitionNote"] = json_text(l->definition_note());
                o["Deadband"] = l->deadband();
                // k picks both the level and its name, so level() and limit_level_name() must
                // count the levels in the same order. Each level becomes a nested object under its
                // name.
                for (std::size_t k = 0; k < kLimitLevelCount; ++k) {
                    const auto& level = l->level(k);
                    o[utf16_to_utf8(limit_level_name(k))] = {{"Enabled", level.enabled},
                                                             {"Limit", level.limit},
                                                             {"Text", json_text(level.text)},
                                                             {"Severity", level.severity},
                                                             {"AckRequired", level.ack_required}};
                }
                break;
            }
            case TableId::DeviceParameters: {
                const DeviceParameterSet& s = p.device_parameters.find(id)->set();
                o["ReadMaxBits"] = s.read_max_bits();
                o["ReadMaxWords"] = s.read_max_words();
                o["WriteMaxBits"] = s.write_max_bits();
                o["WriteMaxWords"] = s.write_max_words();
                o["SwapWords"] = s.swap_words;
                o["ReverseBits"] = s.reverse_bits;
                // These two go out as JSON arrays without names: a value is known only by its
                // position.
                o["values"] = s.values;
                o["extraValues"] = s.extra;
                break;
            }
            // A table without a case still gets its line, with table and id alone.
            default:
                break;
        }
        out(json_line(o));
    }
}

// Writes id, kind and name for any node, then lets the first dynamic_cast that succeeds choose the
// other fields. A class derived from another one in this chain must be tested before its base, or
// it would get the base's fields. A node of none of these classes keeps the three common fields.
std::string node_line(const COPCMemoryNode& node) {
    Json o;
    o["id"] = json_text(node.item_id());
    o["kind"] = node_kind_text(node.kind());
    o["name"] = json_text(node.name());
    if (const auto* port = dynamic_cast<const PortNode*>(&node)) {
        o["nodeNumber"] = port->node_number();
        o["simulate"] = port->simulate_flag();
        o["fileName"] = json_text(port->file_name());
        o["framingMode"] = port->framing_mode();
        o["baudRate"] = port->baud_rate();
        // The braces accept only a type whose whole range fits a signed 32-bit integer. A wider
        // one would not compile, where a cast would cut the value silently.
        o["byteSize"] = std::int32_t{port->byte_size()};
        o["outxCtsFlow"] = port->outx_cts_flow();
        o["parityChecking"] = port->parity_checking();
        o["parityScheme"] = std::int32_t{port->parity_scheme()};
        o["rtsControl"] = std::int32_t{port->rts_control()};
        o["stopBits"] = std::int32_t{port->stop_bits()};
    } else if (const auto* device = dynamic_cast<const DeviceNode*>(&node)) {
        o["nodeNumber"] = device->node_number();
        o["simulate"] = device->simulate_flag();
        o["station"] = std::int32_t{device->station_number()};
        o["plcType"] = device->plc_type();
        o["deviceParameters"] = id_or_null(device->parameters_record());
        // The limits and flags from here on are asked of the device and not of the record above,
        // so they are printed even when deviceParameters is null.
        o["readMaxBits"] = device->read_max_bits();
        o["readMaxWords"] = device->read_max_words();
        o["writeMaxBits"] = device->write_max_bits();
        o["writeMaxWords"] = device->write_max_words();
        o["swapWords"] = device->swap_words();
        o["reverseBits"] = device->reverse_bits();
        o["readTimeout"] = device->read_timeout();
        o["writeTimeout"] = device->write_timeout();
        o["failureLimit"] = device->failure_limit();
        o["offlineTime"] = device->offline_time();
        o["readBitGap"] = std::int32_t{device->read_bit_gap()};
        o["readWordGap"] = std::int32_t{device->read_word_gap()};
        add_template(o, *device);
    } else if (const auto* folder = dynamic_cast<const FolderNode*>(&node)) {
        o["nodeNumber"] = folder->node_number();
        o["simulate"] = folder->simulate_flag();
        add_template(o, *folder);
    } else if (const auto* tfolder = dynamic_cast<const TemplateFolderNode*>(&node)) {
        // The template and baseAddress keys are missing here, not null as on a device or folder
        // without a link.
        o["nodeNumber"] = tfolder->node_number();
        o["simulate"] = tfolder->simulate_flag();
    } else if (const auto* item = dynamic_cast<const DataItemNode*>(&node)) {
        const DataItemRecord& r = item->record();
        Variant value;
        // The order matters: the value is fetched only when the flag is set, and looked at only
        // when the fetch succeeded. useStaticValue true beside static null therefore shows an item
        // whose static value could not be had or is empty.
        const bool has_static =
            item->use_static_value() && SUCCEEDED(item->static_value(&value)) && !value.is_empty();
        o["table"] = json_text(config_table_name(item->table()));
        o["nodeNumber"] = item->node_number();
        o["type"] = type_json(item->canonical_data_type());
        o["deviceType"] = type_json(item->device_data_type());
        o["rights"] = item->access_rights();
        // Keys filled from r show the record's own fields; those filled through item show what the
        // node answers.
        o["area"] = r.AreaCode;
        o["address"] = std::int32_t{item->register_address()};
        // The count is asked only of an item that has a data type. Without one the key is null,
        // which cannot be mistaken for a count of 0.
        o["registers"] = item->has_data_type() ? Json(item->register_count()) : Json();
        o["dataType"] = r.DataType;
        o["stringLength"] = std::int32_t{r.StringLength};
        o["bitFieldEnabled"] = r.BitFieldEnabled;
        o["bitFieldStart"] = std::int32_t{r.BitFieldStart};
        o["bitFieldWidth"] = std::int32_t{r.BitFieldWidth};
        o["isArray"] = r.IsArray;
        o["arrayLowerBound"] = r.ArrayLowerBound;
        o["elementCount"] = r.ElementCount;
        o["accessMode"] = std::int32_t{r.AccessMode};
        o["simulate"] = item->simulate_flag();
        o["simulated"] = item->simulated();
        o["useStaticValue"] = item->use_static_value();
        o["static"] = has_static ? value_json(value) : Json();
        o["useConversion"] = item->use_conversion();
        // The linked IDs are written whatever the use flags say, so a link that is present but
        // switched off stays visible.
        o["conversion"] = id_or_null(item->conversion());
        o["signal"] = id_or_null(item->simulation_signal());
        o["digitalAlarm"] = alarm_id_or_null(item->digital_alarm());
        o["limitAlarm"] = alarm_id_or_null(item->limit_alarm());
        // use_alarms() answers with an HRESULT. S_FALSE is a success code too, so SUCCEEDED would
        // turn a no into true.
        o["useAlarms"] = item->use_alarms() == S_OK;
        o["itemText"] = json_text(item->item_text());
    } else if (const auto* setting = dynamic_cast<const PortSettingLeaf*>(&node)) {
        Variant value;
        o["type"] = type_json(setting->canonical_data_type());
        o["rights"] = setting->access_rights();
        // A setting that cannot be read keeps its line, with a null value.
        o["value"] = SUCCEEDED(setting->read_value(&value)) ? value_json(value) : Json();
    }
    return json_line(o);
}

// The top branch gets no line itself. With a branch A (holding branch B and leaf x) and a leaf y
// below it, the lines are A, A.B, A.x, y: A is printed and pushed, then B; B has nothing and is
// popped, A writes x and is popped, and the top writes y.
void dump_tree(const COPCMemoryBranch& top, const LineSink& out) {
    // An explicit stack, not recursion: folders may nest without bound. Each level keeps its
    // branch children (which hold the branches of the levels above it) and where it is.
    struct Level {
        const COPCMemoryBranch* branch;
        std::vector<ComPtr<COPCMemoryBranch>> children;
        // Index of the child to visit next. It is advanced before the child is pushed, so the walk
        // goes on with the following one when it comes back to this level.
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back({&top, top.branches()});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next < level.children.size()) {
            const COPCMemoryBranch* child = level.children[level.next++].get();
            out(node_line(*child));
            // push_back may move the stack's storage, so level must not be used after this line;
            // the next turn of the loop fetches it again. child points to the node itself and not
            // into the stack, so it stays good.
            stack.push_back({child, child->branches()});
            continue;
        }
        for (const auto& l : level.branch->leaves()) {
            out(node_line(*l));
        }
        // Must come after the leaves, because level refers to the entry that is removed here.
        stack.pop_back();
    }
}

}  // namespace calvex_config_tool
