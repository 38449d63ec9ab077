#pragma once
// Core start-up and shut-down: brings every core service up in its fixed order and down again.
// Part of the program (vz_app), above all subsystem libraries.
#include <cstdint>

// Builds g_RoreRava and starts the core services. mac: the 6-byte MAC address of the controller's
// network interface, or NULL. A step that fails is printed and start-up goes on; answers 0.
int RoreRava_Init(const uint8_t* mac);
// Shuts the core services down, in the reverse order of start-up.
void RoreRava_Dispose();
