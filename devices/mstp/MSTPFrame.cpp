/*
 * Fills frames in place, with length alone telling how much of the data array counts.
 */
#include "devices/mstp/MSTPFrame.h"

#include <cstring>

// Old data bytes stay in the array.
void MSTPFrame_Init(MSTPFrame* frame, uint32_t type, uint8_t source, uint8_t destination) {
    frame->type = type;
    frame->source = source;
    frame->destination = destination;
    frame->length = 0;
}

void MSTPFrame_SetType(MSTPFrame* frame, uint32_t type) { frame->type = type; }

void MSTPFrame_SetSource(MSTPFrame* frame, uint8_t source) { frame->source = source; }

void MSTPFrame_SetDestination(MSTPFrame* frame, uint8_t destination) { frame->destination = destination; }

void MSTPFrame_SetData(MSTPFrame* frame, const uint8_t* data, uint32_t length) {
    if (!data || length == 0) {
        frame->length = 0;
        return;
    }
    // The caller isn't told of a cut: 600 bytes become 501.
    if (length > MSTP_MaxDataLength) length = MSTP_MaxDataLength;
    // memmove, so data may overlap the frame's own array.
    std::memmove(frame->data, data, length);
    frame->length = static_cast<uint16_t>(length);
}
