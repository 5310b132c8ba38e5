/* What the files of the local socket family share among themselves. */
#pragma once
#include <varno/af_unix.h>
#include <varno/poll.h>
#include <varno/fcntl.h>
#include <varno/uio.h>
#include <varno/scm.h>
#include <varno/security.h>
#include <varno/lsm_hooks.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/sched.h>

struct sockaddr_un;
struct poll_table_struct;

#define unix_peer(sk) (unix_sk(sk)->peer)

extern struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
extern spinlock_t unix_table_lock;
extern atomic_long_t unix_nr_socks;

extern const struct proto_ops unix_stream_ops;
extern const struct proto_ops unix_dgram_ops;
extern const struct proto_ops unix_seqpacket_ops;

/* Names, creation and lookup. */
int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned int *hashp);
int unix_autobind(struct socket *sock);
struct sock *unix_create1(struct net *net, struct socket *sock, int kern);
void unix_release_sock(struct sock *sk, int embrion);
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type,
			     unsigned int hash, int *error);
void __unix_insert_socket(struct hlist_head *list, struct sock *sk);
struct sock *__unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname, int len, int type,
				       unsigned int hash);
void init_peercred(struct sock *sk);
/* For a socket no other task can reach yet, whose peer fields are still empty. */
void init_peercred_new(struct sock *sk);
void copy_peercred(struct sock *sk, struct sock *peersk);
int unix_sysctl_register(struct net *net);
void unix_sysctl_unregister(struct net *net);

/* Connections and streams. */
int unix_listen(struct socket *sock, int backlog);
int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int unix_accept(struct socket *sock, struct socket *newsock, int flags);
int unix_socketpair(struct socket *socka, struct socket *sockb);
int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
ssize_t unix_stream_sendpage(struct socket *socket, struct page *page, int offset, size_t size, int flags);
ssize_t unix_stream_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t size,
				unsigned int flags);
int unix_shutdown(struct socket *sock, int mode);
unsigned int unix_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
void unix_write_space(struct sock *sk);
/* The write charge of a unix buffer goes back to its owner: sock_wfree, its callback called directly. */
void unix_sock_wfree(struct sk_buff *skb);
long unix_wait_for_peer(struct sock *other, long timeo);
bool unix_writable(const struct sock *sk);
bool unix_recvq_full(const struct sock *sk);
void unix_wake_async(struct sock *sk, int how, int band);
void unix_copy_addr(struct msghdr *msg, struct sock *sk);
void unix_skb_own(struct sk_buff *skb);

/*
 * Data buffers. A stream buffer's linear part is at most what one page
 * holds beside the shared information, and up to 32 KiB more go into page
 * fragments (of order up to 3). A datagram is linear up to what four pages
 * hold; past that its excess, rounded up to whole pages and at most a full
 * set of single pages, goes into fragments and the rest stays linear.
 */
constexpr unsigned int UNIX_SKB_FRAGS_ORDER = 3;
constexpr size_t UNIX_SKB_LINEAR_MAX = SKB_WITH_OVERHEAD(PAGE_SIZE);
constexpr size_t UNIX_STREAM_SKB_MAX = UNIX_SKB_LINEAR_MAX + (PAGE_SIZE << UNIX_SKB_FRAGS_ORDER);
constexpr size_t UNIX_DGRAM_LINEAR_ONLY_MAX = SKB_WITH_OVERHEAD(PAGE_SIZE << 2);
constexpr size_t UNIX_DGRAM_PAGED_MAX = MAX_SKB_FRAGS * PAGE_SIZE;
int __unix_skb_fill_from_msg(struct sk_buff *skb, size_t linear, size_t paged, struct msghdr *msg);
int __unix_skb_copy_to_iter(const struct sk_buff *skb, unsigned int off, struct iov_iter *to, unsigned int len);

/*
 * The copies of a message's bytes into and out of a buffer's linear part:
 * a read or write of one user buffer copies within its one segment in
 * line, as the pipe does; any other iterator goes through the calls. The
 * send's range check reads the address limit from the running task read
 * afresh: the send keeps no copy of current for it.
 */
static __always_inline size_t unix_copy_from_msg(void *to, size_t bytes, struct iov_iter *from)
{
	const size_t n = min(bytes, from->count);

	if (likely(iov_iter_in_user_segment(from, n)))
		return copy_from_user_segment<true>(static_cast<char *>(to), n, from);
	return copy_from_iter(to, bytes, from);
}

static __always_inline size_t unix_copy_to_msg(const void *from, size_t bytes, struct iov_iter *to)
{
	const size_t n = min(bytes, to->count);

	if (likely(iov_iter_in_user_segment(to, n)))
		return copy_to_user_segment(static_cast<const char *>(from), n, to);
	return copy_to_iter(from, bytes, to);
}

/*
 * Lay out a buffer from sock_alloc_send_pskb (linear, paged) as linear
 * bytes then its page fragments, and fill it with the message's next
 * linear + paged bytes; 0 or -EFAULT. Small messages take the linear path
 * inline: the buffer was allocated linear with room for exactly those
 * bytes, so the tail moves without skb_put's room checks; and it is
 * fresh (no bytes, its data at its head), so its tail and length are
 * stored, not read and added to.
 */
static __always_inline int unix_skb_fill_from_msg(struct sk_buff *skb, size_t linear, size_t paged, struct msghdr *msg)
{
	if (likely(!paged)) {
		skb->tail = (sk_buff_data_t)linear;
		skb->len = (unsigned int)linear;
		return unix_copy_from_msg(skb->head, linear, &msg->msg_iter) == linear ? 0 : -EFAULT;
	}
	return __unix_skb_fill_from_msg(skb, linear, paged, msg);
}

/* Bytes [off, off + len) of a buffer, from its linear part and then its page fragments; 0 or -EFAULT. */
static __always_inline int unix_skb_copy_to_iter(const struct sk_buff *skb, unsigned int off, struct iov_iter *to,
						 unsigned int len)
{
	if (likely(off + len <= skb_headlen(skb)))
		return unix_copy_to_msg(skb->data + off, len, to) == len ? 0 : -EFAULT;
	return __unix_skb_copy_to_iter(skb, off, to, len);
}

/* Datagrams and sequenced packets. */
int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags);
int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
unsigned int unix_dgram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other);
int unix_dgram_peer_wake_relay(wait_queue_t *q, unsigned int mode, int flags, void *key);

/* Passed files and credentials (garbage.cpp). */
struct user_struct;
extern spinlock_t unix_gc_lock;
extern struct list_head gc_inflight_list;
extern unsigned int unix_tot_inflight;
extern bool gc_in_progress;
/* Sockets in flight past which a sender starts a collection. */
constexpr unsigned int UNIX_INFLIGHT_TRIGGER_GC = 16000;
void unix_inflight(struct user_struct *user, struct file *fp);
void unix_notinflight(struct user_struct *user, struct file *fp);
void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb);
/* A peek's copies of a buffer's files into the cookie, once a running collection has scanned. */
void unix_peek_fds(struct scm_cookie *scm, struct sk_buff *skb);
/* Attach the cookie's files to a buffer: the deepest recursion level among passed sockets, or an error. */
int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb);
/* The destructor of every unix data buffer: drops its pid and files, then its write charge. */
void unix_destruct_scm(struct sk_buff *skb);
/* Its first step, for a buffer that carries a pid or files. */
void unix_destruct_scm_state(struct sk_buff *skb);

/*
 * A sender has nothing to wait for: no collection runs and none is due.
 * Senders test this inline and only then call wait_for_unix_gc.
 */
static inline bool unix_gc_idle(void)
{
	return READ_ONCE(unix_tot_inflight) <= UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(gc_in_progress);
}

/* The sending socket's security identifier asked of the modules' hooks (0 when none gives one). */
u32 unix_sender_secid_hooked(struct socket *sock);

/*
 * The sending socket's security identifier; with no module's hook there is
 * none (0), a constant, and the caller keeps no identifier in memory.
 */
static inline u32 unix_sender_secid(struct socket *sock)
{
	if (unlikely(!list_empty(&security_hook_heads.socket_getpeersec_dgram)))
		return unix_sender_secid_hooked(sock);
	return 0;
}

/* A sender's empty cookie: no pid or files, invalid credentials, the sending socket's security identifier. */
static inline void unix_scm_init(struct socket *sock, struct scm_cookie *scm)
{
	*scm = {};
	scm->creds.uid = INVALID_UID;
	scm->creds.gid = INVALID_GID;
	scm->secid = unix_sender_secid(sock);
}

/* Parse a send's control data into a cookie; only a message with control data goes through __scm_send. */
static inline int unix_scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm)
{
	unix_scm_init(sock, scm);
	if (likely(!msg->msg_controllen))
		return 0;
	return __scm_send(sock, msg, scm);
}

/*
 * The cookie's identity (and, with send_fds, its files) into a new
 * buffer's control block: the deepest recursion level of the passed
 * sockets (0 without files) or an error.
 */
static inline int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds)
{
	UNIXCB(skb).pid = get_pid(scm->pid);
	UNIXCB(skb).uid = scm->creds.uid;
	UNIXCB(skb).gid = scm->creds.gid;
	UNIXCB(skb).secid = scm->secid;
	UNIXCB(skb).fp = nullptr;
	UNIXCB(skb).consumed = 0;
	skb->destructor = unix_destruct_scm;
	if (unlikely(scm->fp) && send_fds)
		return unix_attach_fds(scm, skb);
	return 0;
}

/*
 * unix_scm_to_skb's control block for a message without control data,
 * whose cookie holds only what unix_scm_init put there: no pid and no
 * files, invalid credentials and the sender's security identifier. The
 * buffer's destructor, unix_destruct_scm, is set once it is charged.
 */
static __always_inline void unix_scm_none_to_cb(struct sk_buff *skb, u32 secid)
{
	UNIXCB(skb).pid = nullptr;
	UNIXCB(skb).uid = INVALID_UID;
	UNIXCB(skb).gid = INVALID_GID;
	UNIXCB(skb).secid = secid;
	UNIXCB(skb).fp = nullptr;
	UNIXCB(skb).consumed = 0;
}

/* Credentials are wanted when either end asked for them, or the receiver has no file-side socket yet. */
static inline bool unix_passcred_enabled(const struct socket *sock, const struct sock *other)
{
	return test_bit_const(SOCK_PASSCRED, &sock->flags) || !other->sk_socket ||
	       test_bit_const(SOCK_PASSCRED, &other->sk_socket->flags);
}

/* A buffer without explicit credentials gets the sender's when the pair wants them. */
static inline void maybe_add_creds(struct sk_buff *skb, const struct socket *sock, const struct sock *other)
{
	if (UNIXCB(skb).pid || !unix_passcred_enabled(sock, other))
		return;
	UNIXCB(skb).pid = get_pid(task_tgid(current));
	UNIXCB(skb).uid = current_uid();
	UNIXCB(skb).gid = current_gid();
}
/* A page send's cookie: no control data, the sender's identity when credentials are wanted. */
void maybe_init_creds(struct scm_cookie *scm, struct socket *sock, const struct sock *other);
