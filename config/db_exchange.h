// DBExchange: loads the thirteen address-space tables of the configuration file into nodes.
//
// Tables are read in a fixed order (templates, ports, devices, folders, data items) and rows in
// file order, so every parent must come in an earlier table or on an earlier line of the same
// table. Each table keeps a map from row ID to the node built from the row; template roots are
// also entered in the template registry under (table name, ID), where devices and folders find
// them when they link a template.
//
// Also here: the row loop that both loaders share (read_table_rows) and the load report that
// collects what a load tells people (diagnostic text, detail, warnings, rows per table).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "config/id_map.h"
#include "config/nodes.h"
#include "config/parameters.h"
#include "config/table_record.h"
#include "config/text_table_reader.h"
#include "platform/com/unknown.h"

// Something a load noticed that does not fail it: a cut text, a value that did not convert, a
// reference to something not loaded, a repeated ID.
struct LoadWarning {
    std::string table;  // "DataItems"
    std::size_t line = 0;
    std::string column;  // empty when it concerns the row as a whole
    std::string text;
};
// "DataItems line 12, column StaticValue: text of 300 characters cut to the column's 255";
// "line 12: ..." for a warning about the file rather than a table.
std::string format_warning(const LoadWarning& w);

// What one load tells people.
struct LoadReport {
    // The diagnostic text of a failed load, exactly as the loader words it ("Failed loading
    // rows in DBExchange."); empty when the failure has none.
    std::string diagnostic;
    // Where and why a load failed, for people ("DataItems line 14 (ID 3): parent folder 7 is
    // not loaded"); empty after success.
    std::string detail;
    // The first kMaxWarnings warnings; the count of the rest. A file of blank lines gives a
    // warning or two per line, so they are not all kept.
    static constexpr std::size_t kMaxWarnings = 1000;
    std::vector<LoadWarning> warnings;
    std::size_t warnings_dropped = 0;
    // Rows applied per table (TableId order); a table not reached stays 0.
    std::array<std::size_t, kTableCount> rows{};
    // Tables whose rows were all applied.
    std::array<bool, kTableCount> loaded{};

    void reset();
    void warn(TableId table, std::size_t line, std::string column, std::string text);
};

// Where a table's row loop stopped.
enum class RowLoopStage : std::uint8_t { Done, Open, Rows, Apply };
struct RowLoopResult {
    HRESULT hr = S_OK;
    RowLoopStage stage = RowLoopStage::Done;
};

// Reads every row of `table` from the file: opens a reader, converts each row into a fresh
// record and hands it to `apply` with its line number. Notes of the conversion and fields cut by
// the reader become warnings. The first error ends the loop (the reader is closed in every case);
// report.detail then says where. report.rows counts the rows `apply` accepted.
// With an index of the file (may be nullptr) the reader starts at the table's section and
// takes the index's code page.
RowLoopResult read_table_rows(TableId table, std::u16string_view file_name, CodePage code_page,
                              LoadReport& report,
                              const std::function<HRESULT(const TableRecord&, std::size_t)>& apply,
                              const TextFileIndex* index = nullptr);

// A callable the caller keeps alive for the call, passed on without a copy or an allocation
// (a std::function per step of every row cost an allocation per data item).
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
  public:
    FunctionRef() = default;
    // Only named callables: a temporary would be gone before the call.
    template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, FunctionRef>)
        FunctionRef(F& f)  // NOLINT(google-explicit-constructor): stands for the callable
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<F*>(object))(std::forward<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }
    explicit operator bool() const { return call_ != nullptr; }

  private:
    void* object_ = nullptr;
    R (*call_)(void*, Args...) = nullptr;
};

class DBExchange {
  public:
    // The tables the nodes are resolved against and the report to fill; all must outlive this.
    DBExchange(AddressSpace& space, TemplateRegistry& templates, const ParameterTables& parameters,
               LoadReport& report);
    ~DBExchange();
    DBExchange(const DBExchange&) = delete;
    DBExchange& operator=(const DBExchange&) = delete;

    void set_code_page(CodePage cp) { code_page_ = cp; }
    // An index of the file the next load reads (nullptr: none); must outlive the load.
    void set_file_index(const TextFileIndex* index) { index_ = index; }
    // The address space whose root the ports hang below (taken anew at every load).
    void set_address_space(AddressSpace& space) { space_ = &space; }
    // For tests: a node whose creation the hook refuses (table, ID) is treated as one that
    // memory could not be found for.
    void set_creation_hook(std::function<bool(TableId, LONG)> refuse) {
        refuse_creation_ = std::move(refuse);
    }

    // Clears the address space, the templates and every ID map, registers the port-settings
    // template and loads the thirteen tables. S_OK, or the first error with the report's
    // diagnostic text set as the loader words it.
    CALVEX_NODISCARD HRESULT load(std::u16string_view file_name);

    // The template registry. register_template_root: E_INVALIDARG when node is null or
    // registered under another table or ID than its own.
    CALVEX_NODISCARD HRESULT register_template_root(std::u16string_view table, LONG id,
                                                    const ComPtr<TemplateRootNode>& node);
    ComPtr<TemplateRootNode> find_template_root(std::u16string_view table, LONG id) const;

    // The node that the row with `id` of an address-space table became; nullptr when none.
    ComPtr<COPCMemoryNode> find_node(TableId table, LONG id) const;
    std::size_t node_count(TableId table) const;

    // Drops every node, template and ID map.
    void clear();

  private:
    using NodeMap = IdMap<COPCMemoryNode>;
    // find_node, when the node is a branch; nullptr otherwise.
    ComPtr<COPCMemoryBranch> find_branch(TableId table, LONG id) const;
    NodeMap& map(TableId t);
    const NodeMap& map(TableId t) const;

    // Sizes the ID map of `t` for the rows the file index counted in its section, if any.
    void reserve_ids(TableId t);
    CALVEX_NODISCARD HRESULT apply_row(TableId t, const TableRecord& row, std::size_t line);
    CALVEX_NODISCARD HRESULT apply_template_root(TableId t, const TableRecord& row,
                                                 std::size_t line);
    CALVEX_NODISCARD HRESULT apply_template_folder(TableId t, const TableRecord& row,
                                                   std::size_t line);
    CALVEX_NODISCARD HRESULT apply_port(const TableRecord& row, std::size_t line);
    CALVEX_NODISCARD HRESULT apply_device(const TableRecord& row, std::size_t line);
    CALVEX_NODISCARD HRESULT apply_folder(const TableRecord& row, std::size_t line);
    CALVEX_NODISCARD HRESULT apply_data_item(TableId t, const TableRecord& row, std::size_t line);

    // The steps every row takes once its node kind, parent and fields are known: a new node is
    // made, filled, added to its parent and entered in the map; a repeated ID fills the node
    // again, or replaces it by one with the new name and moves its children over.
    struct RowPlan;
    using MakeNode = FunctionRef<ComPtr<COPCMemoryNode>(std::u16string_view)>;
    using FillNode = FunctionRef<HRESULT(COPCMemoryNode&)>;
    // Sets *parent, or fails (the diagnostic and detail set by it).
    using FindParent = FunctionRef<HRESULT(const RowPlan&, ComPtr<COPCMemoryBranch>*)>;
    struct RowPlan {
        TableId table;
        LONG id;
        std::u16string_view name;  // held by the row's record
        std::size_t line;
        MakeNode make;
        FillNode fill;
        FindParent find_parent;  // not used for template roots
    };
    CALVEX_NODISCARD HRESULT apply_plan(const RowPlan& plan);
    // A row whose ID is new in its table.
    CALVEX_NODISCARD HRESULT add_new_node(const RowPlan& plan, NodeMap& ids);
    // A row whose ID came before: `slot` is the map entry, replaced when the row renames it.
    CALVEX_NODISCARD HRESULT apply_repeated(const RowPlan& plan, ComPtr<COPCMemoryNode>& slot);
    CALVEX_NODISCARD HRESULT refill_node(const RowPlan& plan, COPCMemoryNode& node,
                                         const std::string& where);
    void warn_if_other_parent(const RowPlan& plan, const COPCMemoryNode& node,
                              const std::string& where);
    // Made and filled; the report says why not.
    CALVEX_NODISCARD HRESULT make_node(const RowPlan& plan, ComPtr<COPCMemoryNode>* node);
    // Under its parent, or a template root in the registry.
    CALVEX_NODISCARD HRESULT attach(const RowPlan& plan, const ComPtr<COPCMemoryNode>& node);
    // The renamed node takes the place of the old one: children, parent, registry entry.
    CALVEX_NODISCARD HRESULT take_place_of(const RowPlan& plan, const ComPtr<COPCMemoryNode>& old,
                                           const ComPtr<COPCMemoryNode>& node);
    void finish_row(const RowPlan& plan, const COPCMemoryNode& node);
    CALVEX_NODISCARD HRESULT missing_parent(const RowPlan& plan, const char* diagnostic,
                                            const std::string& what);
    void check_references(TableId t, const COPCMemoryNode& node, std::size_t line);
    // Warns about a name with a character outside the item-ID character set.
    void check_name(const RowPlan& plan);

    AddressSpace* space_;
    TemplateRegistry& templates_;
    const ParameterTables& parameters_;
    LoadReport& report_;
    CodePage code_page_ = default_code_page();
    const TextFileIndex* index_ = nullptr;
    std::function<bool(TableId, LONG)> refuse_creation_;
    std::array<NodeMap, kTableCount - kParameterTableCount> maps_;
};

// Diagnostic texts of the address-space loader.
inline constexpr const char* kDiagOpeningLoader = "Failed opening loader for \"%s\" in DBExchange.";
inline constexpr const char* kDiagLoadingRows = "Failed loading rows in DBExchange.";
inline constexpr const char* kDiagCreatingNode = "Failed creating node in DBExchange.";
inline constexpr const char* kDiagRecursiveParent =
    "Failed to find recursive parent in DBExchange.";
inline constexpr const char* kDiagParentOrRecursive =
    "Failed to find parent or recursive parent in DBExchange.";
inline constexpr const char* kDiagAddingNode = "Failed adding node in DBExchange.";
