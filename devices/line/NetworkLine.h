#pragma once
// NETWORK_LINE: the message link between a data link (the lower side, which offers the line) and
// the layer wired above it (the upper side, such as the rOzo network layer). Nine words: the upper
// side fills its callback block (words 1 to 5, the form of a rOzo layer's m_FuncOut), the lower
// side its own block (words 6 to 8, the form of a layer's lower block). Each side writes only its
// own words; the other side reads them when it needs them.
#include <cstdint>
#include <type_traits>

#include "network/rozo/wComLayer.h"

struct NETWORK_LINE {
    uint32_t reserved;    // word 0: cleared
    wComFuncOut upper;    // words 1-5: cleared word, user data, NextMessage, MessageReceived, last word
    wComFuncLower lower;  // words 6-8: cleared word, the data link's engine, GetMaxSize
};
static_assert(std::is_trivially_copyable_v<NETWORK_LINE>);
