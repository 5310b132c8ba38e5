/*
 * The execution-domain word of a task: the low byte selects the domain,
 * the upper bits are options other calls read.
 */
#pragma once

#define UNAME26        0x0020000 /* uname reports a 2.6 release */
#define ADDR_NO_RANDOMIZE 0x0040000 /* no address-space randomisation */
#define MMAP_PAGE_ZERO 0x0100000 /* exec maps page 0 read and execute */
#define ADDR_COMPAT_LAYOUT 0x0200000 /* bottom-up mapping layout */
#define READ_IMPLIES_EXEC 0x0400000 /* readable mappings are executable too */
#define ADDR_LIMIT_3GB 0x8000000 /* a 32-bit task's address space ends at 3 GB */
#define STICKY_TIMEOUTS 0x4000000 /* (Q) select and poll leave the caller's timeout untouched */

#define PER_NATIVE   0x0000 /* this system's own ABI */
#define PER_NATIVE32 0x0008 /* the same, for 32-bit programs (uname reports i686) */
#define PER_MASK    0x00ff

#define personality(pers) ((pers) & PER_MASK)

#ifdef __cplusplus
extern "C" {
#endif
long sys_personality(unsigned int personality);
#ifdef __cplusplus
}
#endif
