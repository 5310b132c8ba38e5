/*
 * The firmware memory map as the firmware gave it, kept for user space (and kexec) to read.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Records [start, end) of the given type name; 0 or a negative errno. */
int firmware_map_add_early(u64 start, u64 end, const char *type);
#ifdef __cplusplus
}
#endif
