// The descriptions of COM's own interfaces that the OPC servers hand out or take:
// IClassFactory, the enumerators (IEnumString, IEnumUnknown, IEnumConnectionPoints,
// IEnumConnections) and the connection points (IConnectionPointContainer, IConnectionPoint).
#pragma once

#include "platform/com/apartment.h"
#include "platform/com/connection.h"
#include "platform/rpc/interfaces.h"
#include "platform/rpc/marshal.h"

template <>
struct rpc::Wire<CONNECTDATA>
    : rpc::Struct<CONNECTDATA, rpc::Field<&CONNECTDATA::pUnk>, rpc::Field<&CONNECTDATA::dwCookie>> {
};

namespace rpc {

// Registers them with the connection layer (once is enough; again does no harm).
void register_com_interfaces();

}  // namespace rpc
