/*
 * The firmware loader: images read from the search directories (the
 * "firmware_class.path" directory first, "updates" before the plain
 * directory), the errors of bad and missing names, caller buffers, one buffer
 * shared by requests for one name, the user-space fallback driven through
 * /sys/class/firmware/<name>/{loading,data} as an agent would, and the names
 * kept for a system sleep.
 */
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/firmware.h>
#include <varno/fs.h>
#include <varno/fs_name_calls.h>
#include <varno/module.h>
#include <varno/namei.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/vmalloc.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../drivers/base/firmware_internal.h"

using ktest_user::KernelAccess;

namespace {

constexpr const char *SYS = "/ktfws";

int put_file(const char *path, const char *text)
{
	struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	size_t len = strlen(text);
	ssize_t n = len ? __kernel_write(f, text, len, &pos) : 0;
	fput(f);
	ktest_vfs::settle();
	return n == (ssize_t)len ? 0 : -EIO;
}

void drop_file(const char *path)
{
	KernelAccess ka;
	sys_unlink(path);
}

bool dirs_ready(struct ktest *t)
{
	if (ktest_vfs::make_dir("/lib") || ktest_vfs::make_dir("/lib/firmware") ||
	    ktest_vfs::make_dir("/lib/firmware/updates") || ktest_vfs::make_dir("/ktfw")) {
		ktest_fail(t, __FILE__, __LINE__, "could not make the firmware directories");
		return false;
	}
	return true;
}

/* The image's bytes equal text. */
bool image_is(const struct firmware *fw, const char *text)
{
	return fw && fw->size == strlen(text) && !memcmp(fw->data, text, fw->size);
}

void loads_from_the_search_directories(struct ktest *t)
{
	const struct firmware *fw = nullptr;

	if (!dirs_ready(t))
		return;
	KTEST_ASSERT(t, put_file("/lib/firmware/kt-plain.bin", "plain image") == 0);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "kt-plain.bin", nullptr), 0);
	KTEST_EXPECT(t, image_is(fw, "plain image"));
	release_firmware(fw);

	/* "updates" is searched before the plain directory. */
	KTEST_ASSERT(t, put_file("/lib/firmware/kt-upd.bin", "old") == 0);
	KTEST_ASSERT(t, put_file("/lib/firmware/updates/kt-upd.bin", "new") == 0);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "kt-upd.bin", nullptr), 0);
	KTEST_EXPECT(t, image_is(fw, "new"));
	release_firmware(fw);

	/* "firmware_class.path" comes first of all; while empty it is skipped. */
	KTEST_ASSERT(t, put_file("/ktfw/kt-upd.bin", "from the path option") == 0);
	strscpy(firmware_path_param(), "/ktfw", 256);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "kt-upd.bin", nullptr), 0);
	KTEST_EXPECT(t, image_is(fw, "from the path option"));
	release_firmware(fw);
	firmware_path_param()[0] = '\0';
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "kt-upd.bin", nullptr), 0);
	KTEST_EXPECT(t, image_is(fw, "new"));
	release_firmware(fw);

	/* Released and no cache reference left: the next request reads the file again. */
	KTEST_ASSERT(t, put_file("/lib/firmware/kt-plain.bin", "rewritten") == 0);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "kt-plain.bin", nullptr), 0);
	KTEST_EXPECT(t, image_is(fw, "rewritten"));
	release_firmware(fw);

	const char *dirs[] = { "", "/lib/firmware/updates/", "/lib/firmware/updates",
			       "/lib/firmware/", "/lib/firmware" };
	for (unsigned int i = 0; i < ARRAY_SIZE(dirs); i++)
		KTEST_EXPECT(t, !strncmp(firmware_search_dir(i), dirs[i], strlen(dirs[i])));
	KTEST_EXPECT(t, firmware_search_dir(ARRAY_SIZE(dirs)) == nullptr);
}

void refusals(struct ktest *t)
{
	static char long_name[PATH_MAX];
	const struct firmware *fw = reinterpret_cast<const struct firmware *>(1);

	if (!dirs_ready(t))
		return;
	KTEST_EXPECT_EQ(t, request_firmware(nullptr, "kt-plain.bin", nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "", nullptr), -EINVAL);
	KTEST_EXPECT(t, fw == nullptr);
	fw = reinterpret_cast<const struct firmware *>(1);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, nullptr, nullptr), -EINVAL);
	KTEST_EXPECT(t, fw == nullptr);

	/* Missing everywhere. */
	fw = reinterpret_cast<const struct firmware *>(1);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "kt-missing.bin", nullptr), -ENOENT);
	KTEST_EXPECT(t, fw == nullptr);
	KTEST_EXPECT_EQ(t, request_firmware_direct(&fw, "kt-missing.bin", nullptr), -ENOENT);

	/* A name that makes the path 4096 characters long or more. */
	memset(long_name, 'n', PATH_MAX - 1);
	long_name[PATH_MAX - 1] = '\0';
	KTEST_EXPECT_EQ(t, request_firmware(&fw, long_name, nullptr), -ENAMETOOLONG);
	KTEST_EXPECT(t, fw == nullptr);

	/* A ".." component would reach files outside the search directories; dots elsewhere are names. */
	static const struct {
		const char *name;
		int ret;
	} dots[] = {
		{ "../../../ktfw/kt-outside.bin", -EINVAL },
		{ "updates/../kt-plain.bin", -EINVAL },
		{ "..", -EINVAL },
		{ "kt..dots.bin", 0 },
		{ "..kt-dots.bin", 0 },
	};
	KTEST_ASSERT(t, put_file("/ktfw/kt-outside.bin", "outside") == 0);
	KTEST_ASSERT(t, put_file("/lib/firmware/kt-plain.bin", "plain image") == 0);
	KTEST_ASSERT(t, put_file("/lib/firmware/kt..dots.bin", "dots") == 0);
	KTEST_ASSERT(t, put_file("/lib/firmware/..kt-dots.bin", "dots") == 0);
	for (const auto &c : dots) {
		fw = reinterpret_cast<const struct firmware *>(1);
		KTEST_CASE_EQ(t, c.name, request_firmware(&fw, c.name, nullptr), c.ret);
		if (c.ret)
			KTEST_EXPECT(t, fw == nullptr);
		else
			KTEST_EXPECT(t, image_is(fw, "dots"));
		if (!c.ret)
			release_firmware(fw);
	}

	/* An empty file is no image. */
	KTEST_ASSERT(t, put_file("/lib/firmware/kt-empty.bin", "") == 0);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "kt-empty.bin", nullptr), -EINVAL);
	release_firmware(nullptr);
}

void into_a_callers_buffer(struct ktest *t)
{
	const struct firmware *fw = nullptr;
	char *buf = static_cast<char *>(kzalloc(16, GFP_KERNEL));

	KTEST_ASSERT(t, buf);
	if (!dirs_ready(t))
		return;
	KTEST_ASSERT(t, put_file("/lib/firmware/kt-buf.bin", "fits") == 0);
	KTEST_ASSERT(t, put_file("/lib/firmware/kt-big.bin", "seventeen bytes!!") == 0);
	KTEST_EXPECT_EQ(t, request_firmware_into_buf(&fw, "kt-big.bin", nullptr, buf, 16), -EFBIG);
	KTEST_EXPECT(t, fw == nullptr);
	KTEST_EXPECT_EQ(t, request_firmware_into_buf(&fw, "kt-buf.bin", nullptr, buf, 16), 0);
	KTEST_ASSERT(t, fw);
	KTEST_EXPECT(t, fw->data == reinterpret_cast<const u8 *>(buf));
	KTEST_EXPECT(t, image_is(fw, "fits"));
	release_firmware(fw);
	/* Still ours after the release: writing and freeing it is fine. */
	strscpy(buf, "still mine", 16);
	KTEST_EXPECT_STREQ(t, buf, "still mine");
	kfree(buf);
}

void requests_share_one_buffer(struct ktest *t)
{
	const struct firmware *a = nullptr, *b = nullptr;

	if (!dirs_ready(t))
		return;
	KTEST_ASSERT(t, put_file("/lib/firmware/kt-shared.bin", "shared") == 0);
	KTEST_ASSERT(t, request_firmware(&a, "kt-shared.bin", nullptr) == 0);
	/* While the first is held the file is not read again. */
	drop_file("/lib/firmware/kt-shared.bin");
	KTEST_EXPECT_EQ(t, request_firmware(&b, "kt-shared.bin", nullptr), 0);
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT(t, a->data == b->data);
	KTEST_EXPECT(t, image_is(b, "shared"));
	release_firmware(a);
	KTEST_EXPECT(t, image_is(b, "shared"));
	release_firmware(b);
	KTEST_EXPECT_EQ(t, request_firmware(&a, "kt-shared.bin", nullptr), -ENOENT);
}

/* ---- the user-space fallback ---- */

bool sys_mounted;

bool sys_ready(struct ktest *t)
{
	if (!sys_mounted && ktest_vfs::make_dir(SYS) == 0) {
		KernelAccess ka;
		sys_mounted = !sys_mount((char *)"sysfs", (char *)SYS, (char *)"sysfs", 0, nullptr);
	}
	if (!sys_mounted)
		ktest_fail(t, __FILE__, __LINE__, "sysfs could not be mounted on %s", SYS);
	return sys_mounted;
}

ssize_t sys_write(const char *rel, const char *data, size_t len, loff_t pos = 0)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", SYS, rel);
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t n;
	{
		KernelAccess ka;
		n = vfs_write(f, data, len, &pos);
	}
	filp_close(f, nullptr);
	return n;
}

/* Reads len bytes of a sysfs file from pos. */
ssize_t sys_read_at(const char *rel, char *buf, size_t len, loff_t pos)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", SYS, rel);
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t n;
	{
		KernelAccess ka;
		n = vfs_read(f, buf, len, &pos);
	}
	filp_close(f, nullptr);
	return n;
}

/* Reads a sysfs file as a string. */
ssize_t sys_read(const char *rel, char *buf, size_t len)
{
	ssize_t n = sys_read_at(rel, buf, len - 1, 0);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

bool sys_exists(const char *rel)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", SYS, rel);
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return false;
	filp_close(f, nullptr);
	return true;
}

/*
 * Waits (up to 20 s) for the fallback device's "loading" and "data" files.
 * Without an event to say the device is complete, the files are seen as
 * they are made, one after the other: "loading" may be there while "data"
 * is not yet.
 */
bool wait_for_device(const char *name)
{
	char loading[96], data[96], buf[8];
	snprintf(loading, sizeof(loading), "class/firmware/%s/loading", name);
	snprintf(data, sizeof(data), "class/firmware/%s/data", name);
	for (int i = 0; i < 2000; i++) {
		if (sys_read(loading, buf, sizeof(buf)) > 0 && sys_exists(data))
			return true;
		msleep(10);
	}
	return false;
}

struct nowait_result {
	struct completion done;
	const struct firmware *fw;
};

void nowait_cont(const struct firmware *fw, void *context)
{
	auto *r = static_cast<nowait_result *>(context);
	r->fw = fw;
	complete(&r->done);
}

void fallback_loads_what_the_agent_writes(struct ktest *t)
{
	static nowait_result r;
	char buf[16];

	if (!dirs_ready(t) || !sys_ready(t))
		return;
	init_completion(&r.done);
	r.fw = nullptr;
	KTEST_ASSERT(t, request_firmware_nowait(THIS_MODULE, false, "kt-agent.bin", nullptr,
						GFP_KERNEL, &r, nowait_cont) == 0);
	KTEST_ASSERT(t, wait_for_device("kt-agent.bin"));

	KTEST_EXPECT(t, sys_read("class/firmware/kt-agent.bin/loading", buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, sys_write("class/firmware/kt-agent.bin/loading", "1", 1), 1);
	KTEST_EXPECT(t, sys_read("class/firmware/kt-agent.bin/loading", buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	/* Written, then started again: what came before is discarded. */
	KTEST_EXPECT_EQ(t, sys_write("class/firmware/kt-agent.bin/data", "discarded", 9), 9);
	KTEST_EXPECT_EQ(t, sys_write("class/firmware/kt-agent.bin/loading", "1", 1), 1);
	/* Pieces of at most a page, as a writer hands them over, across page boundaries. */
	static char page_and_more[PAGE_SIZE + 8];
	for (size_t i = 0; i < sizeof(page_and_more); i++)
		page_and_more[i] = (char)('a' + i % 23);
	KTEST_EXPECT_EQ(t, sys_write("class/firmware/kt-agent.bin/data", "head", 4), 4);
	KTEST_EXPECT_EQ(t, sys_write("class/firmware/kt-agent.bin/data", page_and_more, PAGE_SIZE, 4),
			(ssize_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, sys_write("class/firmware/kt-agent.bin/data", page_and_more + PAGE_SIZE,
				     8, 4 + PAGE_SIZE),
			8);
	KTEST_EXPECT_EQ(t, sys_write("class/firmware/kt-agent.bin/loading", "0", 1), 1);

	KTEST_ASSERT(t, wait_for_completion_timeout(&r.done, 20 * HZ) > 0);
	KTEST_ASSERT(t, r.fw);
	KTEST_EXPECT_EQ(t, r.fw->size, 4 + sizeof(page_and_more));
	KTEST_EXPECT(t, !memcmp(r.fw->data, "head", 4));
	KTEST_EXPECT(t, !memcmp(r.fw->data + 4, page_and_more, sizeof(page_and_more)));
	KTEST_EXPECT(t, r.fw->pages != nullptr);
	/* The agent may end the load the moment the files appear: it is no longer pending. */
	KTEST_EXPECT_EQ(t, firmware_pending_loads(), 0);
	release_firmware(r.fw);
}

/*
 * What an agent writes at its edges: a restart after a longer image leaves
 * only what follows it, the gaps of a sparse write read back as zeroes, and
 * an end beyond 2 GiB is refused without touching the pages.
 */
void fallback_data_edges(struct ktest *t)
{
	static nowait_result r;
	static char page[PAGE_SIZE];
	static const char *const data = "class/firmware/kt-edges.bin/data";
	static const char *const loading = "class/firmware/kt-edges.bin/loading";

	if (!dirs_ready(t) || !sys_ready(t))
		return;
	init_completion(&r.done);
	r.fw = nullptr;
	KTEST_ASSERT(t, request_firmware_nowait(THIS_MODULE, false, "kt-edges.bin", nullptr,
						GFP_KERNEL, &r, nowait_cont) == 0);
	KTEST_ASSERT(t, wait_for_device("kt-edges.bin"));
	KTEST_EXPECT_EQ(t, sys_write(loading, "1", 1), 1);

	/* Pages the allocator hands out again carry old bytes unless zeroed. */
	for (int i = 0; i < 64; i++) {
		void *p = (void *)__get_free_page(GFP_KERNEL);
		if (p) {
			memset(p, 0x5a, PAGE_SIZE);
			free_page((unsigned long)p);
		}
	}
	KTEST_EXPECT_EQ(t, sys_write(data, "x", 1, 2 * PAGE_SIZE + 5), 1);
	KTEST_EXPECT_EQ(t, sys_read_at(data, page, PAGE_SIZE, PAGE_SIZE), (ssize_t)PAGE_SIZE);
	bool zero = true;
	for (char ch : page)
		zero &= ch == 0;
	KTEST_EXPECT(t, zero);

	/* Started again: the earlier length goes too, and nothing is left to read. */
	KTEST_EXPECT_EQ(t, sys_write(loading, "1", 1), 1);
	KTEST_EXPECT_EQ(t, sys_read_at(data, page, 16, 0), 0);
	KTEST_EXPECT_EQ(t, sys_write(data, "short", 5), 5);

	static const loff_t far[] = { 0x7ffffffeLL, 0x80000000LL, 0x100000000LL };
	for (loff_t pos : far)
		KTEST_EXPECT_EQ(t, sys_write(data, "far", 3, pos), -EFBIG);
	KTEST_EXPECT_EQ(t, sys_write(loading, "0", 1), 1);

	KTEST_ASSERT(t, wait_for_completion_timeout(&r.done, 20 * HZ) > 0);
	KTEST_EXPECT(t, image_is(r.fw, "short"));
	release_firmware(r.fw);
	KTEST_EXPECT_EQ(t, firmware_pending_loads(), 0);
}

void fallback_abort_and_bad_values(struct ktest *t)
{
	static nowait_result r;
	static const struct {
		const char *writes; /* what the agent writes to "loading" */
	} cases[] = {
		{ "-1" }, /* abort */
		{ "2" },  /* an unexpected value aborts too */
		{ "0" },  /* ending a load that never started */
	};

	if (!dirs_ready(t) || !sys_ready(t))
		return;
	for (const auto &c : cases) {
		init_completion(&r.done);
		r.fw = reinterpret_cast<const struct firmware *>(1);
		KTEST_ASSERT(t, request_firmware_nowait(THIS_MODULE, false, "kt-abort.bin", nullptr,
							GFP_KERNEL, &r, nowait_cont) == 0);
		KTEST_ASSERT(t, wait_for_device("kt-abort.bin"));
		KTEST_EXPECT_EQ(t, sys_write("class/firmware/kt-abort.bin/loading", c.writes,
					     strlen(c.writes)),
				(ssize_t)strlen(c.writes));
		KTEST_ASSERT(t, wait_for_completion_timeout(&r.done, 20 * HZ) > 0);
		if (r.fw)
			ktest_fail(t, __FILE__, __LINE__, "loading=%s: the request got an image",
				   c.writes);
		/* The device goes with its request. */
		char buf[8];
		for (int i = 0; i < 200 && sys_read("class/firmware/kt-abort.bin/loading", buf,
						    sizeof(buf)) > 0; i++)
			msleep(10);
		KTEST_EXPECT(t, sys_read("class/firmware/kt-abort.bin/loading", buf, sizeof(buf)) < 0);
		KTEST_EXPECT_EQ(t, firmware_pending_loads(), 0);
	}
}

/* A second request for a name being loaded waits for that load and shares its outcome. */
void second_request_waits_for_the_load(struct ktest *t)
{
	static nowait_result first, second;
	static const struct {
		const char *name;
		bool completes; /* the agent finishes the load, else aborts it */
	} cases[] = {
		{ "kt-wait.bin", true },
		{ "kt-wait-abort.bin", false },
	};
	char rel[96];

	if (!dirs_ready(t) || !sys_ready(t))
		return;
	for (const auto &c : cases) {
		init_completion(&first.done);
		init_completion(&second.done);
		KTEST_ASSERT(t, request_firmware_nowait(THIS_MODULE, false, c.name, nullptr,
							GFP_KERNEL, &first, nowait_cont) == 0);
		KTEST_ASSERT(t, wait_for_device(c.name));
		/* With uevent: never falls back itself, only finds the buffer being loaded. */
		KTEST_ASSERT(t, request_firmware_nowait(THIS_MODULE, true, c.name, nullptr,
							GFP_KERNEL, &second, nowait_cont) == 0);
		snprintf(rel, sizeof(rel), "class/firmware/%s/loading", c.name);
		if (c.completes) {
			KTEST_EXPECT_EQ(t, sys_write(rel, "1", 1), 1);
			snprintf(rel, sizeof(rel), "class/firmware/%s/data", c.name);
			KTEST_EXPECT_EQ(t, sys_write(rel, "waited for", 10), 10);
			snprintf(rel, sizeof(rel), "class/firmware/%s/loading", c.name);
			KTEST_EXPECT_EQ(t, sys_write(rel, "0", 1), 1);
		} else {
			KTEST_EXPECT_EQ(t, sys_write(rel, "-1", 2), 2);
		}
		KTEST_ASSERT(t, wait_for_completion_timeout(&first.done, 20 * HZ) > 0);
		KTEST_ASSERT(t, wait_for_completion_timeout(&second.done, 20 * HZ) > 0);
		if (c.completes) {
			KTEST_EXPECT(t, image_is(first.fw, "waited for"));
			KTEST_EXPECT(t, image_is(second.fw, "waited for"));
			KTEST_EXPECT(t, first.fw && second.fw && first.fw->data == second.fw->data);
		} else {
			KTEST_EXPECT(t, first.fw == nullptr);
			KTEST_EXPECT(t, second.fw == nullptr);
		}
		KTEST_EXPECT_EQ(t, firmware_pending_loads(), 0);
		release_firmware(first.fw);
		release_firmware(second.fw);
	}
}

void timeout_file(struct ktest *t)
{
	char buf[16];

	if (!sys_ready(t))
		return;
	int saved = loading_timeout;
	KTEST_EXPECT(t, sys_read("class/firmware/timeout", buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "60\n");
	KTEST_EXPECT_EQ(t, sys_write("class/firmware/timeout", "-5", 2), 2);
	KTEST_EXPECT(t, sys_read("class/firmware/timeout", buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, sys_write("class/firmware/timeout", "7\n", 2), 2);
	KTEST_EXPECT_EQ(t, loading_timeout, 7);
	loading_timeout = saved;
}

/* ---- sleep caching ---- */

void names_kept_across_sleep(struct ktest *t)
{
	const struct firmware *fw = nullptr;

	if (!dirs_ready(t))
		return;
	struct device *dev = root_device_register("ktfw_dev");
	KTEST_ASSERT(t, !IS_ERR(dev));
	KTEST_ASSERT(t, put_file("/lib/firmware/kt-sleep.bin", "kept") == 0);
	KTEST_ASSERT(t, request_firmware(&fw, "kt-sleep.bin", dev) == 0);
	release_firmware(fw);
	/* Loaded by a device: kept at sleep preparation, then served without the file. */
	fw_pm_notify(nullptr, PM_SUSPEND_PREPARE, nullptr);
	KTEST_EXPECT_EQ(t, firmware_cached_names(), 1);
	drop_file("/lib/firmware/kt-sleep.bin");
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "kt-sleep.bin", nullptr), 0);
	KTEST_EXPECT(t, image_is(fw, "kept"));
	release_firmware(fw);
	fw_pm_notify(nullptr, PM_POST_SUSPEND, nullptr);
	/* Ten seconds after the resume the kept copy goes. */
	msleep(11000);
	KTEST_EXPECT_EQ(t, firmware_cached_names(), 0);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "kt-sleep.bin", nullptr), -ENOENT);
	root_device_unregister(dev);
}

} // namespace

KTEST_SUITE(firmware_loader, KTEST_CASE(loads_from_the_search_directories), KTEST_CASE(refusals),
	    KTEST_CASE(into_a_callers_buffer), KTEST_CASE(requests_share_one_buffer),
	    KTEST_CASE(fallback_loads_what_the_agent_writes), KTEST_CASE(fallback_data_edges),
	    KTEST_CASE(fallback_abort_and_bad_values), KTEST_CASE(second_request_waits_for_the_load),
	    KTEST_CASE(timeout_file),
	    KTEST_CASE(names_kept_across_sleep));
