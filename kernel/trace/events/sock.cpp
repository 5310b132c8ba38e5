/*
 * Trace events of sockets out of room (system "sock"): a memory charge
 * the protocol's limits refused, and a full receive queue; and of UDP
 * (system "udp"): a datagram whose queueing on its socket failed, with the
 * socket's port.
 */
#include "../trace_event_class.h"

#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/trace_events_sock.h>

namespace {

const char SOCK[] = "sock";
const char UDP[] = "udp";

struct trace_event_raw_sock_exceed_buf_limit {
	struct trace_entry ent;
	char name[32];
	long *sysctl_mem;
	long allocated;
	int sysctl_rmem;
	int rmem_alloc;
};
static_assert(sizeof(trace_event_raw_sock_exceed_buf_limit) == 72);

void fill_sock_exceed_buf_limit(trace_event_raw_sock_exceed_buf_limit *e, struct sock *sk, struct proto *prot,
				long allocated)
{
	strncpy(e->name, prot->name, sizeof(e->name));
	e->sysctl_mem = prot->sysctl_mem;
	e->allocated = allocated;
	e->sysctl_rmem = prot->sysctl_rmem ? prot->sysctl_rmem[0] : 0;
	e->rmem_alloc = atomic_read(&sk->sk_rmem_alloc);
}
/* The limits are read through the record's address when it is printed: those in force then. */
void output_sock_exceed_buf_limit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sock_exceed_buf_limit>(ent);
	const long *mem = e->sysctl_mem;
	trace_seq_printf(s, "proto:%.32s sysctl_mem=%ld,%ld,%ld allocated=%ld sysctl_rmem=%d rmem_alloc=%d\n", e->name,
			 mem ? mem[0] : 0, mem ? mem[1] : 0, mem ? mem[2] : 0, e->allocated, e->sysctl_rmem,
			 e->rmem_alloc);
}
const struct ftrace_event_field sock_exceed_buf_limit_fields[] = {
	TRACE_FIELD(trace_event_raw_sock_exceed_buf_limit, "char[32]", name, 1),
	TRACE_FIELD(trace_event_raw_sock_exceed_buf_limit, "long *", sysctl_mem, 0),
	TRACE_FIELD(trace_event_raw_sock_exceed_buf_limit, "long", allocated, 1),
	TRACE_FIELD(trace_event_raw_sock_exceed_buf_limit, "int", sysctl_rmem, 1),
	TRACE_FIELD(trace_event_raw_sock_exceed_buf_limit, "int", rmem_alloc, 1),
};
const char print_fmt_sock_exceed_buf_limit[] =
	"\"proto:%s sysctl_mem=%ld,%ld,%ld allocated=%ld sysctl_rmem=%d rmem_alloc=%d\", REC->name, "
	"REC->sysctl_mem[0], REC->sysctl_mem[1], REC->sysctl_mem[2], REC->allocated, REC->sysctl_rmem, "
	"REC->rmem_alloc";

struct trace_event_raw_sock_rcvqueue_full {
	struct trace_entry ent;
	int rmem_alloc;
	unsigned int truesize;
	int sk_rcvbuf;
};
static_assert(sizeof(trace_event_raw_sock_rcvqueue_full) == 28);

void fill_sock_rcvqueue_full(trace_event_raw_sock_rcvqueue_full *e, struct sock *sk, struct sk_buff *skb)
{
	e->rmem_alloc = atomic_read(&sk->sk_rmem_alloc);
	e->truesize = skb->truesize;
	e->sk_rcvbuf = sk->sk_rcvbuf;
}
void output_sock_rcvqueue_full(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sock_rcvqueue_full>(ent);
	trace_seq_printf(s, "rmem_alloc=%d truesize=%u sk_rcvbuf=%d\n", e->rmem_alloc, e->truesize, e->sk_rcvbuf);
}
const struct ftrace_event_field sock_rcvqueue_full_fields[] = {
	TRACE_FIELD(trace_event_raw_sock_rcvqueue_full, "int", rmem_alloc, 1),
	TRACE_FIELD(trace_event_raw_sock_rcvqueue_full, "unsigned int", truesize, 0),
	TRACE_FIELD(trace_event_raw_sock_rcvqueue_full, "int", sk_rcvbuf, 1),
};
const char print_fmt_sock_rcvqueue_full[] =
	"\"rmem_alloc=%d truesize=%u sk_rcvbuf=%d\", REC->rmem_alloc, REC->truesize, REC->sk_rcvbuf";

struct trace_event_raw_udp_fail_queue_rcv_skb {
	struct trace_entry ent;
	int rc;
	u16 lport;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_udp_fail_queue_rcv_skb) == 24);
static_assert(__builtin_offsetof(trace_event_raw_udp_fail_queue_rcv_skb, __data) == 22);

void fill_udp_fail_queue_rcv_skb(trace_event_raw_udp_fail_queue_rcv_skb *e, int rc, struct sock *sk)
{
	e->rc = rc;
	e->lport = sk->sk_num;
}
void output_udp_fail_queue_rcv_skb(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_udp_fail_queue_rcv_skb>(ent);
	trace_seq_printf(s, "rc=%d port=%hu\n", e->rc, e->lport);
}
const struct ftrace_event_field udp_fail_queue_rcv_skb_fields[] = {
	TRACE_FIELD(trace_event_raw_udp_fail_queue_rcv_skb, "int", rc, 1),
	TRACE_FIELD(trace_event_raw_udp_fail_queue_rcv_skb, "__u16", lport, 0),
};
const char print_fmt_udp_fail_queue_rcv_skb[] = "\"rc=%d port=%hu\", REC->rc, REC->lport";

} // namespace

TRACE_EVENT_CLASS(SOCK, sock_exceed_buf_limit);
TRACE_EVENT_DEFINE(sock_exceed_buf_limit, sock_exceed_buf_limit);
TRACE_EVENT_CLASS(SOCK, sock_rcvqueue_full);
TRACE_EVENT_DEFINE(sock_rcvqueue_full, sock_rcvqueue_full);
TRACE_EVENT_CLASS(UDP, udp_fail_queue_rcv_skb);
TRACE_EVENT_DEFINE(udp_fail_queue_rcv_skb, udp_fail_queue_rcv_skb);
