#pragma once
// Core start-up and shut-down: brings every core service up in its fixed order and down again.
// Part of the program (vz_app), above all subsystem libraries.
#include <cstdint>

// Builds g_RoreRava and starts the core services. mac: the 6-byte MAC address of the controller's
// network interface, or NULL. A step that fails is printed and start-up goes on; answers 0.
int RoreRava_Init(const uint8_t* mac);
// Shuts the core services down, in the reverse order of start-up.
void RoreRava_Dispose();

// Makes the device's key pair on a first start: the passphrase from the passphrase file
// "<device ID>.pwd" (its first 64 characters) or 64 new characters written there, created
// readable and writable by the owner only; a 1024-bit pair locked with it; both key files in
// "certs". Prints the public key, never the private key or the passphrase.
// 0; -1 the passphrase file was not written; -2 the private key object (or a key already there);
// -3 the public key object (or a key already there); -4 generation; -5 unlock; -6 export of the
// public key; -7 saving the private key file; -8 saving the public key file.
int RoreRava_GenerateKeys();
