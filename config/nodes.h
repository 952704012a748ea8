// The whole node model in one include: the names (node_names.h), the generic tree (node_tree.h),
// the configuration's nodes (config_nodes.h), the port-settings template (port_settings.h), the
// template registry (template_registry.h) and the address space (address_space.h).
#pragma once

#include "config/address_space.h"
#include "config/config_nodes.h"
#include "config/node_names.h"
#include "config/node_tree.h"
#include "config/port_settings.h"
#include "config/template_registry.h"
