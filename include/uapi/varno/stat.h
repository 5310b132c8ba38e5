/*
 * The file-status records user programs receive from the stat calls: the
 * native x86-64 record, the old 32-byte record with 16-bit fields, and the
 * records 32-bit programs receive (the 64-byte record of the "new" 32-bit
 * calls and the 96-byte stat64 record).
 */
#pragma once
#include <varno/types.h>

/* The native record of newstat, newlstat, newfstat and newfstatat (144 bytes). */
struct stat {
	unsigned long st_dev;
	unsigned long st_ino;
	unsigned long st_nlink;
	unsigned int st_mode;
	unsigned int st_uid;
	unsigned int st_gid;
	unsigned int __pad0;
	unsigned long st_rdev;
	long st_size;
	long st_blksize;
	long st_blocks;
	unsigned long st_atime;
	unsigned long st_atime_nsec;
	unsigned long st_mtime;
	unsigned long st_mtime_nsec;
	unsigned long st_ctime;
	unsigned long st_ctime_nsec;
	long __unused[3];
};

/* The record of the old stat, lstat and fstat calls (32 bytes). */
struct __old_kernel_stat {
	unsigned short st_dev;
	unsigned short st_ino;
	unsigned short st_mode;
	unsigned short st_nlink;
	unsigned short st_uid;
	unsigned short st_gid;
	unsigned short st_rdev;
	unsigned short __pad;
	unsigned int st_size;
	unsigned int st_atime;
	unsigned int st_mtime;
	unsigned int st_ctime;
};

/* The record 32-bit programs get from their newstat family (64 bytes). */
struct compat_stat {
	u16 st_dev;
	u16 __pad1;
	u32 st_ino;
	u16 st_mode;
	u16 st_nlink;
	u16 st_uid;
	u16 st_gid;
	u16 st_rdev;
	u16 __pad2;
	u32 st_size;
	u32 st_blksize;
	u32 st_blocks;
	u32 st_atime;
	u32 st_atime_nsec;
	u32 st_mtime;
	u32 st_mtime_nsec;
	u32 st_ctime;
	u32 st_ctime_nsec;
	u32 __unused4;
	u32 __unused5;
};

/* The 32-bit stat64 record (96 bytes; 4-byte alignment, as 32-bit programs lay it out). */
struct [[gnu::packed, gnu::aligned(4)]] stat64 {
	unsigned long long st_dev;
	unsigned char __pad0[4];
	unsigned int __st_ino;
	unsigned int st_mode;
	unsigned int st_nlink;
	unsigned int st_uid;
	unsigned int st_gid;
	unsigned long long st_rdev;
	unsigned char __pad3[4];
	long long st_size;
	unsigned int st_blksize;
	long long st_blocks;
	unsigned int st_atime;
	unsigned int st_atime_nsec;
	unsigned int st_mtime;
	unsigned int st_mtime_nsec;
	unsigned int st_ctime;
	unsigned int st_ctime_nsec;
	unsigned long long st_ino;
};

/* Flags of the *at calls that take a directory descriptor and a name. */
#ifndef AT_FDCWD
#define AT_FDCWD		-100
#endif
#ifndef AT_SYMLINK_NOFOLLOW
#define AT_SYMLINK_NOFOLLOW	0x100
#endif
#ifndef ATF_NO_AUTOMOUNT
#define ATF_NO_AUTOMOUNT	0x800
#endif
#ifndef ATF_EMPTY_NAME
#define ATF_EMPTY_NAME		0x1000
#endif

/* Special nanosecond values of utimensat. */
#define UTIME_NOW	((1l << 30) - 1l)
#define UTIME_OMIT	((1l << 30) - 2l)

/* The record of the utime call. */
struct utimbuf {
	long actime;
	long modtime;
};
