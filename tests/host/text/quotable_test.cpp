/*
 * Log-safe copies of a task's command line and of a file's path.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "ktext.h"
#include "../common/slab_host.h"
#include "../format/vfs_fixture.h"

#include "host_prefix.h"
#include <varno/string_helpers.h>
#include "host_unprefix.h"

namespace {
/* The argument area get_cmdline copies from, as the test sets it. */
std::string host_cmdline;
int host_cmdline_buflen;
}

/* Host version of the address-space service: copies what the test put in place. */
extern "C" int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	host_cmdline_buflen = buflen;
	int n = (int)std::min<size_t>(host_cmdline.size(), (size_t)buflen);
	memcpy(buffer, host_cmdline.data(), (size_t)n);
	return n;
}

namespace {

TEST(KstrdupQuotableCmdline, ArgumentsOnOneQuotedLine)
{
	const struct {
		std::string area;
		const char *expect;
	} cases[] = {
		{ std::string("ls\0-l\0", 6), "ls -l" },
		{ std::string("a\0b\0\0\0\0", 7), "a b" },              /* trailing padding dropped */
		{ std::string("echo\0a\"b\tc\0", 11), "echo a\\x22b\\x09c" },
		{ std::string("x\0\0y\0", 5), "x  y" },                  /* an empty argument stays */
		{ std::string("\x01\x7f", 2), "\x01\x7f" },             /* other bytes are kept */
		{ std::string(), "" },                                   /* a kernel thread */
		{ std::string("\0\0", 2), "" },
	};
	for (const auto &c : cases) {
		host_cmdline = c.area;
		char *p = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_STREQ(p, c.expect);
		kfree(p);
	}
	EXPECT_EQ(slab_host_live_objects(), 0);
}

TEST(KstrdupQuotableCmdline, FullAreaAndAllocationFailures)
{
	host_cmdline = std::string(5000, 'a');
	char *p = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(host_cmdline_buflen, 4095);  /* room is left for the terminator */
	EXPECT_EQ(strlen(p), 4095u);
	kfree(p);

	host_cmdline = std::string("ls\0", 3);
	for (long ok : { 0L, 1L }) {
		SlabHostFailAfter fail(ok);
		EXPECT_EQ(kstrdup_quotable_cmdline(nullptr, GFP_KERNEL), nullptr) << ok;
	}
	EXPECT_EQ(slab_host_live_objects(), 0);
}

TEST(KstrdupQuotableFile, PathOrWhatWentWrong)
{
	DentryTree tree;
	struct file *plain = tree.open(tree.at("usr/bin/ls"));
	struct file *quoted = tree.open(tree.at("tmp/a\"b\nc"));
	struct dentry *gone = tree.at("tmp/old");
	DentryTree::unlink(gone);
	struct file *deleted = tree.open(gone);
	struct file *deep = tree.open(tree.at(std::string(3000, 'd') + "/" + std::string(1200, 'f')));
	const struct {
		struct file *file;
		const char *expect;
	} cases[] = {
		{ plain, "/usr/bin/ls" },
		{ quoted, "/tmp/a\\x22b\\x0ac" },
		{ deleted, "/tmp/old (deleted)" },
		{ deep, "<too_long>" },
		{ nullptr, "<unknown>" },
	};
	for (const auto &c : cases) {
		char *p = kstrdup_quotable_file(c.file, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_STREQ(p, c.expect);
		kfree(p);
	}

	/* The work buffer is the first allocation; the copy the second. */
	{
		SlabHostFailAfter fail(0);
		char *p = kstrdup_quotable_file(plain, GFP_KERNEL);
		EXPECT_EQ(p, nullptr); /* not even "<no_memory>" can be copied */
	}
	{
		SlabHostFailAfter fail(1);
		EXPECT_EQ(kstrdup_quotable_file(plain, GFP_KERNEL), nullptr);
	}
	EXPECT_EQ(slab_host_live_objects(), 0);
}

} // namespace
