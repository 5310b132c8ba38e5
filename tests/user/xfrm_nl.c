/*
 * IPsec configured over netlink protocol 6 from a program, between two
 * network namespaces joined by a link (argv[1] and argv[2] name their
 * namespace files; fd00:a::1 and 10.10.0.1 on one side, fd00:a::2 and
 * 10.10.0.2 on the other): associations and policies for ESP over IPv6
 * (AES-CBC with HMAC-SHA256 one way, AES-GCM given as one combined
 * algorithm the other, reported back with it) and AH over IPv4 (HMAC-SHA1 with the default
 * truncation one way, HMAC-SHA256 truncated to 128 bits the other); UDP
 * datagrams both ways over each, one way under IPComp (LZO) for a long
 * datagram while a short one passes uncompressed, one way under AH over
 * IPv6 and one through an ESP tunnel over IPv6 (policies of higher
 * priority for one port each); the associations'
 * counters read back; a
 * forged ESP packet dropped and counted as an integrity failure; the dumps
 * of both databases; a table of malformed and refused requests with their
 * errors (the databases unchanged after it); an unprivileged request
 * refused; the per-socket policy options of IPv6 refused; update, delete
 * and flush.
 * Prints "xfrm_nl: passed" when every check held.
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

#define CHECK_PROGRAM "xfrm_nl"
#include "inet_checks.h"

#include "xfrm_msgs.h"

/* ---- the two sides ---- */

struct side {
	int nl, udp6, udp6a, udp6t, udp4, udp4c, raw6;
};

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

static int bound(int family, const char *ip, int port)
{
	int fd = socket(family, SOCK_DGRAM, 0);
	int err;

	if (family == AF_INET6) {
		struct sockaddr_in6 s = sin6_of(ip, port);
		err = bind(fd, (struct sockaddr *)&s, sizeof(s));
	} else {
		struct sockaddr_in s = sin_of(ip, port);
		err = bind(fd, (struct sockaddr *)&s, sizeof(s));
	}
	if (fd < 0 || err < 0)
		fail("bind %s port %d: %s", ip, port, strerror(errno));
	return fd;
}

static int open_side(struct side *s, const char *nspath, const char *ip6, const char *ip4)
{
	if (enter(nspath))
		return -1;
	s->nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_XFRM);
	CHECK(s->nl >= 0, "NETLINK_XFRM socket: %s", strerror(errno));
	s->udp6 = bound(AF_INET6, ip6, 6000);
	s->udp6a = bound(AF_INET6, ip6, 6300);
	s->udp6t = bound(AF_INET6, ip6, 6400);
	s->udp4 = bound(AF_INET, ip4, 6100);
	s->udp4c = bound(AF_INET, ip4, 6200);
	s->raw6 = socket(AF_INET6, SOCK_RAW, 50);
	CHECK(s->raw6 >= 0, "raw ESP socket: %s", strerror(errno));
	return s->nl >= 0 ? 0 : -1;
}

/* Sends text from one socket to ip:port; the peer's socket must receive it intact. */
static void exchange(const char *what, int from, int to, int family, const char *ip, int port, const char *text)
{
	char buf[2048];
	ssize_t n;

	if (family == AF_INET6) {
		struct sockaddr_in6 d = sin6_of(ip, port);
		n = sendto(from, text, strlen(text), 0, (struct sockaddr *)&d, sizeof(d));
	} else {
		struct sockaddr_in d = sin_of(ip, port);
		n = sendto(from, text, strlen(text), 0, (struct sockaddr *)&d, sizeof(d));
	}
	CHECK(n == (ssize_t)strlen(text), "%s: send gave %zd (%s)", what, n, strerror(errno));
	struct pollfd p = { to, POLLIN, 0 };
	if (poll(&p, 1, 3000) != 1) {
		fail("%s: nothing arrived", what);
		return;
	}
	n = recv(to, buf, sizeof(buf), 0);
	CHECK(n == (ssize_t)strlen(text) && !memcmp(buf, text, strlen(text)), "%s: received %zd bytes", what, n);
}

/* ---- the malformed and refused requests ---- */

enum breakage {
	SHORT_SA, BAD_FAMILY, ESP_NO_CRYPT, AH_WITH_CRYPT, BAD_MODE, BAD_PREFIX, KEY_BEYOND_ATTR, SHORT_ALGO_ATTR,
	TRUNCATED_ATTR, UNKNOWN_ALGO, DUPLICATE_SA, IPCOMP_ABSENT, IPCOMP_WIDE_CPI, UNKNOWN_PROTO, DEL_MISSING_SA, UPD_MISSING_SA,
	POL_BAD_DIR, POL_BAD_ACTION, POL_SEVEN_TMPLS, POL_TMPL_LEN, POL_TMPL_PROTO, POL_DUPLICATE, POL_DEL_MISSING,
	POL_INDEX_DIR, TYPE_ABOVE, TYPE_NOT_OFFERED, AUTH_BITS_WRAP, CRYPT_BITS_WRAP,
};

static void build_broken(struct req *r, enum breakage b)
{
	struct x_sa_info *p;
	struct x_pol_info *pp;

	switch (b) {
	case SHORT_SA:
		sa_request(r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x3001, 50, 0);
		r->h.len = sizeof(r->h) + 100;
		break;
	case BAD_FAMILY:
		sa_request(r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x3001, 50, 0);
		((struct x_sa_info *)r->body)->family = 3;
		break;
	case ESP_NO_CRYPT:
		sa_request(r, MSG_NEWSA, AF_INET, "10.10.0.1", "10.10.0.2", 0x3001, 51, 0);
		((struct x_sa_info *)r->body)->id.proto = 50;
		break;
	case AH_WITH_CRYPT:
		sa_request(r, MSG_NEWSA, AF_INET, "10.10.0.1", "10.10.0.2", 0x3001, 50, 0);
		((struct x_sa_info *)r->body)->id.proto = 51;
		break;
	case BAD_MODE:
		sa_request(r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x3001, 50, 0);
		((struct x_sa_info *)r->body)->mode = 7;
		break;
	case BAD_PREFIX:
		sa_request(r, MSG_NEWSA, AF_INET, "10.10.0.1", "10.10.0.2", 0x3001, 51, 0);
		p = (struct x_sa_info *)r->body;
		p->sel.prefixlen_d = 33;
		break;
	case KEY_BEYOND_ATTR:
		sa_request(r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x3001, 51, 0);
		req_algo(r, A_ALG_CRYPT, "cbc(aes)", ENC_KEY, sizeof(ENC_KEY), 256, -1);
		((struct x_sa_info *)r->body)->id.proto = 50;
		break;
	case SHORT_ALGO_ATTR:
		sa_request(r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x3001, 51, 0);
		req_attr(r, A_ALG_CRYPT, "cbc(aes)", 9);
		((struct x_sa_info *)r->body)->id.proto = 50;
		break;
	case TRUNCATED_ATTR: {
		/* The encryption attribute claims more than the message holds: it is not there. */
		sa_request(r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x3001, 51, 0);
		struct nl_attr *a = (struct nl_attr *)((char *)r + r->h.len);
		req_algo(r, A_ALG_CRYPT, "cbc(aes)", ENC_KEY, sizeof(ENC_KEY), 0, -1);
		a->len = (uint16_t)(a->len + 64);
		((struct x_sa_info *)r->body)->id.proto = 50;
		break;
	}
	case UNKNOWN_ALGO:
		sa_request(r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x3001, 51, 0);
		req_algo(r, A_ALG_CRYPT, "cbc(nothing)", ENC_KEY, sizeof(ENC_KEY), 0, -1);
		((struct x_sa_info *)r->body)->id.proto = 50;
		break;
	case DUPLICATE_SA:
		sa_request(r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x1001, 50, 0);
		break;
	case IPCOMP_ABSENT: {
		struct x_sa_info sa;
		sa_request(r, MSG_NEWSA, AF_INET, "10.10.0.1", "10.10.0.2", 0x3001, 108, 0);
		memcpy(&sa, r->body, sizeof(sa));
		req_init(r, MSG_NEWSA, NLM_F_ACK, &sa, sizeof(sa));
		req_algo(r, A_ALG_COMP, "no-such-compressor", NULL, 0, 0, -1);
		break;
	}
	case IPCOMP_WIDE_CPI:
		sa_request(r, MSG_NEWSA, AF_INET, "10.10.0.1", "10.10.0.2", 0x13001, 108, 0);
		break;
	case UNKNOWN_PROTO:
		sa_request(r, MSG_NEWSA, AF_INET, "10.10.0.1", "10.10.0.2", 0x3001, 50, 0);
		((struct x_sa_info *)r->body)->id.proto = 17;
		break;
	case DEL_MISSING_SA:
	case UPD_MISSING_SA: {
		if (b == UPD_MISSING_SA) {
			sa_request(r, MSG_UPDSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x3999, 50, 0);
			break;
		}
		struct x_sa_id id;
		memset(&id, 0, sizeof(id));
		id.daddr = addr_of(AF_INET6, "fd00:a::2");
		id.spi = htonl(0x3999);
		id.family = AF_INET6;
		id.proto = 50;
		req_init(r, MSG_DELSA, NLM_F_ACK, &id, sizeof(id));
		break;
	}
	case POL_BAD_DIR:
	case POL_BAD_ACTION:
	case POL_INDEX_DIR:
		pol_request(r, MSG_NEWPOLICY, AF_INET, "10.10.0.1", "10.10.0.9", 1, 51);
		pp = (struct x_pol_info *)r->body;
		if (b == POL_BAD_DIR)
			pp->dir = 3;
		else if (b == POL_BAD_ACTION)
			pp->action = 2;
		else
			pp->index = 8 * 5 + 0; /* an index of the inbound direction on an outbound policy */
		break;
	case POL_SEVEN_TMPLS:
	case POL_TMPL_LEN: {
		struct x_tmpl t[7];
		struct x_pol_info pi;
		pol_request(r, MSG_NEWPOLICY, AF_INET, "10.10.0.1", "10.10.0.9", 1, 51);
		memcpy(&pi, r->body, sizeof(pi));
		memcpy(&t[0], r->body + sizeof(pi) + sizeof(struct nl_attr), sizeof(t[0]));
		for (int i = 1; i < 7; i++)
			t[i] = t[0];
		req_init(r, MSG_NEWPOLICY, NLM_F_ACK, &pi, sizeof(pi));
		if (b == POL_SEVEN_TMPLS)
			req_attr(r, A_TMPL, t, sizeof(t));
		else
			req_attr(r, A_TMPL, t, sizeof(t[0]) - 4);
		break;
	}
	case POL_TMPL_PROTO:
		pol_request(r, MSG_NEWPOLICY, AF_INET, "10.10.0.1", "10.10.0.9", 1, 17);
		break;
	case POL_DUPLICATE:
		pol_request(r, MSG_NEWPOLICY, AF_INET, "10.10.0.1", "10.10.0.2", 1, 51);
		break;
	case POL_DEL_MISSING: {
		struct x_pol_id id;
		memset(&id, 0, sizeof(id));
		id.sel.family = AF_INET;
		id.sel.saddr = addr_of(AF_INET, "10.10.0.7");
		id.sel.daddr = addr_of(AF_INET, "10.10.0.8");
		id.sel.prefixlen_s = id.sel.prefixlen_d = 32;
		id.dir = 1;
		req_init(r, MSG_DELPOLICY, NLM_F_ACK, &id, sizeof(id));
		break;
	}
	case AUTH_BITS_WRAP:
	case CRYPT_BITS_WRAP: {
		/* A key length in bits whose byte count passes 2^32 when rounded up: no key bytes follow. */
		struct x_sa_info sa;
		sa_request(r, MSG_NEWSA, AF_INET, "10.10.0.1", "10.10.0.2", 0x3001, 51, 0);
		memcpy(&sa, r->body, sizeof(sa));
		req_init(r, MSG_NEWSA, NLM_F_ACK, &sa, sizeof(sa));
		if (b == AUTH_BITS_WRAP) {
			req_algo(r, A_ALG_AUTH_TRUNC, "hmac(sha256)", NULL, 0, 0xffffffffU, 128);
			break;
		}
		((struct x_sa_info *)r->body)->id.proto = 50;
		req_algo(r, A_ALG_CRYPT, "cbc(aes)", NULL, 0, 0xfffffff9U, -1);
		req_algo(r, A_ALG_AUTH_TRUNC, "hmac(sha256)", AUTH_KEY, sizeof(AUTH_KEY), 0, 128);
		break;
	}
	case TYPE_ABOVE:
	case TYPE_NOT_OFFERED: {
		struct x_sa_id id;
		memset(&id, 0, sizeof(id));
		req_init(r, b == TYPE_ABOVE ? 0x40 : MSG_ALLOCSPI, NLM_F_ACK, &id, sizeof(id));
		break;
	}
	}
}

static void malformed_requests(int fd)
{
	static const struct {
		const char *name;
		enum breakage b;
		int err;
	} cases[] = {
		{ "association message shorter than its fixed part", SHORT_SA, -EINVAL },
		{ "association of family 3", BAD_FAMILY, -EINVAL },
		{ "ESP without encryption", ESP_NO_CRYPT, -EINVAL },
		{ "AH with encryption", AH_WITH_CRYPT, -EINVAL },
		{ "mode 7", BAD_MODE, -EINVAL },
		{ "IPv4 selector prefix 33", BAD_PREFIX, -EINVAL },
		{ "key longer than its attribute", KEY_BEYOND_ATTR, -EINVAL },
		{ "encryption attribute shorter than its fixed part", SHORT_ALGO_ATTR, -ERANGE },
		{ "encryption attribute beyond the message", TRUNCATED_ATTR, -EINVAL },
		{ "unknown encryption algorithm", UNKNOWN_ALGO, -EINVAL },
		{ "association already present", DUPLICATE_SA, -EEXIST },
		{ "IPComp with an unknown compressor", IPCOMP_ABSENT, -EINVAL },
		{ "IPComp index above 16 bits", IPCOMP_WIDE_CPI, -EINVAL },
		{ "association of protocol 17", UNKNOWN_PROTO, -EINVAL },
		{ "delete of a missing association", DEL_MISSING_SA, -ESRCH },
		{ "update of a missing association", UPD_MISSING_SA, -ESRCH },
		{ "policy direction 3", POL_BAD_DIR, -EINVAL },
		{ "policy action 2", POL_BAD_ACTION, -EINVAL },
		{ "seven templates", POL_SEVEN_TMPLS, -EINVAL },
		{ "template list of a partial length", POL_TMPL_LEN, -EINVAL },
		{ "template of protocol 17", POL_TMPL_PROTO, -EINVAL },
		{ "policy already present", POL_DUPLICATE, -EEXIST },
		{ "delete of a missing policy", POL_DEL_MISSING, -ENOENT },
		{ "policy index of another direction", POL_INDEX_DIR, -EINVAL },
		{ "message type above the range", TYPE_ABOVE, -EINVAL },
		{ "message type not offered", TYPE_NOT_OFFERED, -EOPNOTSUPP },
		{ "authentication key of 2^32 - 1 bits and no bytes", AUTH_BITS_WRAP, -EINVAL },
		{ "encryption key of 2^32 - 7 bits and no bytes", CRYPT_BITS_WRAP, -EINVAL },
	};
	static struct req r;

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		build_broken(&r, cases[i].b);
		int err = nl_talk(fd, &r, NULL, 0);
		CHECK(err == cases[i].err, "%s: error %d, expected %d", cases[i].name, err, cases[i].err);
	}
}

/* A request from a process without CAP_NET_ADMIN is refused. */
static void unprivileged(int fd)
{
	pid_t pid = fork();

	if (pid == 0) {
		struct req r;
		struct x_sa_id id;

		memset(&id, 0, sizeof(id));
		if (setuid(1000) < 0)
			_exit(2);
		req_init(&r, MSG_FLUSHSA, NLM_F_ACK, &id, 1);
		_exit(nl_talk(fd, &r, NULL, 0) == -EPERM ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged flush: status %#x", status);
}

/*
 * The per-socket policy options of IPv6 (34 and 35): length and buffer are
 * checked, the netlink key manager compiles only option 35's format (and
 * 64 bytes are too short for it), and without CAP_NET_ADMIN neither may be
 * set.
 */
static void socket_policy_options(void)
{
	static char page[4097];
	static const struct {
		const char *name;
		void *buf;
		socklen_t len;
		int err[2]; /* of option 34, of option 35 */
	} cases[] = {
		{ "length 0", page, 0, { EMSGSIZE, EMSGSIZE } },
		{ "length 4097", page, 4097, { EMSGSIZE, EMSGSIZE } },
		{ "unreadable buffer", (void *)8, 4096, { EFAULT, EFAULT } },
		{ "64 bytes", page, 64, { EOPNOTSUPP, EINVAL } },
	};
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);

	for (int opt = 34; opt <= 35; opt++) {
		for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			int rc = setsockopt(fd, IPPROTO_IPV6, opt, cases[i].buf, cases[i].len);
			int want = cases[i].err[opt - 34];
			CHECK(rc < 0 && errno == want, "IPv6 option %d, %s: %d errno %d, want %d", opt, cases[i].name, rc,
			      rc < 0 ? errno : 0, want);
		}
	}
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) < 0)
			_exit(2);
		int rc = setsockopt(fd, IPPROTO_IPV6, 35, page, 64);
		_exit(rc < 0 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged IPv6 option 35: status %#x", status);
	close(fd);
}

/* The combined-algorithm attribute of an association as the kernel reports it: 0 when it names name and icv_bits. */
static int sa_aead(int fd, const char *dst, uint32_t spi, const char *name, uint32_t icv_bits)
{
	struct req r;
	struct x_sa_id id;
	static char answer[4096];

	memset(&id, 0, sizeof(id));
	id.daddr = addr_of(AF_INET6, dst);
	id.spi = htonl(spi);
	id.family = AF_INET6;
	id.proto = 50;
	req_init(&r, MSG_GETSA, 0, &id, sizeof(id));
	memset(answer, 0, sizeof(answer));
	int err = nl_talk(fd, &r, answer, sizeof(answer));
	if (err)
		return err;
	struct nl_hdr *h = (struct nl_hdr *)answer;
	size_t off = sizeof(*h) + ((sizeof(struct x_sa_info) + 3) & ~(size_t)3);
	while (off + sizeof(struct nl_attr) <= h->len && h->len <= sizeof(answer)) {
		struct nl_attr *a = (struct nl_attr *)(answer + off);
		if (a->len < sizeof(*a))
			break;
		if (a->type == A_ALG_AEAD) {
			char *body = (char *)(a + 1);
			uint32_t icv;
			memcpy(&icv, body + 68, 4);
			return a->len >= sizeof(*a) + 72 && !strcmp(body, name) && icv == icv_bits ? 0 : -1003;
		}
		off += (a->len + 3u) & ~3u;
	}
	return -1004;
}

/* A forged ESP packet for b's inbound association: dropped, counted, never delivered. */
static void forged_esp(struct side *a, struct side *b)
{
	uint8_t pkt[8 + 16 + 32 + 16];
	struct sockaddr_in6 d = sin6_of("fd00:a::2", 0);
	struct x_sa_info before, after;
	char buf[64];

	CHECK(!get_sa(b->nl, AF_INET6, "fd00:a::2", 0x1001, 50, &before), "forged: reading the association");
	memset(pkt, 0x5a, sizeof(pkt));
	uint32_t spi = htonl(0x1001), seq = htonl(77);
	memcpy(pkt, &spi, 4);
	memcpy(pkt + 4, &seq, 4);
	CHECK(sendto(a->raw6, pkt, sizeof(pkt), 0, (struct sockaddr *)&d, sizeof(d)) == (ssize_t)sizeof(pkt),
	      "forged: send: %s", strerror(errno));
	for (int i = 0; i < 200; i++) {
		if (get_sa(b->nl, AF_INET6, "fd00:a::2", 0x1001, 50, &after) ||
		    after.stats.integrity_failed != before.stats.integrity_failed)
			break;
		usleep(10000);
	}
	CHECK(after.stats.integrity_failed == before.stats.integrity_failed + 1, "forged: integrity failures %u -> %u",
	      before.stats.integrity_failed, after.stats.integrity_failed);
	CHECK(after.curlft.packets == before.curlft.packets, "forged: packets %llu -> %llu",
	      (unsigned long long)before.curlft.packets, (unsigned long long)after.curlft.packets);
	CHECK(recv(b->udp6, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "forged: something was delivered");
}

int main(int argc, char **argv)
{
	struct side a, b;
	static struct req r;

	if (argc != 3) {
		fail("usage: xfrm_nl <namespace file> <namespace file>");
		return 1;
	}
	/* The namespace files are under /proc: mounted for the run when nobody did. */
	xfrm_proc_mount();
	if (open_side(&a, argv[1], "fd00:a::1", "10.10.0.1") || open_side(&b, argv[2], "fd00:a::2", "10.10.0.2"))
		return 1;

	/*
	 * ESP over IPv6 both ways (SPIs 0x1001 a->b with AES-CBC and HMAC-SHA256, 0x1002 b->a with AES-GCM),
	 * AH over IPv4 (0x2001 sha1, 0x2002 sha256).
	 */
	struct side *sides[2] = { &a, &b };
	for (int i = 0; i < 2; i++) {
		int fd = sides[i]->nl;
		sa_request(&r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x1001, 50, 0);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: ESP association a->b", i);
		sa_request(&r, MSG_NEWSA, AF_INET6, "fd00:a::2", "fd00:a::1", 0x1002, 50, 2);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: ESP association b->a", i);
		sa_request(&r, MSG_NEWSA, AF_INET, "10.10.0.1", "10.10.0.2", 0x2001, 51, 1);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: AH association a->b", i);
		sa_request(&r, MSG_NEWSA, AF_INET, "10.10.0.2", "10.10.0.1", 0x2002, 51, 0);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: AH association b->a", i);
		const char *me6 = i ? "fd00:a::2" : "fd00:a::1", *peer6 = i ? "fd00:a::1" : "fd00:a::2";
		const char *me4 = i ? "10.10.0.2" : "10.10.0.1", *peer4 = i ? "10.10.0.1" : "10.10.0.2";
		pol_request(&r, MSG_NEWPOLICY, AF_INET6, me6, peer6, 1, 50);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: ESP outbound policy", i);
		pol_request(&r, MSG_NEWPOLICY, AF_INET6, peer6, me6, 0, 50);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: ESP inbound policy", i);
		pol_request(&r, MSG_NEWPOLICY, AF_INET, me4, peer4, 1, 51);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: AH outbound policy", i);
		pol_request(&r, MSG_NEWPOLICY, AF_INET, peer4, me4, 0, 51);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: AH inbound policy", i);
		/* IPComp for datagrams to port 6200 a->b; short ones go uncompressed, so inbound it is optional. */
		sa_request(&r, MSG_NEWSA, AF_INET, "10.10.0.1", "10.10.0.2", 0x303, 108, 0);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: IPComp association", i);
		pol_request_port(&r, MSG_NEWPOLICY, AF_INET, "10.10.0.1", "10.10.0.2", i ? 0 : 1, 108, 6200, 10, i);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: IPComp policy", i);
		/* AH over IPv6 for datagrams to port 6300 a->b, ahead of ESP by priority. */
		sa_request(&r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x4001, 51, 0);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: AH6 association", i);
		pol_request_port(&r, MSG_NEWPOLICY, AF_INET6, "fd00:a::1", "fd00:a::2", i ? 0 : 1, 51, 6300, 10, 0);
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: AH6 policy", i);
		/* An ESP tunnel between the two addresses for datagrams to port 6400 a->b. */
		sa_request(&r, MSG_NEWSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x5001, 50, 0);
		((struct x_sa_info *)r.body)->mode = 1;
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: ESP tunnel association", i);
		pol_request_port(&r, MSG_NEWPOLICY, AF_INET6, "fd00:a::1", "fd00:a::2", i ? 0 : 1, 50, 6400, 10, 0);
		tmpl_tunnel(&r, AF_INET6, "fd00:a::1", "fd00:a::2");
		CHECK(!nl_talk(fd, &r, NULL, 0), "side %d: ESP tunnel policy", i);
	}

	exchange("ESP a->b", a.udp6, b.udp6, AF_INET6, "fd00:a::2", 6000, "over IPv6, encrypted");
	exchange("ESP b->a", b.udp6, a.udp6, AF_INET6, "fd00:a::1", 6000, "and back again");
	exchange("AH a->b", a.udp4, b.udp4, AF_INET, "10.10.0.2", 6100, "over IPv4, authenticated");
	exchange("AH b->a", b.udp4, a.udp4, AF_INET, "10.10.0.1", 6100, "and the answer");
	printf("xfrm_nl: ESP over IPv6 and AH over IPv4 both ways\n");

	{
		char big[1201];
		for (int i = 0; i < 1200; i++)
			big[i] = "compress me, please "[i % 20];
		big[1200] = 0;
		exchange("IPComp a->b", a.udp4c, b.udp4c, AF_INET, "10.10.0.2", 6200, big);
		exchange("IPComp a->b, too short to compress", a.udp4c, b.udp4c, AF_INET, "10.10.0.2", 6200, "tiny");
		struct x_sa_info x;
		CHECK(!get_sa(b.nl, AF_INET, "10.10.0.2", 0x303, 108, &x) && x.curlft.packets == 1,
		      "IPComp association: %llu packets", (unsigned long long)x.curlft.packets);
		printf("xfrm_nl: IPComp over IPv4\n");
	}
	exchange("AH6 a->b", a.udp6a, b.udp6a, AF_INET6, "fd00:a::2", 6300, "over IPv6, authenticated");
	{
		struct x_sa_info x;
		CHECK(!get_sa(b.nl, AF_INET6, "fd00:a::2", 0x4001, 51, &x) && x.curlft.packets == 1,
		      "AH6 association: %llu packets", (unsigned long long)x.curlft.packets);
		printf("xfrm_nl: AH over IPv6\n");
	}
	exchange("ESP tunnel a->b", a.udp6t, b.udp6t, AF_INET6, "fd00:a::2", 6400, "inside a tunnel");
	{
		struct x_sa_info x;
		CHECK(!get_sa(b.nl, AF_INET6, "fd00:a::2", 0x5001, 50, &x) && x.curlft.packets == 1 && x.mode == 1,
		      "ESP tunnel association: %llu packets, mode %d", (unsigned long long)x.curlft.packets, x.mode);
		/* Too big for the tunnel's path once wrapped: cut up inside, each fragment in a packet of its own. */
		static char big[1451];
		for (int i = 0; i < 1450; i++)
			big[i] = "fragments in a tunnel "[i % 22];
		exchange("ESP tunnel a->b, a datagram longer than the path", a.udp6t, b.udp6t, AF_INET6, "fd00:a::2", 6400,
			 big);
		CHECK(!get_sa(b.nl, AF_INET6, "fd00:a::2", 0x5001, 50, &x) && x.curlft.packets == 3,
		      "ESP tunnel association after the long datagram: %llu packets",
		      (unsigned long long)x.curlft.packets);
		printf("xfrm_nl: ESP tunnel over IPv6\n");
	}

	static const struct {
		int side, family;
		const char *dst;
		uint32_t spi;
		int proto;
	} counted[] = {
		{ 0, AF_INET6, "fd00:a::2", 0x1001, 50 }, { 1, AF_INET6, "fd00:a::2", 0x1001, 50 },
		{ 0, AF_INET6, "fd00:a::1", 0x1002, 50 }, { 1, AF_INET6, "fd00:a::1", 0x1002, 50 },
		{ 0, AF_INET, "10.10.0.2", 0x2001, 51 },  { 1, AF_INET, "10.10.0.2", 0x2001, 51 },
		{ 0, AF_INET, "10.10.0.1", 0x2002, 51 },  { 1, AF_INET, "10.10.0.1", 0x2002, 51 },
	};
	for (size_t i = 0; i < sizeof(counted) / sizeof(counted[0]); i++) {
		struct x_sa_info x;
		int err = get_sa(sides[counted[i].side]->nl, counted[i].family, counted[i].dst, counted[i].spi,
				 counted[i].proto, &x);
		CHECK(!err, "association %#x on side %d: %d", counted[i].spi, counted[i].side, err);
		if (err)
			continue;
		CHECK(x.curlft.packets == 1 && x.curlft.bytes > 0, "association %#x on side %d: %llu packets",
		      counted[i].spi, counted[i].side, (unsigned long long)x.curlft.packets);
		CHECK(x.id.spi == htonl(counted[i].spi) && x.id.proto == counted[i].proto && x.family == counted[i].family,
		      "association %#x on side %d reported as %#x/%d/%d", counted[i].spi, counted[i].side, ntohl(x.id.spi),
		      x.id.proto, x.family);
	}
	for (int i = 0; i < 2; i++)
		CHECK(!sa_aead(sides[i]->nl, "fd00:a::1", 0x1002, "rfc4106(gcm(aes))", 128),
		      "side %d: the GCM association reported with its algorithm", i);
	printf("xfrm_nl: association counters\n");

	forged_esp(&a, &b);
	printf("xfrm_nl: forged ESP dropped and counted\n");

	CHECK(nl_dump_count(a.nl, MSG_GETSA) == 7, "association dump: %d", nl_dump_count(a.nl, MSG_GETSA));
	CHECK(nl_dump_count(a.nl, MSG_GETPOLICY) == 7, "policy dump: %d", nl_dump_count(a.nl, MSG_GETPOLICY));
	malformed_requests(a.nl);
	unprivileged(a.nl);
	CHECK(nl_dump_count(a.nl, MSG_GETSA) == 7, "association dump after the refusals: %d",
	      nl_dump_count(a.nl, MSG_GETSA));
	CHECK(nl_dump_count(a.nl, MSG_GETPOLICY) == 7, "policy dump after the refusals: %d",
	      nl_dump_count(a.nl, MSG_GETPOLICY));
	socket_policy_options();
	printf("xfrm_nl: malformed requests refused\n");

	/* Update, delete, flush. */
	sa_request(&r, MSG_UPDSA, AF_INET6, "fd00:a::1", "fd00:a::2", 0x1001, 50, 0);
	((struct x_sa_info *)r.body)->lft.v[3] = 1000; /* hard packet limit */
	CHECK(!nl_talk(a.nl, &r, NULL, 0), "update of an association");
	{
		struct x_sa_info x;
		CHECK(!get_sa(a.nl, AF_INET6, "fd00:a::2", 0x1001, 50, &x) && x.lft.v[3] == 1000,
		      "the update's lifetime not reported");
	}
	struct x_sa_id id;
	memset(&id, 0, sizeof(id));
	id.daddr = addr_of(AF_INET, "10.10.0.2");
	id.spi = htonl(0x2001);
	id.family = AF_INET;
	id.proto = 51;
	req_init(&r, MSG_DELSA, NLM_F_ACK, &id, sizeof(id));
	CHECK(!nl_talk(a.nl, &r, NULL, 0), "delete of an association");
	CHECK(nl_talk(a.nl, &r, NULL, 0) == -ESRCH, "second delete of an association");
	CHECK(nl_dump_count(a.nl, MSG_GETSA) == 6, "association dump after the delete");
	pol_request(&r, MSG_GETPOLICY, AF_INET, "10.10.0.1", "10.10.0.2", 1, 51);
	{
		struct x_pol_id pid;
		memset(&pid, 0, sizeof(pid));
		memcpy(&pid.sel, r.body, sizeof(pid.sel));
		pid.dir = 1;
		req_init(&r, MSG_DELPOLICY, NLM_F_ACK, &pid, sizeof(pid));
		CHECK(!nl_talk(a.nl, &r, NULL, 0), "delete of a policy");
		CHECK(nl_talk(a.nl, &r, NULL, 0) == -ENOENT, "second delete of a policy");
	}
	uint8_t proto = 0;
	req_init(&r, MSG_FLUSHSA, NLM_F_ACK, &proto, 1);
	CHECK(!nl_talk(a.nl, &r, NULL, 0), "association flush");
	req_init(&r, MSG_FLUSHPOLICY, NLM_F_ACK, NULL, 0);
	CHECK(!nl_talk(a.nl, &r, NULL, 0), "policy flush");
	CHECK(nl_dump_count(a.nl, MSG_GETSA) == 0, "association dump after the flush");
	CHECK(nl_dump_count(a.nl, MSG_GETPOLICY) == 0, "policy dump after the flush");
	CHECK(nl_dump_count(b.nl, MSG_GETSA) == 7, "the other namespace's associations after the flush");
	req_init(&r, MSG_FLUSHSA, NLM_F_ACK, &proto, 1);
	CHECK(!nl_talk(b.nl, &r, NULL, 0), "association flush of the other side");
	req_init(&r, MSG_FLUSHPOLICY, NLM_F_ACK, NULL, 0);
	CHECK(!nl_talk(b.nl, &r, NULL, 0), "policy flush of the other side");
	printf("xfrm_nl: update, delete and flush\n");

	if (!failures)
		printf("xfrm_nl: passed\n");
	return failures ? 1 : 0;
}
