/*
 * Random numbers for the kernel's own use.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
unsigned int get_random_int(void);
void get_random_bytes(void *buf, int nbytes);
#ifdef __cplusplus
}
#endif
