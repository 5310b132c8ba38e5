/*
 * File handles: the identifier a file system encodes an inode as, so that
 * the file can be opened again by handle.
 */
#pragma once
#include <varno/types.h>

/* Handle types of the generic 32-bit inode handles. */
enum fid_type {
	FILEID_ROOT = 0,
	FILEID_INO32_GEN = 1,		/* inode number, generation */
	FILEID_INO32_GEN_PARENT = 2,	/* the same plus the parent's */
	FILEID_INVALID = 0xff,
};

struct fid {
	union {
		struct {
			u32 ino;
			u32 gen;
			u32 parent_ino;
			u32 parent_gen;
		} i32;
		u32 raw[0];
	};
};
