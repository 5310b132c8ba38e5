/*
 * Per-user accounting: what one kernel uid holds over the whole system.
 * Credentials point at the user_struct of their real uid.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/uidgid.h>

struct key;

struct user_struct {
	atomic_t __count;
	atomic_t processes;
	atomic_t sigpending;
	atomic_t inotify_watches;
	atomic_t inotify_devs;
	atomic_t fanotify_listeners;
	atomic_long_t epoll_watches;
	unsigned long mq_bytes;
	unsigned long locked_shm;
	unsigned long unix_inflight;
	atomic_long_t pipe_bufs;
	struct key *uid_keyring;
	struct key *session_keyring;
	struct hlist_node uidhash_node;
	kuid_t uid;
	atomic_long_t locked_vm;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct user_struct root_user;

void free_uid(struct user_struct *up);
/* The record of uid with a reference: looked up, or created (NULL without memory). */
struct user_struct *alloc_uid(kuid_t uid);
/* The record of uid with a reference, or NULL when no credentials use it. */
struct user_struct *find_user(kuid_t uid);

#ifdef __cplusplus
}
#endif

static inline struct user_struct *get_uid(struct user_struct *u)
{
	atomic_inc(&u->__count);
	return u;
}
