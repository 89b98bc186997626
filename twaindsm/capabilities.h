// DAT_CAPABILITY for a source: get, current, default, reset and set, for the capabilities our
// sources offer (the rest are reported unsupported).
#pragma once

#include "twaindsm/source.h"

namespace quirelle::twaindsm {

twain::TW_UINT16 Capability(Source& s, twain::TW_CAPABILITY& cap, twain::TW_UINT16 msg);

}  // namespace quirelle::twaindsm
