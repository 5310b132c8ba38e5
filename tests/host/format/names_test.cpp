/*
 * Path names of dentries and files, and names of disks and partitions.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "vfs_fixture.h"

#include "host_prefix.h"
#include <varno/err.h>
#include <varno/errno.h>
#include "host_unprefix.h"

namespace {

/*
 * d_path into a zeroed buffer of exactly buflen bytes; the text, or the
 * error number as "E<n>". Unless a name was cut short under the walk, the
 * text and its NUL end at the end of the buffer.
 */
std::string path_of(DentryTree &tree, struct dentry *d, int buflen, bool whole_names = true)
{
	std::vector<char> buf(buflen > 0 ? buflen : 1);
	struct path path = { tree.mnt(), d };
	char *p = d_path(&path, buf.data(), buflen);
	if (IS_ERR(p))
		return "E" + std::to_string(PTR_ERR(p));
	EXPECT_GE(p, buf.data());
	if (whole_names)
		EXPECT_EQ(p + strlen(p) + 1, buf.data() + buflen);
	return p;
}

char *pipe_dname(struct dentry *dentry, char *buf, int buflen)
{
	const char name[] = "pipe:[42]";
	if (buflen < (int)sizeof(name))
		return (char *)ERR_PTR(-ENAMETOOLONG);
	char *p = buf + buflen - sizeof(name);
	memcpy(p, name, sizeof(name));
	return p;
}

const struct dentry_operations pipe_dops = { .d_dname = pipe_dname };

TEST(DPath, NamesFromTheRoot)
{
	DentryTree tree;
	struct dentry *ls = tree.at("usr/bin/ls");
	struct dentry *gone = tree.at("tmp/x");
	DentryTree::unlink(gone);
	const std::string E = "E" + std::to_string(-ENAMETOOLONG);
	const struct {
		struct dentry *d;
		int buflen;
		std::string expect;
	} cases[] = {
		{ tree.root(), 64, "/" },
		{ tree.root(), 2, "/" },
		{ tree.root(), 1, E },
		{ tree.root(), 0, E },
		{ ls, 64, "/usr/bin/ls" },
		{ ls, 12, "/usr/bin/ls" },      /* exactly the name and its NUL */
		{ ls, 11, E },
		{ ls, 4, E },
		{ gone, 64, "/tmp/x (deleted)" },
		{ gone, 17, "/tmp/x (deleted)" },
		{ gone, 16, E },
		{ gone, 10, E },                /* not even the mark fits */
	};
	for (const auto &c : cases)
		EXPECT_EQ(path_of(tree, c.d, c.buflen), c.expect) << c.expect << " in " << c.buflen;
}

TEST(DPath, GeneratedNamesAndShortenedNames)
{
	DentryTree tree;
	struct dentry *pipe = tree.at("pipe");
	pipe->d_op = &pipe_dops;
	EXPECT_EQ(path_of(tree, pipe, 64), "pipe:[42]");

	/* A root keeps its own name even with a name generator. */
	tree.root()->d_op = &pipe_dops;
	EXPECT_EQ(path_of(tree, tree.root(), 64), "/");

	struct dentry *d = tree.at("etc/passwd");
	const_cast<unsigned char *>(d->d_name.name)[4] = '\0'; /* shortened in place by a rename */
	EXPECT_EQ(path_of(tree, d, 64, false), "/etc/pass");
}

TEST(FilePath, IsThePathOfTheFilesDentry)
{
	DentryTree tree;
	struct file *f = tree.open(tree.at("var/log/messages"));
	char buf[32];
	char *p = file_path(f, buf, sizeof(buf));
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_STREQ(p, "/var/log/messages");
	EXPECT_EQ(PTR_ERR(file_path(f, buf, 8)), -ENAMETOOLONG);
}

TEST(DiskName, PartitionNumbersAndTruncation)
{
	char longname[DISK_NAME_LEN];
	memset(longname, 'x', sizeof(longname) - 1);
	longname[sizeof(longname) - 1] = '\0';
	const struct {
		const char *disk;
		int partno;
		std::string expect;
	} cases[] = {
		{ "sda", 0, "sda" },
		{ "sda", 1, "sda1" },
		{ "sdb", 15, "sdb15" },
		{ "nvme0n1", 0, "nvme0n1" },
		{ "nvme0n1", 2, "nvme0n1p2" },
		{ "mmcblk0", 12, "mmcblk0p12" },
		{ "", 3, "3" },
		{ longname, 0, std::string(31, 'x') },
		{ longname, 7, std::string(31, 'x') },     /* cut to the 32-byte buffer */
	};
	for (const auto &c : cases) {
		DiskFixture f(c.disk, c.partno);
		char buf[BDEVNAME_SIZE];
		memset(buf, 0x5a, sizeof(buf));
		EXPECT_EQ(disk_name(&f.disk, c.partno, buf), buf);
		EXPECT_EQ(std::string(buf), c.expect);
		EXPECT_EQ(std::string(bdevname(&f.bdev, buf)), c.expect);
	}
}

TEST(DiskName, UnknownDeviceNumbers)
{
	const struct {
		dev_t dev;
		const char *expect;
	} cases[] = {
		{ MKDEV(8, 1), "unknown-block(8,1)" },
		{ MKDEV(0, 0), "unknown-block(0,0)" },
		{ MKDEV(259, 1048575), "unknown-block(259,1048575)" },
		{ MKDEV(4095, 1048575), "unknown-block(4095,1048575)" },
	};
	for (const auto &c : cases) {
		char buf[BDEVNAME_SIZE];
		EXPECT_STREQ(__bdevname(c.dev, buf), c.expect);
	}
}

} // namespace
