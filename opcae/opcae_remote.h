// The OPC Alarms and Events interfaces across processes: how the structures they carry travel
// (an event with its attributes, the server's status, a condition's state with its
// sub-conditions), and the descriptions of IOPCEventServer, IOPCEventSubscriptionMgt and
// IOPCEventSink that give their proxies and stubs.
#pragma once

#include "opcae/opcae.h"
#include "platform/rpc/com_interfaces.h"
#include "platform/rpc/marshal.h"

// Every member travels, the reserved ones too, so a structure arrives exactly as it was sent.
template <>
struct rpc::Wire<ONEVENTSTRUCT>
    : rpc::Struct<
          ONEVENTSTRUCT, rpc::Field<&ONEVENTSTRUCT::wChangeMask>,
          rpc::Field<&ONEVENTSTRUCT::wNewState>, rpc::Field<&ONEVENTSTRUCT::szSource>,
          rpc::Field<&ONEVENTSTRUCT::ftTime>, rpc::Field<&ONEVENTSTRUCT::szMessage>,
          rpc::Field<&ONEVENTSTRUCT::dwEventType>, rpc::Field<&ONEVENTSTRUCT::dwEventCategory>,
          rpc::Field<&ONEVENTSTRUCT::dwSeverity>, rpc::Field<&ONEVENTSTRUCT::szConditionName>,
          rpc::Field<&ONEVENTSTRUCT::szSubconditionName>, rpc::Field<&ONEVENTSTRUCT::wQuality>,
          rpc::Field<&ONEVENTSTRUCT::wReserved>, rpc::Field<&ONEVENTSTRUCT::bAckRequired>,
          rpc::Field<&ONEVENTSTRUCT::ftActiveTime>, rpc::Field<&ONEVENTSTRUCT::dwCookie>,
          rpc::Field<&ONEVENTSTRUCT::dwNumEventAttrs>,
          rpc::ArrayField<&ONEVENTSTRUCT::dwNumEventAttrs, &ONEVENTSTRUCT::pEventAttributes>,
          rpc::Field<&ONEVENTSTRUCT::szActorID>> {};

template <>
struct rpc::Wire<OPCEVENTSERVERSTATUS>
    : rpc::Struct<OPCEVENTSERVERSTATUS, rpc::Field<&OPCEVENTSERVERSTATUS::ftStartTime>,
                  rpc::Field<&OPCEVENTSERVERSTATUS::ftCurrentTime>,
                  rpc::Field<&OPCEVENTSERVERSTATUS::ftLastUpdateTime>,
                  rpc::Field<&OPCEVENTSERVERSTATUS::dwServerState>,
                  rpc::Field<&OPCEVENTSERVERSTATUS::wMajorVersion>,
                  rpc::Field<&OPCEVENTSERVERSTATUS::wMinorVersion>,
                  rpc::Field<&OPCEVENTSERVERSTATUS::wBuildNumber>,
                  rpc::Field<&OPCEVENTSERVERSTATUS::wReserved>,
                  rpc::Field<&OPCEVENTSERVERSTATUS::szVendorInfo>> {};

// The four sub-condition arrays share dwNumSCs; the attribute values and their errors share
// dwNumEventAttrs.
template <>
struct rpc::Wire<OPCCONDITIONSTATE>
    : rpc::Struct<
          OPCCONDITIONSTATE, rpc::Field<&OPCCONDITIONSTATE::wState>,
          rpc::Field<&OPCCONDITIONSTATE::wReserved1>,
          rpc::Field<&OPCCONDITIONSTATE::szActiveSubCondition>,
          rpc::Field<&OPCCONDITIONSTATE::szASCDefinition>,
          rpc::Field<&OPCCONDITIONSTATE::dwASCSeverity>,
          rpc::Field<&OPCCONDITIONSTATE::szASCDescription>,
          rpc::Field<&OPCCONDITIONSTATE::wQuality>, rpc::Field<&OPCCONDITIONSTATE::wReserved2>,
          rpc::Field<&OPCCONDITIONSTATE::ftLastAckTime>,
          rpc::Field<&OPCCONDITIONSTATE::ftSubCondLastActive>,
          rpc::Field<&OPCCONDITIONSTATE::ftCondLastActive>,
          rpc::Field<&OPCCONDITIONSTATE::ftCondLastInactive>,
          rpc::Field<&OPCCONDITIONSTATE::szAcknowledgerID>,
          rpc::Field<&OPCCONDITIONSTATE::szComment>, rpc::Field<&OPCCONDITIONSTATE::dwNumSCs>,
          rpc::ArrayField<&OPCCONDITIONSTATE::dwNumSCs, &OPCCONDITIONSTATE::pszSCNames>,
          rpc::ArrayField<&OPCCONDITIONSTATE::dwNumSCs, &OPCCONDITIONSTATE::pszSCDefinitions>,
          rpc::ArrayField<&OPCCONDITIONSTATE::dwNumSCs, &OPCCONDITIONSTATE::pdwSCSeverities>,
          rpc::ArrayField<&OPCCONDITIONSTATE::dwNumSCs, &OPCCONDITIONSTATE::pszSCDescriptions>,
          rpc::Field<&OPCCONDITIONSTATE::dwNumEventAttrs>,
          rpc::ArrayField<&OPCCONDITIONSTATE::dwNumEventAttrs,
                          &OPCCONDITIONSTATE::pEventAttributes>,
          rpc::ArrayField<&OPCCONDITIONSTATE::dwNumEventAttrs, &OPCCONDITIONSTATE::pErrors>> {};

// Registers IOPCEventServer, IOPCEventSubscriptionMgt and IOPCEventSink with the connection
// layer, and COM's own interfaces the subscriptions hand out (their connection points). Once is
// enough; again does no harm.
void register_opcae_interfaces();
