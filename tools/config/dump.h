// What calvex-config prints of a loaded configuration: one JSON object per parameter object and
// per node of the address space.
#pragma once

#include <functional>
#include <string>

#include "config/configuration_database.h"

namespace calvex_config_tool {

using LineSink = std::function<void(const std::string&)>;

// One line per parameter object, in the order the rows were first loaded.
void dump_parameters(const ConfigurationDatabase& db, const LineSink& out);
// One line per node below `branch`, depth first: at each branch its child branches first (each
// followed by its subtree), then its leaves, each group in child-map order.
void dump_tree(const COPCMemoryBranch& branch, const LineSink& out);
// The line of one node.
std::string node_line(const COPCMemoryNode& node);

}  // namespace calvex_config_tool
