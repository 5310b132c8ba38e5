/* Receiving datagrams: the queue, the wait, the copy to user memory and poll. */
#pragma once
#include <varno/types.h>

struct sock;
struct sk_buff;
struct file;
struct socket;
struct poll_table_struct;
struct iov_iter;
struct msghdr;

#ifdef __cplusplus
extern "C" {
#endif
/*
 * The next datagram (left queued with MSG_PEEK, skipping *off bytes of whole
 * datagrams); waits unless noblock. NULL with *err: -EAGAIN, the socket
 * error, a signal's error, or 0 once the receive side is shut.
 */
struct sk_buff *__skb_try_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err,
					struct sk_buff **last);
/* 0 to look at the queue again, non-zero (with *err) to give up. */
int __skb_wait_for_more_packets(struct sock *sk, int *err, long *timeo_p, const struct sk_buff *skb);
struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err);
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
/* Unlink a peeked datagram that turned out bad; -ENOENT when another reader took it. */
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
/* 0, or -EFAULT with the iterator wound back (a full reader's buffer is not a fault). */
int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len);
int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len);
/* 0; -EINVAL for a bad checksum (nothing copied stays), -EFAULT. */
int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg);
/* 0, -EFAULT, or -EMSGSIZE when the fragment slots run out. */
int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *from);
void __skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb, int len);
unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
#ifdef __cplusplus
}
#endif

#include <varno/socket.h>
static inline int skb_copy_datagram_msg(const struct sk_buff *from, int offset, struct msghdr *msg, int size)
{
	return skb_copy_datagram_iter(from, offset, &msg->msg_iter, size);
}
