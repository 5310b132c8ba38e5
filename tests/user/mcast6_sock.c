/*
 * IPv6 group membership from a program, in a network namespace of its own
 * with "lo" up: joins and leaves through IPV6_JOIN_GROUP, MCAST_JOIN_GROUP
 * and MCAST_JOIN_SOURCE_GROUP with their errors, the groups and sources as
 * /proc/net/igmp6 and /proc/net/mcfilter6 show them, a source filter read
 * back with MCAST_MSFILTER, the listener discovery settings under
 * /proc/sys/net/ipv6, and closing the socket leaving its groups.
 * Prints "mcast6_sock: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHECK_PROGRAM "mcast6_sock"
#include "inet_checks.h"

static void lo_up(void)
{
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK(fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS lo: %s", strerror(errno));
	ifr.ifr_flags |= IFF_UP;
	CHECK(fd >= 0 && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS lo: %s", strerror(errno));
	if (fd >= 0)
		close(fd);
}

/* Whether a line of the file starts with prefix (copied to got when found). */
static int file_has_line(const char *path, const char *prefix, char *got, size_t len)
{
	FILE *f = fopen(path, "r");
	char line[256];
	int found = 0;

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		if (!strncmp(line, prefix, strlen(prefix))) {
			found = 1;
			if (got)
				snprintf(got, len, "%s", line);
			break;
		}
	}
	fclose(f);
	return found;
}

static void first_line(const char *path, char *line, size_t len)
{
	FILE *f = fopen(path, "r");

	line[0] = 0;
	if (!f)
		return;
	if (!fgets(line, (int)len, f))
		line[0] = 0;
	fclose(f);
}

static int join_mreq(int fd, int opt, const char *group, int ifindex)
{
	struct ipv6_mreq m;

	memset(&m, 0, sizeof(m));
	inet_pton(AF_INET6, group, &m.ipv6mr_multiaddr);
	m.ipv6mr_interface = (unsigned int)ifindex;
	return setsockopt(fd, IPPROTO_IPV6, opt, &m, sizeof(m)) < 0 ? -errno : 0;
}

static int group_req_opt(int fd, int opt, const char *group, int ifindex)
{
	struct group_req r;
	struct sockaddr_in6 g = sin6_of(group, 0);

	memset(&r, 0, sizeof(r));
	r.gr_interface = (unsigned int)ifindex;
	memcpy(&r.gr_group, &g, sizeof(g));
	return setsockopt(fd, IPPROTO_IPV6, opt, &r, sizeof(r)) < 0 ? -errno : 0;
}

static int source_req_opt(int fd, int opt, const char *group, const char *source, int ifindex)
{
	struct group_source_req r;
	struct sockaddr_in6 g = sin6_of(group, 0), s = sin6_of(source, 0);

	memset(&r, 0, sizeof(r));
	r.gsr_interface = (unsigned int)ifindex;
	memcpy(&r.gsr_group, &g, sizeof(g));
	memcpy(&r.gsr_source, &s, sizeof(s));
	return setsockopt(fd, IPPROTO_IPV6, opt, &r, sizeof(r)) < 0 ? -errno : 0;
}

static void joins_and_listings(void)
{
	int lo = (int)if_nametoindex("lo");
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	char want[128], got[256];

	CHECK(lo > 0 && fd >= 0, "socket and lo: %s", strerror(errno));
	static const struct {
		const char *name, *group;
		int opt, ifindex_of_lo, want;
	} cases[] = {
		{ "a unicast address", "fe80::1", IPV6_JOIN_GROUP, 1, -EINVAL },
		{ "no such interface", "ff02::abcd", IPV6_JOIN_GROUP, 0, -ENODEV },
		{ "join on lo", "ff02::abcd", IPV6_JOIN_GROUP, 1, 0 },
		{ "joined already", "ff02::abcd", IPV6_JOIN_GROUP, 1, -EADDRINUSE },
		{ "a group request on lo", "ff05::1:3", MCAST_JOIN_GROUP, 1, 0 },
		{ "leaving what was never joined", "ff02::abcf", IPV6_LEAVE_GROUP, 1, -EADDRNOTAVAIL },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int ifindex = cases[i].ifindex_of_lo ? lo : 9999;
		int err = cases[i].opt == MCAST_JOIN_GROUP ? group_req_opt(fd, cases[i].opt, cases[i].group, ifindex)
							   : join_mreq(fd, cases[i].opt, cases[i].group, ifindex);

		CHECK(err == cases[i].want, "%s: %d, want %d", cases[i].name, err, cases[i].want);
	}
	CHECK(source_req_opt(fd, MCAST_JOIN_SOURCE_GROUP, "ff02::abce", "fe80::1", lo) == 0, "join a source");

	snprintf(want, sizeof(want), "%-4d %-15s ff02000000000000000000000000abcd     1 ", lo, "lo");
	CHECK(file_has_line("/proc/net/igmp6", want, got, sizeof(got)) == 1, "igmp6 has no line '%s'", want);
	snprintf(want, sizeof(want), "%-4d %-15s ff050000000000000000000000010003     1 ", lo, "lo");
	CHECK(file_has_line("/proc/net/igmp6", want, NULL, 0) == 1, "igmp6 has no line '%s'", want);
	snprintf(want, sizeof(want), "%-4d %-15s ff020000000000000000000000000001     1 ", lo, "lo");
	CHECK(file_has_line("/proc/net/igmp6", want, NULL, 0) == 1, "igmp6 lacks all-nodes on lo");
	first_line("/proc/net/mcfilter6", got, sizeof(got));
	CHECK(!strcmp(got, "Idx Device                Multicast Address                   Source Address    INC    EXC\n"),
	      "mcfilter6 header '%s'", got);
	snprintf(want, sizeof(want), "%3d %6.6s ff02000000000000000000000000abce fe800000000000000000000000000001 "
		 "     1      0\n", lo, "lo");
	CHECK(file_has_line("/proc/net/mcfilter6", want, NULL, 0) == 1, "mcfilter6 has no line '%s'", want);

	/* The filter read back: include mode, the one source. */
	{
		char buf[GROUP_FILTER_SIZE(4)];
		struct group_filter *gf = (struct group_filter *)buf;
		struct sockaddr_in6 g = sin6_of("ff02::abce", 0);
		socklen_t len = sizeof(buf);

		memset(buf, 0, sizeof(buf));
		gf->gf_interface = (unsigned int)lo;
		memcpy(&gf->gf_group, &g, sizeof(g));
		gf->gf_numsrc = 4;
		CHECK(getsockopt(fd, IPPROTO_IPV6, MCAST_MSFILTER, gf, &len) == 0, "MCAST_MSFILTER: %s",
		      strerror(errno));
		CHECK(len == GROUP_FILTER_SIZE(1), "filter length %u", (unsigned int)len);
		CHECK(gf->gf_fmode == MCAST_INCLUDE && gf->gf_numsrc == 1, "filter mode %u, %u sources", gf->gf_fmode,
		      gf->gf_numsrc);
		char src[INET6_ADDRSTRLEN] = "";
		struct sockaddr_in6 *s = (struct sockaddr_in6 *)&gf->gf_slist[0];

		inet_ntop(AF_INET6, &s->sin6_addr, src, sizeof(src));
		CHECK(s->sin6_family == AF_INET6 && !strcmp(src, "fe80::1"), "filter source %s", src);
		len = GROUP_FILTER_SIZE(0) - 1;
		CHECK(getsockopt(fd, IPPROTO_IPV6, MCAST_MSFILTER, gf, &len) < 0 && errno == EINVAL,
		      "a short filter buffer: %s", strerror(errno));
	}
	/* The socket's groups go with it. */
	close(fd);
	snprintf(want, sizeof(want), "%-4d %-15s ff02000000000000000000000000abcd", lo, "lo");
	CHECK(file_has_line("/proc/net/igmp6", want, NULL, 0) == 0, "igmp6 keeps a closed socket's group");
	snprintf(want, sizeof(want), "%3d %6.6s ff02000000000000000000000000abce", lo, "lo");
	CHECK(file_has_line("/proc/net/mcfilter6", want, NULL, 0) == 0, "mcfilter6 keeps a closed socket's source");
}

static void settings(void)
{
	static const struct {
		const char *path, *want;
	} files[] = {
		{ "/proc/sys/net/ipv6/conf/lo/force_mld_version", "0\n" },
		{ "/proc/sys/net/ipv6/conf/all/mldv1_unsolicited_report_interval", "10000\n" },
		{ "/proc/sys/net/ipv6/conf/default/mldv2_unsolicited_report_interval", "1000\n" },
	};
	char line[64];

	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		first_line(files[i].path, line, sizeof(line));
		CHECK(!strcmp(line, files[i].want), "%s reads '%s'", files[i].path, line);
	}
	/* The listener-discovery limits are the system's, files of the first namespace only. */
	static const char *const global[] = { "/proc/sys/net/ipv6/mld_max_msf", "/proc/sys/net/ipv6/mld_qrv" };
	for (size_t i = 0; i < sizeof(global) / sizeof(global[0]); i++)
		CHECK(access(global[i], F_OK) < 0 && errno == ENOENT, "%s in a second namespace", global[i]);
}

int main(void)
{
	if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0) {
		printf("mcast6_sock: FAIL unshare: %s\n", strerror(errno));
		return 1;
	}
	/* A private /proc shows this namespace's files. */
	mkdir("/proc", 0755);
	if (mount("proc", "/proc", "proc", 0, 0) < 0 && errno != EBUSY) {
		printf("mcast6_sock: FAIL mount proc: %s\n", strerror(errno));
		return 1;
	}
	lo_up();
	printf("mcast6_sock: memberships\n");
	joins_and_listings();
	printf("mcast6_sock: settings\n");
	settings();
	if (failures)
		return 1;
	printf("mcast6_sock: passed\n");
	return 0;
}
