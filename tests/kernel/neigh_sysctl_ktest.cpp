/*
 * The settings directories of the neighbour parameter records, through
 * /proc/sys as a program sees them: the ARP and neighbour-discovery rows of
 * a test device (units, ranges, the queue length in packets and bytes, a new
 * base reachable time drawing the record's reachable time again), the rows
 * a device directory has and the default one adds, default values reaching
 * the devices that never set a row themselves (and not a device once it
 * was given an IPv4 address), and the directories going with the device.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/neighbour.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/inetdevice.h>
#include <varno/rtnetlink.h>
#include <varno/net_namespace.h>
#include <varno/jiffies.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/arp.h>
#include "ktest_procfs.h"
#include "ktest_testnet.h"

namespace {

/* A registered Ethernet-like device of init_net with its IPv4 and IPv6 records; gone at scope end. */
class TestDev {
public:
	TestDev()
	{
		dev_ = alloc_netdev(0, "nst%d", NET_NAME_ENUM, ether_setup);
		if (dev_ && register_netdev(dev_)) {
			free_netdev(dev_);
			dev_ = nullptr;
		}
	}
	~TestDev()
	{
		if (dev_) {
			unregister_netdev(dev_);
			free_netdev(dev_);
		}
	}
	TestDev(const TestDev &) = delete;
	TestDev &operator=(const TestDev &) = delete;
	struct net_device *dev() const { return dev_; }
	struct neigh_parms *parms(int family) const
	{
		RtnlGuard g;
		if (family == AF_INET) {
			struct in_device *in_dev = __in_dev_get_rtnl(dev_);
			return in_dev ? in_dev->arp_parms : nullptr;
		}
		struct inet6_dev *idev = __in6_dev_get(dev_);
		return idev ? idev->nd_parms : nullptr;
	}

private:
	struct net_device *dev_ = nullptr;
};

constexpr int families[] = { AF_INET, AF_INET6 };

const char *family_dir(int family)
{
	return family == AF_INET ? "ipv4" : "ipv6";
}

void row_path(char *path, size_t size, int family, const char *dir, const char *row)
{
	snprintf(path, size, "sys/net/%s/neigh/%s/%s", family_dir(family), dir, row);
}

const char *read_row(int family, const char *dir, const char *row, char *buf, size_t size)
{
	char path[96];

	row_path(path, sizeof(path), family, dir, row);
	return ktest_procfs::read(path, buf, size, true);
}

long write_row(int family, const char *dir, const char *row, const char *text)
{
	char path[96];

	row_path(path, sizeof(path), family, dir, row);
	return ktest_procfs::write(path, text);
}

/* Rows of a device written and read back: the stored slot in ticks, bytes or counts. */
void device_rows_read_and_written(struct ktest *t)
{
	TestDev td;

	KTEST_ASSERT(t, td.dev());
	static const struct {
		const char *name;
		int family;
		const char *row;
		const char *text;
		long written;       /* what the write returns */
		int slot;
		int stored;         /* the slot afterwards (when the write was taken) */
		const char *echo;   /* the row read back */
		const char *other;  /* a second view of the same slot, and what it shows */
		const char *other_text;
	} cases[] = {
		{ "ARP base in seconds", AF_INET, "base_reachable_time", "20\n", 3, NEIGH_VAR_BASE_REACHABLE_TIME,
		  20 * HZ, "20", "base_reachable_time_ms", "20000" },
		{ "ARP base in milliseconds", AF_INET, "base_reachable_time_ms", "15000\n", 6,
		  NEIGH_VAR_BASE_REACHABLE_TIME, 15 * HZ, "15000", "base_reachable_time", "15" },
		{ "ARP retransmit time in hundredths", AF_INET, "retrans_time", "200\n", 4, NEIGH_VAR_RETRANS_TIME,
		  2 * HZ, "200", "retrans_time_ms", "2000" },
		{ "ND retransmit time in ticks", AF_INET6, "retrans_time", "500\n", 4, NEIGH_VAR_RETRANS_TIME, 500,
		  "500", "retrans_time_ms", "2000" },
		{ "ND base in milliseconds", AF_INET6, "base_reachable_time_ms", "12000\n", 6,
		  NEIGH_VAR_BASE_REACHABLE_TIME, 12 * HZ, "12000", "base_reachable_time", "12" },
		{ "queue length in packets", AF_INET, "unres_qlen", "100\n", 4, NEIGH_VAR_QUEUE_LEN_BYTES, 209000,
		  "100", "unres_qlen_bytes", "209000" },
		{ "queue length in bytes", AF_INET6, "unres_qlen_bytes", "65536\n", 6, NEIGH_VAR_QUEUE_LEN_BYTES,
		  65536, "65536", "unres_qlen", "31" },
		{ "probe count", AF_INET6, "ucast_solicit", "7\n", 2, NEIGH_VAR_UCAST_PROBES, 7, "7", nullptr,
		  nullptr },
		{ "stale time in seconds", AF_INET, "gc_stale_time", "90\n", 3, NEIGH_VAR_GC_STALETIME, 90 * HZ, "90",
		  nullptr, nullptr },
		{ "proxy delay in hundredths", AF_INET, "proxy_delay", "50\n", 3, NEIGH_VAR_PROXY_DELAY, HZ / 2, "50",
		  nullptr, nullptr },
		{ "negative count refused", AF_INET6, "mcast_solicit", "-1\n", -EINVAL, NEIGH_VAR_MCAST_PROBES, 0,
		  nullptr, nullptr, nullptr },
		{ "queue beyond an int of bytes refused", AF_INET, "unres_qlen", "1027505\n", -EINVAL,
		  NEIGH_VAR_QUEUE_LEN_BYTES, 0, nullptr, nullptr, nullptr },
		{ "largest queue taken", AF_INET, "unres_qlen", "1027504\n", 8, NEIGH_VAR_QUEUE_LEN_BYTES,
		  1027504 * SKB_TRUESIZE_ETH_FRAME, "1027504", nullptr, nullptr },
	};
	for (const auto &c : cases) {
		struct neigh_parms *p = td.parms(c.family);
		char buf[32];

		KTEST_ASSERT(t, p);
		int before = p->data[c.slot];
		long n = write_row(c.family, td.dev()->name, c.row, c.text);

		KTEST_CASE_EQ(t, c.name, n, c.written);
		if (c.written < 0) {
			KTEST_CASE_EQ(t, c.name, p->data[c.slot], before);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, p->data[c.slot], c.stored);
		KTEST_CASE_EQ(t, c.name, test_bit(c.slot, p->data_state) ? 1 : 0, 1);
		KTEST_CASE_EQ(t, c.name, strcmp(read_row(c.family, td.dev()->name, c.row, buf, sizeof(buf)), c.echo),
			      0);
		if (c.other)
			KTEST_CASE_EQ(t, c.name,
				      strcmp(read_row(c.family, td.dev()->name, c.other, buf, sizeof(buf)), c.other_text),
				      0);
		/* A new base is drawn from at once: half to one and a half of it. */
		if (c.slot == NEIGH_VAR_BASE_REACHABLE_TIME) {
			KTEST_CASE_EQ(t, c.name, p->reachable_time >= c.stored / 2, true);
			KTEST_CASE_EQ(t, c.name, p->reachable_time < c.stored / 2 + c.stored, true);
		}
	}
}

/* A device directory has the sixteen rows of its record; the default one also the table's four. */
void directory_rows(struct ktest *t)
{
	TestDev td;

	KTEST_ASSERT(t, td.dev());
	static const struct {
		const char *row;
		bool on_device;
	} rows[] = {
		{ "mcast_solicit", true }, { "ucast_solicit", true }, { "app_solicit", true },
		{ "mcast_resolicit", true }, { "retrans_time", true }, { "base_reachable_time", true },
		{ "delay_first_probe_time", true }, { "gc_stale_time", true }, { "unres_qlen_bytes", true },
		{ "proxy_qlen", true }, { "anycast_delay", true }, { "proxy_delay", true }, { "locktime", true },
		{ "unres_qlen", true }, { "retrans_time_ms", true }, { "base_reachable_time_ms", true },
		{ "gc_interval", false }, { "gc_thresh1", false }, { "gc_thresh2", false }, { "gc_thresh3", false },
	};
	for (int family : families) {
		for (const auto &r : rows) {
			char buf[32];

			KTEST_CASE_EQ(t, r.row, read_row(family, "default", r.row, buf, sizeof(buf))[0] != 0, true);
			KTEST_CASE_EQ(t, r.row, read_row(family, td.dev()->name, r.row, buf, sizeof(buf))[0] != 0,
				      r.on_device);
		}
	}
	/* The table-wide rows show the table's own values. */
	char buf[32], want[16];

	snprintf(want, sizeof(want), "%d", arp_tbl.gc_thresh3);
	KTEST_EXPECT_STREQ(t, read_row(AF_INET, "default", "gc_thresh3", buf, sizeof(buf)), want);
	snprintf(want, sizeof(want), "%d", nd_tbl.gc_interval / HZ);
	KTEST_EXPECT_STREQ(t, read_row(AF_INET6, "default", "gc_interval", buf, sizeof(buf)), want);
	KTEST_EXPECT_EQ(t, write_row(AF_INET, "default", "gc_thresh1", "-5\n"), (long)-EINVAL);

	/* The directories go with the device. */
	char name[IFNAMSIZ];
	{
		TestDev gone;

		KTEST_ASSERT(t, gone.dev());
		strscpy(name, gone.dev()->name, sizeof(name));
		for (int family : families)
			KTEST_EXPECT(t, read_row(family, name, "ucast_solicit", buf, sizeof(buf))[0] != 0);
	}
	for (int family : families)
		KTEST_EXPECT_STREQ(t, read_row(family, name, "ucast_solicit", buf, sizeof(buf)), "");
}

/* A default value reaches every device of the family that never set the row, and no other. */
void default_values_reach_unset_devices(struct ktest *t)
{
	TestDev a, b;

	KTEST_ASSERT(t, a.dev() && b.dev());
	static const struct {
		const char *name;
		int family;
		const char *row;
		int slot;
		const char *text;
		int stored;
	} cases[] = {
		{ "ARP probe count", AF_INET, "app_solicit", NEIGH_VAR_APP_PROBES, "2\n", 2 },
		{ "ND probe count", AF_INET6, "mcast_resolicit", NEIGH_VAR_MCAST_REPROBES, "4\n", 4 },
		{ "ARP delay in seconds", AF_INET, "delay_first_probe_time", NEIGH_VAR_DELAY_PROBE_TIME, "9\n", 9 * HZ },
	};
	for (const auto &c : cases) {
		struct neigh_parms *pa = a.parms(c.family), *pb = b.parms(c.family);
		struct neigh_parms *dflt = c.family == AF_INET ? &arp_tbl.parms : &nd_tbl.parms;
		KTEST_ASSERT(t, pa && pb);
		char old[32], mine[32], text[40];
		int dflt_before = dflt->data[c.slot];

		read_row(c.family, "default", c.row, old, sizeof(old));
		KTEST_ASSERT(t, old[0]);
		/* b sets the row itself (to what it holds): from now on its value is its own. */
		snprintf(text, sizeof(text), "%s\n", read_row(c.family, b.dev()->name, c.row, mine, sizeof(mine)));
		int b_before = pb->data[c.slot];

		KTEST_CASE_EQ(t, c.name, write_row(c.family, b.dev()->name, c.row, text), (long)strlen(text));
		KTEST_CASE_EQ(t, c.name, write_row(c.family, "default", c.row, c.text), (long)strlen(c.text));
		KTEST_CASE_EQ(t, c.name, dflt->data[c.slot], c.stored);
		KTEST_CASE_EQ(t, c.name, pa->data[c.slot], c.stored);
		KTEST_CASE_EQ(t, c.name, pb->data[c.slot], b_before);
		/* The default goes back to what it was, and so does the device that follows it. */
		snprintf(text, sizeof(text), "%s\n", old);
		KTEST_CASE_EQ(t, c.name, write_row(c.family, "default", c.row, text), (long)strlen(text));
		KTEST_CASE_EQ(t, c.name, dflt->data[c.slot], dflt_before);
		KTEST_CASE_EQ(t, c.name, pa->data[c.slot], dflt_before);
	}
}

/* An interface given an IPv4 address keeps its ARP parameters as they were: a new default passes it by. */
void addressed_interface_keeps_its_arp_rows(struct ktest *t)
{
	TestDev a, b;

	KTEST_ASSERT(t, a.dev() && b.dev());
	struct neigh_parms *pa = a.parms(AF_INET), *pb = b.parms(AF_INET);
	KTEST_ASSERT(t, pa && pb);
	KTEST_ASSERT(t, add_address(&init_net, a.dev()->ifindex, __builtin_bswap32(0x0a4d0101), 24) == 0);

	char old[32], text[40];
	const int before = pa->data[NEIGH_VAR_APP_PROBES];

	read_row(AF_INET, "default", "app_solicit", old, sizeof(old));
	KTEST_ASSERT(t, old[0]);
	snprintf(text, sizeof(text), "%d\n", before + 3);
	KTEST_EXPECT_EQ(t, write_row(AF_INET, "default", "app_solicit", text), (long)strlen(text));
	KTEST_EXPECT_EQ(t, pa->data[NEIGH_VAR_APP_PROBES], before);
	KTEST_EXPECT_EQ(t, pb->data[NEIGH_VAR_APP_PROBES], before + 3);
	snprintf(text, sizeof(text), "%s\n", old);
	KTEST_EXPECT_EQ(t, write_row(AF_INET, "default", "app_solicit", text), (long)strlen(text));
	KTEST_EXPECT_EQ(t, pb->data[NEIGH_VAR_APP_PROBES], before);
}

/* A renamed device's directories take its new name, keeping the values written under the old one. */
void directories_follow_a_rename(struct ktest *t)
{
	TestDev td;

	KTEST_ASSERT(t, td.dev());
	char old_name[IFNAMSIZ], buf[32];

	strscpy(old_name, td.dev()->name, sizeof(old_name));
	for (int family : families)
		KTEST_ASSERT(t, write_row(family, old_name, "app_solicit", "5\n") == 2);
	int err;
	{
		RtnlGuard g;
		err = dev_change_name(td.dev(), "nstrenamed");
	}
	KTEST_ASSERT(t, err == 0);
	for (int family : families) {
		KTEST_EXPECT_STREQ(t, read_row(family, old_name, "app_solicit", buf, sizeof(buf)), "");
		KTEST_EXPECT_STREQ(t, read_row(family, "nstrenamed", "app_solicit", buf, sizeof(buf)), "5");
	}
}

} // namespace

KTEST_SUITE(neigh_sysctl, KTEST_CASE(device_rows_read_and_written), KTEST_CASE(directory_rows),
	    KTEST_CASE(default_values_reach_unset_devices), KTEST_CASE(addressed_interface_keeps_its_arp_rows),
	    KTEST_CASE(directories_follow_a_rename));
