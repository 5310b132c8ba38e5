/*
 * fcntl commands, record-lock types, the lock record and the extended owner
 * record, and the flock operations, as user programs pass them.
 */
#pragma once
#include <uapi/varno/memfd.h>

#define F_DUPFD		0
#define F_GETFD		1
#define F_SETFD		2
#define F_GETFL		3
#define F_SETFL		4
#define F_GETLK		5
#define F_SETLK		6
#define F_SETLKW	7
#define F_SETOWN	8
#define F_GETOWN	9
#define F_SETSIG	10
#define F_GETSIG	11
#define F_GETLK64	12	/* 32-bit callers only */
#define F_SETLK64	13
#define F_SETLKW64	14
#define F_SETOWN_EX	15
#define F_GETOWN_EX	16
#define F_GETOWNER_UIDS	17
#define F_OFD_GETLK	36
#define F_OFD_SETLK	37
#define F_OFD_SETLKW	38
#define F_CANCELLK	1029	/* a lock manager cancels a pending request */
#define F_SETLEASE	1024
#define F_GETLEASE	1025
#define F_NOTIFY	1026
#define F_DUPFD_CLOEXEC	1030
#define F_SETPIPE_SZ	1031
#define F_GETPIPE_SZ	1032

#define FD_CLOEXEC	1

/* Record-lock and lease types. */
#define F_RDLCK		0
#define F_WRLCK		1
#define F_UNLCK		2

/* f_owner_ex.type */
#define F_OWNER_TID	0
#define F_OWNER_PID	1
#define F_OWNER_PGRP	2

struct f_owner_ex {
	int type;
	int pid;
};

/* One lock record of F_GETLK/F_SETLK/F_SETLKW and the F_OFD_ commands. */
struct flock {
	short l_type;
	short l_whence;
	long long l_start;
	long long l_len;
	int l_pid;
};

/* flock operations */
#define LOCK_SH		1
#define LOCK_EX		2
#define LOCK_NB		4
#define LOCK_UN		8
#define LOCK_MAND	32	/* share-mode lock: READ and WRITE say what others may do */
#define LOCK_READ	64
#define LOCK_WRITE	128
#define LOCK_RW		192
