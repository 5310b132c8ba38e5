/*
 * The firmware memory map as the firmware gave it, kept for user space (and kexec) to read
 * under /sys/firmware/memmap. Ranges are given as [start, end).
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Start-up only: records a range from boot memory; 0 or -ENOMEM. */
int firmware_map_add_early(u64 start, u64 end, const char *type);
/* Memory hot-add: records and publishes a range unless it is listed already; 0 or -ENOMEM. */
int firmware_map_add_hotplug(u64 start, u64 end, const char *type);
/* Memory hot-remove: drops the range of that type; 0 or -EINVAL when it is not listed. */
int firmware_map_remove(u64 start, u64 end, const char *type);
#ifdef __cplusplus
}
#endif
