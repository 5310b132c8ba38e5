/* The BIOS data areas below 1 MiB: base-memory size and extended BIOS data area. */
#pragma once

#define BIOS_RAM_SIZE_KB_PTR 0x413 /* 16-bit base memory size in KiB */
#define BIOS_EBDA_SEGMENT    0x40E /* 16-bit segment of the extended BIOS data area */

#ifdef __cplusplus
extern "C" {
#endif
void reserve_bios_regions(void);
#ifdef __cplusplus
}
#endif
