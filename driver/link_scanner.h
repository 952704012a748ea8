// LinkScanner: the tag engine's scanner for the PLCs of the configuration. It makes the driver's
// tags and read and write operations, keeps the port table and the device-state table for its
// life, and closes every port at shutdown.
#pragma once

#include "engine/scanner.h"
#include "platform/com/unknown.h"

// A new LinkScanner, to be initialised with COPCScanner::Init. Null when memory runs out.
ComPtr<COPCScanner> make_link_scanner();
