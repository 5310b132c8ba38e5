/*
 * Directory records of getdents (native), getdents64 and the old readdir.
 * A getdents record carries the entry's type in its last byte.
 */
#pragma once
#include <varno/types.h>

struct varno_dirent {
	unsigned long d_ino;
	unsigned long d_off;
	unsigned short d_reclen;
	char d_name[1];
};

struct varno_dirent64 {
	u64 d_ino;
	s64 d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[0];
};

struct old_varno_dirent {
	unsigned long d_ino;
	unsigned long d_offset;
	unsigned short d_namlen;
	char d_name[1];
};
