/*
 * Root device names: the numeric forms, the fixed "/dev/" names, the
 * partition-UUID syntax (a malformed one resolves to nothing at once instead
 * of being waited for), and disk names, which resolve to nothing while no
 * disk is registered.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/root_dev.h>
#include "../../init/do_mounts.h"

namespace {

struct NameCase {
	const char *name;
	dev_t dev;
};

constinit const NameCase name_cases[] = {
	{ "803", MKDEV(8, 3) },               /* hexadecimal, external encoding */
	{ "8:3", MKDEV(8, 3) },
	{ "8:3:1", MKDEV(8, 3) },             /* a third number is ignored */
	{ "4095:1048575", MKDEV(4095, 1048575) },
	{ "4096:0", 0 },                      /* major beyond 12 bits */
	{ "0:1048576", 0 },                   /* minor beyond 20 bits */
	{ "12345678", MKDEV(0x456, 0x12378) }, /* every part of the external encoding */
	{ "100000803", 0 },                   /* past 32 bits: not 8:3 */
	{ "000000803", MKDEV(8, 3) },
	{ "0x803", MKDEV(8, 3) },             /* the scanner's "0x" in front */
	{ "0x100000803", 0 },                 /* past 32 bits behind "0x" too */
	{ "8:3x", 0 },
	{ "4294967304:3", 0 },                /* 2^32 + 8 must not wrap to major 8 */
	{ "8:4294967299", 0 },                /* nor 2^32 + 3 to minor 3 */
	{ "18446744073709551624:3", 0 },      /* nor 2^64 + 8 */
	{ "0008:0003", MKDEV(8, 3) },         /* leading zeros are no overflow */
	{ "sda2", 0 },                        /* not a number and not under /dev/ */
	{ "/dev/nfs", MKDEV(0, 255) },
	{ "/dev/ram", MKDEV(1, 0) },
	{ "/dev/sda2", 0 },
	{ "/dev/mmcblk0p1", 0 },
	{ "/dev/0", 0 },
	{ "/dev/a-name-that-is-far-longer-than-thirty-one", 0 },
	{ "PARTUUID=", 0 },
	{ "PARTUUID=/PARTNROFF=1", 0 },
	{ "PARTUUID=00112233-4455/PARTNROFF=x", 0 },
	{ "PARTUUID=00112233-4455/PARTNROFF=1x", 0 },
	{ "PARTUUID=00112233-4455/PARTNROFF=1", 0 }, /* well-formed: no disk carries it */
};

void names(struct ktest *t)
{
	for (const NameCase &c : name_cases) {
		dev_t got = name_to_dev_t(c.name);

		if (got != c.dev)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %u:%u, expected %u:%u", c.name,
				   MAJOR(got), MINOR(got), MAJOR(c.dev), MINOR(c.dev));
	}
}

/* The external encoding both ways, at the edges of its fields. */
void encoding(struct ktest *t)
{
	static constexpr dev_t devs[] = { MKDEV(0, 0), MKDEV(8, 3), MKDEV(4095, 255),
					  MKDEV(1, 256), MKDEV(4095, 1048575) };

	for (dev_t d : devs)
		KTEST_EXPECT_EQ(t, root_dev_decode(root_dev_encode(d)), d);
	KTEST_EXPECT_EQ(t, root_dev_encode(MKDEV(8, 3)), 0x803);
	KTEST_EXPECT_EQ(t, root_dev_encode(MKDEV(1, 256)), 0x100100);
}

/*
 * "rootdelay=" in automatic base, held at INT_MAX seconds, and its wait
 * slept in pieces that add up to the seconds asked, however many.
 */
void root_delay(struct ktest *t)
{
	static constexpr struct {
		const char *option;
		int secs;
	} options[] = {
		{ "0", 0 }, { "10", 10 }, { "0x10", 16 }, { "010", 8 }, { "2147483647", INT_MAX },
		{ "2147483648", INT_MAX }, { "4294967297", INT_MAX },
	};

	for (const auto &c : options)
		KTEST_CASE_EQ(t, c.option, root_delay_from_option(c.option), c.secs);

	static constexpr unsigned int waits[] = { 0, 1, 4294967, 4294968, 8589935, INT_MAX };

	for (unsigned int secs : waits) {
		unsigned long long ms = 0;
		unsigned int pieces = 0;

		for (unsigned int left = secs; left && pieces < 1000; pieces++)
			ms += root_delay_piece_ms(&left);
		if (ms != secs * 1000ULL)
			ktest_fail(t, __FILE__, __LINE__, "%u s slept as %llu ms in %u pieces", secs, ms, pieces);
	}
	unsigned int left = 4294968;

	KTEST_EXPECT_EQ(t, root_delay_piece_ms(&left), 4294967000U);
	KTEST_EXPECT_EQ(t, left, 1U);
}

} // namespace

KTEST_SUITE(do_mounts, KTEST_CASE(names), KTEST_CASE(encoding), KTEST_CASE(root_delay));
