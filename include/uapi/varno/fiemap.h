/*
 * The extent-mapping request (FS_IOC_FIEMAP): a 32-byte header followed by
 * fm_extent_count extents the file system fills in.
 */
#pragma once
#include <varno/types.h>

struct fiemap_extent {
	u64 fe_logical;		/* byte offset in the file */
	u64 fe_physical;	/* byte offset on the device */
	u64 fe_length;
	u64 fe_reserved64[2];
	u32 fe_flags;		/* FIEMAP_EXTENT_* */
	u32 fe_reserved[3];
};

struct fiemap {
	u64 fm_start;		/* first logical byte to map */
	u64 fm_length;		/* bytes to map */
	u32 fm_flags;		/* in: FIEMAP_FLAG_*; out: the flags refused */
	u32 fm_mapped_extents;	/* out */
	u32 fm_extent_count;	/* room in fm_extents; 0 only counts */
	u32 fm_reserved;
	struct fiemap_extent fm_extents[];
};

#ifdef __cplusplus /* C++ checks the layout; C has no static_assert keyword before C23 */
static_assert(sizeof(struct fiemap_extent) == 56, "user ABI layout");
static_assert(sizeof(struct fiemap) == 32, "user ABI layout");
#endif

#define FS_IOC_FIEMAP		0xC020660Bu

/* The largest extent array whose byte size fits in 32 bits. */
#define FIEMAP_MAX_EXTENTS	(0xFFFFFFFFu / sizeof(struct fiemap_extent))

/* Request flags */
#define FIEMAP_FLAG_SYNC	0x00000001 /* write dirty data back first */
#define FIEMAP_FLAG_XATTR	0x00000002 /* map the extended-attribute storage */
#define FIEMAP_FLAGS_COMPAT	(FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

/* Extent flags */
#define FIEMAP_EXTENT_LAST		0x00000001
#define FIEMAP_EXTENT_UNKNOWN		0x00000002 /* location unknown */
#define FIEMAP_EXTENT_DELALLOC		0x00000004 /* delayed allocation (implies UNKNOWN) */
#define FIEMAP_EXTENT_ENCODED		0x00000008
#define FIEMAP_EXTENT_DATA_ENCRYPTED	0x00000080 /* implies ENCODED */
#define FIEMAP_EXTENT_NOT_ALIGNED	0x00000100
#define FIEMAP_EXTENT_DATA_INLINE	0x00000200 /* implies NOT_ALIGNED */
#define FIEMAP_EXTENT_DATA_TAIL		0x00000400 /* implies NOT_ALIGNED */
#define FIEMAP_EXTENT_UNWRITTEN		0x00000800
#define FIEMAP_EXTENT_MERGED		0x00001000 /* made of several blocks */
#define FIEMAP_EXTENT_SHARED		0x00002000
