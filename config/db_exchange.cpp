/*
 * Builds the address space and the template registry from the tables of a configuration text file.
 * DBExchange::load walks the tables in the order of their numbers; read_table_rows opens one,
 * converts its rows and hands them to apply_row, which picks the method for that table. That
 * method packs the row into a RowPlan with its ways to make, fill and place a node, and apply_plan
 * carries it out for a new or a repeated ID. The nodes are kept per table by ID, so later rows
 * find their parents there. Errors end the load with texts in the shared LoadReport, while
 * doubtful values become warnings.
 */
#include "config/db_exchange.h"

#include <cstdio>
#include <new>
#include <utility>

#include "common/allocation.h"
#include "common/strings.h"
#include "config/data_types.h"

namespace {

// The tables numbered below this hold parameters and have no node map. Table numbers from here on
// are shifted down by it to index maps_, so the parameter tables must stay together at the front
// of TableId.
constexpr std::size_t kFirstAddressTable = kParameterTableCount;

std::string table_text(TableId t) {
    return table_name_utf8(t);
}

std::string row_text(TableId t, std::size_t line, LONG id) {
    return table_text(t) + " line " + std::to_string(line) + " (ID " + std::to_string(id) + ")";
}

std::string quoted(std::u16string_view s) {
    return "\"" + utf16_to_utf8(s) + "\"";
}

// Puts the table's name where the diagnostic's first "%s" stands. The diagnostic must contain that
// mark: without it find gives npos, and replace throws std::out_of_range.
std::string opening_loader_text(TableId t) {
    std::string text = kDiagOpeningLoader;
    const std::size_t at = text.find("%s");
    text.replace(at, 2, table_text(t));
    return text;
}

// Template folder rows for which this is false are taken as Template2 by apply_template_folder, so
// a further template family would need its own test there.
bool is_template1(TableId t) {
    return t == TableId::Template1FoldersRoot || t == TableId::Template1Folders ||
           t == TableId::Template1DataItemsRoot || t == TableId::Template1DataItems;
}

// Converts by number, not by name: the two enumerations must keep equal values for the tables
// passed here, the data item tables.
ConfigTable config_table_of(TableId t) {
    return static_cast<ConfigTable>(static_cast<std::uint8_t>(t));
}

// Rows of these two tables have no parent row. Their nodes go into the template registry instead
// of under a branch, and several steps below ask this to choose between the two ways.
bool is_template_root_table(TableId t) {
    return t == TableId::Template1FoldersRoot || t == TableId::Template2FoldersRoot;
}

// Puts the report's diagnostic and detail back as they were when it goes.
class KeepReportTexts {
  public:
    // Copies both texts, so whatever is written to the report during this object's life can be
    // undone. Warnings, row counts and the loaded flags are not covered.
    explicit KeepReportTexts(LoadReport& report)
        : report_(report), diagnostic_(report.diagnostic), detail_(report.detail) {}
    // Swapping needs no memory, so putting the texts back cannot throw from the destructor.
    ~KeepReportTexts() {
        report_.diagnostic.swap(diagnostic_);
        report_.detail.swap(detail_);
    }
    // With a copy, the texts would be put back twice, at two different moments.
    KeepReportTexts(const KeepReportTexts&) = delete;
    KeepReportTexts& operator=(const KeepReportTexts&) = delete;

  private:
    LoadReport& report_;
    std::string diagnostic_;
    std::string detail_;
};

}  // namespace

std::string format_warning(const LoadWarning& w) {
    std::string out = w.table;
    if (w.line != 0) {
        out += (out.empty() ? "line " : " line ") + std::to_string(w.line);
    }
    if (!w.column.empty()) {
        out += ", column " + w.column;
    }
    return out + ": " + w.text;
}

// Empties the report for a new run. Neither read_table_rows nor load calls this, so row counts and
// warnings add up until the report's owner resets it.
void LoadReport::reset() {
    diagnostic.clear();
    detail.clear();
    warnings.clear();
    warnings_dropped = 0;
    rows.fill(0);
    loaded.fill(false);
}

// Keeps the first kMaxWarnings warnings and merely counts the rest, so a file with a fault on each
// row cannot fill the memory with texts.
void LoadReport::warn(TableId table, std::size_t line, std::string column, std::string text) {
    if (warnings.size() >= kMaxWarnings) {
        ++warnings_dropped;
        return;
    }
    warnings.push_back({table_name_utf8(table), line, std::move(column), std::move(text)});
}

// Feeds the rows of one table to apply, in file order, until the table ends or a step fails. The
// stage in the result tells the caller which step failed: for Open and Rows the detail is written
// here, while for Apply it is left to the callback. An HRESULT alone could not tell these apart,
// since the same code may come from any of them.
RowLoopResult read_table_rows(TableId table, std::u16string_view file_name, CodePage code_page,
                              LoadReport& report,
                              const std::function<HRESULT(const TableRecord&, std::size_t)>& apply,
                              const TextFileIndex* index) {
    const TableLayout& layout = table_layout(table);
    TextTableReader reader(code_page);
    HRESULT hr = reader.open(layout.name, file_name, index);
    if (FAILED(hr)) {
        report.detail = table_text(table) + ": " + reader.detail();
        return {hr, RowLoopStage::Open};
    }
    TableRecord record(layout);
    std::vector<RecordNote> notes;
    RowLoopResult result;
    for (;;) {
        hr = reader.move_next();
        // S_FALSE marks the end of the table. It is a success code, so the FAILED test below would
        // let it through and the loop would go on to split a row that is not there.
        if (hr == S_FALSE) {
            break;
        }
        if (FAILED(hr)) {
            report.detail = table_text(table) + ": " + reader.detail();
            result = {hr, RowLoopStage::Rows};
            break;
        }
        std::span<const SplitField> fields;
        hr = reader.split_row(&fields);
        if (SUCCEEDED(hr)) {
            // The vector is shared by all the rows to reuse its memory; notes left over from the
            // row before would be reported again under this row's line.
            notes.clear();
            hr = record.convert(fields, &notes);
        }
        if (FAILED(hr)) {
            report.detail = table_text(table) + " line " + std::to_string(reader.line_number()) +
                            ": the row cannot be read (" + hresult_text(hr) + ")";
            result = {hr, RowLoopStage::Rows};
            break;
        }
        const std::size_t line = reader.line_number();
        // A cut field is a warning and the row still counts. Fields past the last column, or in a
        // column without a name, are passed over, as there is no column to tell of.
        for (const auto& [field, length] : reader.cut_fields()) {
            if (field < layout.columns.size() && layout.columns[field].name != nullptr) {
                report.warn(table, line, column_label(layout, field),
                            "field of " + std::to_string(length) + " characters cut to " +
                                std::to_string(TextTableReader::kMaxFieldLength));
            }
        }
        // A note whose column is SIZE_MAX concerns the row as a whole and is reported without a
        // column. The texts are moved out, which is fine because the notes are cleared before the
        // next conversion.
        for (RecordNote& n : notes) {
            report.warn(table, line, n.column == SIZE_MAX ? "" : column_label(layout, n.column),
                        std::move(n.text));
        }
        // The notes are reported before this call, so a row that is then refused still leaves its
        // warnings in the report.
        hr = apply(record, line);
        if (FAILED(hr)) {
            result = {hr, RowLoopStage::Apply};
            break;
        }
        // Counts accepted rows: if the third row is refused, the count for the table grows by 2.
        ++report.rows[static_cast<std::size_t>(table)];
    }
    (void)reader.close();  // the table is done either way; a closed reader has nothing to add
    // The table counts as loaded after its last row was accepted. A table that stopped halfway
    // keeps its row count, but its flag is not set.
    if (SUCCEEDED(result.hr)) {
        report.loaded[static_cast<std::size_t>(table)] = true;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

DBExchange::DBExchange(AddressSpace& space, TemplateRegistry& templates,
                       const ParameterTables& parameters, LoadReport& report)
    : space_(&space), templates_(templates), parameters_(parameters), report_(report) {}

// Empties the address space and the registry as well as the maps. The address space belongs to the
// caller and must outlive this object, and the loaded nodes stay in it no longer than this object
// lives.
DBExchange::~DBExchange() {
    clear();
}

// The table must be an address table. For a parameter table the unsigned subtraction would wrap
// round to a huge index, which is why the public lookups test the number before they call this.
DBExchange::NodeMap& DBExchange::map(TableId t) {
    return maps_[static_cast<std::size_t>(t) - kFirstAddressTable];
}

const DBExchange::NodeMap& DBExchange::map(TableId t) const {
    return maps_[static_cast<std::size_t>(t) - kFirstAddressTable];
}

// The maps hold counted references of their own, so emptying the address space alone would keep
// its nodes alive and findable by ID.
void DBExchange::clear() {
    for (NodeMap& m : maps_) {
        m.clear();
    }
    space_->clear();
    templates_.clear();
}

// The node carries its own table and ID, and the registry is given nothing but the node. Checking
// them against the arguments keeps a node from being entered under a key the caller did not mean.
HRESULT DBExchange::register_template_root(std::u16string_view table, LONG id,
                                           const ComPtr<TemplateRootNode>& node) {
    if (!node || node->table() != table || node->id() != id) {
        return E_INVALIDARG;
    }
    return templates_.register_root(node);
}

ComPtr<TemplateRootNode> DBExchange::find_template_root(std::u16string_view table, LONG id) const {
    return templates_.find(table, id);
}

// Null stands both for an unknown ID and for a parameter table, which has no nodes.
ComPtr<COPCMemoryNode> DBExchange::find_node(TableId table, LONG id) const {
    if (static_cast<std::size_t>(table) < kFirstAddressTable) {
        return nullptr;
    }
    const ComPtr<COPCMemoryNode>* node = map(table).find(id);
    return node == nullptr ? nullptr : *node;
}

// Also gives null for a node that exists but is no branch, so a caller sees one answer for "no
// usable parent". The is_branch test must come before the static_cast, which checks nothing
// itself.
ComPtr<COPCMemoryBranch> DBExchange::find_branch(TableId table, LONG id) const {
    if (static_cast<std::size_t>(table) < kFirstAddressTable) {
        return nullptr;
    }
    // Every branch is a COPCMemoryBranch: no dynamic_cast (and no copy of the map's pointer)
    // for the parent of every row.
    const ComPtr<COPCMemoryNode>* node = map(table).find(id);
    if (node == nullptr || !(*node)->is_branch()) {
        return nullptr;
    }
    return ComPtr<COPCMemoryBranch>(static_cast<COPCMemoryBranch*>(node->get()));
}

std::size_t DBExchange::node_count(TableId table) const {
    return static_cast<std::size_t>(table) < kFirstAddressTable ? 0 : map(table).size();
}

// Replaces all that was loaded before. The parameter tables are not read here; check_references
// and the nodes look into parameters_ during the load, so it must be filled beforehand. The first
// failure ends the load, and what was built up to then stays until the next clear. Warnings do not
// stop it.
HRESULT DBExchange::load(std::u16string_view file_name) {
    clear();
    HRESULT hr = templates_.register_port_settings_template();
    if (FAILED(hr)) {
        report_.diagnostic = kDiagCreatingNode;
        report_.detail = "the port-settings template cannot be made";
        return hr;
    }
    // The order of TableId is the load order, and parents are looked up at once, row by row. A
    // table must therefore have a higher number than the tables its rows name as parents.
    for (std::size_t i = kFirstAddressTable; i < kTableCount; ++i) {
        const TableId t = static_cast<TableId>(i);
        map(t).clear();
        reserve_ids(t);
        const RowLoopResult r = read_table_rows(
            t, file_name, code_page_, report_,
            [&](const TableRecord& row, std::size_t line) { return apply_row(t, row, line); },
            index_);
        // The stage decides who writes the diagnostic: for an open or read failure it is set here,
        // over the detail from read_table_rows, and for a refused row nothing is overwritten.
        switch (r.stage) {
            case RowLoopStage::Done:
                break;
            case RowLoopStage::Open:
                report_.diagnostic = opening_loader_text(t);
                return r.hr;
            case RowLoopStage::Rows:
                report_.diagnostic = kDiagLoadingRows;
                return r.hr;
            case RowLoopStage::Apply:
                // The step that refused the row has set its own text, or none (a device or
                // data item whose parent is not loaded).
                return r.hr;
        }
    }
    return S_OK;
}

// Sizes the ID map from the file's index, when there is one. A section of 501 lines reserves 500
// places; one with fewer than 2 lines has no room for a row below its header.
void DBExchange::reserve_ids(TableId t) {
    const TextFileIndex::Section* section =
        index_ != nullptr ? index_->find(table_layout(t).name) : nullptr;
    if (section == nullptr || section->line == 0 || section->lines < 2) {
        return;
    }
    // Growing the map as rows come rehashes it over and over (and, at 100,000 rows, makes
    // fresh slot arrays whose pages are all touched anew). The section's lines less its header
    // are at least its rows. Only a hint: without the memory the map grows as it goes.
    (void)try_allocation([&] { map(t).reserve(section->lines - 1); });
}

// The data item tables share one method, as they differ just in their parent table and in the
// table passed to the node. A parameter table ends in E_UNEXPECTED, since load starts behind
// those.
HRESULT DBExchange::apply_row(TableId t, const TableRecord& row, std::size_t line) {
    switch (t) {
        case TableId::Template1FoldersRoot:
        case TableId::Template2FoldersRoot:
            return apply_template_root(t, row, line);
        case TableId::Template1Folders:
        case TableId::Template2Folders:
            return apply_template_folder(t, row, line);
        case TableId::Ports:
            return apply_port(row, line);
        case TableId::Devices:
            return apply_device(row, line);
        case TableId::Folders:
            return apply_folder(row, line);
        case TableId::Template1DataItemsRoot:
        case TableId::Template1DataItems:
        case TableId::Template2DataItemsRoot:
        case TableId::Template2DataItems:
        case TableId::DataItemsRoot:
        case TableId::DataItems:
            return apply_data_item(t, row, line);
        default:
            return E_UNEXPECTED;
    }
}

// A null diagnostic leaves the report's present one alone, which is how devices and data items
// call it. The result is the same error code each time, so a find_parent can return it directly
// after writing what it missed, such as "port 3".
HRESULT DBExchange::missing_parent(const RowPlan& plan, const char* diagnostic,
                                   const std::string& what) {
    if (diagnostic != nullptr) {
        report_.diagnostic = diagnostic;
    }
    report_.detail = row_text(plan.table, plan.line, plan.id) + ": " + what +
                     " is not loaded (a parent must come in an earlier table or on an earlier "
                     "line)";
    return E_INVALIDARG;
}

// The ID decides, not the name: an ID already in this table's map goes to apply_repeated. That
// gets a reference into the map itself, so nothing on that path may insert into the same map, as
// growth would move its entries.
HRESULT DBExchange::apply_plan(const RowPlan& plan) {
    NodeMap& ids = map(plan.table);
    ComPtr<COPCMemoryNode>* const found = ids.find(plan.id);
    return found == nullptr ? add_new_node(plan, ids) : apply_repeated(plan, *found);
}

// Makes the node by name first and then fills it from the record. Either failure leaves *node
// empty and gives the same texts, so callers have no half-filled node to deal with.
HRESULT DBExchange::make_node(const RowPlan& plan, ComPtr<COPCMemoryNode>* node) {
    // Starts as a failure so that a row turned down by refuse_creation_ takes the same path as one
    // for which the memory ran out.
    HRESULT hr = E_OUTOFMEMORY;
    if (!refuse_creation_ || !refuse_creation_(plan.table, plan.id)) {
        // The name or the node's own state may not fit.
        hr = guard_allocation([&] {
            *node = plan.make(plan.name);
            return *node ? S_OK : E_OUTOFMEMORY;
        });
    }
    if (SUCCEEDED(hr)) {
        hr = plan.fill(**node);
    }
    if (FAILED(hr)) {
        node->reset();
        report_.diagnostic = kDiagCreatingNode;
        report_.detail = row_text(plan.table, plan.line, plan.id) + ": the node cannot be made";
    }
    return hr;
}

// Enters a finished node where it belongs: a template root in the registry, others under the
// parent that the plan finds. When that parent is missing, find_parent has already written the
// report's texts.
HRESULT DBExchange::attach(const RowPlan& plan, const ComPtr<COPCMemoryNode>& node) {
    // Must come first: the plan of a template root has an empty find_parent, which cannot be
    // called.
    if (is_template_root_table(plan.table)) {
        const HRESULT hr = templates_.register_root(node_cast<TemplateRootNode>(node));
        if (FAILED(hr)) {
            report_.diagnostic = kDiagCreatingNode;
            report_.detail =
                row_text(plan.table, plan.line, plan.id) + ": the template cannot be entered";
        }
        return hr;
    }
    ComPtr<COPCMemoryBranch> parent;
    HRESULT hr = plan.find_parent(plan, &parent);
    if (FAILED(hr)) {
        return hr;
    }
    hr = parent->add_child(node);
    if (FAILED(hr)) {
        report_.diagnostic = kDiagAddingNode;
        report_.detail = row_text(plan.table, plan.line, plan.id) + ": " +
                         (parent->kind() == NodeKind::Root ? std::string("the root")
                                                           : quoted(parent->item_id())) +
                         " refuses " + quoted(plan.name) + " (" + hresult_text(hr) + ")";
        // These two causes get a plain explanation, the duplicate first. For other refusals the
        // detail ends with the HRESULT text.
        if (hr == OPC_E_DUPLICATENAME) {
            report_.detail += ": a sibling has that name";
        } else if (!can_be_name(plan.name)) {
            report_.detail += ": a name cannot hold \".\", the item-ID separator";
        }
    }
    return hr;
}

// Runs after the row has been accepted and adds nothing but warnings. Template roots skip the name
// check, as they stand in the registry and not under a branch of the address space. The references
// are read from the node's own record, so it must have been filled before.
void DBExchange::finish_row(const RowPlan& plan, const COPCMemoryNode& node) {
    if (!is_template_root_table(plan.table)) {
        check_name(plan);
    }
    check_references(plan.table, node, plan.line);
}

// The order matters: the ID is entered last, so a node that could not be made or attached is never
// found as a parent by its ID.
HRESULT DBExchange::add_new_node(const RowPlan& plan, NodeMap& ids) {
    ComPtr<COPCMemoryNode> node;
    HRESULT hr = make_node(plan, &node);
    if (SUCCEEDED(hr)) {
        hr = attach(plan, node);
    }
    if (SUCCEEDED(hr)) {
        hr = guard_allocation([&] { ids.insert(plan.id, node); });
    }
    if (FAILED(hr)) {
        return hr;
    }
    finish_row(plan, *node);
    return S_OK;
}

// Must run before the row is applied, because the fill step of a data item moves its record away.
// If ID 7 was first loaded under folder 1 and comes again under folder 2, the parents' pointers
// differ and a warning is given; the same happens when folder 2 is not loaded at all.
void DBExchange::warn_if_other_parent(const RowPlan& plan, const COPCMemoryNode& node,
                                      const std::string& where) {
    ComPtr<COPCMemoryBranch> named_parent;
    HRESULT hr = S_OK;
    {
        // Only a question: a parent that is not loaded is no failure of this row.
        const KeepReportTexts kept(report_);
        hr = plan.find_parent(plan, &named_parent);
    }
    // The node stays under its first parent: tell when this row names another one.
    if (FAILED(hr) || named_parent.get() != node.parent().get()) {
        report_.warn(plan.table, plan.line, "",
                     where + " under another parent; the node stays where it is");
    }
}

// Keeps the node object, and with it its children, its parent and its place in the ID map. The
// name is not checked again, since the node keeps the one it got at its first appearance. The
// references are checked again, because the new fields may name other rows.
HRESULT DBExchange::refill_node(const RowPlan& plan, COPCMemoryNode& node,
                                const std::string& where) {
    report_.warn(plan.table, plan.line, "",
                 where + "; this row's fields replace that row's" +
                     (node.name() == plan.name
                          ? std::string()
                          : " and the name keeps its first spelling " + quoted(node.name())));
    const HRESULT hr = plan.fill(node);
    if (FAILED(hr)) {
        report_.diagnostic = kDiagCreatingNode;
        report_.detail = row_text(plan.table, plan.line, plan.id) + ": the node cannot be set";
        return hr;
    }
    check_references(plan.table, node, plan.line);
    return S_OK;
}

// Puts a new node where the old one stood, since a rename is done by making a second node. It goes
// under the old node's parent, not the one this row names, which agrees with the warning about
// another parent. A failure after the first step leaves the exchange half done, and the error ends
// the load.
HRESULT DBExchange::take_place_of(const RowPlan& plan, const ComPtr<COPCMemoryNode>& old,
                                  const ComPtr<COPCMemoryNode>& node) {
    const ComPtr<COPCMemoryBranch> old_branch = node_cast<COPCMemoryBranch>(old);
    const ComPtr<COPCMemoryBranch> new_branch = node_cast<COPCMemoryBranch>(node);
    // The children must move before anything else: registering a new template root clears the old
    // one, and they would go with it. Data items are no branches, so for them both casts give null
    // and nothing moves.
    if (old_branch && new_branch) {
        const HRESULT hr = old_branch->move_children_to(*new_branch);
        if (FAILED(hr)) {
            report_.diagnostic = kDiagAddingNode;
            report_.detail = row_text(plan.table, plan.line, plan.id) +
                             ": the children cannot move to the renamed node (" + hresult_text(hr) +
                             ")";
            return hr;
        }
    }
    if (is_template_root_table(plan.table)) {
        const HRESULT hr =
            templates_.register_root(node_cast<TemplateRootNode>(node));  // clears the old one
        if (FAILED(hr)) {
            report_.diagnostic = kDiagCreatingNode;
        }
        return hr;
    }
    if (const ComPtr<COPCMemoryBranch> parent = old->parent()) {
        // The old node is that parent's child: S_OK.
        (void)parent->remove_child(old);
        const HRESULT hr = parent->add_child(node);
        if (FAILED(hr)) {
            report_.diagnostic = kDiagAddingNode;
            report_.detail = row_text(plan.table, plan.line, plan.id) + ": " +
                             quoted(parent->item_id()) + " refuses " + quoted(plan.name) + " (" +
                             hresult_text(hr) + ")";
            return hr;
        }
    }
    if (old_branch) {
        old_branch->clear();
    }
    return S_OK;
}

// Takes a row whose ID this table has already seen. If ID 7 came as "Pump" and comes again as
// "PUMP", the default comparison calls them equal and the node is refilled; if it comes as
// "Valve", a new node replaces it and takes over its children.
HRESULT DBExchange::apply_repeated(const RowPlan& plan, ComPtr<COPCMemoryNode>& slot) {
    // A repeated ID in this section: no second node.
    const ComPtr<COPCMemoryNode> old = slot;
    const std::string where = "ID " + std::to_string(plan.id) + " appeared before";
    if (!is_template_root_table(plan.table)) {
        warn_if_other_parent(plan, *old, where);
    }
    // The same name under the name comparison (so, by default, another spelling of the same
    // name in other case) is no rename: the node keeps its first spelling.
    if (compare_names(old->name(), plan.name) == 0) {
        return refill_node(plan, *old, where);
    }
    report_.warn(plan.table, plan.line, "",
                 where + " as " + quoted(old->name()) + "; the node is renamed " +
                     quoted(plan.name) + " and keeps its children");
    ComPtr<COPCMemoryNode> node;
    HRESULT hr = make_node(plan, &node);
    if (SUCCEEDED(hr)) {
        hr = take_place_of(plan, old, node);
    }
    if (FAILED(hr)) {
        return hr;
    }
    // Written last, so after a failure the map still holds the old node. The local reference in
    // old keeps that node alive through the exchange, whatever its parent or the registry lets go
    // of.
    slot = node;
    finish_row(plan, *node);
    return S_OK;
}

// Reports the first character outside the set, even if the name holds more of them, and does not
// refuse the row.
void DBExchange::check_name(const RowPlan& plan) {
    const std::size_t at = first_outside_name_set(plan.name);
    if (at == std::u16string::npos) {
        return;
    }
    // The character as written, a surrogate pair whole.
    std::size_t length = 1;
    unsigned point = plan.name[at];
    // Joins the two halves of a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, shown as U+1F600. A half without its partner keeps length 1 and is shown by its own
    // code.
    if (point >= 0xD800 && point <= 0xDBFF && at + 1 < plan.name.size() &&
        plan.name[at + 1] >= 0xDC00 && plan.name[at + 1] <= 0xDFFF) {
        length = 2;
        point = 0x10000 + ((point - 0xD800) << 10) + (plan.name[at + 1] - 0xDC00u);
    }
    // Room enough: the highest code point gives "U+10FFFF", 8 characters and the ending zero.
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", point);
    report_.warn(plan.table, plan.line, "Name",
                 quoted(plan.name) + " holds " + quoted(plan.name.substr(at, length)) + " (" +
                     code +
                     "), outside the item-ID character set (letters A to Z, digits, space, _, "
                     "-, ( and )); the node is loaded, and clients that keep to the set cannot "
                     "name it");
}

// The lambdas here and in the methods below refer to the local record. That works because
// apply_plan uses the plan before it returns; a plan must not be kept for later.
HRESULT DBExchange::apply_template_root(TableId t, const TableRecord& row, std::size_t line) {
    TemplateRootRecord rec;
    fill_record(rec, row);
    // The table name is half of the registry key. check_references looks roots up by the literal
    // names Template1FoldersRoot and Template2FoldersRoot, so the layout's names must match those.
    const std::u16string table = table_layout(t).name;
    const auto make = [&](std::u16string_view name) {
        return ComPtr<COPCMemoryNode>(
            make_com<TemplateRootNode>(table, rec.ID, std::u16string(name)));
    };
    const auto fill = [&](COPCMemoryNode& n) {
        return static_cast<TemplateRootNode&>(n).apply(rec);
    };
    return apply_plan(RowPlan{t, rec.ID, rec.Name, line, make, fill, {}});
}

// A ParentFolderID other than 0 wins over TemplateRootID: with parent 5 and root 2 the node goes
// under folder 5 and root 2 is not looked at. With parent 0 it goes under root 2. The parent
// folder is sought in this same table, so its row must stand on an earlier line.
HRESULT DBExchange::apply_template_folder(TableId t, const TableRecord& row, std::size_t line) {
    TemplateFolderRecord rec;
    fill_record(rec, row);
    const TableId root_table =
        is_template1(t) ? TableId::Template1FoldersRoot : TableId::Template2FoldersRoot;
    const auto make = [](std::u16string_view name) {
        return ComPtr<COPCMemoryNode>(make_com<TemplateFolderNode>(std::u16string(name)));
    };
    const auto fill = [&](COPCMemoryNode& n) {
        return static_cast<TemplateFolderNode&>(n).apply(rec);
    };
    const auto find_parent = [&](const RowPlan& plan, ComPtr<COPCMemoryBranch>* parent) {
        if (rec.ParentFolderID != 0) {
            *parent = find_branch(t, rec.ParentFolderID);
            return *parent ? S_OK
                           : missing_parent(plan, kDiagRecursiveParent,
                                            "parent folder " + std::to_string(rec.ParentFolderID));
        }
        *parent = find_branch(root_table, rec.TemplateRootID);
        return *parent ? S_OK
                       : missing_parent(plan, kDiagParentOrRecursive,
                                        "template root " + std::to_string(rec.TemplateRootID) +
                                            " of " + table_text(root_table));
    };
    return apply_plan(RowPlan{t, rec.ID, rec.Name, line, make, fill, find_parent});
}

// Ports hang directly under the root of the address space, so this find_parent cannot fail and has
// no missing parent to report.
HRESULT DBExchange::apply_port(const TableRecord& row, std::size_t line) {
    PortRecord rec;
    fill_record(rec, row);
    const ConfigContext context{&parameters_, &templates_};
    const auto make = [](std::u16string_view name) {
        return ComPtr<COPCMemoryNode>(make_com<PortNode>(std::u16string(name)));
    };
    const auto fill = [&](COPCMemoryNode& n) {
        return static_cast<PortNode&>(n).apply(rec, context);
    };
    const auto find_parent = [&](const RowPlan&, ComPtr<COPCMemoryBranch>* parent) {
        *parent = space_->root();
        return S_OK;
    };
    return apply_plan(RowPlan{TableId::Ports, rec.ID, rec.Name, line, make, fill, find_parent});
}

// PortID has no special value: 0 is looked up like other IDs and, if no port has it, the row is
// refused. The null diagnostic leaves the report's diagnostic as it was.
HRESULT DBExchange::apply_device(const TableRecord& row, std::size_t line) {
    DeviceRecord rec;
    fill_record(rec, row);
    const ConfigContext context{&parameters_, &templates_};
    const auto make = [](std::u16string_view name) {
        return ComPtr<COPCMemoryNode>(make_com<DeviceNode>(std::u16string(name)));
    };
    const auto fill = [&](COPCMemoryNode& n) {
        return static_cast<DeviceNode&>(n).apply(rec, context);
    };
    const auto find_parent = [&](const RowPlan& plan, ComPtr<COPCMemoryBranch>* parent) {
        *parent = find_branch(TableId::Ports, rec.PortID);
        return *parent ? S_OK : missing_parent(plan, nullptr, "port " + std::to_string(rec.PortID));
    };
    return apply_plan(RowPlan{TableId::Devices, rec.ID, rec.Name, line, make, fill, find_parent});
}

// Works as for template folders, with a device at the top: ParentFolderID 0 puts the folder under
// DeviceID, and another value under a folder from an earlier line, whatever DeviceID says.
HRESULT DBExchange::apply_folder(const TableRecord& row, std::size_t line) {
    FolderRecord rec;
    fill_record(rec, row);
    const ConfigContext context{&parameters_, &templates_};
    const auto make = [](std::u16string_view name) {
        return ComPtr<COPCMemoryNode>(make_com<FolderNode>(std::u16string(name)));
    };
    const auto fill = [&](COPCMemoryNode& n) {
        return static_cast<FolderNode&>(n).apply(rec, context);
    };
    const auto find_parent = [&](const RowPlan& plan, ComPtr<COPCMemoryBranch>* parent) {
        if (rec.ParentFolderID != 0) {
            *parent = find_branch(TableId::Folders, rec.ParentFolderID);
            return *parent ? S_OK
                           : missing_parent(plan, kDiagRecursiveParent,
                                            "parent folder " + std::to_string(rec.ParentFolderID));
        }
        *parent = find_branch(TableId::Devices, rec.DeviceID);
        return *parent ? S_OK
                       : missing_parent(plan, kDiagParentOrRecursive,
                                        "device " + std::to_string(rec.DeviceID));
    };
    return apply_plan(RowPlan{TableId::Folders, rec.ID, rec.Name, line, make, fill, find_parent});
}

namespace {

// The table a data item's parent comes from, and what the detail calls it.
std::pair<TableId, const char*> data_item_parent(TableId t) {
    switch (t) {
        case TableId::DataItems:
            return {TableId::Folders, "folder"};
        case TableId::Template1DataItemsRoot:
            return {TableId::Template1FoldersRoot, "template root"};
        case TableId::Template1DataItems:
            return {TableId::Template1Folders, "template folder"};
        case TableId::Template2DataItemsRoot:
            return {TableId::Template2FoldersRoot, "template root"};
        case TableId::Template2DataItems:
            return {TableId::Template2Folders, "template folder"};
        // Of the data item tables, just DataItemsRoot ends here: its items hang directly under a
        // device.
        default:
            return {TableId::Devices, "device"};
    }
}

}  // namespace

namespace {

// A data item row as fill_record reads it, without its Name: the plan reads the name from the
// row itself and the node copies it once (a copy in the record cost an allocation per item, and
// the node leaves its record's Name empty anyway).
struct RowWithoutName {
    // Found by the column's name, so the skipped field stays the right one if the columns change
    // their order.
    static constexpr std::size_t kName = column_index<DataItemRecord>("Name");
    const TableRecord& row;
    std::int32_t int32(std::size_t i) const { return row.int32(i); }
    bool boolean(std::size_t i) const { return row.boolean(i); }
    double real(std::size_t i) const { return row.real(i); }
    const std::u16string& text(std::size_t i) const {
        // Static because text returns a reference: a local empty string would be gone before the
        // caller could read it.
        static const std::u16string kNone;
        return i == kName ? kNone : row.text(i);
    }
};

}  // namespace

// The name is a view into the row, so the row must stay unchanged until apply_plan returns. A
// parent that is not loaded refuses the item without setting a diagnostic, as for devices.
HRESULT DBExchange::apply_data_item(TableId t, const TableRecord& row, std::size_t line) {
    DataItemRecord rec;
    fill_record(rec, RowWithoutName{row});
    // Cut to the column's length by the conversion already, as fill_record would.
    const std::u16string_view name = row.text(RowWithoutName::kName);
    const ConfigContext context{&parameters_, &templates_};
    // Plain names rather than a structured binding: lambdas capture them.
    const auto parent_of = data_item_parent(t);
    const TableId parent_table = parent_of.first;
    const char* const parent_word = parent_of.second;
    const ConfigTable table = config_table_of(t);
    const auto make = [table](std::u16string_view node_name) {
        return ComPtr<COPCMemoryNode>(DataItemNode::make(table, std::u16string(node_name)));
    };
    // The node takes the row's texts over (its name stays here: the plan reads it).
    const auto fill = [&](COPCMemoryNode& n) {
        // Moves the record, so it may run once per plan; the paths for new, repeated and renamed
        // rows keep to that. For a new item find_parent runs after this and still reads
        // rec.ParentID, which works because moving a plain number leaves it in place. A text field
        // read there could be empty, and plan.ID was copied out beforehand.
        return static_cast<DataItemNode&>(n).apply(std::move(rec), context);
    };
    const auto find_parent = [&](const RowPlan& plan, ComPtr<COPCMemoryBranch>* parent) {
        *parent = find_branch(parent_table, rec.ParentID);
        return *parent
                   ? S_OK
                   : missing_parent(plan, nullptr,
                                    std::string(parent_word) + " " + std::to_string(rec.ParentID) +
                                        " of " + table_text(parent_table));
    };
    return apply_plan(RowPlan{t, rec.ID, name, line, make, fill, find_parent});
}

// Looks for references to rows that are not loaded and for values that will not work, and warns
// about them; the node stays as it is. An ID of 0 means no reference and is passed over. It reads
// the record kept by the node, so it must follow the fill step.
void DBExchange::check_references(TableId t, const COPCMemoryNode& node, std::size_t line) {
    // Template1 goes before Template2: with both in use and the IDs 3 and 4, root 3 alone is
    // looked up, and 4 gets no warning even if 3 is missing. Root 4 is checked when Template1 is
    // off or its ID is 0.
    auto template_links = [&](bool use1, LONG id1, bool use2, LONG id2) {
        if (use1 && id1 != 0 && !templates_.find(u"Template1FoldersRoot", id1)) {
            report_.warn(t, line, "Template1ID",
                         "template root " + std::to_string(id1) +
                             " of Template1FoldersRoot is not loaded; no Template1 link");
        }
        if (use2 && id2 != 0 && !(use1 && id1 != 0) &&
            !templates_.find(u"Template2FoldersRoot", id2)) {
            report_.warn(t, line, "Template2ID",
                         "template root " + std::to_string(id2) +
                             " of Template2FoldersRoot is not loaded; no Template2 link");
        }
    };
    // The kind says the class (no dynamic_cast per row).
    if (node.kind() == NodeKind::Device) {
        const DeviceRecord& r = static_cast<const DeviceNode&>(node).record();
        if (r.DeviceParametersID != 0 &&
            !parameters_.device_parameters.find(r.DeviceParametersID)) {
            report_.warn(t, line, "DeviceParametersID",
                         "DeviceParameters row " + std::to_string(r.DeviceParametersID) +
                             " is not loaded; the built-in set of PlcType " +
                             std::to_string(r.PlcType) + " applies");
        }
        template_links(r.UseTemplate1, r.Template1ID, r.UseTemplate2, r.Template2ID);
        for (const auto& [column, ms] :
             {std::pair{"ReadTimeout", r.ReadTimeout}, std::pair{"WriteTimeout", r.WriteTimeout}}) {
            // A time-out of 0 gives no warning; -1 does.
            if (ms < 0) {
                report_.warn(t, line, column,
                             std::to_string(ms) +
                                 " ms is negative; the port waits its minimum time-out instead");
            }
        }
        return;
    }
    if (node.kind() == NodeKind::Folder) {
        const FolderRecord& r = static_cast<const FolderNode&>(node).record();
        template_links(r.UseTemplate1, r.Template1ID, r.UseTemplate2, r.Template2ID);
        return;
    }
    // Ports, template roots and template folders leave here without a check. Below this line the
    // node is a data item, which the static_cast relies on.
    if (node.kind() != NodeKind::DataItem && node.kind() != NodeKind::TemplateDataItem) {
        return;
    }
    const auto* item = static_cast<const DataItemNode*>(&node);
    const DataItemRecord& r = item->record();
    auto missing = [&](const char* column, LONG id, const char* table) {
        report_.warn(t, line, column,
                     std::string(table) + " row " + std::to_string(id) +
                         " is not loaded; the reference stays empty");
    };
    if (r.SimulationSignalID != 0 && !parameters_.signals.find(r.SimulationSignalID)) {
        missing("SimulationSignalID", r.SimulationSignalID, "SimulationSignals");
    }
    // A conversion counts when UseConversion is set as well; an ID left in the column of an item
    // that does not use it gives no warning. The other references here need just an ID other than
    // 0.
    if (r.UseConversion && r.ConversionID != 0 && !parameters_.conversions.find(r.ConversionID)) {
        missing("ConversionID", r.ConversionID, "Conversions");
    }
    if (r.DigitalAlarmID != 0 && !parameters_.digital_alarms.find(r.DigitalAlarmID)) {
        missing("DigitalAlarmID", r.DigitalAlarmID, "DigitalAlarmDefinitions");
    }
    if (r.LimitAlarmID != 0 && !parameters_.limit_alarms.find(r.LimitAlarmID)) {
        missing("LimitAlarmID", r.LimitAlarmID, "LimitAlarmDefinitions");
    }
    // The two tests form one chain, so an item gets at most one of these warnings. The first
    // covers an item without a type, and its text tells an unknown DataType from a known one that
    // does not fit the area or count. The second is reached by items with a type, and a null
    // reason means there is nothing to report.
    if (!item->has_data_type()) {
        report_.warn(t, line, "DataType",
                     "DataType " + std::to_string(r.DataType) + " in area " +
                         std::to_string(r.AreaCode) +
                         (is_data_type(static_cast<DWORD>(r.DataType))
                              ? " does not fit the area or element count"
                              : " is not a data type") +
                         "; the item has no data type");
    } else if (const char* why = unservable_item_reason(
                   static_cast<DWORD>(r.AreaCode), static_cast<DWORD>(r.DataType), r.StringLength,
                   r.IsArray, r.ElementCount)) {
        // The item has a type, but the driver's value tables have no form for it.
        report_.warn(
            t, line, "",
            quoted(item->name()) + ": " + why +
                "; it reads with quality 0x04 (configuration error) and cannot be written");
    }
    // The item has already tried the conversion when it was filled and kept the result, so this
    // asks for the outcome and does not convert again.
    if (r.UseStaticValue && FAILED(item->static_value_result())) {
        const VARTYPE vt = item->canonical_data_type();
        report_.warn(t, line, "StaticValue",
                     quoted(r.StaticValue) + " does not convert to " + vartype_name(vt) + " (" +
                         hresult_name(item->static_value_result()) +
                         "); the item has no static value");
    }
}
