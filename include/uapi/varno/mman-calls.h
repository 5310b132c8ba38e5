/*
 * Request values of the calls that change or inspect existing mappings:
 * mprotect and the protection keys, mremap, madvise, mlock, msync.
 */
#pragma once

#ifndef PROT_READ
#define PROT_NONE       0x0
#define PROT_READ       0x1
#define PROT_WRITE      0x2
#define PROT_EXEC       0x4
#endif
#define PROT_SEM        0x8        /* accepted, no effect */
#define PROT_GROWSDOWN  0x01000000 /* extend the change down to the start of a growing-down stack */
#define PROT_GROWSUP    0x02000000 /* not supported on this architecture */

/* Initial rights of a new protection key. */
#define PKEY_DISABLE_ACCESS 0x1
#define PKEY_DISABLE_WRITE  0x2
#define PKEY_ACCESS_MASK    (PKEY_DISABLE_ACCESS | PKEY_DISABLE_WRITE)

#define MREMAP_MAYMOVE  1
#define MREMAP_FIXED    2

#define MADV_NORMAL       0
#define MADV_RANDOM       1
#define MADV_SEQUENTIAL   2
#define MADV_WILLNEED     3
#define MADV_DONTNEED     4
#define MADV_FREE         8
#define MADV_REMOVE       9
#define MADV_DONTFORK     10
#define MADV_DOFORK       11
#define MADV_MERGEABLE    12
#define MADV_UNMERGEABLE  13
#define MADV_HUGEPAGE     14
#define MADV_NOHUGEPAGE   15
#define MADV_DONTDUMP     16
#define MADV_DODUMP       17
#define MADV_HWPOISON     100
#define MADV_SOFT_OFFLINE 101

#define MLOCK_ONFAULT   0x01

#define MCL_CURRENT     1
#define MCL_FUTURE      2
#define MCL_ONFAULT     4

#define MS_ASYNC        1
#define MS_INVALIDATE   2
#define MS_SYNC         4
