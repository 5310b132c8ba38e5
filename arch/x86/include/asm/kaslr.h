/* Randomness for laying out the kernel's memory regions at boot. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
unsigned long kaslr_get_random_long(const char *purpose);
#ifdef __cplusplus
}
#endif
