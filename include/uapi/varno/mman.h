/*
 * Memory-mapping requests as user programs pass them to mmap, munmap,
 * mprotect and remap_file_pages: protections and mapping flags.
 */
#pragma once

#define PROT_NONE      0x0
#define PROT_READ      0x1
#define PROT_WRITE     0x2
#define PROT_EXEC      0x4
#define PROT_SEM       0x8
#define PROT_GROWSDOWN 0x01000000
#define PROT_GROWSUP   0x02000000

#define MAP_SHARED     0x01
#define MAP_PRIVATE    0x02
#define MAP_TYPE       0x0f
#define MAP_FIXED      0x10
#define MAP_ANONYMOUS  0x20
#define MAP_32BIT      0x40
#define MAP_GROWSDOWN  0x0100
#define MAP_DENYWRITE  0x0800
#define MAP_EXECUTABLE 0x1000
#define MAP_LOCKED     0x2000
#define MAP_NORESERVE  0x4000
#define MAP_POPULATE   0x8000
#define MAP_NONBLOCK   0x10000
#define MAP_STACK      0x20000
#define MAP_HUGETLB    0x40000

/* With MAP_HUGETLB: log2 of the huge-page size in these bits, 0 for the default size. */
#define MAP_HUGE_SHIFT 26
#define MAP_HUGE_MASK  0x3f

#define MAP_FAILED ((void *)-1)
