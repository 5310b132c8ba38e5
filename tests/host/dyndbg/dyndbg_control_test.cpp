/*
 * Dynamic debug: the control file (its listing, read in any chunk size, and
 * queries written to it) and the device and network-device messages.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/dynamic_debug.h>
#include <varno/seq_file.h>
#include <varno/device.h>
#include <varno/netdevice.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/slab_host.h"
#include "seq_file/kfile.h"

extern "C" {
// The environment appends each message at the current end of this string, so a test empties it by
// writing a NUL to its first byte.
extern char dyndbg_test_log[1 << 15];
// Rewritten only by a message that carries a dictionary, so text from an earlier message stays
// until a test clears it.
extern char dyndbg_test_dict[256];
}

namespace {

// Bit i belongs to letter i of "pmflt" in listing(): P|M|F is 7 and is shown as pmf.
enum : unsigned { P = 1, M = 2, F = 4, L = 8, T = 16 };

// The tables hold pointers to these sites, and queries change their flags in place, which is why
// tests can set or read flags here directly. The second format has a tab, quotes, CR and LF so
// that the listing has characters to escape.
_ddebug ctl_sites[] = {
	{ "ctl", "alpha", "drivers/ctl/a.c", "hello world\n", 42, 0 },
	{ "ctl", "beta", "drivers/ctl/a.c", "tab\tand \"quote\"\r\n", 50, 0 },
};
_ddebug two_sites[] = {
	{ "two", "gamma", "lib/two.c", "x=%d\n", 7, 0 },
};

const char header[] = "# filename:lineno [module]function flags format\n";

// Builds the expected control file text from the flags of alpha, beta and gamma. The sites appear
// in the order their tables were registered, ctl before two. Special characters of the formats are
// expected as octal escapes, for example a tab as \011.
std::string listing(unsigned a, unsigned b, unsigned g)
{
	auto flags = [](unsigned f) {
		std::string s;
		const char letters[] = "pmflt";
		for (int i = 0; i < 5; i++)
			if (f & (1u << i))
				s += letters[i];
		// A site without flags is shown as "=_", not as an empty field: 0 gives "_", while 24
		// gives "lt".
		return s.empty() ? std::string("_") : s;
	};
	return std::string(header) +
	       "drivers/ctl/a.c:42 [ctl]alpha =" + flags(a) + " \"hello world\\012\"\n" +
	       "drivers/ctl/a.c:50 [ctl]beta =" + flags(b) +
	       " \"tab\\011and \\042quote\\042\\015\\012\"\n" +
	       "lib/two.c:7 [two]gamma =" + flags(g) + " \"x=%d\\012\"\n";
}

class DyndbgControlTest : public ::testing::Test {
protected:
	KFile kf;

	void SetUp() override
	{
		// The sites are static, so flags set by one test would otherwise still be there in the
		// next.
		for (auto &s : ctl_sites)
			s.flags = 0;
		two_sites[0].flags = 0;
		ASSERT_EQ(ddebug_add_module(ctl_sites, 2, "ctl"), 0);
		ASSERT_EQ(ddebug_add_module(two_sites, 1, "two"), 0);
		dyndbg_test_log[0] = '\0';
		ASSERT_EQ(kfile_open(kf.f(), &ddebug_proc_fops), 0);
	}
	void TearDown() override
	{
		// Releasing the file and removing the tables must come before the count of live objects,
		// which would otherwise include their allocations.
		EXPECT_EQ(kfile_release(kf.f()), 0);
		ddebug_remove_module("ctl");
		ddebug_remove_module("two");
		// Just one test registers "empty", so the result is ignored: elsewhere there is no such
		// table to remove.
		ddebug_remove_module("empty");
		EXPECT_EQ(slab_host_live_objects(), 0);
	}
	// Rewinds the open file and reads it to the end in pieces of at most chunk bytes. An error
	// also ends the loop, after it has been recorded as a failure, so a broken read cannot spin
	// forever.
	std::string read_all(size_t chunk)
	{
		std::string out;
		std::vector<char> buf(chunk);
		EXPECT_EQ(kfile_llseek(kf.f(), 0, 0), 0);
		for (;;) {
			ssize_t r = kfile_read(kf.f(), buf.data(), chunk);
			EXPECT_GE(r, 0);
			if (r <= 0)
				return out;
			out.append(buf.data(), (size_t)r);
		}
	}
	// The size leaves out the string's terminating NUL; the environment's memdup_user_nul() adds
	// one to the copy.
	ssize_t write(const std::string &q)
	{
		return kfile_write(kf.f(), q.data(), q.size());
	}
};

TEST_F(DyndbgControlTest, ListingHasAHeaderAndOneLinePerSite)
{
	ctl_sites[1].flags = P | M | F;
	two_sites[0].flags = L | T;
	// Chunks of 1 and 5 bytes split every line over several reads, so the position inside a line
	// must survive between calls; 4096 bytes hold the whole listing.
	for (size_t chunk : { (size_t)1, (size_t)5, (size_t)64, (size_t)4096 }) {
		SCOPED_TRACE(chunk);
		EXPECT_EQ(read_all(chunk), listing(0, P | M | F, L | T));
	}
}

TEST_F(DyndbgControlTest, TablesWithoutSitesAreSkipped)
{
	// Removing "two" and adding it again after "empty" puts the table without sites between two
	// filled ones, so the listing has to step over it rather than end there.
	ddebug_remove_module("two");
	ASSERT_EQ(ddebug_add_module(two_sites, 0, "empty"), 0);
	ASSERT_EQ(ddebug_add_module(two_sites, 1, "two"), 0);
	EXPECT_EQ(read_all(100), listing(0, 0, 0));
}

TEST_F(DyndbgControlTest, WrittenQueriesChangeTheListing)
{
	// The rows build on each other: flags are not reset, and a, b and g are the state after all
	// queries so far. In "bad +p; -p" the first query fails but the second still runs, so alpha
	// goes from P|M|F to M|F although the write returns -EINVAL.
	const struct {
		const char *query;
		ssize_t ret; /* 0: the length of the query */
		unsigned a, b, g;
	} cases[] = {
		{ "func alpha +p", 0, P, 0, 0 },
		{ "module ctl +mf\n", 0, P | M | F, M | F, 0 },
		{ "func gamma =pt ; func beta -f", 0, P | M | F, M, P | T },
		{ "nonsense +p", -EINVAL, P | M | F, M, P | T },
		{ "bad +p; -p", -EINVAL, M | F, M, T },
		{ "# nothing but a comment", 0, M | F, M, T },
	};
	loff_t pos = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.query);
		kf.pos() = pos;
		ssize_t r = write(c.query);
		EXPECT_EQ(r, c.ret ? c.ret : (ssize_t)std::strlen(c.query));
		/* A successful write moves the position by its length. */
		if (r > 0)
			pos += r;
		// A failed write must leave the position where it was, here 0.
		EXPECT_EQ(kf.pos(), pos);
		EXPECT_EQ(read_all(4096), listing(c.a, c.b, c.g));
		// read_all() has moved the position to the end of the listing, so it is set back for the
		// next write.
		pos = kf.pos() = 0;
	}
}

TEST_F(DyndbgControlTest, WriteSizeLimits)
{
	EXPECT_EQ(write(""), 0);
	EXPECT_EQ(kf.pos(), 0);

	/* One page less a byte is accepted: a query padded with blanks. */
	std::string q = "func alpha +p";
	// With the terminating NUL the copy takes 4096 bytes, exactly one page.
	q.resize(4095, ' ');
	EXPECT_EQ(write(q), 4095);
	EXPECT_EQ(ctl_sites[0].flags, P);

	q.resize(4096, ' ');
	dyndbg_test_log[0] = '\0';
	EXPECT_EQ(write(q), -E2BIG);
	EXPECT_NE(std::string(dyndbg_test_log)
			  .find("dynamic_debug:ddebug_proc_write: expected <4096 bytes into control\n"),
		  std::string::npos)
		<< dyndbg_test_log;

	// The first allocation from here on fails, so the written text cannot be copied and no query
	// runs; beta's flags stay 0.
	SlabHostFailAfter fail(0);
	EXPECT_EQ(write("func beta +p"), -ENOMEM);
	EXPECT_EQ(ctl_sites[1].flags, 0u);
}

TEST(DyndbgControlOpen, OpenFailsCleanlyWithoutMemory)
{
	// n is the number of allocations that succeed first, so the open fails at its first and then
	// at its second one. In the second round the object already allocated has to be freed again.
	for (long n : { 0L, 1L }) {
		SlabHostFailAfter fail(n);
		KFile f;
		EXPECT_EQ(kfile_open(f.f(), &ddebug_proc_fops), -ENOMEM);
		EXPECT_EQ(f.priv(), nullptr);
	}
	EXPECT_EQ(slab_host_live_objects(), 0);
}

// Passes a descriptor straight to the message functions; no table is registered, since printing
// needs only the site itself.
class DyndbgDeviceTest : public ::testing::Test {
protected:
	_ddebug site = { "drv", "probe", "drivers/x/drv.c", "f", 12, P };
	struct device_driver drv = { "e1000" };
	struct bus_type bus = { "pci" };
	struct device dev = {};

	void SetUp() override
	{
		dev.init_name = "0000:00:03.0";
		dyndbg_test_log[0] = '\0';
		dyndbg_test_dict[0] = '\0';
	}
	std::string log() const { return dyndbg_test_log; }
};

TEST_F(DyndbgDeviceTest, DeviceMessages)
{
	// The driver's name is preferred, then the bus name; with neither, an empty name leaves the
	// blank after "<7>". A dictionary is expected only when the device has a bus. For a null
	// device even the site prefix is left out, though F is set.
	const struct {
		bool driver, bus, null_dev;
		unsigned flags;
		const char *want, *dict;
	} cases[] = {
		{ true, true, false, P, "<7>e1000 0000:00:03.0: up 3\n",
		  "SUBSYSTEM=pci|DEVICE=+pci:0000:00:03.0" },
		{ false, true, false, P, "<7>pci 0000:00:03.0: up 3\n",
		  "SUBSYSTEM=pci|DEVICE=+pci:0000:00:03.0" },
		{ false, false, false, P, "<7> 0000:00:03.0: up 3\n", "" },
		{ true, false, false, P | F | L, "<7>probe:12: e1000 0000:00:03.0: up 3\n", "" },
		{ false, false, true, P | F, "<7>(NULL device *): up 3\n", "" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		dyndbg_test_log[0] = '\0';
		dyndbg_test_dict[0] = '\0';
		dev.driver = c.driver ? &drv : nullptr;
		dev.bus = c.bus ? &bus : nullptr;
		site.flags = c.flags;
		__dynamic_dev_dbg(&site, c.null_dev ? nullptr : &dev, "up %d\n", 3);
		EXPECT_EQ(log(), c.want);
		EXPECT_STREQ(dyndbg_test_dict, c.dict);
	}
}

TEST_F(DyndbgDeviceTest, NetworkDeviceMessages)
{
	struct net_device nd = {};
	// A name that is empty or still holds a '%' counts as unnamed. A registered device gets no
	// state suffix, and a state outside the known ones, such as 9, reads "(unknown)".
	const struct {
		const char *name;
		int reg_state;
		bool parent, null_dev;
		const char *want;
	} cases[] = {
		{ "eth0", NETREG_REGISTERED, true, false, "<7>e1000 0000:00:03.0 eth0: link 1\n" },
		{ "eth0", NETREG_UNINITIALIZED, true, false,
		  "<7>e1000 0000:00:03.0 eth0 (uninitialized): link 1\n" },
		{ "eth%d", NETREG_REGISTERED, true, false,
		  "<7>e1000 0000:00:03.0 (unnamed net_device): link 1\n" },
		{ "", NETREG_UNREGISTERING, false, false, "<7>(unnamed net_device) (unregistering): link 1\n" },
		{ "lo", NETREG_UNREGISTERED, false, false, "<7>lo (unregistered): link 1\n" },
		{ "lo", NETREG_RELEASED, false, false, "<7>lo (released): link 1\n" },
		{ "lo", NETREG_DUMMY, false, false, "<7>lo (dummy): link 1\n" },
		{ "lo", 9, false, false, "<7>lo (unknown): link 1\n" },
		{ "lo", 0, false, true, "<7>(NULL net_device): link 1\n" },
	};
	dev.driver = &drv;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		dyndbg_test_log[0] = '\0';
		// strncpy fills the rest of the array with NULs, so nothing of a longer name from the row
		// before remains.
		std::strncpy(nd.name, c.name, sizeof(nd.name));
		nd.reg_state = (u8)c.reg_state;
		nd.dev.parent = c.parent ? &dev : nullptr;
		__dynamic_netdev_dbg(&site, c.null_dev ? nullptr : &nd, "link %d\n", 1);
		EXPECT_EQ(log(), c.want);
	}

	/* With a parent the site prefix comes first; without one it is not shown. */
	site.flags = P | M;
	std::strcpy(nd.name, "eth1");
	nd.reg_state = NETREG_REGISTERED;
	nd.dev.parent = &dev;
	dyndbg_test_log[0] = '\0';
	__dynamic_netdev_dbg(&site, &nd, "x\n");
	EXPECT_EQ(log(), "<7>drv: e1000 0000:00:03.0 eth1: x\n");
	nd.dev.parent = nullptr;
	dyndbg_test_log[0] = '\0';
	__dynamic_netdev_dbg(&site, &nd, "x\n");
	EXPECT_EQ(log(), "<7>eth1: x\n");
}

} // namespace
