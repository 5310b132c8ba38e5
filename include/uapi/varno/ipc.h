/* System V IPC as user space sees it: keys, flags, commands and the permission records. */
#pragma once
#include <varno/types.h>

#define IPC_PRIVATE ((int)0)

/* Flags of the get calls (low 9 bits: the mode). */
#define IPC_CREAT  00001000
#define IPC_EXCL   00002000
#define IPC_NOWAIT 00004000

/* Control commands common to the three kinds. */
#define IPC_RMID 0
#define IPC_SET  1
#define IPC_STAT 2
#define IPC_INFO 3

/* Layout version flag of the control commands (32-bit interface only). */
#define IPC_64 0x0100

struct ipc64_perm {
	int key;
	unsigned int uid;
	unsigned int gid;
	unsigned int cuid;
	unsigned int cgid;
	unsigned int mode;
	unsigned short seq;
	unsigned short __pad2;
	unsigned long __unused1;
	unsigned long __unused2;
};

/* The legacy layout. */
struct ipc_perm {
	int key;
	unsigned int uid;
	unsigned int gid;
	unsigned int cuid;
	unsigned int cgid;
	unsigned int mode;
	unsigned short seq;
};
