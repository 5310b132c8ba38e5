/* Comparing a signature in memory-mapped I/O space, e.g. a BIOS or option-ROM marker. */
#pragma once
#include <varno/types.h>

#ifndef __iomem
#define __iomem
#endif

#ifdef __cplusplus
extern "C" {
#endif
bool check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
		     int length);
#ifdef __cplusplus
}
#endif
