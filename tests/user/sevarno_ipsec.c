/*
 * Labelled IPsec under Sevarno (the ipsec policy loaded and enforced, run
 * as kernel_t; tests/e2e/sevarno/ipsec.te says who may do what):
 * - a table of association and policy requests with security contexts and
 *   their errors (wrong domain or algorithm, contexts the policy does not
 *   know, header lengths that disagree with the text, 4095 and 4096 bytes
 *   of text), nothing left behind by the refused ones;
 * - the context read back from an association and a policy; a labelled
 *   policy is found by its selector only with its context;
 * - ike_t, which may manage IPsec but not label it: refused for labelled
 *   requests and for deleting or flushing labelled entries, allowed for
 *   unlabelled ones;
 * - traffic over the loopback: a user_t client's TCP connection leaves
 *   through the association labelled user_t, so the kernel_t server sees
 *   the client's domain as the connection's peer; a kernel_t client's flow
 *   matches no labelled policy and has no peer label; an other_t datagram
 *   under a labelled policy finds no association of its own and raises an
 *   acquire that asks for an association labelled other_t;
 * - a user_t connection to [::1] under an IPv6 policy and association
 *   carries its label as well;
 * - a boolean change that takes user_t's match away: a connected datagram
 *   socket's cached route through the association is not used again.
 * Prints "sevarno_ipsec: passed" when every check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define CHECK_PROGRAM "sevarno_ipsec"
#include "inet_checks.h"

#include "xfrm_msgs.h"

#ifndef SO_PEERSEC
#define SO_PEERSEC 31
#endif

enum { A_SEC_CTX = 8, A_POLICY_TYPE = 16 };
enum { MSG_ACQUIRE = 23 };
#define GRP_ACQUIRE 1

static const char LO[] = "127.0.0.1";
static const char USER_CTX[] = "sys_u:sys_r:user_t";
static const char SPD_CTX[] = "sys_u:object_r:spd_t";
enum { SPI_USER = 0x1000, SPI_USER6 = 0x1100, SPI_PLAIN = 0x2000, TCP_PORT = 62040, UDP_PORT = 62041, TCP6_PORT = 62042 };

/* A request with room for a context of more than a page. */
struct big_req {
	struct req r;
	char more[8192];
};

struct sec_ctx_hdr {
	uint16_t len, exttype;
	uint8_t alg, doi;
	uint16_t ctx_len;
};

/*
 * Appends a context: text_len bytes of text (the text repeated or cut),
 * the header's own length off by len_skew.
 */
static void req_sec_ctx(struct req *r, int doi, int alg, const char *text, size_t text_len, int len_skew)
{
	char *a = req_attr(r, A_SEC_CTX, NULL, sizeof(struct sec_ctx_hdr) + text_len);
	struct sec_ctx_hdr h = { (uint16_t)(sizeof(h) + text_len + len_skew), A_SEC_CTX, (uint8_t)alg, (uint8_t)doi,
				 (uint16_t)text_len };
	memcpy(a, &h, sizeof(h));
	for (size_t i = 0; i < text_len; i++)
		a[sizeof(h) + i] = text[i % strlen(text)];
}

static int xfrm_socket(unsigned int groups)
{
	int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_XFRM);
	struct nl_addr a = { AF_NETLINK, 0, 0, groups };

	if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

static void sa_req(struct req *r, int type, uint32_t spi)
{
	sa_request(r, type, AF_INET, LO, LO, spi, 50, 0);
}

/* An outbound policy for proto to the port on the loopback, through an ESP transport. */
static void pol_req(struct req *r, int type, int proto, int port)
{
	pol_request_port(r, type, AF_INET, LO, LO, 1, 50, port, 10, 0);
	((struct x_pol_info *)r->body)->sel.proto = (uint8_t)proto;
}

/* A policy named by its selector (as pol_req made it), for GETPOLICY or DELPOLICY. */
static void pol_id_req(struct req *r, int type, int proto, int port)
{
	struct x_pol_id id;

	memset(&id, 0, sizeof(id));
	id.sel.family = AF_INET;
	id.sel.saddr = addr_of(AF_INET, LO);
	id.sel.daddr = addr_of(AF_INET, LO);
	id.sel.prefixlen_s = id.sel.prefixlen_d = 32;
	id.sel.proto = (uint8_t)proto;
	id.sel.dport = htons((uint16_t)port);
	id.sel.dport_mask = 0xffff;
	id.dir = 1;
	req_init(r, type, NLM_F_ACK, &id, sizeof(id));
}

static void del_sa_req(struct req *r, uint32_t spi)
{
	struct x_sa_id id;

	memset(&id, 0, sizeof(id));
	id.daddr = addr_of(AF_INET, LO);
	id.spi = htonl(spi);
	id.family = AF_INET;
	id.proto = 50;
	req_init(r, MSG_DELSA, NLM_F_ACK, &id, sizeof(id));
}

/* The context attribute of a message of len bytes whose fixed part is fixed bytes, or NULL. */
static const struct sec_ctx_hdr *msg_sec_ctx(const char *msg, size_t len, size_t fixed)
{
	const struct nl_hdr *h = (const struct nl_hdr *)msg;
	size_t end = h->len < len ? h->len : len;

	for (size_t off = sizeof(*h) + ((fixed + 3) & ~3U); off + sizeof(struct nl_attr) <= end;) {
		const struct nl_attr *a = (const struct nl_attr *)(msg + off);
		if (a->len < sizeof(*a))
			break;
		if (a->type == A_SEC_CTX)
			return (const struct sec_ctx_hdr *)(a + 1);
		off += (a->len + 3) & ~3U;
	}
	return NULL;
}

static int ctx_is(const struct sec_ctx_hdr *c, const char *text)
{
	size_t n = strlen(text);

	return c && c->doi == 1 && c->alg == 1 && c->ctx_len == n && c->len == sizeof(*c) + n &&
	       c->exttype == A_SEC_CTX && !memcmp(c + 1, text, n);
}

/* Moves the calling process into domain (sys_u:sys_r:DOMAIN); 0 or -1. */
static int become(const char *domain)
{
	char ctx[64];
	int fd = open("/proc/self/attr/current", O_WRONLY);
	int n = snprintf(ctx, sizeof(ctx), "sys_u:sys_r:%s", domain);
	int ok = fd >= 0 && write(fd, ctx, (size_t)n) == n;

	if (fd >= 0)
		close(fd);
	return ok ? 0 : -1;
}

/* ---- the requests ---- */

struct ctx_case {
	const char *what;
	int doi, alg;
	const char *text;
	size_t len; /* 0: the text's own length */
	int len_skew;
	int err;
};

static const struct ctx_case sa_cases[] = {
	{ "a context of the policy", 1, 1, USER_CTX, 0, 0, 0 },
	{ "domain 1, algorithm 2", 1, 2, USER_CTX, 0, 0, -EINVAL },
	{ "domain 2, algorithm 1", 2, 1, USER_CTX, 0, 0, -EINVAL },
	{ "a type the policy lacks", 1, 1, "sys_u:sys_r:nosuch_t", 0, 0, -EINVAL },
	{ "not a context", 1, 1, "bogus", 0, 0, -EINVAL },
	{ "a header longer than its text", 1, 1, USER_CTX, 0, 4, -EINVAL },
	{ "a header shorter than its text", 1, 1, USER_CTX, 0, -1, -EINVAL },
	{ "4095 bytes of text", 1, 1, USER_CTX, 4095, 0, -EINVAL },
	{ "4096 bytes of text", 1, 1, USER_CTX, 4096, 0, -ENOMEM },
};

static void check_requests(int nl)
{
	struct big_req b;
	char answer[4096];

	for (size_t i = 0; i < sizeof(sa_cases) / sizeof(sa_cases[0]); i++) {
		const struct ctx_case *c = &sa_cases[i];
		sa_req(&b.r, MSG_NEWSA, SPI_USER + (uint32_t)i);
		req_sec_ctx(&b.r, c->doi, c->alg, c->text, c->len ? c->len : strlen(c->text), c->len_skew);
		int err = nl_talk(nl, &b.r, NULL, 0);
		CHECK(err == c->err, "association with %s: %d, expected %d", c->what, err, c->err);
	}
	CHECK(nl_dump_count(nl, MSG_GETSA) == 1, "associations after the table: %d", nl_dump_count(nl, MSG_GETSA));

	/* The association reads back with its context. */
	struct req r;
	struct x_sa_id id;
	memset(&id, 0, sizeof(id));
	id.daddr = addr_of(AF_INET, LO);
	id.spi = htonl(SPI_USER);
	id.family = AF_INET;
	id.proto = 50;
	req_init(&r, MSG_GETSA, 0, &id, sizeof(id));
	memset(answer, 0, sizeof(answer));
	CHECK(nl_talk(nl, &r, answer, sizeof(answer)) == 0 &&
		      ctx_is(msg_sec_ctx(answer, sizeof(answer), sizeof(struct x_sa_info)), USER_CTX),
	      "the association's context read back");

	/* Policies: one per protocol, labelled spd_t; refused contexts leave nothing. */
	pol_req(&r, MSG_NEWPOLICY, 6, TCP_PORT);
	req_sec_ctx(&r, 1, 1, "sys_u:object_r:nosuch_t", strlen("sys_u:object_r:nosuch_t"), 0);
	int err = nl_talk(nl, &r, NULL, 0);
	CHECK(err == -EINVAL, "policy with an unknown type: %d", err);
	pol_req(&r, MSG_NEWPOLICY, 6, TCP_PORT);
	req_sec_ctx(&r, 1, 2, SPD_CTX, strlen(SPD_CTX), 0);
	err = nl_talk(nl, &r, NULL, 0);
	CHECK(err == -EINVAL, "policy with algorithm 2: %d", err);
	CHECK(nl_dump_count(nl, MSG_GETPOLICY) == 0, "policies after refusals: %d", nl_dump_count(nl, MSG_GETPOLICY));
	pol_req(&r, MSG_NEWPOLICY, 6, TCP_PORT);
	req_sec_ctx(&r, 1, 1, SPD_CTX, strlen(SPD_CTX), 0);
	err = nl_talk(nl, &r, NULL, 0);
	CHECK(err == 0, "TCP policy labelled spd_t: %d", err);
	pol_req(&r, MSG_NEWPOLICY, 17, UDP_PORT);
	req_sec_ctx(&r, 1, 1, SPD_CTX, strlen(SPD_CTX), 0);
	err = nl_talk(nl, &r, NULL, 0);
	CHECK(err == 0, "UDP policy labelled spd_t: %d", err);

	/* A labelled policy is named by its context as well as its selector. */
	pol_id_req(&r, MSG_GETPOLICY, 6, TCP_PORT);
	r.h.flags = NLM_F_REQUEST;
	err = nl_talk(nl, &r, answer, sizeof(answer));
	CHECK(err == -ENOENT, "policy asked for without its context: %d", err);
	pol_id_req(&r, MSG_GETPOLICY, 6, TCP_PORT);
	r.h.flags = NLM_F_REQUEST;
	req_sec_ctx(&r, 1, 1, SPD_CTX, strlen(SPD_CTX), 0);
	memset(answer, 0, sizeof(answer));
	err = nl_talk(nl, &r, answer, sizeof(answer));
	CHECK(err == 0 && ((struct nl_hdr *)answer)->type == MSG_NEWPOLICY &&
		      ctx_is(msg_sec_ctx(answer, sizeof(answer), sizeof(struct x_pol_info)), SPD_CTX),
	      "policy asked for with its context: %d", err);
}

/* ike_t: unlabelled IPsec is its to manage, labels are not. */
struct ike_case {
	const char *what;
	int err;
};

static const struct ike_case ike_cases[] = {
	{ "a labelled association", -EACCES },
	{ "an unlabelled association", 0 },
	{ "deleting the unlabelled association", 0 },
	{ "deleting the labelled association", -EACCES },
	{ "deleting the labelled policy", -EACCES },
	{ "flushing the associations", -EACCES },
	{ "flushing the policies", -EACCES },
};

static int ike_request(int nl, size_t i)
{
	struct req r;
	struct x_sa_flush { uint8_t proto; } fl = { 0 };

	switch (i) {
	case 0:
		sa_req(&r, MSG_NEWSA, SPI_PLAIN + 1);
		req_sec_ctx(&r, 1, 1, USER_CTX, strlen(USER_CTX), 0);
		break;
	case 1:
		sa_req(&r, MSG_NEWSA, SPI_PLAIN);
		break;
	case 2:
		del_sa_req(&r, SPI_PLAIN);
		break;
	case 3:
		del_sa_req(&r, SPI_USER);
		break;
	case 4:
		pol_id_req(&r, MSG_DELPOLICY, 6, TCP_PORT);
		req_sec_ctx(&r, 1, 1, SPD_CTX, strlen(SPD_CTX), 0);
		break;
	case 5:
		req_init(&r, MSG_FLUSHSA, NLM_F_ACK, &fl, sizeof(fl));
		break;
	default: {
		req_init(&r, MSG_FLUSHPOLICY, NLM_F_ACK, NULL, 0);
		r.h.len = sizeof(r.h);
		break;
	}
	}
	return nl_talk(nl, &r, NULL, 0);
}

static void check_ike(int nl)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		int bad = 0;
		if (become("ike_t") < 0) {
			printf("%s: FAIL becoming ike_t: %s\n", CHECK_PROGRAM, strerror(errno));
			_exit(1);
		}
		int fd = xfrm_socket(0);
		for (size_t i = 0; fd >= 0 && i < sizeof(ike_cases) / sizeof(ike_cases[0]); i++) {
			int err = ike_request(fd, i);
			if (err != ike_cases[i].err) {
				printf("%s: FAIL ike_t, %s: %d, expected %d\n", CHECK_PROGRAM, ike_cases[i].what, err,
				       ike_cases[i].err);
				bad++;
			}
		}
		fflush(stdout);
		_exit(fd < 0 ? 2 : bad ? 1 : 0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "ike_t's requests (status %d)", status);
	CHECK(nl_dump_count(nl, MSG_GETSA) == 1 && nl_dump_count(nl, MSG_GETPOLICY) == 2,
	      "what ike_t left: %d associations, %d policies", nl_dump_count(nl, MSG_GETSA),
	      nl_dump_count(nl, MSG_GETPOLICY));
}

/* ---- traffic ---- */

/* Connects to the listener as domain, says hello and waits for the answer; exits 0 when it came. */
static pid_t tcp_client(const char *domain, const struct sockaddr *to, socklen_t tolen)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (become(domain) < 0)
			_exit(3);
		int fd = socket(to->sa_family, SOCK_STREAM, 0);
		char buf[8];
		if (fd < 0 || connect(fd, to, tolen) < 0)
			_exit(4);
		if (write(fd, "hello", 5) != 5 || read(fd, buf, sizeof(buf)) != 2)
			_exit(5);
		_exit(0);
	}
	return pid;
}

/* The peer label the server sees for a client in domain: its text, "none" or the error. */
static void serve_one(int listener, const char *domain, char *peer, size_t plen)
{
	struct sockaddr_storage at;
	socklen_t atlen = sizeof(at);
	getsockname(listener, (struct sockaddr *)&at, &atlen);
	pid_t pid = tcp_client(domain, (struct sockaddr *)&at, atlen);
	struct pollfd p = { listener, POLLIN, 0 };
	snprintf(peer, plen, "no connection");
	if (poll(&p, 1, 5000) == 1) {
		int c = accept(listener, NULL, NULL);
		char buf[8];
		socklen_t len = (socklen_t)plen;
		memset(peer, 0, plen);
		if (c < 0)
			snprintf(peer, plen, "accept: %s", strerror(errno));
		else if (getsockopt(c, SOL_SOCKET, SO_PEERSEC, peer, &len) < 0)
			snprintf(peer, plen, "%s", errno == ENOPROTOOPT ? "none" : strerror(errno));
		if (c >= 0) {
			CHECK(read(c, buf, sizeof(buf)) == 5 && write(c, "ok", 2) == 2, "%s client's hello", domain);
			close(c);
		}
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s client (status %d)", domain, status);
}

static uint64_t sa_packets(int nl)
{
	struct x_sa_info info;

	return get_sa(nl, AF_INET, LO, SPI_USER, 50, &info) == 0 ? info.curlft.packets : ~0ULL;
}

/* The same over IPv6: a user_t client's connection to [::1] carries its label. */
static void check_traffic6(int nl)
{
	struct req r;
	char peer[128];
	struct x_sa_info info;

	sa_request(&r, MSG_NEWSA, AF_INET6, "::1", "::1", SPI_USER6, 50, 0);
	req_sec_ctx(&r, 1, 1, USER_CTX, strlen(USER_CTX), 0);
	int err = nl_talk(nl, &r, NULL, 0);
	CHECK(err == 0, "IPv6 association labelled user_t: %d", err);
	pol_request_port(&r, MSG_NEWPOLICY, AF_INET6, "::1", "::1", 1, 50, TCP6_PORT, 10, 0);
	((struct x_pol_info *)r.body)->sel.proto = 6;
	req_sec_ctx(&r, 1, 1, SPD_CTX, strlen(SPD_CTX), 0);
	err = nl_talk(nl, &r, NULL, 0);
	CHECK(err == 0, "IPv6 TCP policy labelled spd_t: %d", err);

	struct sockaddr_in6 at = sin6_of("::1", TCP6_PORT);
	int one = 1;
	int l = socket(AF_INET6, SOCK_STREAM, 0);
	setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (l < 0 || bind(l, (struct sockaddr *)&at, sizeof(at)) < 0 || listen(l, 4) < 0) {
		fail("IPv6 listener: %s", strerror(errno));
		return;
	}
	serve_one(l, "user_t", peer, sizeof(peer));
	CHECK(!strcmp(peer, USER_CTX), "user_t client's peer label over IPv6: %s", peer);
	CHECK(get_sa(nl, AF_INET6, "::1", SPI_USER6, 50, &info) == 0 && info.curlft.packets >= 3,
	      "packets through the IPv6 association: %llu", (unsigned long long)info.curlft.packets);
	serve_one(l, "kernel_t", peer, sizeof(peer));
	CHECK(!strcmp(peer, "none"), "kernel_t client's peer label over IPv6: %s", peer);
	close(l);
}

static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	int ok = fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text);

	if (fd >= 0)
		close(fd);
	return ok ? 0 : -1;
}

static int set_polmatch(int on)
{
	return write_file("/sys/fs/sevarno/booleans/ipsec_polmatch", on ? "1" : "0") ||
	       write_file("/sys/fs/sevarno/commit_pending_bools", "1");
}

static int received(int fd, char what)
{
	struct pollfd p = { fd, POLLIN, 0 };
	char c = 0;

	return poll(&p, 1, 3000) == 1 && recv(fd, &c, 1, 0) == 1 && c == what;
}

/*
 * user_t's connected datagram socket keeps its route through the
 * association; once a boolean takes user_t's match of the policy away,
 * its next datagram must leave unprotected.
 */
static void check_boolean_flush(int nl)
{
	struct sockaddr_in at = sin_of(LO, UDP_PORT);
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	int go[2], done[2];
	char c;

	if (rx < 0 || bind(rx, (struct sockaddr *)&at, sizeof(at)) < 0 || pipe(go) < 0 || pipe(done) < 0) {
		fail("receiver: %s", strerror(errno));
		return;
	}
	uint64_t p0 = sa_packets(nl);
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (become("user_t") < 0)
			_exit(3);
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		if (fd < 0 || connect(fd, (struct sockaddr *)&at, sizeof(at)) < 0 || send(fd, "a", 1, 0) != 1)
			_exit(4);
		if (write(done[1], "1", 1) != 1 || read(go[0], &c, 1) != 1 || send(fd, "b", 1, 0) != 1)
			_exit(5);
		_exit(write(done[1], "2", 1) == 1 ? 0 : 6);
	}
	CHECK(read(done[0], &c, 1) == 1 && received(rx, 'a'), "user_t's first datagram");
	uint64_t p1 = sa_packets(nl);
	CHECK(p1 != ~0ULL && p1 > p0, "the first datagram took the association: %llu then %llu",
	      (unsigned long long)p0, (unsigned long long)p1);
	CHECK(set_polmatch(0) == 0, "switching ipsec_polmatch off");
	CHECK(write(go[1], "g", 1) == 1 && read(done[0], &c, 1) == 1 && received(rx, 'b'), "user_t's second datagram");
	uint64_t p2 = sa_packets(nl);
	CHECK(p2 == p1, "the cached route outlived the boolean: %llu then %llu packets", (unsigned long long)p1,
	      (unsigned long long)p2);
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "user_t datagram sender (status %d)", status);
	CHECK(set_polmatch(1) == 0, "switching ipsec_polmatch on again");
	close(rx);
	close(go[0]);
	close(go[1]);
	close(done[0]);
	close(done[1]);
}

static void check_traffic(int nl)
{
	char peer[128];
	struct sockaddr_in at = sin_of(LO, TCP_PORT);
	int one = 1;
	int l = socket(AF_INET, SOCK_STREAM, 0);

	setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (l < 0 || bind(l, (struct sockaddr *)&at, sizeof(at)) < 0 || listen(l, 4) < 0) {
		fail("listener: %s", strerror(errno));
		return;
	}
	uint64_t before = sa_packets(nl);
	serve_one(l, "user_t", peer, sizeof(peer));
	CHECK(!strcmp(peer, USER_CTX), "user_t client's peer label: %s", peer);
	uint64_t after = sa_packets(nl);
	CHECK(before != ~0ULL && after >= before + 3, "packets through the association: %llu then %llu",
	      (unsigned long long)before, (unsigned long long)after);
	serve_one(l, "kernel_t", peer, sizeof(peer));
	CHECK(!strcmp(peer, "none"), "kernel_t client's peer label: %s", peer);
	CHECK(sa_packets(nl) == after, "kernel_t's packets took the association");
	close(l);

	check_boolean_flush(nl);

	/* other_t's datagram: a labelled policy but no association with its label. */
	int km = xfrm_socket(1U << (GRP_ACQUIRE - 1));
	CHECK(km >= 0, "acquire listener: %s", strerror(errno));
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		struct sockaddr_in to = sin_of(LO, UDP_PORT);
		if (become("other_t") < 0)
			_exit(3);
		/* The datagram waits for an association that never comes: what sendto says does not matter. */
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		if (fd < 0)
			_exit(4);
		sendto(fd, "x", 1, 0, (struct sockaddr *)&to, sizeof(to));
		_exit(0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "other_t sender (status %d)", status);
	char msg[4096];
	struct pollfd p = { km, POLLIN, 0 };
	ssize_t n = km >= 0 && poll(&p, 1, 3000) == 1 ? recv(km, msg, sizeof(msg), 0) : -1;
	const struct nl_hdr *h = (const struct nl_hdr *)msg;
	CHECK(n > (ssize_t)sizeof(*h) && h->type == MSG_ACQUIRE, "an acquire for other_t's flow (%zd bytes)", n);
	if (n > (ssize_t)sizeof(*h) && h->type == MSG_ACQUIRE) {
		/* The context counts its terminating NUL: the larval association's own text. */
		const struct sec_ctx_hdr *c = msg_sec_ctx(msg, (size_t)n, 280);
		CHECK(c && c->doi == 1 && c->alg == 1 && c->ctx_len == sizeof("sys_u:sys_r:other_t") &&
			      !memcmp(c + 1, "sys_u:sys_r:other_t", sizeof("sys_u:sys_r:other_t")),
		      "the acquire asks for other_t's label");
	}
	if (km >= 0)
		close(km);
}

int main(void)
{
	int nl = xfrm_socket(0);

	if (nl < 0) {
		printf("%s: FAIL netlink socket: %s\n", CHECK_PROGRAM, strerror(errno));
		return 1;
	}
	check_requests(nl);
	check_ike(nl);
	check_traffic(nl);
	check_traffic6(nl);

	/* kernel_t may take every label off again. */
	struct req r;
	struct x_sa_flush { uint8_t proto; } fl = { 0 };
	req_init(&r, MSG_FLUSHSA, NLM_F_ACK, &fl, sizeof(fl));
	int err = nl_talk(nl, &r, NULL, 0);
	CHECK(err == 0, "kernel_t flushes the associations: %d", err);
	req_init(&r, MSG_FLUSHPOLICY, NLM_F_ACK, NULL, 0);
	r.h.len = sizeof(r.h);
	err = nl_talk(nl, &r, NULL, 0);
	CHECK(err == 0, "kernel_t flushes the policies: %d", err);
	CHECK(nl_dump_count(nl, MSG_GETSA) == 0 && nl_dump_count(nl, MSG_GETPOLICY) == 0, "left after the flushes");
	if (!failures)
		printf("%s: passed\n", CHECK_PROGRAM);
	return failures != 0;
}
