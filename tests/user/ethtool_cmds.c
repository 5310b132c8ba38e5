/*
 * The device control interface as a program sees it: SIOCETHTOOL commands
 * against the test's devices etht0 (a full settings table), etht1 (whose
 * driver refuses to begin), etht2 (told how to blink, with a PHY), etht3
 * (no table) and lo: who may run what, the records each command moves, chunked
 * EEPROM access, string sets, dumps, tunables and identify.
 */
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <net/if.h>

#include "../../include/uapi/varno/ethtool.h"

#ifndef SIOCETHTOOL
#define SIOCETHTOOL 0x8946
#endif

/* Failed checks of this process. A forked child has its own copy, so children report through their
   exit status instead. */
static int failures;

/* Reports a failed check and returns, so the checks after it still run; main turns the count into
   exit status 1. */
static void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("ethtool_cmds: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

/* The message arguments are evaluated after the condition and only when it is false, so they can
   print values that the command in the condition has just stored. */
#define CHECK(cond, ...)                  \
	do {                              \
		if (!(cond))              \
			fail(__VA_ARGS__); \
	} while (0)

/* Opened by main before the first group runs and inherited by the forked children; every command
   goes through it. */
static int sock = -1;

/* One command: 0 or -errno. */
static int etool(const char *dev, void *buf)
{
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	/* Copying at most IFNAMSIZ - 1 bytes into the zeroed structure keeps the name terminated. */
	strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
	/* The record serves both ways: the kernel takes the command number from its first 32 bits and
	   writes the answer back into the same memory. */
	ifr.ifr_data = buf;
	/* A positive result is flattened to 0 here, which is why features() calls ioctl itself where
	   it expects 1. */
	return ioctl(sock, SIOCETHTOOL, &ifr) < 0 ? -errno : 0;
}

/* Runs a command whose record is one number, for getting and setting alike. out is stored even
   when the command fails, so callers test the return code before they trust the value. */
static int value_cmd(const char *dev, u32 cmd, u32 data, u32 *out)
{
	struct ethtool_value v = { cmd, data };
	int rc = etool(dev, &v);
	if (out)
		*out = v.data;
	return rc;
}

/* Who may run what: a table run as administrator and as an unprivileged user. */
struct perm_row {
	/* The first two words of the record. sub matters to the per-queue rows, where it is the
	   sub-command; the other rows leave it 0. */
	u32 cmd, sub;
	/* Expected results in the form etool gives them, 0 or -errno. */
	int as_root, as_user;
};

static void permissions(void)
{
	static const struct perm_row rows[] = {
		{ ETHTOOL_GDRVINFO, 0, 0, 0 },
		{ ETHTOOL_GLINK, 0, 0, 0 },
		{ ETHTOOL_GMSGLVL, 0, 0, 0 },
		{ ETHTOOL_GWOL, 0, 0, -EPERM },
		{ ETHTOOL_GEEPROM, 0, -EINVAL, -EPERM }, /* len 0 is refused, after the right */
		{ ETHTOOL_SMSGLVL, 0, 0, -EPERM },
		{ 0x35, 0, -EOPNOTSUPP, -EPERM },
		{ 0x00, 0, -EOPNOTSUPP, -EPERM },
		{ 0x4e, 0, -EOPNOTSUPP, -EPERM },
		/* Per-queue is judged by its sub-command (no queue selected: nothing done). */
		{ ETHTOOL_PERQUEUE, ETHTOOL_GCOALESCE, 0, 0 },
		{ ETHTOOL_PERQUEUE, ETHTOOL_SCOALESCE, 0, -EPERM },
	};
	/* Pass 0 keeps the identity the program was started with, pass 1 becomes user 1000. Each pass
	   runs in a child because the parent must keep its rights for the groups that follow. */
	for (int pass = 0; pass < 2; pass++) {
		pid_t pid = fork();
		if (pid == 0) {
			/* The group has to change first: once the user id is no longer root's, setgid would be
			   refused. Status 20 tells this failure from a mismatch, which exits with 1. */
			if (pass && (setgid(1000) || setuid(1000)))
				_exit(20);
			for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
				/* A fresh 4096-byte record for each row, as the previous command may have written
				   into its own. The words after the first two are zero, which gives the EEPROM row
				   its length 0 and the per-queue rows their empty queue mask. */
				u32 buf[1024] = { rows[i].cmd, rows[i].sub };
				int want = pass ? rows[i].as_user : rows[i].as_root;
				int got = etool("etht0", buf);
				/* The child prints the mismatch itself, since raising failures here would be lost
				   with its memory. The first mismatch ends the pass. */
				if (got != want) {
					printf("ethtool_cmds: FAIL command %#x (%s): %d, expected %d\n", rows[i].cmd,
					       pass ? "user" : "root", got, want);
					_exit(1);
				}
			}
			_exit(0);
		}
		int st = 0;
		waitpid(pid, &st, 0);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "permission pass %d ended with %#x", pass, st);
	}
	/* A device that does not exist. */
	struct ethtool_value v = { ETHTOOL_GLINK, 0 };
	CHECK(etool("nosuchdev0", &v) == -ENODEV, "missing device");
	/* Address 8 lies in the unmapped first page, so not even the command number can be read. */
	CHECK(etool("etht0", (void *)8) == -EFAULT, "unreadable buffer");
	printf("ethtool_cmds: permissions\n");
}

/* Settings are checked by a round trip on etht0: set, wipe the record, get, compare. The wipe
   matters, because otherwise the values just sent could pass for an answer. */
static void driver_records(void)
{
	struct ethtool_drvinfo info = { .cmd = ETHTOOL_GDRVINFO };
	CHECK(etool("etht0", &info) == 0, "drvinfo");
	CHECK(!strcmp(info.driver, "ethtest") && !strcmp(info.version, "2.0") && !strcmp(info.bus_info, "virtual"),
	      "drvinfo names %s %s %s", info.driver, info.version, info.bus_info);
	/* These counts agree with what later commands return: two self-test results, three statistics,
	   ten register bytes and the 10000 EEPROM bytes that eeprom() reads. */
	CHECK(info.testinfo_len == 2 && info.n_stats == 3 && info.n_priv_flags == 1 && info.regdump_len == 10 &&
		      info.eedump_len == 10000,
	      "drvinfo counts %u %u %u %u %u", info.testinfo_len, info.n_stats, info.n_priv_flags, info.regdump_len,
	      info.eedump_len);

	/* Registers: the length asked for is cut to the driver's. */
	struct {
		struct ethtool_regs h;
		u8 data[64];
	} regs = { { ETHTOOL_GREGS, 0, 64 }, { 0 } };
	/* The fill shows where the answer ends. 64 bytes are asked for and the driver has 10, so
	   data[9] is 0xa9 while data[10] must still be 0x55. */
	memset(regs.data, 0x55, sizeof(regs.data));
	CHECK(etool("etht0", &regs) == 0, "regs");
	CHECK(regs.h.version == 7 && regs.h.len == 10 && regs.data[0] == 0xa0 && regs.data[9] == 0xa9 &&
		      regs.data[10] == 0x55,
	      "regs %u %u %#x %#x %#x", regs.h.version, regs.h.len, regs.data[0], regs.data[9], regs.data[10]);

	u32 out = 0;
	CHECK(value_cmd("etht0", ETHTOOL_SMSGLVL, 0x1234, NULL) == 0, "set msglevel");
	CHECK(value_cmd("etht0", ETHTOOL_GMSGLVL, 0, &out) == 0 && out == 0x1234, "msglevel %#x", out);
	CHECK(value_cmd("etht0", ETHTOOL_GLINK, 0, &out) == 0 && out == 1, "link of a running device %u", out);
	CHECK(value_cmd("etht0", ETHTOOL_NWAY_RST, 0, NULL) == 0, "nway reset");
	/* The device has one private flag, bit 0. The value 2 names bit 1 and is refused, the value 1
	   is taken. */
	CHECK(value_cmd("etht0", ETHTOOL_SPFLAGS, 2, NULL) == -EINVAL, "set pflags result");
	CHECK(value_cmd("etht0", ETHTOOL_SPFLAGS, 1, NULL) == 0, "set pflags");

	struct ethtool_wolinfo wol = { .cmd = ETHTOOL_SWOL, .wolopts = 0x20 };
	CHECK(etool("etht0", &wol) == 0, "set wol");
	/* This refused request must leave the earlier 0x20 in force, which the get below confirms. */
	wol.wolopts = 0x40;
	CHECK(etool("etht0", &wol) == -EINVAL, "set wol refused");
	/* Filled with ones, so that supported and wolopts can only be right if the command wrote them. */
	memset(&wol, 0xff, sizeof(wol));
	wol.cmd = ETHTOOL_GWOL;
	CHECK(etool("etht0", &wol) == 0 && wol.cmd == ETHTOOL_GWOL && wol.supported == 0x20 && wol.wolopts == 0x20,
	      "get wol %#x %#x %#x", wol.cmd, wol.supported, wol.wolopts);

	struct ethtool_coalesce ec = { .cmd = ETHTOOL_SCOALESCE, .rx_coalesce_usecs = 33, .rate_sample_interval = 9 };
	CHECK(etool("etht0", &ec) == 0, "set coalesce");
	memset(&ec, 0, sizeof(ec));
	ec.cmd = ETHTOOL_GCOALESCE;
	CHECK(etool("etht0", &ec) == 0 && ec.rx_coalesce_usecs == 33 && ec.rate_sample_interval == 9,
	      "coalesce %u %u", ec.rx_coalesce_usecs, ec.rate_sample_interval);

	/* Ring sizes are the driver's to check: above the maxima passes through. */
	struct ethtool_ringparam ring = { .cmd = ETHTOOL_SRINGPARAM, .rx_pending = 1000, .tx_pending = 64 };
	CHECK(etool("etht0", &ring) == 0, "set ring");
	memset(&ring, 0, sizeof(ring));
	ring.cmd = ETHTOOL_GRINGPARAM;
	/* rx_max_pending comes back as 512 next to the 1000 that was set, which shows that nothing
	   clamped the request on its way. */
	CHECK(etool("etht0", &ring) == 0 && ring.rx_pending == 1000 && ring.tx_pending == 64 && ring.rx_max_pending == 512,
	      "ring %u %u %u", ring.rx_pending, ring.tx_pending, ring.rx_max_pending);

	/* The values after the command are autoneg 1, rx_pause 0 and tx_pause 1. The two directions
	   differ so that a swap would be noticed. */
	struct ethtool_pauseparam pause = { ETHTOOL_SPAUSEPARAM, 1, 0, 1 };
	CHECK(etool("etht0", &pause) == 0, "set pause");
	memset(&pause, 0, sizeof(pause));
	pause.cmd = ETHTOOL_GPAUSEPARAM;
	CHECK(etool("etht0", &pause) == 0 && pause.autoneg == 1 && pause.tx_pause == 1 && pause.rx_pause == 0,
	      "pause");

	struct ethtool_eee eee = { .cmd = ETHTOOL_SEEE, .eee_enabled = 1, .tx_lpi_timer = 77 };
	CHECK(etool("etht0", &eee) == 0, "set eee");
	memset(&eee, 0, sizeof(eee));
	eee.cmd = ETHTOOL_GEEE;
	/* supported was not part of the request above; the 8 is the driver's own answer. */
	CHECK(etool("etht0", &eee) == 0 && eee.eee_enabled == 1 && eee.tx_lpi_timer == 77 && eee.supported == 8,
	      "eee");

	/* Self-test results and statistics come with their counts. */
	struct {
		struct ethtool_test h;
		u64 data[4];
	} test = { { .cmd = ETHTOOL_TEST }, { 0 } };
	/* len goes in as 0 and comes back as the number of results, 2, of the four that data has room
	   for. */
	CHECK(etool("etht0", &test) == 0 && test.h.len == 2 && test.h.flags == 2 && test.data[1] == 1, "self test");
	struct {
		struct ethtool_stats h;
		u64 data[4];
	} stats = { { .cmd = ETHTOOL_GSTATS }, { 0 } };
	CHECK(etool("etht0", &stats) == 0 && stats.h.n_stats == 3 && stats.data[0] == 10 && stats.data[2] == 30,
	      "stats");

	/* The permanent address needs room for it. */
	struct {
		struct ethtool_perm_addr h;
		u8 data[32];
	} pa = { { ETHTOOL_GPERMADDR, 0 }, { 0 } };
	memset(pa.data, 0x77, sizeof(pa.data));
	/* With size 0 the command fails and writes no byte of the address, as the remaining 0x77
	   shows. Given 32 bytes of room, it succeeds and reports the 6 it used. */
	CHECK(etool("etht0", &pa) == -525 && pa.data[0] == 0x77, "perm addr without room");
	pa.h.size = 32;
	CHECK(etool("etht0", &pa) == 0 && pa.h.size == 6 && pa.data[0] == 0x02 && pa.data[5] == 0x41,
	      "perm addr %u %#x", pa.h.size, pa.data[5]);

	/* A flash request's file name is cut at its last byte; reset clears what the driver reset. */
	struct ethtool_flash fl = { ETHTOOL_FLASHDEV, 0, { 0 } };
	/* Every byte is set, so the name arrives without a terminator. */
	memset(fl.data, 'f', sizeof(fl.data));
	CHECK(etool("etht0", &fl) == 0, "flash");
	/* Bits 0 and 1 are asked for. The driver resets what bit 0 stands for and clears it, so 0x2 is
	   what was left undone. */
	CHECK(value_cmd("etht0", ETHTOOL_RESET, 0x3, &out) == 0 && out == 0x2, "reset %#x", out);
	printf("ethtool_cmds: driver records\n");
}

static void eeprom(void)
{
	/* Static, as the record with its 10000 data bytes is large for a stack. The requests below
	   reuse it, so each one sets the whole header again. */
	static struct {
		struct ethtool_eeprom h;
		u8 data[10000];
	} ee;
	/* Range checks against 10000 bytes. 9000 + 1001 ends one byte too far; 0xfffffff0 + 0x20 wraps
	   to 0x10 in 32 bits and must not pass as a small end; 9999 + 1 ends exactly at the limit and
	   is allowed. */
	struct row {
		u32 offset, len;
		int rc;
	} rows[] = {
		{ 0, 0, -EINVAL },
		{ 9000, 1001, -EINVAL },
		{ 0xfffffff0u, 0x20, -EINVAL },
		{ 9999, 1, 0 },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		ee.h = (struct ethtool_eeprom){ ETHTOOL_GEEPROM, 0, rows[i].offset, rows[i].len };
		CHECK(etool("etht0", &ee) == rows[i].rc, "eeprom row %u", i);
	}
	/* The whole EEPROM in one request: the header reports all of it. */
	ee.h = (struct ethtool_eeprom){ ETHTOOL_GEEPROM, 0, 0, 10000 };
	CHECK(etool("etht0", &ee) == 0, "eeprom read");
	/* Wrong bytes are counted, so a bad read gives one message and not thousands. Byte i holds the
	   low 8 bits of i * 7: byte 100 is 700 mod 256 = 188. */
	int bad = 0;
	for (unsigned i = 0; i < 10000; i++)
		bad += ee.data[i] != (u8)(i * 7);
	CHECK(!bad && ee.h.len == 10000 && ee.h.offset == 0 && ee.h.magic == 0x5a5a, "eeprom contents (%d bad)", bad);

	/* Writing the second half, then reading across the boundary. */
	ee.h = (struct ethtool_eeprom){ ETHTOOL_SEEPROM, 0, 5000, 5000 };
	/* The data always starts at data[0], whatever the offset in the header. This changes bytes
	   5000 to 9999 for good, so the pattern check above has to come first. */
	memset(ee.data, 0x33, 5000);
	CHECK(etool("etht0", &ee) == 0, "eeprom write");
	ee.h = (struct ethtool_eeprom){ ETHTOOL_GEEPROM, 0, 4999, 2 };
	/* Byte 4999 still has the old pattern, 34993 mod 256 = 0xb1, and byte 5000 has the new value. */
	CHECK(etool("etht0", &ee) == 0 && ee.data[0] == (u8)(4999 * 7) && ee.data[1] == 0x33 && ee.h.offset == 4999 &&
		      ee.h.len == 2,
	      "eeprom after write");

	/* The module's EEPROM goes the same way over the module's length. */
	struct ethtool_modinfo mi = { .cmd = ETHTOOL_GMODULEINFO };
	CHECK(etool("etht0", &mi) == 0 && mi.type == 1 && mi.eeprom_len == 256, "module info");
	ee.h = (struct ethtool_eeprom){ ETHTOOL_GMODULEEEPROM, 0, 16, 4 };
	/* The module's byte at offset n is 0xff - n: offset 16 gives 0xef and offset 19 gives 0xec. */
	CHECK(etool("etht0", &ee) == 0 && ee.data[0] == 0xef && ee.data[3] == 0xec, "module eeprom");
	ee.h = (struct ethtool_eeprom){ ETHTOOL_GMODULEEEPROM, 0, 250, 7 };
	/* 250 + 7 = 257, one past the module's 256 bytes. */
	CHECK(etool("etht0", &ee) == -EINVAL, "module eeprom past its end");
	printf("ethtool_cmds: eeprom\n");
}

static void strings(void)
{
	/* The request carries no room for strings to the kernel: len goes in as 0 and comes back as
	   the count. The buffer must therefore hold the largest set asked for, the 48 feature names. */
	static struct {
		struct ethtool_gstrings h;
		char data[64][ETH_GSTRING_LEN];
	} gs;
	gs.h = (struct ethtool_gstrings){ ETHTOOL_GSTRINGS, ETH_SS_STATS, 0 };
	CHECK(etool("etht0", &gs) == 0 && gs.h.len == 3 && !strcmp(gs.data[0], "rx frames") && !strcmp(gs.data[2], "drops"),
	      "stat strings");
	gs.h = (struct ethtool_gstrings){ ETHTOOL_GSTRINGS, ETH_SS_FEATURES, 0 };
	/* A name's index is its feature's bit number: rx-gro at 14 is the bit that features() switches
	   off. Bit 2 has an empty name, and the last name, 47, explains why bit 48 is refused there. */
	CHECK(etool("etht0", &gs) == 0 && gs.h.len == 48 && !strcmp(gs.data[0], "tx-scatter-gather") &&
		      gs.data[2][0] == 0 && !strcmp(gs.data[14], "rx-gro") && !strcmp(gs.data[47], "hw-tc-offload"),
	      "feature strings");
	gs.h = (struct ethtool_gstrings){ ETHTOOL_GSTRINGS, ETH_SS_RSS_HASH_FUNCS, 0 };
	/* etht3 has no settings table, yet this set is still answered. */
	CHECK(etool("etht3", &gs) == 0 && gs.h.len == 2 && !strcmp(gs.data[1], "xor"), "hash function strings");
	gs.h = (struct ethtool_gstrings){ ETHTOOL_GSTRINGS, ETH_SS_TUNABLES, 0 };
	CHECK(etool("etht0", &gs) == 0 && gs.h.len == 3 && !strcmp(gs.data[1], "rx-copybreak"), "tunable strings");
	gs.h = (struct ethtool_gstrings){ ETHTOOL_GSTRINGS, ETH_SS_PHY_STATS, 0 };
	CHECK(etool("etht0", &gs) == -EOPNOTSUPP, "phy strings without a phy");

	/* Counts of the sets asked for, only of those the device knows. */
	struct {
		struct ethtool_sset_info h;
		u32 data[8];
	} si;
	memset(&si, 0xee, sizeof(si));
	si.h.cmd = ETHTOOL_GSSET_INFO;
	si.h.sset_mask = (1 << ETH_SS_STATS) | (1 << ETH_SS_NTUPLE_FILTERS) | (1 << ETH_SS_FEATURES);
	/* Three sets are asked for and the unknown one disappears from the mask. The counts are packed
	   without a gap, 3 for the statistics and then 48 for the features, so data[2] keeps its fill. */
	CHECK(etool("etht0", &si) == 0 && si.h.sset_mask == ((1 << ETH_SS_STATS) | (1 << ETH_SS_FEATURES)) &&
		      si.data[0] == 3 && si.data[1] == 48 && si.data[2] == 0xeeeeeeee && si.h.reserved == 0,
	      "sset info %#llx %u %u", (unsigned long long)si.h.sset_mask, si.data[0], si.data[1]);
	memset(&si, 0xee, sizeof(si));
	si.h.cmd = ETHTOOL_GSSET_INFO;
	si.h.sset_mask = 0;
	/* The return value alone would not show that nothing was written; the untouched reserved field
	   does. */
	CHECK(etool("etht0", &si) == 0 && si.h.reserved == 0xeeeeeeee, "empty sset mask writes nothing");
	printf("ethtool_cmds: strings and counts\n");
}

static void dumps_and_tunables(void)
{
	struct {
		struct ethtool_dump h;
		u8 data[128];
	} d;
	memset(&d, 0, sizeof(d));
	d.h.cmd = ETHTOOL_GET_DUMP_FLAG;
	/* The flag query gives the full length, 100. The data request below asks for 40 of it and must
	   stop there: data[39] is written, data[40] keeps 0xcc. */
	CHECK(etool("etht0", &d) == 0 && d.h.len == 100 && d.h.flag == 3, "dump flag");
	d.h = (struct ethtool_dump){ ETHTOOL_GET_DUMP_DATA, 0, 0, 0 };
	CHECK(etool("etht0", &d) == -EFAULT, "dump data of length 0");
	d.h = (struct ethtool_dump){ ETHTOOL_GET_DUMP_DATA, 0, 0, 40 };
	memset(d.data, 0xcc, sizeof(d.data));
	CHECK(etool("etht0", &d) == 0 && d.h.len == 40 && d.data[39] == 39 && d.data[40] == 0xcc, "dump data");
	d.h = (struct ethtool_dump){ ETHTOOL_SET_DUMP, 0, 4, 0 };
	CHECK(etool("etht0", &d) == -EINVAL, "set dump refused");

	/* The value must follow the header directly, and the header's type and length have to describe
	   it: here U32 and 4 bytes. */
	struct {
		struct ethtool_tunable h;
		u32 value;
	} tu = { { ETHTOOL_STUNABLE, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4 }, 256 };
	CHECK(etool("etht0", &tu) == 0, "set tunable");
	tu.value = 0;
	tu.h.cmd = ETHTOOL_GTUNABLE;
	CHECK(etool("etht0", &tu) == 0 && tu.value == 256, "get tunable %u", tu.value);
	/* One wrong header field per row: a type that does not fit 4 bytes, a length that does not fit
	   U32, the unspecified id, and id 3, the first beyond the three tunables named in strings(). */
	static const struct ethtool_tunable bad[] = {
		{ ETHTOOL_GTUNABLE, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U16, 4 },
		{ ETHTOOL_GTUNABLE, ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 8 },
		{ ETHTOOL_GTUNABLE, ETHTOOL_ID_UNSPEC, ETHTOOL_TUNABLE_U32, 4 },
		{ ETHTOOL_STUNABLE, 3, ETHTOOL_TUNABLE_U32, 4 },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		tu.h = bad[i];
		CHECK(etool("etht0", &tu) == -EINVAL, "bad tunable %u", i);
	}

	/* Time stamping: the default answer of a driver without its own. */
	struct ethtool_ts_info ts = { .cmd = ETHTOOL_GET_TS_INFO };
	CHECK(etool("etht0", &ts) == 0 && ts.so_timestamping == 0x18 && ts.phc_index == -1, "ts info %#x",
	      ts.so_timestamping);
	printf("ethtool_cmds: dumps and tunables\n");
}

/* Seconds on the monotonic clock, so that setting the wall clock cannot disturb a measured
   duration. */
static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static void identify(void)
{
	/* One identify at a time: a second one while etht0 blinks is refused. */
	pid_t pid = fork();
	/* The command blocks while the device blinks, so a child runs it and the parent is free to try
	   a second one. One second is asked for; 0.9 is the least accepted, which leaves room for
	   timer rounding. */
	if (pid == 0) {
		double t0 = now();
		int rc = value_cmd("etht0", ETHTOOL_PHYS_ID, 1, NULL);
		_exit(rc == 0 && now() - t0 >= 0.9 ? 0 : 1);
	}
	u32 active = 0;
	/* Nonzero private flags on etht0 are taken as the sign that the child's identify runs. The
	   wait is bounded at 1000 rounds of 10 ms, about 10 seconds. */
	for (int i = 0; i < 1000 && !active; i++) {
		value_cmd("etht0", ETHTOOL_GPFLAGS, 0, &active);
		if (!active)
			usleep(10000);
	}
	CHECK(active == 1, "identify never began");
	/* A different device is used on purpose: the limit of one identify holds across devices. */
	CHECK(value_cmd("etht2", ETHTOOL_PHYS_ID, 1, NULL) == -EBUSY, "second identify");
	int st = 0;
	/* The child has to be finished before etht2 is tried again, or that call would be refused as
	   busy too. */
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "identify ended with %#x", st);
	/* A driver that is told: one second of on and off twice. */
	CHECK(value_cmd("etht2", ETHTOOL_PHYS_ID, 1, NULL) == 0, "told identify");
	CHECK(value_cmd("etht3", ETHTOOL_PHYS_ID, 1, NULL) == -EOPNOTSUPP, "identify without the operation");
	printf("ethtool_cmds: identify\n");
}

/* etht2 carries a PHY: its statistics, strings, time stamping and module answer; etht0 has none. */
static void phy(void)
{
	struct {
		struct ethtool_gstrings h;
		char data[4][ETH_GSTRING_LEN];
	} gs;
	gs.h = (struct ethtool_gstrings){ ETHTOOL_GSTRINGS, ETH_SS_PHY_STATS, 0 };
	CHECK(etool("etht2", &gs) == 0 && gs.h.len == 2 && !strcmp(gs.data[0], "phy_receive_errors") &&
		      !strcmp(gs.data[1], "phy_idle_errors"),
	      "phy strings");
	struct {
		struct ethtool_sset_info h;
		u32 data[4];
	} si;
	memset(&si, 0xee, sizeof(si));
	si.h.cmd = ETHTOOL_GSSET_INFO;
	si.h.sset_mask = (1 << ETH_SS_STATS) | (1 << ETH_SS_PHY_STATS);
	/* The statistics set is dropped from the mask, as this device has none of its own, so the
	   PHY's count moves up to data[0]. */
	CHECK(etool("etht2", &si) == 0 && si.h.sset_mask == (1 << ETH_SS_PHY_STATS) && si.data[0] == 2 &&
		      si.data[1] == 0xeeeeeeee,
	      "phy sset info %#llx %u", (unsigned long long)si.h.sset_mask, si.data[0]);
	struct {
		struct ethtool_stats h;
		uint64_t data[4];
	} st;
	memset(&st, 0, sizeof(st));
	st.h.cmd = ETHTOOL_GPHYSTATS;
	/* The second value needs more than 32 bits, so a truncated counter would fail here. data[2]
	   stays 0 because just two counters exist. */
	CHECK(etool("etht2", &st) == 0 && st.h.n_stats == 2 && st.data[0] == 0x1111 && st.data[1] == 0x100000002ULL &&
		      st.data[2] == 0,
	      "phy stats %u", st.h.n_stats);
	st.h.cmd = ETHTOOL_GPHYSTATS;
	CHECK(etool("etht0", &st) == -EOPNOTSUPP, "phy stats without a phy");
	/* The driver's own statistics are not the PHY's. */
	st.h.cmd = ETHTOOL_GSTATS;
	CHECK(etool("etht2", &st) == -EOPNOTSUPP, "driver stats of a phy-only device");

	struct ethtool_ts_info ts = { .cmd = ETHTOOL_GET_TS_INFO };
	/* These values differ from the default answer that etht0 and etht3 give, 0x18 with index -1,
	   so they must come from the PHY. */
	CHECK(etool("etht2", &ts) == 0 && ts.cmd == ETHTOOL_GET_TS_INFO && ts.so_timestamping == 0x41 &&
		      ts.phc_index == 3,
	      "phy ts info %#x", ts.so_timestamping);
	struct ethtool_modinfo mi = { .cmd = ETHTOOL_GMODULEINFO };
	CHECK(etool("etht2", &mi) == 0 && mi.type == 2 && mi.eeprom_len == 8, "phy module info");
	struct {
		struct ethtool_eeprom h;
		u8 data[16];
	} ee;
	memset(&ee, 0, sizeof(ee));
	ee.h = (struct ethtool_eeprom){ ETHTOOL_GMODULEEEPROM, 0, 2, 5 };
	/* Byte n of this module is 0xa0 + n. Offsets 2 to 6 lie inside its 8 bytes, whereas the
	   request below would end at 6 + 3 = 9. */
	CHECK(etool("etht2", &ee) == 0 && ee.h.len == 5 && ee.data[0] == 0xa2 && ee.data[4] == 0xa6 && ee.data[5] == 0,
	      "phy module eeprom");
	ee.h = (struct ethtool_eeprom){ ETHTOOL_GMODULEEEPROM, 0, 6, 3 };
	CHECK(etool("etht2", &ee) == -EINVAL, "phy module eeprom past its end");
	printf("ethtool_cmds: phy\n");
}

static void other_devices(void)
{
	/* Starts at a value no link state has, so the 0 expected from etht2 must have been written by
	   the command. */
	u32 out = 7;
	/* A refused begin fails every command. */
	struct ethtool_drvinfo info = { .cmd = ETHTOOL_GDRVINFO };
	CHECK(etool("etht1", &info) == -EBUSY, "begin refused");
	CHECK(value_cmd("etht1", ETHTOOL_GLINK, 0, NULL) == -EBUSY, "begin refused again");
	/* A link is down while its device is, whatever the driver says; lo has no driver names. */
	CHECK(value_cmd("etht2", ETHTOOL_GLINK, 0, &out) == 0 && out == 0, "link of a device that is down %u", out);
	CHECK(etool("lo", &info) == -EOPNOTSUPP, "lo drvinfo");
	CHECK(value_cmd("etht3", ETHTOOL_GLINK, 0, NULL) == -EOPNOTSUPP, "link without the operation");
	CHECK(value_cmd("etht3", ETHTOOL_GMSGLVL, 0, NULL) == -EOPNOTSUPP, "msglevel without the operation");
	struct ethtool_ts_info ts = { .cmd = ETHTOOL_GET_TS_INFO };
	CHECK(etool("etht3", &ts) == 0 && ts.so_timestamping == 0x18, "ts info default");
	printf("ethtool_cmds: other devices\n");
}

static void link_settings(void)
{
	struct {
		struct ethtool_link_settings h;
		/* Room for three bitmaps of two words each, one after another: supported in words 0 and 1,
		   advertising in 2 and 3, the link partner's in 4 and 5. */
		u32 masks[6];
	} ls;
	/* The size handshake: a wrong word count is answered with the right one, negated. */
	memset(&ls, 0x5a, sizeof(ls));
	ls.h.cmd = ETHTOOL_GLINKSETTINGS;
	ls.h.link_mode_masks_nwords = 0;
	/* The answer to the handshake is -2 with the other header fields cleared and no mask written.
	   A caller then repeats the request with 2, as done next. */
	CHECK(etool("etht0", &ls) == 0 && ls.h.link_mode_masks_nwords == -2 && ls.h.speed == 0 && ls.h.duplex == 0 &&
		      ls.h.reserved[7] == 0 && ls.masks[0] == 0x5a5a5a5a,
	      "link settings handshake %d", ls.h.link_mode_masks_nwords);
	memset(&ls, 0, sizeof(ls));
	ls.h.cmd = ETHTOOL_GLINKSETTINGS;
	ls.h.link_mode_masks_nwords = 2;
	/* masks[2] and masks[3] advertise bits 0, 31 and 32. Bit 32 is the one the legacy form below
	   has no room for. */
	CHECK(etool("etht0", &ls) == 0 && ls.h.speed == 100000 && ls.h.link_mode_masks_nwords == 2 &&
		      ls.masks[0] == 0xffffffff && ls.masks[1] == 0x1ffff && ls.masks[2] == 0x80000001 && ls.masks[3] == 1,
	      "link settings %u %#x %#x %#x %#x", ls.h.speed, ls.masks[0], ls.masks[1], ls.masks[2], ls.masks[3]);

	/* The legacy form: the speed in two halves, modes above bit 31 dropped. */
	struct ethtool_cmd cmd = { .cmd = ETHTOOL_GSET };
	/* The speed is speed_hi * 65536 + speed: 65536 + 34464 = 100000. */
	CHECK(etool("etht0", &cmd) == 0 && cmd.speed == 34464 && cmd.speed_hi == 1 && cmd.advertising == 0x80000001 &&
		      cmd.duplex == 1 && cmd.cmd == ETHTOOL_GSET,
	      "legacy settings %u %u %#x", cmd.speed, cmd.speed_hi, cmd.advertising);
	cmd = (struct ethtool_cmd){ .cmd = ETHTOOL_GSET };
	CHECK(etool("etht2", &cmd) == 0 && cmd.speed == 1000, "legacy driver settings");
	CHECK(etool("etht3", &cmd) == -EOPNOTSUPP, "settings without the operations");
	/* A deprecated field is refused by a new driver, and passed to an old one. */
	cmd = (struct ethtool_cmd){ .cmd = ETHTOOL_SSET, .speed = 100, .maxtxpkt = 1 };
	CHECK(etool("etht0", &cmd) == -EINVAL, "deprecated field to a new driver");
	CHECK(etool("etht2", &cmd) == 0, "deprecated field to a legacy driver");

	memset(&ls, 0, sizeof(ls));
	ls.h.cmd = ETHTOOL_SLINKSETTINGS;
	ls.h.link_mode_masks_nwords = 1;
	/* A set does not negotiate: the wrong word count that a get answers with the right one is an
	   error here. */
	CHECK(etool("etht0", &ls) == -EINVAL, "set with one mask word");
	ls.h.link_mode_masks_nwords = 2;
	ls.h.speed = 2500;
	ls.masks[2] = 1 << 3;
	ls.masks[3] = 1 << 15; /* bit 47 */
	CHECK(etool("etht0", &ls) == 0, "set link settings");
	CHECK(etool("etht2", &ls) == -EOPNOTSUPP, "bitmap settings to a legacy driver");
	printf("ethtool_cmds: link settings\n");
}

static void features(void)
{
	/* The 48 features take two blocks of 32 bits; feature n is bit n % 32 of block n / 32. So bit
	   47 is bit 15 of the second block. */
	struct {
		struct ethtool_gfeatures h;
		struct ethtool_get_features_block b[2];
	} gf;
	memset(&gf, 0, sizeof(gf));
	gf.h.cmd = ETHTOOL_GFEATURES;
	gf.h.size = 2;
	/* What the driver offers (registration may add software features to it). */
	u32 offered0 = (1u << 0) | (1u << 3) | (1u << 14) | (1u << 16), offered1 = (1u << 5) | (1u << 3);
	/* The offered bits are tested as a subset, since more may be available. never_changed is
	   compared exactly: 0x3400 is bits 10, 12 and 13, and bit 12 is the one tried below. */
	CHECK(etool("etht0", &gf) == 0 && gf.h.size == 2 && gf.b[0].never_changed == 0x3400 &&
		      (gf.b[0].available & offered0) == offered0 && (gf.b[1].available & offered1) == offered1 &&
		      !(gf.b[0].available & (1u << 15)) && (gf.b[0].active & (1u << 12)),
	      "get features %#x %#x %#x", gf.b[0].available, gf.b[1].available, gf.b[0].never_changed);
	/* A size of 1 gets one block and learns there are two. */
	memset(&gf, 0xee, sizeof(gf));
	gf.h.cmd = ETHTOOL_GFEATURES;
	gf.h.size = 1;
	CHECK(etool("etht0", &gf) == 0 && gf.h.size == 2 && gf.b[1].available == 0xeeeeeeee, "get one feature block");

	struct {
		struct ethtool_sfeatures h;
		struct ethtool_set_features_block b[2];
	} sf;
	memset(&sf, 0, sizeof(sf));
	sf.h.cmd = ETHTOOL_SFEATURES;
	/* Unlike the get above, a set must cover both blocks. */
	sf.h.size = 1;
	CHECK(etool("etht0", &sf) == -EINVAL, "set features size 1");
	sf.h.size = 2;
	/* valid selects the features to change and requested gives their new state, so the refusals
	   here do not depend on requested. */
	sf.b[0].valid = 1u << 12;
	CHECK(etool("etht0", &sf) == -EINVAL, "set a never-changing feature");
	sf.b[0].valid = 0;
	sf.b[1].valid = 1u << 16; /* bit 48 */
	CHECK(etool("etht0", &sf) == -EINVAL, "set a feature that does not exist");
	/* GRO off and LRO on: the device cannot do LRO, GRO goes. */
	sf.b[1].valid = 0;
	sf.b[0].valid = (1u << 14) | (1u << 15);
	/* Both features are selected and only bit 15 is requested, which asks for 14 off and 15 on. */
	sf.b[0].requested = 1u << 15;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "etht0");
	ifr.ifr_data = (void *)&sf;
	/* Called directly because etool would turn the expected 1 into 0. The 1 says that the call
	   went through but part of the request was not met. */
	int rc = ioctl(sock, SIOCETHTOOL, &ifr);
	CHECK(rc == 1, "set features result %d", rc);

	u32 out = 9;
	/* The half of the request that was possible has taken effect, although the other half was not. */
	CHECK(value_cmd("etht0", ETHTOOL_GGRO, 0, &out) == 0 && out == 0, "gro after set features %u", out);
	CHECK(value_cmd("etht0", ETHTOOL_GSG, 0, &out) == 0 && out == 1, "sg");
	CHECK(value_cmd("etht0", ETHTOOL_SUFO, 1, NULL) == -EOPNOTSUPP, "a switch the device lacks");
	CHECK(value_cmd("etht0", ETHTOOL_STSO, 1, NULL) == 0, "tso on");
	CHECK(value_cmd("etht0", ETHTOOL_GTSO, 0, &out) == 0 && out == 1, "tso %u", out);
	CHECK(value_cmd("etht0", ETHTOOL_STSO, 0, NULL) == 0, "tso off");
	CHECK(value_cmd("etht0", ETHTOOL_GTSO, 0, &out) == 0 && out == 0, "tso off %u", out);

	/* The flag word: LRO cannot change at all, bit 0 is no flag, n-tuple filters can. */
	CHECK(value_cmd("etht0", ETHTOOL_SFLAGS, ETH_FLAG_LRO, NULL) == -EOPNOTSUPP, "lro flag");
	CHECK(value_cmd("etht0", ETHTOOL_SFLAGS, 1, NULL) == -EINVAL, "unknown flag");
	/* Mixed with a flag that can change, LRO gives -EINVAL, not the -EOPNOTSUPP it gives alone. */
	CHECK(value_cmd("etht0", ETHTOOL_SFLAGS, ETH_FLAG_LRO | ETH_FLAG_NTUPLE, NULL) == -EINVAL,
	      "flags some of which cannot change");
	CHECK(value_cmd("etht0", ETHTOOL_SFLAGS, ETH_FLAG_NTUPLE, NULL) == 0, "ntuple flag");
	CHECK(value_cmd("etht0", ETHTOOL_GFLAGS, 0, &out) == 0 && out == ETH_FLAG_NTUPLE, "flags %#x", out);
	printf("ethtool_cmds: features\n");
}

/* The steps on the indirection table and the channel count depend on each other: a user's table
   blocks the smaller count, and restoring the default table unblocks it. Keep them in this order. */
static void hashing_and_channels(void)
{
	/* Classification: the short form for hashing options, rule lists with their locations. */
	struct {
		struct ethtool_rxnfc h;
		/* Room behind the header for the rule locations, which the checks read through
		   h.rule_locs. */
		u32 locs[4];
	} nfc;
	memset(&nfc, 0, sizeof(nfc));
	nfc.h.cmd = ETHTOOL_GRXFH;
	nfc.h.flow_type = 5;
	CHECK(etool("etht0", &nfc) == 0 && nfc.h.data == 0xf5, "rx flow hash options");
	memset(&nfc, 0, sizeof(nfc));
	nfc.h.cmd = ETHTOOL_GRXCLSRLALL;
	/* The locations alone would take 8000000 bytes. The refusal comes before any rule is written,
	   so the small buffer here is enough. */
	nfc.h.rule_cnt = 2000000;
	CHECK(etool("etht0", &nfc) == -ENOMEM, "a rule list too long");
	nfc.h.rule_cnt = 3;
	CHECK(etool("etht0", &nfc) == 0 && nfc.h.rule_cnt == 3 && nfc.h.rule_locs[0] == 10 && nfc.h.rule_locs[2] == 12,
	      "rule list");
	memset(&nfc, 0, sizeof(nfc));
	nfc.h.cmd = ETHTOOL_SRXCLSRLINS;
	CHECK(etool("etht0", &nfc) == 0 && nfc.h.fs.location == 42, "inserted rule's location");
	CHECK(etool("etht3", &nfc) == -EOPNOTSUPP, "rules without the operation");

	struct {
		struct ethtool_rxfh_indir h;
		u32 ring[128];
	} ind;
	memset(&ind, 0, sizeof(ind));
	ind.h.cmd = ETHTOOL_GRXFHINDIR;
	/* A size of 0 asks for the table's size and moves no entries. */
	CHECK(etool("etht0", &ind) == 0 && ind.h.size == 128, "indirection size %u", ind.h.size);
	ind.h.size = 64;
	CHECK(etool("etht0", &ind) == -EINVAL, "indirection read too small");
	/* A table of the user's naming ring 3: four channels may not shrink to two. */
	ind.h.cmd = ETHTOOL_SRXFHINDIR;
	ind.h.size = 128;
	/* With four channels the rings are 0 to 3. One entry naming ring 4 is enough to have the whole
	   table refused. */
	for (int i = 0; i < 128; i++)
		ind.ring[i] = i == 100 ? 4 : 3;
	CHECK(etool("etht0", &ind) == -EINVAL, "a ring that does not exist");
	ind.ring[100] = 1;
	CHECK(etool("etht0", &ind) == 0, "user table");
	struct ethtool_channels ch = { .cmd = ETHTOOL_GCHANNELS };
	CHECK(etool("etht0", &ch) == 0 && ch.max_combined == 8 && ch.combined_count == 4, "channels");
	ch.cmd = ETHTOOL_SCHANNELS;
	ch.combined_count = 9;
	CHECK(etool("etht0", &ch) == -EINVAL, "more channels than the maximum");
	/* Two channels would leave rings 0 and 1, while the table just set still names ring 3. */
	ch.combined_count = 2;
	CHECK(etool("etht0", &ch) == -EINVAL, "channels below the user table");
	/* Back to the default spread: 0, 1, 2, 3, 0, 1 ... and the channels may go. */
	ind.h.size = 0;
	/* Setting a table of size 0 restores the default; the old entries still in ind.ring are not
	   used. */
	CHECK(etool("etht0", &ind) == 0, "default table");
	memset(&ind, 0, sizeof(ind));
	ind.h.cmd = ETHTOOL_GRXFHINDIR;
	ind.h.size = 128;
	/* Entry i of the default table is i % 4, so entry 127 is 3. */
	CHECK(etool("etht0", &ind) == 0 && ind.ring[0] == 0 && ind.ring[3] == 3 && ind.ring[4] == 0 && ind.ring[127] == 3,
	      "default table contents");
	/* ch still holds the request for two channels that was refused above; only the table has
	   changed since. */
	CHECK(etool("etht0", &ch) == 0, "channels after the default table");

	/* The whole hashing configuration: sizes, reserved fields, the key after a table's room. */
	static struct {
		struct ethtool_rxfh h;
		u32 indir[128];
		u8 key[40];
	} rh;
	memset(&rh, 0, sizeof(rh));
	rh.h.cmd = ETHTOOL_GRSSH;
	/* Both sizes go in as 0, which asks for the sizes alone. */
	CHECK(etool("etht0", &rh) == 0 && rh.h.indir_size == 128 && rh.h.key_size == 40, "hashing sizes");
	rh.h.rsvd32 = 1;
	CHECK(etool("etht0", &rh) == -EINVAL, "reserved field");
	/* This indir_size means that the table stays as it is, and key_size is 0, so the request would
	   change nothing. */
	rh.h = (struct ethtool_rxfh){ .cmd = ETHTOOL_SRSSH, .indir_size = 0xffffffff };
	CHECK(etool("etht0", &rh) == -EINVAL, "nothing to change");
	rh.h.key_size = 40;
	/* The key stays behind the room of a full table even though no table is sent. indir is all
	   zeros here, so a key taken from right behind the header would not pass the read at the end. */
	memset(rh.key, 0x11, sizeof(rh.key));
	CHECK(etool("etht0", &rh) == 0, "set key");
	rh.h = (struct ethtool_rxfh){ .cmd = ETHTOOL_SRSSH, .indir_size = 64 };
	CHECK(etool("etht0", &rh) == -EINVAL, "wrong table size");
	memset(&rh, 0, sizeof(rh));
	rh.h.cmd = ETHTOOL_GRSSH;
	rh.h.indir_size = 128;
	rh.h.key_size = 40;
	/* Entry 5 is 1 whether the default spread covers four rings or two, as 5 % 4 and 5 % 2 are
	   both 1. */
	CHECK(etool("etht0", &rh) == 0 && rh.key[0] == 0x11 && rh.key[39] == 0x11 && rh.indir[5] == 1, "hashing read");
	printf("ethtool_cmds: receive hashing and channels\n");
}

static void per_queue(void)
{
	/* The records are packed in the order of the bits set in queue_mask; they are not indexed by
	   queue number. */
	static struct {
		struct ethtool_per_queue_op h;
		struct ethtool_coalesce c[3];
	} pq;
	memset(&pq, 0, sizeof(pq));
	pq.h.cmd = ETHTOOL_PERQUEUE;
	pq.h.sub_command = ETHTOOL_GCOALESCE;
	pq.h.queue_mask[0] = 0x7;
	CHECK(etool("etht0", &pq) == 0 && pq.c[0].rx_coalesce_usecs == 10 && pq.c[2].rx_coalesce_usecs == 30 &&
		      pq.c[1].cmd == ETHTOOL_GCOALESCE,
	      "per-queue read");
	/* Queue 2 refuses: 0 and 1 are put back. */
	pq.h.sub_command = ETHTOOL_SCOALESCE;
	pq.c[0].rx_coalesce_usecs = 7;
	pq.c[1].rx_coalesce_usecs = 8;
	/* Queues 0 and 1 get acceptable values first, so the refusal comes after they have been
	   changed. */
	pq.c[2].rx_coalesce_usecs = 2000;
	CHECK(etool("etht0", &pq) == -EINVAL, "per-queue write refused");
	/* Mask 0x9 selects queues 0 and 3, so c[1] is now the record for queue 3 and the 2000 in c[2]
	   is not used. */
	pq.h.queue_mask[0] = 0x9;
	pq.c[1].rx_coalesce_usecs = 8;
	CHECK(etool("etht0", &pq) == 0, "per-queue write");
	pq.h.sub_command = ETHTOOL_GPAUSEPARAM;
	CHECK(etool("etht0", &pq) == -EOPNOTSUPP, "per-queue sub-command");
	printf("ethtool_cmds: per-queue coalescing\n");
}

int main(void)
{
	/* The children leave through _exit, which does not flush stdio. Without this, their FAIL lines
	   could be lost when the output goes to a pipe or a file. */
	setvbuf(stdout, NULL, _IONBF, 0);
	sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		printf("ethtool_cmds: FAIL socket: %s\n", strerror(errno));
		return 1;
	}
	/* The groups share the devices and leave their settings behind, so a group that expects a
	   starting value, such as the EEPROM pattern, must run before anything changes it. */
	permissions();
	driver_records();
	eeprom();
	strings();
	dumps_and_tunables();
	identify();
	other_devices();
	phy();
	link_settings();
	features();
	hashing_and_channels();
	per_queue();
	/* A group prints its line even when checks in it failed. Only the last line and exit status 0
	   stand for success. */
	if (failures)
		return 1;
	printf("ethtool_cmds: passed\n");
	return 0;
}
