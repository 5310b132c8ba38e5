/*
 * What the programs that configure IPsec over netlink protocol 6 share:
 * the message layouts as a program is built against them, requests under
 * construction, a request and its acknowledgement, dumps counted, and the
 * usual association and policy requests of the tests. Include after
 * inet_checks.h.
 */
#ifndef VARNO_TESTS_XFRM_MSGS_H
#define VARNO_TESTS_XFRM_MSGS_H

#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#define NETLINK_XFRM 6
#define NLM_F_REQUEST 1
#define NLM_F_MULTI 2
#define NLM_F_ACK 4
#define NLM_F_DUMP 0x300
#define NLMSG_ERROR 2
#define NLMSG_DONE 3

enum {
	MSG_NEWSA = 16, MSG_DELSA, MSG_GETSA, MSG_NEWPOLICY, MSG_DELPOLICY, MSG_GETPOLICY, MSG_ALLOCSPI,
	MSG_UPDPOLICY = 25, MSG_UPDSA, MSG_FLUSHSA = 28, MSG_FLUSHPOLICY,
};
enum { A_ALG_AUTH = 1, A_ALG_CRYPT = 2, A_ALG_COMP = 3, A_TMPL = 5, A_ALG_AEAD = 18, A_ALG_AUTH_TRUNC = 20 };

struct nl_addr {
	uint16_t family, pad;
	uint32_t pid, groups;
};
struct nl_hdr {
	uint32_t len;
	uint16_t type, flags;
	uint32_t seq, pid;
};
struct nl_attr {
	uint16_t len, type;
};

typedef union {
	uint32_t a4;
	uint32_t a6[4];
	struct in6_addr in6;
} x_addr;
struct x_sel {
	x_addr daddr, saddr;
	uint16_t dport, dport_mask, sport, sport_mask, family;
	uint8_t prefixlen_d, prefixlen_s, proto;
	int ifindex;
	uint32_t user;
};
struct x_id {
	x_addr daddr;
	uint32_t spi;
	uint8_t proto;
};
struct x_lft_cfg {
	uint64_t v[8];
};
struct x_lft_cur {
	uint64_t bytes, packets, add_time, use_time;
};
struct x_stats {
	uint32_t replay_window, replay, integrity_failed;
};
struct x_sa_info {
	struct x_sel sel;
	struct x_id id;
	x_addr saddr;
	struct x_lft_cfg lft;
	struct x_lft_cur curlft;
	struct x_stats stats;
	uint32_t seq, reqid;
	uint16_t family;
	uint8_t mode, replay_window, flags;
};
struct x_sa_id {
	x_addr daddr;
	uint32_t spi;
	uint16_t family;
	uint8_t proto;
};
struct x_pol_info {
	struct x_sel sel;
	struct x_lft_cfg lft;
	struct x_lft_cur curlft;
	uint32_t priority, index;
	uint8_t dir, action, flags, share;
};
struct x_pol_id {
	struct x_sel sel;
	uint32_t index;
	uint8_t dir;
};
struct x_tmpl {
	struct x_id id;
	uint16_t family;
	x_addr saddr;
	uint32_t reqid;
	uint8_t mode, share, optional;
	uint32_t aalgos, ealgos, calgos;
};

_Static_assert(sizeof(struct x_sa_info) == 224 && sizeof(struct x_pol_info) == 168 && sizeof(struct x_tmpl) == 64 &&
		       sizeof(struct x_sa_id) == 24 && sizeof(struct x_pol_id) == 64,
	       "the layouts of the messages");

#define INF (~(uint64_t)0)
static const uint8_t ENC_KEY[16] = "0123456789abcdef";
static const uint8_t AUTH_KEY[32] = "the key of the hmac, 32 bytes!!";
static const uint8_t SHA1_KEY[20] = "twenty bytes of key.";

/* ---- a request under construction ---- */

struct req {
	struct nl_hdr h;
	char body[2048];
};

static inline void *req_init(struct req *r, int type, int flags, const void *fixed, size_t len)
{
	memset(r, 0, sizeof(*r));
	r->h.type = (uint16_t)type;
	r->h.flags = (uint16_t)(NLM_F_REQUEST | flags);
	r->h.seq = 1;
	memcpy(r->body, fixed, len);
	r->h.len = (uint32_t)(sizeof(r->h) + ((len + 3) & ~3U));
	return r->body;
}

static inline void *req_attr(struct req *r, int type, const void *data, size_t len)
{
	struct nl_attr *a = (struct nl_attr *)((char *)r + r->h.len);

	a->len = (uint16_t)(sizeof(*a) + len);
	a->type = (uint16_t)type;
	if (data)
		memcpy(a + 1, data, len);
	r->h.len += (uint32_t)((a->len + 3) & ~3U);
	return a + 1;
}

/* An algorithm attribute: name, key length in bits, the truncation when trunc > 0, the key. */
static inline void req_algo(struct req *r, int type, const char *name, const uint8_t *key, unsigned int bytes,
		     unsigned int claimed_bits, int trunc)
{
	char buf[64 + 8 + 64] = { 0 };
	size_t fixed = trunc >= 0 ? 72 : 68;
	uint32_t bits = claimed_bits ? claimed_bits : bytes * 8;

	strncpy(buf, name, 63);
	memcpy(buf + 64, &bits, 4);
	if (trunc >= 0)
		memcpy(buf + 68, &trunc, 4);
	if (bytes)
		memcpy(buf + fixed, key, bytes);
	req_attr(r, type, buf, fixed + bytes);
}

/* Sends r on fd and returns the error of its acknowledgement (0 for success), or -1000 when none came. */
static inline int nl_talk(int fd, struct req *r, void *answer, size_t alen)
{
	struct nl_addr to = { AF_NETLINK, 0, 0, 0 };
	char buf[8192];

	if (sendto(fd, r, r->h.len, 0, (struct sockaddr *)&to, sizeof(to)) < 0)
		return -errno;
	for (;;) {
		struct pollfd p = { fd, POLLIN, 0 };
		if (poll(&p, 1, 2000) != 1)
			return -1000;
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n < (ssize_t)sizeof(struct nl_hdr))
			return -1000;
		struct nl_hdr *h = (struct nl_hdr *)buf;
		if (h->type == NLMSG_ERROR)
			return *(int *)(h + 1);
		if (answer && (size_t)n <= alen)
			memcpy(answer, buf, (size_t)n);
		if (!(r->h.flags & NLM_F_ACK))
			return 0;
	}
}

/* The number of messages a dump of type gives, or -errno. */
static inline int nl_dump_count(int fd, int type)
{
	struct req r;
	struct nl_addr to = { AF_NETLINK, 0, 0, 0 };
	char buf[16384];
	int count = 0;

	memset(&r, 0, sizeof(r));
	r.h.type = (uint16_t)type;
	r.h.flags = NLM_F_REQUEST | NLM_F_DUMP;
	r.h.len = sizeof(r.h) + (type == MSG_GETSA ? sizeof(struct x_sa_id) : sizeof(struct x_pol_id));
	if (sendto(fd, &r, r.h.len, 0, (struct sockaddr *)&to, sizeof(to)) < 0)
		return -errno;
	for (;;) {
		struct pollfd p = { fd, POLLIN, 0 };
		if (poll(&p, 1, 2000) != 1)
			return -1000;
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		for (char *m = buf; m + sizeof(struct nl_hdr) <= buf + n;) {
			struct nl_hdr *h = (struct nl_hdr *)m;
			if (h->len < sizeof(*h))
				return -1001;
			if (h->type == NLMSG_DONE)
				return count;
			if (h->type == NLMSG_ERROR)
				return *(int *)(h + 1);
			count += h->type == (type == MSG_GETSA ? MSG_NEWSA : MSG_NEWPOLICY);
			m += (h->len + 3) & ~3U;
		}
	}
}

/* ---- the configuration ---- */

static inline x_addr addr_of(int family, const char *text)
{
	x_addr a;

	memset(&a, 0, sizeof(a));
	inet_pton(family, text, family == AF_INET ? (void *)&a.a4 : (void *)&a.in6);
	return a;
}

/*
 * An association request: ESP with AES and HMAC-SHA256/128 (sha1 2: AES-GCM in its ESP form with a 128-bit
 * ICV instead), or AH with sha1 (default truncation) or sha256/128.
 */
static inline void sa_request(struct req *r, int type, int family, const char *src, const char *dst, uint32_t spi, int proto,
		       int sha1)
{
	struct x_sa_info p;

	memset(&p, 0, sizeof(p));
	p.sel.family = (uint16_t)family;
	p.id.daddr = addr_of(family, dst);
	p.id.spi = htonl(spi);
	p.id.proto = (uint8_t)proto;
	p.saddr = addr_of(family, src);
	for (int i = 0; i < 4; i++)
		p.lft.v[i] = INF; /* byte and packet limits; the time limits stay 0, none */
	p.family = (uint16_t)family;
	p.replay_window = 32;
	req_init(r, type, NLM_F_ACK, &p, sizeof(p));
	if (proto == 108) {
		req_algo(r, A_ALG_COMP, "lzo", NULL, 0, 0, -1);
		return;
	}
	if (proto == 50 && sha1 == 2) {
		uint8_t key[sizeof(ENC_KEY) + 4];
		memcpy(key, ENC_KEY, sizeof(ENC_KEY));
		memcpy(key + sizeof(ENC_KEY), "salt", 4); /* the salt behind the key */
		req_algo(r, A_ALG_AEAD, "rfc4106(gcm(aes))", key, sizeof(key), 0, 128);
		return;
	}
	if (proto == 50)
		req_algo(r, A_ALG_CRYPT, "cbc(aes)", ENC_KEY, sizeof(ENC_KEY), 0, -1);
	if (sha1)
		req_algo(r, A_ALG_AUTH, "hmac(sha1)", SHA1_KEY, sizeof(SHA1_KEY), 0, -1);
	else
		req_algo(r, A_ALG_AUTH_TRUNC, "hmac(sha256)", AUTH_KEY, sizeof(AUTH_KEY), 0, 128);
}

static inline void pol_request_port(struct req *r, int type, int family, const char *src, const char *dst, int dir, int proto,
			     int dport, int priority, int optional)
{
	struct x_pol_info p;
	struct x_tmpl t;

	memset(&p, 0, sizeof(p));
	p.sel.family = (uint16_t)family;
	p.sel.saddr = addr_of(family, src);
	p.sel.daddr = addr_of(family, dst);
	p.sel.prefixlen_s = p.sel.prefixlen_d = family == AF_INET ? 32 : 128;
	p.sel.proto = 17;
	if (dport) {
		p.sel.dport = htons((uint16_t)dport);
		p.sel.dport_mask = 0xffff;
	}
	p.priority = (uint32_t)priority;
	for (int i = 0; i < 4; i++)
		p.lft.v[i] = INF; /* byte and packet limits; the time limits stay 0, none */
	p.dir = (uint8_t)dir;
	req_init(r, type, NLM_F_ACK, &p, sizeof(p));
	memset(&t, 0, sizeof(t));
	t.id.proto = (uint8_t)proto;
	t.family = (uint16_t)family;
	t.aalgos = t.ealgos = t.calgos = ~0U;
	t.optional = (uint8_t)optional;
	req_attr(r, A_TMPL, &t, sizeof(t));
}

/* The last template of the policy in r becomes a tunnel from src to dst. */
static inline void tmpl_tunnel(struct req *r, int family, const char *src, const char *dst)
{
	struct x_tmpl *t = (struct x_tmpl *)((char *)r + r->h.len - sizeof(struct x_tmpl));

	t->mode = 1;
	t->saddr = addr_of(family, src);
	t->id.daddr = addr_of(family, dst);
}

static inline void pol_request(struct req *r, int type, int family, const char *src, const char *dst, int dir, int proto)
{
	pol_request_port(r, type, family, src, dst, dir, proto, 0, 100, 0);
}

/* The association (dst, spi, proto) as the kernel reports it; 0 or the error. */
static inline int get_sa(int fd, int family, const char *dst, uint32_t spi, int proto, struct x_sa_info *out)
{
	struct req r;
	struct x_sa_id id;
	char answer[4096];

	memset(&id, 0, sizeof(id));
	id.daddr = addr_of(family, dst);
	id.spi = htonl(spi);
	id.family = (uint16_t)family;
	id.proto = (uint8_t)proto;
	req_init(&r, MSG_GETSA, 0, &id, sizeof(id));
	memset(answer, 0, sizeof(answer));
	int err = nl_talk(fd, &r, answer, sizeof(answer));
	struct nl_hdr *h = (struct nl_hdr *)answer;
	if (!err && h->type != MSG_NEWSA)
		err = -1002;
	if (!err)
		memcpy(out, h + 1, sizeof(*out));
	return err;
}

/* /proc, where the namespace files named on the command line are, mounted for the run when nobody did. */
static int xfrm_proc_mounted;

static inline void xfrm_proc_unmount(void)
{
	if (xfrm_proc_mounted)
		umount2("/proc", MNT_DETACH);
}

static inline void xfrm_proc_mount(void)
{
	struct stat st;

	if (stat("/proc/self/stat", &st) == 0)
		return;
	mkdir("/proc", 0555);
	xfrm_proc_mounted = mount("proc", "/proc", "proc", 0, 0) == 0;
	atexit(xfrm_proc_unmount);
}

#endif
