#pragma once
// What the three spot-price blocks share: each instance keeps the address of the service's global
// pointer, looked at on every run, since start-up makes no service and a later caller may.
#include <cstdio>

#include "core/WAllocator.h"
#include "services/spotprice/Spotprice.h"

// A cleared instance of Block (a record with `Spotprice** service`) holding that address, or null
// (no memory, or no address: "Spotprice_GetGlobalInstance: %i" printed).
template <typename Block>
Block* Logics_SpotpriceBlock_New() {
    auto* b = static_cast<Block*>(WAllocator_Calloc(1, sizeof(Block)));
    if (!b) return nullptr;
    const int r = Spotprice_GetGlobalInstance(&b->service);
    if (r != 0) {
        std::printf("Spotprice_GetGlobalInstance: %i", r);
        WAllocator_Free(b);
        return nullptr;
    }
    return b;
}
