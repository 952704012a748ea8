#pragma once
#include "common/filetime.h"
#include "common/hresult.h"
#include "common/types.h"
#include "config/parameters.h"
#include "platform/com/variant.h"
CALVEX_NODISCARD HRESULT simulation_read(SimulationSignal& signal, DWORD property_id,
                                         FILETIME* timestamp, WORD* quality, Variant* value);
CALVEX_NODISCARD HRESULT simulation_write(SimulationSignal& signal, DWORD property_id,
                                          const VARIANT& value);
