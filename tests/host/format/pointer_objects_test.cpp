/*
 * Pointer extensions that print kernel objects: path components of dentries
 * and files, block devices, clocks, memory-area flags, and the restricted
 * pointer in every context.
 */
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <string>

#include "kformat.h"
#include "services_env.h"
#include "vfs_fixture.h"

#include "host_prefix.h"
#include <varno/err.h>
#include <varno/errno.h>
#include "host_unprefix.h"

// Defined elsewhere with C linkage. The restricted-pointer tests write it directly, so their
// fixture has to put it back to 0 afterwards.
extern "C" int kptr_restrict;

namespace {

// Formats into 256 bytes and returns the text. The returned length must equal strlen of the
// result, so a wrong count fails even when the text is right; expected texts have to stay shorter
// than the buffer.
std::string kfmt(const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	int n = varno_vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	EXPECT_EQ((size_t)n, strlen(buf)) << fmt;
	return buf;
}

// The untyped pointer lets one table mix dentries, files, disks, clocks and error pointers. The
// compiler can't check that the letters after "%p" suit the object, so each row has to pair them
// correctly.
struct ObjCase {
	const char *fmt;
	const void *obj;
	const char *expect;
};

// Passes exactly one pointer per row, so a format may consume only one argument. A failing row
// reports its index and format, and the later rows still run.
void check(const ObjCase *cases, size_t n)
{
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(kfmt(cases[i].fmt, cases[i].obj), cases[i].expect)
			<< "case " << i << ": \"" << cases[i].fmt << "\"";
}

TEST(FormatDentry, ComponentsWidthAndPrecision)
{
	DentryTree tree;
	struct dentry *ls = tree.at("usr/bin/ls");
	struct dentry *top = tree.at("ls");
	struct dentry *root = tree.root();
	// Precision keeps the first characters of the joined path, then width pads what is left:
	// "%8.5pd3" cuts "usr/bin/ls" to "usr/b" and puts three spaces before it to reach 8.
	const ObjCase cases[] = {
		{ "%pd", ls, "ls" },
		{ "%pd2", ls, "bin/ls" },
		{ "%pd3", ls, "usr/bin/ls" },
		{ "%pd4", ls, "/usr/bin/ls" },   /* the root gives the leading "/" */
		{ "%pd", top, "ls" },
		{ "%pd2", top, "/ls" },
		{ "%pd4", top, "/ls" },          /* deeper than the tree: stops at the root */
		{ "%pd", root, "/" },            /* the root alone prints its own name */
		{ "%pd3", root, "/" },
		{ "%pd5", ls, "ls" },            /* only 2..4 are depths; the digit is consumed */
		{ "%pd1x", ls, "ls" },
		{ "%10pd|", ls, "        ls|" },
		{ "%-10pd2|", ls, "bin/ls    |" },
		{ "%.3pd2|", ls, "bin|" },
		{ "%.4pd2|", ls, "bin/|" },      /* the separator counts */
		{ "%.0pd|", ls, "|" },
		{ "%8.5pd3|", ls, "   usr/b|" },
		{ "%.20pd4|", ls, "/usr/bin/ls|" },
	};
	check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(FormatDentry, NameShortenedInPlaceEndsAtItsNul)
{
	DentryTree tree;
	struct dentry *d = tree.at("dir/longname");
	// Only the bytes change: d_name.len stays 8, so the expected "long" shows that printing stops
	// at the NUL and does not trust the length.
	const_cast<unsigned char *>(d->d_name.name)[4] = '\0'; /* a rename wrote a shorter name */
	EXPECT_EQ(kfmt("%pd2", d), "dir/long");
}

TEST(FormatFile, ComponentsOfTheFilesDentry)
{
	DentryTree tree;
	struct file *f = tree.open(tree.at("usr/bin/ls"));
	struct file *rootf = tree.open(tree.root());
	const ObjCase cases[] = {
		{ "%pD", f, "ls" },
		{ "%pD2", f, "bin/ls" },
		{ "%pD3", f, "usr/bin/ls" },
		{ "%pD4", f, "/usr/bin/ls" },
		{ "%pD", rootf, "/" },
		{ "%-8pD2|", f, "bin/ls  |" },
		{ "%.2pD|", f, "ls|" },
	};
	check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(FormatBlockDevice, DiskAndPartitionNames)
{
	// Partition number 0 selects the disk's own part0, which adds no number. Each bdev points into
	// its own fixture, so the fixtures must outlive the table.
	DiskFixture sda("sda", 0), sda1("sda", 1), sdb10("sdb", 10), nvme("nvme0n1", 2),
		md("md127", 3), nameless("", 4);
	// A disk name ending in a digit gets a "p" before the partition number; "sdb" does not, and
	// neither does the empty name. In the "%-4pg|" row "sda" is padded to 4 and then "1" is padded
	// to 4, giving "sda 1   ".
	const ObjCase cases[] = {
		{ "%pg", &sda.bdev, "sda" },
		{ "%pg", &sda1.bdev, "sda1" },
		{ "%pg", &sdb10.bdev, "sdb10" },
		{ "%pg", &nvme.bdev, "nvme0n1p2" },  /* "p" keeps two numbers apart */
		{ "%pg", &md.bdev, "md127p3" },
		{ "%pg", &nameless.bdev, "4" },
		{ "%5pg|", &sda.bdev, "  sda|" },
		{ "%-4pg|", &sda1.bdev, "sda 1   |" }, /* the width applies to each piece */
		{ "%pgx", &sda1.bdev, "sda1" },
	};
	check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(FormatClock, NameAndRate)
{
	struct clk osc = { "osc", 25000000 };
	// A real clock with a null name prints "(null)" without padding, unlike the null clock
	// pointers of the next test, which are padded to pointer width.
	struct clk anon = { nullptr, 0 };
	const ObjCase cases[] = {
		{ "%pC", &osc, "osc" },
		{ "%pCn", &osc, "osc" },
		{ "%pCx", &osc, "osc" },          /* any other modifier: the name */
		{ "%pCr", &osc, "25000000" },
		{ "%10pC|", &osc, "       osc|" },
		{ "%-10pCr|", &osc, "25000000  |" },
		{ "%012pCr", &osc, "000025000000" },
		{ "%pC", &anon, "(null)" },
		{ "%pCr", &anon, "0" },
	};
	check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(FormatObjects, NullAndErrorPointersPrintNull)
{
	// Error pointers are small negative numbers cast to pointers, so following one would fault;
	// the formatter has to recognise them before it reads the object.
	const void *err = ERR_PTR(-EINVAL);
	const void *enoent = ERR_PTR(-ENOENT);
	// Without a width the text is right-aligned in 16 columns, the hex digits of a 64-bit pointer:
	// ten spaces and the six characters of "(null)". A given width replaces the 16, and one that
	// is too small does not cut the text.
	const ObjCase cases[] = {
		{ "%pd", nullptr, "          (null)" },
		{ "%pd2", err, "          (null)" },
		{ "%pD", nullptr, "          (null)" },
		{ "%pD3", enoent, "          (null)" },
		{ "%pg", nullptr, "          (null)" },
		{ "%pg", err, "          (null)" },
		{ "%pC", nullptr, "          (null)" },
		{ "%pCr", err, "          (null)" },
		{ "%-8pd|", nullptr, "(null)  |" },
		{ "%4pC|", err, "(null)|" },
	};
	check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(FormatFlags, MemoryAreaFlagNames)
{
	// The format takes the address of the flags word, not its value. Bits with a name are joined
	// by "|" and the rest follow as one hex number: 0x100000001 gives "read" for bit 0 and
	// 0x100000000 for bit 32.
	const struct {
		unsigned long flags;
		const char *expect;
	} cases[] = {
		{ 0, "" },
		{ 0x3, "read|write" },
		{ 0x73, "read|write|mayread|maywrite|mayexec" },
		{ 0x80000000UL, "mergeable" },
		{ 0x800000UL, "0x800000" },                     /* a flag the table does not name */
		{ 0x100000001UL, "read|0x100000000" },          /* protection-key bits follow in hex */
		{ 0x10044400UL, "pfnmap|io|dontexpand|mixedmap" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(kfmt("%pGv", &c.flags), c.expect) << std::hex << c.flags;
}

// The level, task and context are globals that outlive a test, so they are reset after each one,
// even when an expectation failed.
class FormatRestrictedPointer : public ::testing::Test {
protected:
	void TearDown() override
	{
		kptr_restrict = 0;
		set_test_context(TestContext::Task);
		set_test_task(false, 0, 0, 0, 0);
	}
};

TEST_F(FormatRestrictedPointer, ByLevelRightsAndContext)
{
	void *p = (void *)0xffff880012345678UL;
	// All three texts fill 16 columns: the digits carry no "0x", and the error text has eight
	// spaces before its eight characters.
	const char *real = "ffff880012345678";
	const char *zeros = "0000000000000000";
	const char *error = "        pK-error";
	// Level 0 prints the value to anyone. Level 1 needs CAP_SYSLOG and effective IDs equal to the
	// real ones, and gives the error text in interrupt contexts, where the current task says
	// nothing about the reader. Higher levels print zeros even there. A null pointer gives zeros
	// here, not "(null)".
	const struct {
		int level;
		TestContext ctx;
		bool syslog;
		unsigned int uid, euid, gid, egid;
		const void *ptr;
		const char *expect;
	} cases[] = {
		{ 0, TestContext::Task, false, 1000, 1000, 1000, 1000, p, real },
		{ 0, TestContext::HardIrq, false, 1000, 1000, 1000, 1000, p, real },
		{ 0, TestContext::Task, false, 0, 0, 0, 0, nullptr, zeros },
		{ 1, TestContext::Task, true, 0, 0, 0, 0, p, real },
		{ 1, TestContext::Task, true, 1000, 1000, 100, 100, p, real },
		{ 1, TestContext::Task, false, 0, 0, 0, 0, p, zeros },
		{ 1, TestContext::Task, true, 1000, 0, 100, 100, p, zeros },    /* set-user-ID */
		{ 1, TestContext::Task, true, 1000, 1000, 100, 0, p, zeros },   /* set-group-ID */
		{ 1, TestContext::Task, true, 0, 0, 0, 0, nullptr, zeros },
		{ 1, TestContext::HardIrq, true, 0, 0, 0, 0, p, error },
		{ 1, TestContext::Softirq, true, 0, 0, 0, 0, p, error },
		{ 1, TestContext::Nmi, true, 0, 0, 0, 0, p, error },
		{ 2, TestContext::Task, true, 0, 0, 0, 0, p, zeros },
		{ 2, TestContext::HardIrq, true, 0, 0, 0, 0, p, zeros },
		{ 7, TestContext::Task, true, 0, 0, 0, 0, p, zeros },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const auto &c = cases[i];
		// All three controls are set on each pass, so no row depends on the state left by the one
		// before it.
		kptr_restrict = c.level;
		set_test_task(c.syslog, c.uid, c.euid, c.gid, c.egid);
		set_test_context(c.ctx);
		EXPECT_EQ(kfmt("%pK", c.ptr), c.expect) << "case " << i;
	}
}

// Width 12 adds four spaces to the eight-character text; width 4 is too small and leaves it whole.
TEST_F(FormatRestrictedPointer, ErrorTextTakesTheGivenWidth)
{
	kptr_restrict = 1;
	set_test_context(TestContext::HardIrq);
	EXPECT_EQ(kfmt("%-12pK|", (void *)0x1234), "pK-error    |");
	EXPECT_EQ(kfmt("%4pK|", (void *)0x1234), "pK-error|");
}

} // namespace
