/*
 * TCP Fast Open, server side: the cookie a client must show to have the
 * data of its SYN delivered before the handshake ends is an AES-128 block
 * of the two addresses under a key of the whole system. The key is drawn
 * at random on first use or written to /proc/sys/net/ipv4/tcp_fastopen_key;
 * none is built in.
 */
#include <varno/tcp.h>
#include <varno/crypto/algapi.h>
#include <varno/random.h>
#include <varno/once.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/export.h>
#include <net/ipv6.h>

constinit int sysctl_tcp_fastopen = TFO_CLIENT_ENABLE;

namespace {

struct tcp_fastopen_context {
	struct crypto_cipher *tfm;
	u8 key[TCP_FASTOPEN_KEY_LENGTH];
	struct rcu_head rcu;
};

constinit struct tcp_fastopen_context __rcu *tcp_fastopen_ctx;
DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);

void tcp_fastopen_ctx_free(struct rcu_head *head)
{
	struct tcp_fastopen_context *ctx = container_of(head, struct tcp_fastopen_context, rcu);

	crypto_free_cipher(ctx->tfm);
	/* A replaced key leaves nothing behind in freed memory. */
	memzero_explicit(ctx->key, sizeof(ctx->key));
	kfree(ctx);
}

void tcp_fastopen_draw_key(bool publish)
{
	u8 key[TCP_FASTOPEN_KEY_LENGTH];

	get_random_bytes(key, sizeof(key));
	if (publish)
		tcp_fastopen_reset_cipher(key, sizeof(key));
	memzero_explicit(key, sizeof(key));
}

bool __tcp_fastopen_cookie_gen(const void *path, struct tcp_fastopen_cookie *foc)
{
	struct tcp_fastopen_context *ctx;
	bool ok = false;

	rcu_read_lock();
	ctx = rcu_dereference(tcp_fastopen_ctx);
	if (ctx) {
		crypto_cipher_encrypt_one(ctx->tfm, foc->val, static_cast<const u8 *>(path));
		foc->len = TCP_FASTOPEN_COOKIE_SIZE;
		ok = true;
	}
	rcu_read_unlock();
	return ok;
}

/* Room for one more child whose handshake is still open; an old reset request may give its place. */
bool tcp_fastopen_queue_check(struct sock *sk)
{
	struct fastopen_queue *fastopenq = &inet_csk(sk)->icsk_accept_queue.fastopenq;
	struct request_sock *req1;

	if (fastopenq->max_qlen == 0)
		return false;
	if (fastopenq->qlen >= fastopenq->max_qlen) {
		spin_lock(&fastopenq->lock);
		req1 = fastopenq->rskq_rst_head;
		if (!req1 || time_after(req1->rsk_timer.expires, jiffies)) {
			spin_unlock(&fastopenq->lock);
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPFASTOPENLISTENOVERFLOW);
			return false;
		}
		fastopenq->rskq_rst_head = req1->dl_next;
		fastopenq->qlen--;
		spin_unlock(&fastopenq->lock);
		reqsk_put(req1);
	}
	return true;
}

struct sock *tcp_fastopen_create_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	struct tcp_sock *tp;
	struct sock *child;
	bool own_req;

	req->num_retrans = 0;
	req->num_timeout = 0;
	req->sk = nullptr;
	child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req);
	if (!child)
		return nullptr;
	spin_lock(&queue->fastopenq.lock);
	queue->fastopenq.qlen++;
	spin_unlock(&queue->fastopenq.lock);
	tp = tcp_sk(child);
	tp->fastopen_rsk = req;
	tcp_rsk(req)->tfo_listener = true;
	/* The SYN's window is never scaled. */
	tp->snd_wnd = __builtin_bswap16(tcp_hdr(skb)->window);
	tp->max_window = tp->snd_wnd;
	/* The SYN-ACK goes out from the child; its timer resends it. */
	inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
	/* The child and the accept queue each hold the request. */
	atomic_set(&req->rsk_refcnt, 2);
	inet_csk(child)->icsk_af_ops->rebuild_header(child);
	tcp_mtup_init(child);
	tcp_sync_mss(child, inet_csk(child)->icsk_pmtu_cookie);
	tcp_init_transfer(child);
	tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
	tcp_fastopen_add_skb(child, skb);
	tcp_rsk(req)->rcv_nxt = tp->rcv_nxt;
	tp->rcv_wup = tp->rcv_nxt;
	return child;
}

} // namespace

void tcp_fastopen_init_key_once(bool publish)
{
	DO_ONCE(tcp_fastopen_draw_key, publish);
}

int tcp_fastopen_reset_cipher(const void *key, unsigned int len)
{
	struct tcp_fastopen_context *ctx, *octx;
	int err;

	/* The cipher takes longer AES keys too; the context keeps 16 bytes and the cookie is defined by them. */
	if (len > TCP_FASTOPEN_KEY_LENGTH)
		return -EINVAL;
	ctx = static_cast<struct tcp_fastopen_context *>(kmalloc(sizeof(*ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->tfm = crypto_alloc_cipher("aes", 0, 0);
	if (IS_ERR(ctx->tfm)) {
		err = (int)PTR_ERR(ctx->tfm);
		pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
		kfree(ctx);
		return err;
	}
	err = crypto_cipher_setkey(ctx->tfm, static_cast<const u8 *>(key), len);
	if (err) {
		pr_err("TCP: TFO cipher key error: %d\n", err);
		crypto_free_cipher(ctx->tfm);
		kfree(ctx);
		return err;
	}
	memcpy(ctx->key, key, len);
	spin_lock(&tcp_fastopen_ctx_lock);
	octx = rcu_dereference_protected(tcp_fastopen_ctx, lockdep_is_held(&tcp_fastopen_ctx_lock));
	rcu_assign_pointer(tcp_fastopen_ctx, ctx);
	spin_unlock(&tcp_fastopen_ctx_lock);
	if (octx)
		call_rcu(&octx->rcu, tcp_fastopen_ctx_free);
	return 0;
}

void tcp_fastopen_get_key(u8 key[TCP_FASTOPEN_KEY_LENGTH])
{
	struct tcp_fastopen_context *ctx;

	rcu_read_lock();
	ctx = rcu_dereference(tcp_fastopen_ctx);
	if (ctx)
		memcpy(key, ctx->key, TCP_FASTOPEN_KEY_LENGTH);
	else
		memset(key, 0, TCP_FASTOPEN_KEY_LENGTH);
	rcu_read_unlock();
}

bool tcp_fastopen_cookie_gen(struct request_sock *req, struct sk_buff *syn, struct tcp_fastopen_cookie *foc)
{
	if (req->rsk_ops->family == AF_INET) {
		const struct iphdr *iph = ip_hdr(syn);
		__be32 path[4] = { iph->saddr, iph->daddr, 0, 0 };

		return __tcp_fastopen_cookie_gen(path, foc);
	}
	if (req->rsk_ops->family == AF_INET6) {
		const struct ipv6hdr *ip6h = ipv6_hdr(syn);
		struct tcp_fastopen_cookie tmp;

		/* A CBC-MAC over both addresses. */
		if (__tcp_fastopen_cookie_gen(&ip6h->saddr, &tmp)) {
			const u8 *d = reinterpret_cast<const u8 *>(&ip6h->daddr);

			for (int i = 0; i < 16; i++)
				tmp.val[i] ^= d[i];
			return __tcp_fastopen_cookie_gen(tmp.val, foc);
		}
	}
	return false;
}

void tcp_fastopen_add_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (TCP_SKB_CB(skb)->end_seq == tp->rcv_nxt)
		return;
	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	skb_dst_drop(skb);
	tp->segs_in = 0;
	tp->segs_in++;
	if (TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq > 1 + !!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
		tp->data_segs_in++;
	skb_pull(skb, tcp_hdrlen(skb));
	sk_forced_mem_schedule(sk, (int)skb->truesize);
	skb_set_owner_r(skb, sk);
	/* The data begins after the SYN. */
	TCP_SKB_CB(skb)->seq++;
	TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_SYN;
	tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	tp->syn_data_acked = 1;
	tp->bytes_received = skb->len;
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
		tcp_fin(sk);
}

struct sock *tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			      struct tcp_fastopen_cookie *foc, struct dst_entry *)
{
	struct tcp_fastopen_cookie valid_foc = { .val = {}, .len = -1, .exp = false };
	bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
	struct sock *child;

	if (foc->len == 0)
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPFASTOPENCOOKIEREQD);
	if (!((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) &&
	      tcp_fastopen_queue_check(sk))) {
		foc->len = -1;
		return nullptr;
	}
	if (syn_data && (sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD))
		goto fastopen;
	if (foc->len >= 0 && tcp_fastopen_cookie_gen(req, skb, &valid_foc) && foc->len == TCP_FASTOPEN_COOKIE_SIZE &&
	    foc->len == valid_foc.len && !crypto_memneq(foc->val, valid_foc.val, (size_t)foc->len)) {
fastopen:
		child = tcp_fastopen_create_child(sk, skb, req);
		if (child) {
			foc->len = -1;
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPFASTOPENPASSIVE);
			return child;
		}
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPFASTOPENPASSIVEFAIL);
	} else if (foc->len > 0) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPFASTOPENPASSIVEFAIL);
	}
	/* No child: the SYN-ACK carries the right cookie, in the form the client used. */
	valid_foc.exp = foc->exp;
	*foc = valid_foc;
	return nullptr;
}

/* The handshake of a Fast Open child ended (or it was reset): the listener lets go of the request. */
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset)
{
	struct sock *lsk = req->rsk_listener;
	struct fastopen_queue *fastopenq = &inet_csk(lsk)->icsk_accept_queue.fastopenq;

	tcp_sk(sk)->fastopen_rsk = nullptr;
	spin_lock_bh(&fastopenq->lock);
	fastopenq->qlen--;
	tcp_rsk(req)->tfo_listener = false;
	if (req->sk)
		goto out; /* not accepted yet: accept drops the request */
	if (!reset || lsk->sk_state != TCP_LISTEN) {
		spin_unlock_bh(&fastopenq->lock);
		reqsk_put(req);
		return;
	}
	/* A reset child still counts against the limit for a while: a flood of them cannot fill it for free. */
	req->rsk_timer.expires = jiffies + 60 * HZ;
	if (!fastopenq->rskq_rst_head)
		fastopenq->rskq_rst_head = req;
	else
		fastopenq->rskq_rst_tail->dl_next = req;
	req->dl_next = nullptr;
	fastopenq->rskq_rst_tail = req;
	fastopenq->qlen++;
out:
	spin_unlock_bh(&fastopenq->lock);
}

void tcp_free_fastopen_req(struct tcp_sock *tp)
{
	if (tp->fastopen_req) {
		kfree(tp->fastopen_req);
		tp->fastopen_req = nullptr;
	}
}
