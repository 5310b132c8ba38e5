/*
 * Local (unix-domain) sockets: the per-socket record, the shared name record
 * and the control block of the buffers they exchange.
 */
#pragma once
#include <varno/sock.h>
#include <varno/net.h>
#include <varno/mutex.h>
#include <varno/path.h>
#include <varno/list.h>
#include <varno/wait.h>
#include <uapi/varno/un.h>

struct pid;

/* A bound name, shared by a listener and the sockets it accepted; never changed. */
struct unix_address {
	atomic_t refcnt;
	int len;
	unsigned int hash; /* table bucket of an abstract name; UNIX_HASH_SIZE for a file-system name */
	struct sockaddr_un name[0];
};

/* Kept in the control area of every buffer a unix socket queues. */
struct unix_skb_parms {
	struct pid *pid;
	kuid_t uid;
	kgid_t gid;
	void *fp; /* passed files (struct scm_fp_list), or NULL */
	u32 secid;
	u32 consumed; /* bytes stream readers already took from this buffer */
};

#define UNIXCB(skb) (*reinterpret_cast<struct unix_skb_parms *>(&((skb)->cb)))

#define UNIX_HASH_SIZE 256
#define UNIX_HASH_BITS 8

struct unix_sock {
	struct sock sk; /* first: a unix sock converts to its unix_sock by address */
	struct unix_address *addr;
	struct path path;
	struct mutex iolock, bindlock;
	struct sock *peer;
	struct list_head link;
	atomic_long_t inflight;
	spinlock_t lock;
	unsigned char recursion_level;
	unsigned long gc_flags;
	struct socket_wq peer_wq;
	wait_queue_t peer_wake;
};

static inline struct unix_sock *unix_sk(const struct sock *sk)
{
	return reinterpret_cast<struct unix_sock *>(const_cast<struct sock *>(sk));
}

#define peer_wait peer_wq.wait

#define unix_state_lock(s)	spin_lock(&unix_sk(s)->lock)
#define unix_state_unlock(s)	spin_unlock(&unix_sk(s)->lock)

#ifdef __cplusplus
extern "C" {
#endif
struct sock *unix_peer_get(struct sock *sk);
/* The unix socket behind an open file, or NULL. */
struct sock *unix_get_socket(struct file *filp);
/* One collection of unix sockets reachable only from buffers in flight; returns at once if one runs. */
void unix_gc(void);
/* A sender's throttle: collects when too many sockets are in flight, then waits for a running collection. */
void wait_for_unix_gc(void);
long unix_inq_len(struct sock *sk);
long unix_outq_len(struct sock *sk);
#ifdef __cplusplus
}
#endif
