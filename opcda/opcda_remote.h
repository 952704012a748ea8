// The OPC Data Access interfaces across processes: how their structures travel (Wire<>) and,
// in opcda_remote.cpp, the description of every method of the interfaces in opcda.h, which
// gives each its proxy and its stub. Our own interfaces (ICalvexServer, ICalvexGroup) carry C++
// pointers and are called only inside the server process, so they are not described.
#pragma once

#include "opcda/opcda.h"
#include "platform/rpc/com_interfaces.h"
#include "platform/rpc/marshal.h"

template <>
struct rpc::Wire<OPCITEMSTATE>
    : rpc::Struct<OPCITEMSTATE, rpc::Field<&OPCITEMSTATE::hClient>,
                  rpc::Field<&OPCITEMSTATE::ftTimeStamp>, rpc::Field<&OPCITEMSTATE::wQuality>,
                  rpc::Field<&OPCITEMSTATE::wReserved>, rpc::Field<&OPCITEMSTATE::vDataValue>> {};

template <>
struct rpc::Wire<OPCSERVERSTATUS>
    : rpc::Struct<
          OPCSERVERSTATUS, rpc::Field<&OPCSERVERSTATUS::ftStartTime>,
          rpc::Field<&OPCSERVERSTATUS::ftCurrentTime>,
          rpc::Field<&OPCSERVERSTATUS::ftLastUpdateTime>,
          rpc::Field<&OPCSERVERSTATUS::dwServerState>, rpc::Field<&OPCSERVERSTATUS::dwGroupCount>,
          rpc::Field<&OPCSERVERSTATUS::dwBandWidth>, rpc::Field<&OPCSERVERSTATUS::wMajorVersion>,
          rpc::Field<&OPCSERVERSTATUS::wMinorVersion>, rpc::Field<&OPCSERVERSTATUS::wBuildNumber>,
          rpc::Field<&OPCSERVERSTATUS::wReserved>, rpc::Field<&OPCSERVERSTATUS::szVendorInfo>> {};

template <>
struct rpc::Wire<OPCITEMDEF>
    : rpc::Struct<OPCITEMDEF, rpc::Field<&OPCITEMDEF::szAccessPath>,
                  rpc::Field<&OPCITEMDEF::szItemID>, rpc::Field<&OPCITEMDEF::bActive>,
                  rpc::Field<&OPCITEMDEF::hClient>, rpc::Field<&OPCITEMDEF::dwBlobSize>,
                  rpc::ArrayField<&OPCITEMDEF::dwBlobSize, &OPCITEMDEF::pBlob>,
                  rpc::Field<&OPCITEMDEF::vtRequestedDataType>,
                  rpc::Field<&OPCITEMDEF::wReserved>> {};

template <>
struct rpc::Wire<OPCITEMRESULT>
    : rpc::Struct<OPCITEMRESULT, rpc::Field<&OPCITEMRESULT::hServer>,
                  rpc::Field<&OPCITEMRESULT::vtCanonicalDataType>,
                  rpc::Field<&OPCITEMRESULT::wReserved>, rpc::Field<&OPCITEMRESULT::dwAccessRights>,
                  rpc::Field<&OPCITEMRESULT::dwBlobSize>,
                  rpc::ArrayField<&OPCITEMRESULT::dwBlobSize, &OPCITEMRESULT::pBlob>> {};

template <>
struct rpc::Wire<OPCITEMATTRIBUTES>
    : rpc::Struct<OPCITEMATTRIBUTES, rpc::Field<&OPCITEMATTRIBUTES::szAccessPath>,
                  rpc::Field<&OPCITEMATTRIBUTES::szItemID>, rpc::Field<&OPCITEMATTRIBUTES::bActive>,
                  rpc::Field<&OPCITEMATTRIBUTES::hClient>, rpc::Field<&OPCITEMATTRIBUTES::hServer>,
                  rpc::Field<&OPCITEMATTRIBUTES::dwAccessRights>,
                  rpc::Field<&OPCITEMATTRIBUTES::dwBlobSize>,
                  rpc::ArrayField<&OPCITEMATTRIBUTES::dwBlobSize, &OPCITEMATTRIBUTES::pBlob>,
                  rpc::Field<&OPCITEMATTRIBUTES::vtRequestedDataType>,
                  rpc::Field<&OPCITEMATTRIBUTES::vtCanonicalDataType>,
                  rpc::Field<&OPCITEMATTRIBUTES::dwEUType>,
                  rpc::Field<&OPCITEMATTRIBUTES::vEUInfo>> {};

// Registers the Data Access interfaces, and COM's own that they hand out (enumerators,
// connection points), with the connection layer. Once is enough; again does no harm.
void register_opcda_interfaces();
