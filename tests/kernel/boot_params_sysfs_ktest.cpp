/*
 * /sys/kernel/boot_params: the version and the zero page as the boot loader
 * left them, one directory per setup_data record, and reads that look the
 * record up again each time (a list changed under a node is followed, and an
 * offset past the record's current length is refused).
 */
#include <varno/ktest.h>
#include <asm/bootparam.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "ktest_sysfs_files.h"

namespace {

/* Up to len bytes of a sysfs file from pos, or the error. */
ssize_t read_bin(const char *rel, loff_t pos, void *buf, size_t len)
{
	struct file *f = ktest_sysfs::open_at(rel, O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ktest_user::KernelAccess ka;
	ssize_t n = vfs_read(f, static_cast<char *>(buf), len, &pos);
	filp_close(f, nullptr);
	return n;
}

int nr_records()
{
	int n = 0;
	u64 pa;
	while (!get_setup_data_paddr(n, &pa))
		n++;
	return n;
}

void version_and_zero_page(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	char text[32], want[32];
	KTEST_EXPECT(t, ktest_sysfs::read_at("kernel/boot_params/version", text, sizeof(text)) > 0);
	snprintf(want, sizeof(want), "0x%04x\n", boot_params.hdr.version);
	KTEST_EXPECT_STREQ(t, text, want);

	auto *page = static_cast<u8 *>(kmalloc(2 * sizeof(boot_params), GFP_KERNEL));
	KTEST_ASSERT(t, page != nullptr);
	KTEST_EXPECT_EQ(t, read_bin("kernel/boot_params/data", 0, page, 2 * sizeof(boot_params)),
			(ssize_t)sizeof(boot_params));
	KTEST_EXPECT(t, !memcmp(page, &boot_params, sizeof(boot_params)));
	/* From the middle, and at the end. */
	KTEST_EXPECT_EQ(t, read_bin("kernel/boot_params/data", 0x250, page, 8), 8);
	KTEST_EXPECT(t, !memcmp(page, reinterpret_cast<const u8 *>(&boot_params) + 0x250, 8));
	KTEST_EXPECT_EQ(t, read_bin("kernel/boot_params/data", sizeof(boot_params), page, 8), 0);
	kfree(page);
}

/* A node per record the boot loader passed, and none beyond; no directory without records. */
void one_node_per_record(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	int n = nr_records();
	KTEST_EXPECT_EQ(t, ktest_sysfs::exists("kernel/boot_params/setup_data"), n > 0);
	pr_info("boot_params: %d setup_data records\n", n);

	for (int i = 0; i < n; i++) {
		char rel[80], text[32], want[32];
		u64 pa;
		KTEST_ASSERT(t, get_setup_data_paddr(i, &pa) == 0);
		const auto *rec = static_cast<const struct setup_data *>(__va(pa));

		snprintf(rel, sizeof(rel), "kernel/boot_params/setup_data/%d/type", i);
		KTEST_EXPECT(t, ktest_sysfs::read_at(rel, text, sizeof(text)) > 0);
		snprintf(want, sizeof(want), "0x%x\n", rec->type);
		KTEST_EXPECT_STREQ(t, text, want);

		snprintf(rel, sizeof(rel), "kernel/boot_params/setup_data/%d/data", i);
		auto *buf = static_cast<u8 *>(kmalloc(rec->len + 16, GFP_KERNEL));
		KTEST_ASSERT(t, buf != nullptr);
		KTEST_EXPECT_EQ(t, read_bin(rel, 0, buf, rec->len + 16), (ssize_t)rec->len);
		KTEST_EXPECT(t, !memcmp(buf, rec->data, rec->len));
		KTEST_EXPECT_EQ(t, read_bin(rel, rec->len, buf, 16), 0);
		kfree(buf);
	}
	char rel[80];
	snprintf(rel, sizeof(rel), "kernel/boot_params/setup_data/%d", n);
	KTEST_EXPECT(t, !ktest_sysfs::exists(rel));
}

/* Two crafted records put in front of the boot loader's list for the length of a case. */
class CraftedList {
public:
	CraftedList()
	{
		old_ = boot_params.hdr.setup_data;
		for (int i = 0; i < 2; i++) {
			rec_[i] = static_cast<struct setup_data *>(kzalloc(sizeof(struct setup_data) + 64, GFP_KERNEL));
			if (!rec_[i])
				return;
		}
		rec_[0]->type = 0x7001;
		rec_[0]->len = 4;
		memcpy(rec_[0]->data, "abcd", 4);
		rec_[0]->next = __pa(rec_[1]);
		rec_[1]->type = 0x7002;
		rec_[1]->len = 64;
		rec_[1]->next = old_;
		ok_ = true;
		boot_params.hdr.setup_data = __pa(rec_[0]);
	}
	~CraftedList()
	{
		boot_params.hdr.setup_data = old_;
		kfree(rec_[0]);
		kfree(rec_[1]);
	}
	CraftedList(const CraftedList &) = delete;
	CraftedList &operator=(const CraftedList &) = delete;
	bool ok() const { return ok_; }
	u64 pa(int i) const { return __pa(rec_[i]); }

private:
	u64 old_ = 0;
	struct setup_data *rec_[2] = {};
	bool ok_ = false;
};

void lookups_follow_the_list(struct ktest *t)
{
	int before = nr_records();
	bool have_node = before > 0;
	CraftedList list;
	KTEST_ASSERT(t, list.ok());

	u64 pa = 0;
	KTEST_EXPECT_EQ(t, get_setup_data_paddr(0, &pa), 0);
	KTEST_EXPECT_EQ(t, pa, list.pa(0));
	KTEST_EXPECT_EQ(t, get_setup_data_paddr(1, &pa), 0);
	KTEST_EXPECT_EQ(t, pa, list.pa(1));
	KTEST_EXPECT_EQ(t, get_setup_data_paddr(before + 2, &pa), -EINVAL);
	KTEST_EXPECT_EQ(t, nr_records(), before + 2);

	if (!have_node)
		return;
	/* Node 0 now reads the first crafted record: its type, its 4 bytes, nothing past them. */
	char text[32];
	u8 buf[8];
	KTEST_EXPECT(t, ktest_sysfs::read_at("kernel/boot_params/setup_data/0/type", text, sizeof(text)) > 0);
	KTEST_EXPECT_STREQ(t, text, "0x7001\n");
	KTEST_EXPECT_EQ(t, read_bin("kernel/boot_params/setup_data/0/data", 0, buf, sizeof(buf)), 4);
	KTEST_EXPECT(t, !memcmp(buf, "abcd", 4));
	KTEST_EXPECT_EQ(t, read_bin("kernel/boot_params/setup_data/0/data", 2, buf, sizeof(buf)), 2);
	KTEST_EXPECT(t, !memcmp(buf, "cd", 2));
	KTEST_EXPECT_EQ(t, read_bin("kernel/boot_params/setup_data/0/data", 4, buf, 1), 0);
	KTEST_EXPECT_EQ(t, read_bin("kernel/boot_params/setup_data/0/data", 5, buf, 1), -EINVAL);
}

} // namespace

KTEST_SUITE(boot_params_sysfs, KTEST_CASE(version_and_zero_page), KTEST_CASE(one_node_per_record),
	    KTEST_CASE(lookups_follow_the_list));
