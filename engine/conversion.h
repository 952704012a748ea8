#pragma once
#include "common/hresult.h"
#include "config/parameters.h"
#include "platform/com/variant.h"
CALVEX_NODISCARD HRESULT conversion_to_engineering(const Conversion& conversion,
                                                   const VARIANT& source, Variant* destination);
CALVEX_NODISCARD HRESULT conversion_to_raw(const Conversion& conversion, const VARIANT& source,
                                           Variant* destination);
