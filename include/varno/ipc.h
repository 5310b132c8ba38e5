/*
 * The header every System V IPC object (semaphore set, message queue,
 * shared-memory segment) starts with: its lock, identifier, key, owner,
 * creator and mode (ipc/util.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock_types.h>
#include <varno/uidgid.h>
#include <uapi/varno/ipc.h>

typedef int key_t;
typedef u16 umode_t;

/* Objects per kind and namespace, and the sequence multiplier of identifiers. */
#define IPCMNI 32768

struct kern_ipc_perm {
	spinlock_t lock;       /* guards the object's mutable state */
	bool deleted;          /* removed from its registry */
	int id;                /* seq * IPCMNI + index */
	key_t key;
	kuid_t uid;
	kgid_t gid;
	kuid_t cuid;
	kgid_t cgid;
	umode_t mode;          /* low 9 bits: permissions; above: the kind's state bits */
	unsigned long seq;
	void *security;
};

#ifdef __cplusplus
extern "C" {
#endif
/* The 32-bit multiplexer of System V IPC (ipc/compat.cpp). */
long compat_sys_ipc(u32 call, int first, int second, u32 third, u32 ptr, u32 fifth);
#ifdef __cplusplus
}
#endif
