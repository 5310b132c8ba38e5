/*
 * A key-management daemon's view of netlink protocol 6, between two
 * network namespaces joined by a link (argv[1] and argv[2] name their
 * namespace files; 10.10.0.1 on one side, 10.10.0.2 on the other):
 * - the events of the groups: every accepted change of either database
 *   reaches the listener with the requester's sequence and port, a refused
 *   one sends nothing, and only a privileged socket may join the groups;
 * - an acquire for a flow whose policy finds no association, answered by
 *   an association carrying the acquire's sequence, after which the flow
 *   passes encrypted;
 * - soft and hard expiries of an association's packet limits and of a
 *   policy's lifetime;
 * - per-socket policies compiled from IP_XFRM_POLICY (an acquire names
 *   the socket's template) and the option's refusals;
 * - ESP in UDP both ways (one side without, one with the non-IKE marker),
 *   and what an encapsulation socket takes for itself: IKE datagrams,
 *   keep-alives, the option's refusals.
 * Prints "xfrm_km: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define CHECK_PROGRAM "xfrm_km"
#include "inet_checks.h"

#include "xfrm_msgs.h"

enum { MSG_ACQUIRE = 23, MSG_EXPIRE = 24, MSG_POLEXPIRE = 27 };
enum { A_ENCAP = 4, A_SA = 6, A_POLICY = 7, A_POLICY_TYPE = 16 };
enum { GRP_ACQUIRE = 1, GRP_EXPIRE = 2, GRP_SA = 3, GRP_POLICY = 4 };

#define SOL_UDP_ 17
#define UDP_ENCAP_ 100

struct x_acquire {
	struct x_id id;
	x_addr saddr;
	struct x_sel sel;
	struct x_pol_info policy;
	uint32_t aalgos, ealgos, calgos, seq;
};
struct x_expire {
	struct x_sa_info state;
	uint8_t hard;
};
struct x_polexpire {
	struct x_pol_info pol;
	uint8_t hard;
};
struct x_encap {
	uint16_t type, sport, dport;
	x_addr oa;
};
_Static_assert(sizeof(struct x_acquire) == 280 && sizeof(struct x_expire) == 232 && sizeof(struct x_polexpire) == 176 &&
		       sizeof(struct x_encap) == 24,
	       "the layouts of the key manager's messages");

static char msg[8192];

/*
 * The next message of type on the listener within ms milliseconds (others
 * are passed over); its length, or 0. With ms 0 it answers whether one is
 * queued already: the kernel sends its events before it acknowledges the
 * request behind them.
 */
static int next_of(int km, int type, int ms)
{
	for (;;) {
		struct pollfd p = { km, POLLIN, 0 };
		if (poll(&p, 1, ms) != 1)
			return 0;
		ssize_t n = recv(km, msg, sizeof(msg), 0);
		if (n < (ssize_t)sizeof(struct nl_hdr))
			return 0;
		if (((struct nl_hdr *)msg)->type == type)
			return (int)n;
	}
}

/* Anything queued on the listener, of any type: its type, or 0. */
static int pending(int km)
{
	struct pollfd p = { km, POLLIN, 0 };

	if (poll(&p, 1, 0) != 1)
		return 0;
	ssize_t n = recv(km, msg, sizeof(msg), 0);
	return n >= (ssize_t)sizeof(struct nl_hdr) ? ((struct nl_hdr *)msg)->type : 0;
}

/* The attribute of type in the message in msg after a fixed part of fixed bytes. */
static struct nl_attr *attr_of(int len, size_t fixed, int type)
{
	char *p = msg + sizeof(struct nl_hdr) + ((fixed + 3) & ~3UL);

	while (p + sizeof(struct nl_attr) <= msg + len) {
		struct nl_attr *a = (struct nl_attr *)p;
		if (a->len < sizeof(*a))
			return NULL;
		if (a->type == type)
			return a;
		p += (a->len + 3) & ~3U;
	}
	return NULL;
}

static int enter(const char *nspath)
{
	int fd = open(nspath, O_RDONLY);

	if (fd < 0 || setns(fd, CLONE_NEWNET) < 0) {
		fail("entering %s: %s", nspath, strerror(errno));
		if (fd >= 0)
			close(fd);
		return -1;
	}
	close(fd);
	return 0;
}

static int udp_bound(const char *ip, int port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in s = sin_of(ip, port);

	if (fd < 0 || bind(fd, (struct sockaddr *)&s, sizeof(s)) < 0)
		fail("bind %s port %d: %s", ip, port, strerror(errno));
	return fd;
}

static int listener(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_XFRM);
	struct nl_addr a = { AF_NETLINK, 0, 0, 0 };

	a.groups = 1U << (GRP_ACQUIRE - 1) | 1U << (GRP_EXPIRE - 1) | 1U << (GRP_SA - 1) | 1U << (GRP_POLICY - 1);
	CHECK(fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0, "key manager socket: %s", strerror(errno));
	return fd;
}

static uint32_t port_of(int fd)
{
	struct nl_addr a;
	socklen_t len = sizeof(a);

	memset(&a, 0, sizeof(a));
	getsockname(fd, (struct sockaddr *)&a, &len);
	return a.pid;
}

static ssize_t send_to(int fd, const char *ip, int port, const void *data, size_t len)
{
	struct sockaddr_in d = sin_of(ip, port);

	return sendto(fd, data, len, 0, (struct sockaddr *)&d, sizeof(d));
}

/* What fd receives within 10 s (a busy host may be slow), into buf: its length, or -1. */
static ssize_t receive(int fd, void *buf, size_t len)
{
	struct pollfd p = { fd, POLLIN, 0 };

	if (poll(&p, 1, 10000) != 1)
		return -1;
	return recv(fd, buf, len, MSG_DONTWAIT);
}

static void exchange(const char *what, int from, int to, const char *ip, int port, const char *text)
{
	char buf[512];
	ssize_t n = send_to(from, ip, port, text, strlen(text));

	CHECK(n == (ssize_t)strlen(text), "%s: send gave %zd (%s)", what, n, strerror(errno));
	n = receive(to, buf, sizeof(buf));
	CHECK(n == (ssize_t)strlen(text) && !memcmp(buf, text, strlen(text)), "%s: received %zd bytes", what, n);
}

/* An ESP association between the two addresses (a->b when a_to_b), with limits on its packets if given. */
static void esp_sa(struct req *r, int type, int a_to_b, uint32_t spi, uint32_t reqid, uint64_t soft, uint64_t hard)
{
	sa_request(r, type, AF_INET, a_to_b ? "10.10.0.1" : "10.10.0.2", a_to_b ? "10.10.0.2" : "10.10.0.1", spi, 50, 0);
	struct x_sa_info *p = (struct x_sa_info *)r->body;
	p->reqid = reqid;
	if (soft)
		p->lft.v[2] = soft;
	if (hard)
		p->lft.v[3] = hard;
}

/* A policy for UDP datagrams to port between the two addresses with an ESP template of reqid. */
static void esp_policy(struct req *r, int type, int a_to_b, int dir, int port, uint32_t reqid)
{
	pol_request_port(r, type, AF_INET, a_to_b ? "10.10.0.1" : "10.10.0.2", a_to_b ? "10.10.0.2" : "10.10.0.1", dir,
			 50, port, 10, 0);
	struct x_tmpl *t = (struct x_tmpl *)((char *)r + r->h.len - sizeof(struct x_tmpl));
	t->reqid = reqid;
}

/* ---- the events of the groups ---- */

static void events(int nl, int km)
{
	static struct req r;
	static const struct {
		const char *name;
		int request, event; /* event 0: nothing changed, nothing is sent */
		int err;
	} rows[] = {
		{ "new association", MSG_NEWSA, MSG_NEWSA, 0 },
		{ "the same association again", MSG_NEWSA, 0, -EEXIST },
		{ "association updated", MSG_UPDSA, MSG_UPDSA, 0 },
		{ "new policy", MSG_NEWPOLICY, MSG_NEWPOLICY, 0 },
		{ "the same policy again", MSG_NEWPOLICY, 0, -EEXIST },
		{ "policy updated", MSG_UPDPOLICY, MSG_UPDPOLICY, 0 },
		{ "policy deleted", MSG_DELPOLICY, MSG_DELPOLICY, 0 },
		{ "missing policy deleted", MSG_DELPOLICY, 0, -ENOENT },
		{ "association deleted", MSG_DELSA, MSG_DELSA, 0 },
		{ "missing association deleted", MSG_DELSA, 0, -ESRCH },
		{ "association for the flush", MSG_NEWSA, MSG_NEWSA, 0 },
		{ "associations flushed", MSG_FLUSHSA, MSG_FLUSHSA, 0 },
		{ "policy for the flush", MSG_NEWPOLICY, MSG_NEWPOLICY, 0 },
		{ "policies flushed", MSG_FLUSHPOLICY, MSG_FLUSHPOLICY, 0 },
		{ "empty database flushed", MSG_FLUSHSA, 0, 0 },
	};

	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int rq = rows[i].request;
		if (rq == MSG_NEWSA || rq == MSG_UPDSA) {
			esp_sa(&r, rq, 1, 0x6001, 0, 0, 0);
		} else if (rq == MSG_NEWPOLICY || rq == MSG_UPDPOLICY) {
			esp_policy(&r, rq, 1, 1, 6999, 0);
		} else if (rq == MSG_DELPOLICY) {
			struct x_pol_id pid;
			esp_policy(&r, MSG_NEWPOLICY, 1, 1, 6999, 0);
			memset(&pid, 0, sizeof(pid));
			memcpy(&pid.sel, r.body, sizeof(pid.sel));
			pid.dir = 1;
			req_init(&r, MSG_DELPOLICY, NLM_F_ACK, &pid, sizeof(pid));
		} else if (rq == MSG_DELSA) {
			struct x_sa_id id;
			memset(&id, 0, sizeof(id));
			id.daddr = addr_of(AF_INET, "10.10.0.2");
			id.spi = htonl(0x6001);
			id.family = AF_INET;
			id.proto = 50;
			req_init(&r, MSG_DELSA, NLM_F_ACK, &id, sizeof(id));
		} else if (rq == MSG_FLUSHSA) {
			uint8_t proto = 0;
			req_init(&r, MSG_FLUSHSA, NLM_F_ACK, &proto, 1);
		} else {
			req_init(&r, MSG_FLUSHPOLICY, NLM_F_ACK, NULL, 0);
		}
		r.h.seq = 100 + i;
		int err = nl_talk(nl, &r, NULL, 0);
		uint32_t me = port_of(nl); /* bound by its first request */
		CHECK(err == rows[i].err, "%s: %d, want %d", rows[i].name, err, rows[i].err);
		if (!rows[i].event) {
			int t = pending(km);
			CHECK(t == 0, "%s: nothing changed, yet event %d sent", rows[i].name, t);
			continue;
		}
		int len = next_of(km, rows[i].event, 0);
		if (!len) {
			fail("%s: no event %d", rows[i].name, rows[i].event);
			continue;
		}
		struct nl_hdr *h = (struct nl_hdr *)msg;
		CHECK(h->seq == 100 + i && h->pid == me, "%s: event of sequence %u from port %u, want %u from %u",
		      rows[i].name, h->seq, h->pid, 100 + i, me);
		void *body = h + 1;
		switch (rows[i].event) {
		case MSG_NEWSA:
		case MSG_UPDSA: {
			struct x_sa_info *p = body;
			struct nl_attr *crypt = attr_of(len, sizeof(*p), A_ALG_CRYPT);
			CHECK(p->id.spi == htonl(0x6001) && p->id.proto == 50, "%s: association %#x", rows[i].name,
			      ntohl(p->id.spi));
			/* The daemons keep the keys they are told of: the event carries them. */
			CHECK(crypt && crypt->len >= 4 + 68 + 16 && !memcmp((char *)(crypt + 1) + 68, ENC_KEY, 16),
			      "%s: no encryption key", rows[i].name);
			break;
		}
		case MSG_DELSA: {
			struct x_sa_id *id = body;
			struct nl_attr *sa = attr_of(len, sizeof(*id), A_SA);
			CHECK(id->spi == htonl(0x6001) && id->proto == 50 && id->family == AF_INET, "%s: names %#x/%d",
			      rows[i].name, ntohl(id->spi), id->proto);
			CHECK(sa && sa->len == 4 + sizeof(struct x_sa_info) &&
				      ((struct x_sa_info *)(sa + 1))->id.spi == htonl(0x6001),
			      "%s: no description of the association", rows[i].name);
			CHECK(!attr_of(len, sizeof(*id), A_ALG_CRYPT), "%s: keys of a deleted association", rows[i].name);
			break;
		}
		case MSG_NEWPOLICY:
		case MSG_UPDPOLICY: {
			struct x_pol_info *p = body;
			CHECK(p->dir == 1 && p->sel.dport == htons(6999) && attr_of(len, sizeof(*p), A_TMPL),
			      "%s: policy of direction %d, port %d", rows[i].name, p->dir, ntohs(p->sel.dport));
			break;
		}
		case MSG_DELPOLICY: {
			struct x_pol_id *id = body;
			struct nl_attr *pol = attr_of(len, sizeof(*id), A_POLICY);
			CHECK(id->dir == 1 && id->sel.dport == htons(6999) && pol && pol->len == 4 + sizeof(struct x_pol_info),
			      "%s: names direction %d port %d", rows[i].name, id->dir, ntohs(id->sel.dport));
			break;
		}
		case MSG_FLUSHSA:
			CHECK(h->len >= sizeof(*h) + 1 && *(uint8_t *)body == 0, "%s: protocol %d", rows[i].name,
			      *(uint8_t *)body);
			break;
		case MSG_FLUSHPOLICY:
			CHECK(attr_of(len, 0, A_POLICY_TYPE) != NULL, "%s: no policy type", rows[i].name);
			break;
		}
	}
	CHECK(pending(km) == 0, "events left over");

	/* Joining the groups needs the administrator: events carry keys. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) < 0)
			_exit(2);
		int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_XFRM);
		struct nl_addr a = { AF_NETLINK, 0, 0, 1U << (GRP_SA - 1) };
		int rc = bind(fd, (struct sockaddr *)&a, sizeof(a));
		_exit(fd >= 0 && rc < 0 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged listener: status %#x", status);
}

/* ---- audit records of policies ---- */

#define NETLINK_AUDIT_ 9
enum { AUDIT_GET_ = 1000, AUDIT_SET_ = 1001, AUDIT_IPSEC_EVENT = 1415 };
struct audit_status_ {
	uint32_t mask, enabled, failure, pid, rate_limit, backlog_limit, lost, backlog, features, wait_time;
};

static int audit_fd = -1;
static uint32_t audit_was_enabled;

static int audit_talk(int type, const struct audit_status_ *st)
{
	struct {
		struct nl_hdr h;
		struct audit_status_ s;
	} m;
	struct nl_addr to = { AF_NETLINK, 0, 0, 0 };

	memset(&m, 0, sizeof(m));
	m.h.len = (uint32_t)sizeof(m.h) + (st ? (uint32_t)sizeof(*st) : 0);
	m.h.type = (uint16_t)type;
	m.h.flags = NLM_F_REQUEST | (st ? NLM_F_ACK : 0);
	if (st)
		m.s = *st;
	return sendto(audit_fd, &m, m.h.len, 0, (struct sockaddr *)&to, sizeof(to)) < 0 ? -errno : 0;
}

/* This program becomes the audit daemon (in the initial namespace, before it leaves it), auditing on. */
static void audit_attach(void)
{
	struct audit_status_ st;

	audit_fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_AUDIT_);
	CHECK(audit_fd >= 0 && !audit_talk(AUDIT_GET_, NULL), "audit socket: %s", strerror(errno));
	for (;;) {
		struct pollfd p = { audit_fd, POLLIN, 0 };
		if (poll(&p, 1, 2000) != 1 || recv(audit_fd, msg, sizeof(msg), 0) < (ssize_t)sizeof(struct nl_hdr)) {
			fail("no audit status");
			return;
		}
		if (((struct nl_hdr *)msg)->type == AUDIT_GET_)
			break;
	}
	memcpy(&st, msg + sizeof(struct nl_hdr), sizeof(st));
	audit_was_enabled = st.enabled;
	memset(&st, 0, sizeof(st));
	st.mask = 1 | 4; /* enabled, daemon */
	st.enabled = 1;
	st.pid = (uint32_t)getpid();
	CHECK(!audit_talk(AUDIT_SET_, &st), "becoming the audit daemon: %s", strerror(errno));
}

static void audit_detach(void)
{
	struct audit_status_ st;

	memset(&st, 0, sizeof(st));
	st.mask = 1 | 4;
	st.enabled = audit_was_enabled;
	st.pid = 0;
	CHECK(!audit_talk(AUDIT_SET_, &st), "leaving the audit daemon's place: %s", strerror(errno));
	close(audit_fd);
}

/* Waits for an IPsec audit record containing want; 1 when it came. */
static int audit_record(const char *want)
{
	for (;;) {
		struct pollfd p = { audit_fd, POLLIN, 0 };
		if (poll(&p, 1, 10000) != 1)
			return 0;
		ssize_t n = recv(audit_fd, msg, sizeof(msg) - 1, 0);
		if (n < (ssize_t)sizeof(struct nl_hdr))
			return 0;
		msg[n] = 0;
		if (((struct nl_hdr *)msg)->type == AUDIT_IPSEC_EVENT && strstr(msg + sizeof(struct nl_hdr), want))
			return 1;
	}
}

/* Adding and deleting a policy are recorded: result first, then the selector (a prefix length only when not 32). */
static void policy_audit(int nl)
{
	static struct req r;

	esp_policy(&r, MSG_NEWPOLICY, 1, 1, 6998, 0);
	struct x_pol_info *p = (struct x_pol_info *)r.body;
	p->sel.daddr = addr_of(AF_INET, "10.10.0.0");
	p->sel.prefixlen_d = 24;
	struct x_pol_id pid;
	memset(&pid, 0, sizeof(pid));
	memcpy(&pid.sel, &p->sel, sizeof(pid.sel));
	pid.dir = 1;
	CHECK(!nl_talk(nl, &r, NULL, 0), "policy to audit");
	CHECK(audit_record(" res=1 src=10.10.0.1 dst=10.10.0.0 dst_prefixlen=24") && strstr(msg + 16, "op=SPD-add"),
	      "no SPD-add record: %s", msg + 16);
	req_init(&r, MSG_DELPOLICY, NLM_F_ACK, &pid, sizeof(pid));
	CHECK(!nl_talk(nl, &r, NULL, 0), "audited policy deleted");
	CHECK(audit_record(" res=1 src=10.10.0.1 dst=10.10.0.0 dst_prefixlen=24") && strstr(msg + 16, "op=SPD-delete"),
	      "no SPD-delete record: %s", msg + 16);
}

/* ---- acquire and expiry ---- */

static void acquire_and_expire(int nl_a, int nl_b, int km, int udp_a, int udp_b)
{
	static struct req r;
	esp_policy(&r, MSG_NEWPOLICY, 1, 1, 7000, 9);
	CHECK(!nl_talk(nl_a, &r, NULL, 0), "outbound policy without association");
	CHECK(send_to(udp_a, "10.10.0.2", 7000, "first", 5) == 5, "send without association: %s", strerror(errno));
	int len = next_of(km, MSG_ACQUIRE, 3000);
	CHECK(len > 0, "no acquire");
	uint32_t seq = 0;
	if (len > 0) {
		struct x_acquire *ua = (struct x_acquire *)(msg + sizeof(struct nl_hdr));
		struct nl_attr *t = attr_of(len, sizeof(*ua), A_TMPL);
		seq = ua->seq;
		CHECK(ua->id.proto == 50 && ua->id.daddr.a4 == inet_addr("10.10.0.2") && ua->saddr.a4 == inet_addr("10.10.0.1"),
		      "acquire for %#x proto %d", ntohl(ua->id.daddr.a4), ua->id.proto);
		CHECK(ua->sel.dport == htons(7000) && ua->sel.family == AF_INET && ua->policy.dir == 1 &&
			      ua->policy.sel.dport == htons(7000),
		      "acquire's flow: port %d, policy direction %d", ntohs(ua->sel.dport), ua->policy.dir);
		CHECK(t && t->len == 4 + sizeof(struct x_tmpl) && ((struct x_tmpl *)(t + 1))->reqid == 9 && seq != 0,
		      "acquire's template or sequence (%u)", seq);
	}
	/*
	 * While the daemon negotiates, the flow asks no more. Nothing of it
	 * leaves in the clear: the first datagram b receives below is "one".
	 */
	CHECK(send_to(udp_a, "10.10.0.2", 7000, "second", 6) == 6, "second send without association");
	CHECK(next_of(km, MSG_ACQUIRE, 0) == 0, "a second acquire while one is pending");

	/* The answer: associations on both sides, the sender's naming the acquire; packet limits 1 and 3. */
	esp_sa(&r, MSG_NEWSA, 1, 0x6101, 9, 1, 3);
	((struct x_sa_info *)r.body)->seq = seq;
	CHECK(!nl_talk(nl_a, &r, NULL, 0), "association answering the acquire");
	esp_sa(&r, MSG_NEWSA, 1, 0x6101, 9, 0, 0);
	CHECK(!nl_talk(nl_b, &r, NULL, 0), "inbound association");
	esp_policy(&r, MSG_NEWPOLICY, 1, 0, 7000, 9);
	CHECK(!nl_talk(nl_b, &r, NULL, 0), "inbound policy");
	CHECK(nl_dump_count(nl_a, MSG_GETSA) == 1, "associations after the answer: %d (the larval one replaced?)",
	      nl_dump_count(nl_a, MSG_GETSA));

	exchange("first packet", udp_a, udp_b, "10.10.0.2", 7000, "one");
	CHECK(next_of(km, MSG_EXPIRE, 0) == 0, "expiry after one packet");
	exchange("second packet, past the soft limit", udp_a, udp_b, "10.10.0.2", 7000, "two");
	len = next_of(km, MSG_EXPIRE, 0);
	CHECK(len > 0, "no soft expiry");
	if (len > 0) {
		struct x_expire *ue = (struct x_expire *)(msg + sizeof(struct nl_hdr));
		CHECK(ue->hard == 0 && ue->state.id.spi == htonl(0x6101) && ue->state.curlft.packets == 1,
		      "soft expiry: hard %d, association %#x, %llu packets", ue->hard, ntohl(ue->state.id.spi),
		      (unsigned long long)ue->state.curlft.packets);
	}
	exchange("third packet", udp_a, udp_b, "10.10.0.2", 7000, "three");
	CHECK(next_of(km, MSG_EXPIRE, 0) == 0, "a second soft expiry");
	CHECK(send_to(udp_a, "10.10.0.2", 7000, "four", 4) < 0, "a packet past the hard limit was sent");
	len = next_of(km, MSG_EXPIRE, 10000);
	CHECK(len > 0, "no hard expiry");
	if (len > 0) {
		struct x_expire *ue = (struct x_expire *)(msg + sizeof(struct nl_hdr));
		CHECK(ue->hard == 1 && ue->state.id.spi == htonl(0x6101) && ue->state.curlft.packets == 3,
		      "hard expiry: hard %d, association %#x, %llu packets", ue->hard, ntohl(ue->state.id.spi),
		      (unsigned long long)ue->state.curlft.packets);
		struct x_sa_info x;
		CHECK(get_sa(nl_a, AF_INET, "10.10.0.2", 0x6101, 50, &x) == -ESRCH, "the expired association stays");
	}

	/* A policy's lifetime: soft after 1 s, hard after 2 s, then it is gone. */
	esp_policy(&r, MSG_NEWPOLICY, 1, 1, 7999, 0);
	((struct x_pol_info *)r.body)->lft.v[4] = 1;
	((struct x_pol_info *)r.body)->lft.v[5] = 2;
	CHECK(!nl_talk(nl_a, &r, NULL, 0), "policy with a lifetime");
	/*
	 * The soft notice, then the hard one; a timer that a busy host delays
	 * past both limits finds the hard one due and sends only that.
	 */
	for (int hard = 0; hard <= 1; hard++) {
		len = next_of(km, MSG_POLEXPIRE, 10000);
		CHECK(len > 0, "no policy expiry (hard %d)", hard);
		if (len <= 0)
			break;
		struct x_polexpire *upe = (struct x_polexpire *)(msg + sizeof(struct nl_hdr));
		CHECK((upe->hard == hard || (hard == 0 && upe->hard == 1)) && upe->pol.sel.dport == htons(7999) &&
			      upe->pol.dir == 1 && attr_of(len, sizeof(*upe), A_TMPL),
		      "policy expiry: hard %d, port %d", upe->hard, ntohs(upe->pol.sel.dport));
		if (upe->hard)
			break;
	}
	CHECK(nl_dump_count(nl_a, MSG_GETPOLICY) == 1, "policies after the expiry: %d", nl_dump_count(nl_a, MSG_GETPOLICY));
}

/* ---- per-socket policies ---- */

static void socket_policies(int km, int udp_b)
{
	struct {
		struct x_pol_info p;
		struct x_tmpl t[2];
	} opt;
	memset(&opt, 0, sizeof(opt));
	opt.p.sel.family = AF_INET;
	for (int i = 0; i < 4; i++)
		opt.p.lft.v[i] = INF;
	opt.p.dir = 1;
	opt.t[0].id.proto = 50;
	opt.t[0].family = AF_INET;
	opt.t[0].reqid = 11;
	opt.t[0].aalgos = opt.t[0].ealgos = opt.t[0].calgos = ~0U;
	opt.t[1] = opt.t[0];
	opt.t[1].mode = 9;

	static const struct {
		const char *name;
		int opt, dir;
		size_t len;
		int err;
	} refused[] = {
		{ "a policy header cut short", 17, 1, sizeof(struct x_pol_info) - 1, EINVAL },
		{ "a forwarding policy", 17, 2, sizeof(struct x_pol_info) + sizeof(struct x_tmpl), EINVAL },
		{ "a template cut short", 17, 1, sizeof(struct x_pol_info) + 10, EINVAL },
		{ "a template of mode 9", 17, 1, sizeof(opt), EINVAL },
		{ "the other key manager's format", 16, 1, sizeof(struct x_pol_info) + sizeof(struct x_tmpl), EOPNOTSUPP },
	};
	int fd = udp_bound("10.10.0.1", 7101);
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		opt.p.dir = (uint8_t)refused[i].dir;
		int rc = setsockopt(fd, IPPROTO_IP, refused[i].opt, &opt, (socklen_t)refused[i].len);
		CHECK(rc < 0 && errno == refused[i].err, "socket policy, %s: %d errno %d, want %d", refused[i].name, rc,
		      rc < 0 ? errno : 0, refused[i].err);
	}
	/* Refused policies left the socket as it was: its datagrams go in the clear. */
	exchange("a socket after refused policies", fd, udp_b, "10.10.0.2", 7100, "plain");

	opt.p.dir = 1;
	CHECK(setsockopt(fd, IPPROTO_IP, 17, &opt, sizeof(struct x_pol_info) + sizeof(struct x_tmpl)) == 0,
	      "socket policy: %s", strerror(errno));
	/* No association yet: the sender is told to try again, and the acquire goes out. */
	errno = 0;
	int sent = (int)send_to(fd, "10.10.0.2", 7100, "mine", 4);
	CHECK(sent < 0 && errno == EAGAIN, "send under the socket's policy: %d errno %d, want EAGAIN", sent, errno);
	int len = next_of(km, MSG_ACQUIRE, 3000);
	CHECK(len > 0, "no acquire for the socket's policy");
	if (len > 0) {
		struct x_acquire *ua = (struct x_acquire *)(msg + sizeof(struct nl_hdr));
		struct nl_attr *t = attr_of(len, sizeof(*ua), A_TMPL);
		CHECK(t && ((struct x_tmpl *)(t + 1))->reqid == 11 && ua->sel.dport == htons(7100),
		      "the socket's acquire: template %s, port %d", t ? "present" : "missing", ntohs(ua->sel.dport));
	}
	/* Another socket to the same peer is not bound by it; "mine" did not leave in the clear before it. */
	int other = udp_bound("10.10.0.1", 7102);
	exchange("another socket", other, udp_b, "10.10.0.2", 7100, "yours");
	close(other);
	close(fd);
}

/* ---- ESP in UDP ---- */

static void esp_in_udp(int nl_a, int nl_b, int udp_a, int udp_b, int plain_a)
{
	static struct req r;
	int enc_b = udp_bound("10.10.0.2", 4500); /* ESP right after the header */
	int val = 2;

	CHECK(setsockopt(enc_b, SOL_UDP_, UDP_ENCAP_, &val, sizeof(val)) == 0, "UDP_ENCAP 2: %s", strerror(errno));
	val = 0;
	socklen_t vlen = sizeof(val);
	CHECK(getsockopt(enc_b, SOL_UDP_, UDP_ENCAP_, &val, &vlen) == 0 && val == 2 && vlen == sizeof(val),
	      "UDP_ENCAP read back: %d", val);
	static const struct {
		const char *name;
		int val;
		socklen_t len;
		int err;
	} refused[] = {
		{ "type 4", 4, sizeof(int), ENOPROTOOPT },
		{ "a short value", 1, 2, EINVAL },
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		val = refused[i].val;
		int rc = setsockopt(enc_b, SOL_UDP_, UDP_ENCAP_, &val, refused[i].len);
		CHECK(rc < 0 && errno == refused[i].err, "UDP_ENCAP, %s: %d errno %d", refused[i].name, rc, rc < 0 ? errno : 0);
	}
	/* a->b (0x7001) from port 4501 to 4500 without marker; b->a (0x7002) from 4500 to 4501 behind the marker. */
	int sides[2] = { nl_a, nl_b };
	for (int i = 0; i < 2; i++) {
		struct x_encap e;
		memset(&e, 0, sizeof(e));
		esp_sa(&r, MSG_NEWSA, 1, 0x7001, 0, 0, 0);
		e.type = 2;
		e.sport = htons(4501);
		e.dport = htons(4500);
		req_attr(&r, A_ENCAP, &e, sizeof(e));
		CHECK(!nl_talk(sides[i], &r, NULL, 0), "side %d: ESP-in-UDP association a->b", i);
		esp_sa(&r, MSG_NEWSA, 0, 0x7002, 0, 0, 0);
		e.type = 1;
		e.sport = htons(4500);
		e.dport = htons(4501);
		req_attr(&r, A_ENCAP, &e, sizeof(e));
		CHECK(!nl_talk(sides[i], &r, NULL, 0), "side %d: ESP-in-UDP association b->a", i);
		esp_policy(&r, MSG_NEWPOLICY, i == 0, 1, 7200, 0);
		CHECK(!nl_talk(sides[i], &r, NULL, 0), "side %d: outbound policy", i);
		esp_policy(&r, MSG_NEWPOLICY, i != 0, 0, 7200, 0);
		CHECK(!nl_talk(sides[i], &r, NULL, 0), "side %d: inbound policy", i);
	}
	/* Only ESP goes inside UDP. */
	{
		struct x_encap e = { 2, htons(4500), htons(4500), { 0 } };
		sa_request(&r, MSG_NEWSA, AF_INET, "10.10.0.1", "10.10.0.2", 0x7003, 51, 1);
		req_attr(&r, A_ENCAP, &e, sizeof(e));
		CHECK(nl_talk(nl_a, &r, NULL, 0) == -EINVAL, "AH inside UDP accepted");
		e.type = 3;
		esp_sa(&r, MSG_NEWSA, 1, 0x7003, 0, 0, 0);
		req_attr(&r, A_ENCAP, &e, sizeof(e));
		CHECK(nl_talk(nl_a, &r, NULL, 0) == -EINVAL, "ESP in a tunnel of type 3 accepted");
	}
	struct x_sa_info x;
	CHECK(!get_sa(nl_a, AF_INET, "10.10.0.2", 0x7001, 50, &x), "reading the association back");

	exchange("ESP in UDP a->b", udp_a, udp_b, "10.10.0.2", 7200, "inside UDP, no marker");
	CHECK(!get_sa(nl_b, AF_INET, "10.10.0.2", 0x7001, 50, &x) && x.curlft.packets == 1,
	      "the receiving association counted %llu packets", (unsigned long long)x.curlft.packets);

	/* What reaches the encapsulation socket itself: IKE (a zero first word) and short datagrams, never ESP or keep-alives. */
	static const struct {
		const char *name;
		const char *data;
		size_t len;
		int delivered;
	} own[] = {
		{ "a keep-alive", "\xff", 1, 0 },
		{ "IKE with its zero marker", "\0\0\0\0IKE_SA_INIT", 16, 1 },
		{ "ESP of an unknown association", "\x12\x34\x56\x78\0\0\0\1 some ciphertext", 24, 0 },
		{ "a datagram too short for ESP", "\x01\x02\x03\x04\x05\x06\x07\x08", 8, 1 },
		{ "two bytes", "\xff\xff", 2, 1 },
	};
	for (unsigned i = 0; i < sizeof(own) / sizeof(own[0]); i++) {
		char buf[64];
		CHECK(send_to(plain_a, "10.10.0.2", 4500, own[i].data, own[i].len) == (ssize_t)own[i].len, "%s: send",
		      own[i].name);
		/* A marker datagram behind it shows that what came before was taken or not. */
		CHECK(send_to(plain_a, "10.10.0.2", 4500, "\0\0\0\0next", 8) == 8, "%s: marker send", own[i].name);
		ssize_t n = receive(enc_b, buf, sizeof(buf));
		if (own[i].delivered) {
			CHECK(n == (ssize_t)own[i].len && !memcmp(buf, own[i].data, own[i].len), "%s: received %zd bytes",
			      own[i].name, n);
			n = receive(enc_b, buf, sizeof(buf));
		}
		CHECK(n == 8 && !memcmp(buf, "\0\0\0\0next", 8), "%s: %s (%zd bytes next)", own[i].name,
		      own[i].delivered ? "the marker behind it missing" : "reached the socket", n);
	}
	close(enc_b);
}

/* The b->a direction: a's socket expects the non-IKE marker. */
static void esp_in_udp_back(int nl_a, int udp_a, int udp_b, int enc_a, int plain_b)
{
	char buf[64];
	struct x_sa_info x;

	exchange("ESP in UDP b->a", udp_b, udp_a, "10.10.0.1", 7200, "inside UDP, behind the marker");
	CHECK(!get_sa(nl_a, AF_INET, "10.10.0.1", 0x7002, 50, &x) && x.curlft.packets == 1,
	      "the receiving association counted %llu packets", (unsigned long long)x.curlft.packets);
	/* Without the marker, a datagram is the socket's own even when it looks like ESP. */
	static const char esp_like[] = "\x12\x34\x56\x78\0\0\0\1 no marker in front";
	CHECK(send_to(plain_b, "10.10.0.1", 4501, esp_like, sizeof(esp_like)) == (ssize_t)sizeof(esp_like),
	      "send to the marker socket");
	ssize_t n = receive(enc_a, buf, sizeof(buf));
	CHECK(n == (ssize_t)sizeof(esp_like) && !memcmp(buf, esp_like, sizeof(esp_like)),
	      "a datagram without marker: %zd bytes", n);
}

int main(int argc, char **argv)
{
	static struct req r;

	if (argc != 3) {
		fail("usage: xfrm_km <namespace file> <namespace file>");
		return 1;
	}
	/* The namespace files are under /proc: mounted for the run when nobody did. */
	xfrm_proc_mount();
	audit_attach();
	if (enter(argv[2]))
		return 1;
	int nl_b = socket(AF_NETLINK, SOCK_RAW, NETLINK_XFRM);
	int udp_b7000 = udp_bound("10.10.0.2", 7000), udp_b7100 = udp_bound("10.10.0.2", 7100);
	int udp_b7200 = udp_bound("10.10.0.2", 7200), plain_b = udp_bound("10.10.0.2", 7300);
	if (enter(argv[1]))
		return 1;
	int nl_a = socket(AF_NETLINK, SOCK_RAW, NETLINK_XFRM);
	int km = listener();
	int udp_a7000 = udp_bound("10.10.0.1", 7000), udp_a7200 = udp_bound("10.10.0.1", 7200);
	int plain_a = udp_bound("10.10.0.1", 7300);
	int enc_a = udp_bound("10.10.0.1", 4501), val = 1;
	CHECK(nl_a >= 0 && nl_b >= 0, "NETLINK_XFRM sockets: %s", strerror(errno));
	CHECK(setsockopt(enc_a, SOL_UDP_, UDP_ENCAP_, &val, sizeof(val)) == 0, "UDP_ENCAP 1: %s", strerror(errno));

	events(nl_a, km);
	policy_audit(nl_a);
	audit_detach();
	printf("xfrm_km: events of the groups\n");
	acquire_and_expire(nl_a, nl_b, km, udp_a7000, udp_b7000);
	printf("xfrm_km: acquire and expiries\n");
	socket_policies(km, udp_b7100);
	printf("xfrm_km: per-socket policies\n");
	/* The encapsulation socket of b is made in b's namespace. */
	if (enter(argv[2]))
		return 1;
	esp_in_udp(nl_a, nl_b, udp_a7200, udp_b7200, plain_a);
	esp_in_udp_back(nl_a, udp_a7200, udp_b7200, enc_a, plain_b);
	printf("xfrm_km: ESP in UDP\n");

	for (int i = 0; i < 2; i++) {
		uint8_t proto = 0;
		req_init(&r, MSG_FLUSHSA, NLM_F_ACK, &proto, 1);
		CHECK(!nl_talk(i ? nl_b : nl_a, &r, NULL, 0), "association flush");
		req_init(&r, MSG_FLUSHPOLICY, NLM_F_ACK, NULL, 0);
		CHECK(!nl_talk(i ? nl_b : nl_a, &r, NULL, 0), "policy flush");
	}
	if (!failures)
		printf("xfrm_km: passed\n");
	return failures ? 1 : 0;
}
