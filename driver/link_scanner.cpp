#include "driver/link_scanner.h"

ComPtr<COPCScanner> make_link_scanner() {
    // The driver's scanner arrives in steps; until then the engine's base scanner serves the
    // simulated and static items.
    return make_com<COPCScanner>();
}
