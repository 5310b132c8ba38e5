/*
 * Dynamic debug on the running kernel: the "control" file that start-up
 * created in debugfs, opened and read through the sequential-file layer and
 * written with queries; the site prefixes with the real current task; and
 * device and network-device messages read back from the log ring.
 */
#include <varno/ktest.h>
#include "ktest_log.h"
#include "ktest_debugfs.h"
#include <varno/dynamic_debug.h>
#include <varno/device.h>
#include <varno/netdevice.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include "ktest_user_page.h"

extern "C" {
/* Message sites of this suite; not static, so their names stay as written. */
void dyndbg_ktest_site(int v);
void dyndbg_ktest_dev_site(const struct device *dev, int v);
void dyndbg_ktest_netdev_site(const struct net_device *nd, int v);
}

noinline void dyndbg_ktest_site(int v)
{
	dynamic_pr_debug("dyndbg ktest site %d\n", v);
}

noinline void dyndbg_ktest_dev_site(const struct device *dev, int v)
{
	dynamic_dev_dbg(dev, "dev says %d\n", v);
}

noinline void dyndbg_ktest_netdev_site(const struct net_device *nd, int v)
{
	dynamic_netdev_dbg(nd, "net says %d\n", v);
}

namespace {

using ktest_user::KernelAccess;

/* The control file, opened through debugfs; closed when it goes. */
class ControlFile {
public:
	ControlFile()
	{
		file_ = ktest_debugfs::open("dynamic_debug/control", O_RDWR);
		open_ = !IS_ERR(file_);
	}
	~ControlFile()
	{
		if (open_)
			filp_close(file_, nullptr);
	}
	ControlFile(const ControlFile &) = delete;
	ControlFile &operator=(const ControlFile &) = delete;

	bool open() const { return open_; }
	struct file *file() { return file_; }

	/* The whole listing from the start, in reads of chunk bytes; its length or -1. */
	long read_all(char *buf, size_t size, size_t chunk)
	{
		KernelAccess ka;
		size_t len = 0;

		if (file_->f_op->llseek(file_, 0, 0) != 0)
			return -1;
		for (;;) {
			size_t want = min(chunk, size - len);
			if (!want)
				return -1;
			ssize_t r = file_->f_op->read(file_, buf + len, want, &file_->f_pos);
			if (r < 0)
				return -1;
			if (r == 0)
				break;
			len += (size_t)r;
		}
		return (long)len;
	}

	ssize_t write(const char *q)
	{
		KernelAccess ka;
		return file_->f_op->write(file_, q, strlen(q), &file_->f_pos);
	}

private:
	struct file *file_ = nullptr;
	bool open_ = false;
};

struct _ddebug *find_site(const char *function)
{
	for (struct _ddebug *d = __start___verbose; d < __stop___verbose; d++)
		if (!strcmp(d->function, function))
			return d;
	return nullptr;
}

char g_text[4096], g_dict[1024];

/* Runs queries as the control file would, on a writable copy. */
int query(const char *q)
{
	char buf[128];

	strscpy(buf, q, sizeof(buf));
	return ddebug_exec_queries(buf, nullptr);
}

void control_file_lists_every_site(struct ktest *t)
{
	const size_t nsites = (size_t)(__stop___verbose - __start___verbose);
	const size_t size = nsites * 512 + 4096;
	ControlFile cf;

	KTEST_ASSERT(t, cf.open());
	char *big = static_cast<char *>(vmalloc(size));
	char *small = static_cast<char *>(vmalloc(size));
	KTEST_ASSERT(t, big && small);

	long n = cf.read_all(big, size, size);
	KTEST_EXPECT(t, n > 0);
	/* Read again in odd small pieces: the same bytes. */
	long m = cf.read_all(small, size, 61);
	KTEST_EXPECT_EQ(t, m, n);
	KTEST_EXPECT(t, n > 0 && m == n && !memcmp(big, small, (size_t)n));

	if (n > 0) {
		big[n] = '\0';
		static const char header[] = "# filename:lineno [module]function flags format\n";
		KTEST_EXPECT(t, !strncmp(big, header, sizeof(header) - 1));
		size_t lines = 0;
		for (long i = 0; i < n; i++)
			lines += big[i] == '\n';
		/* Every descriptor of the image once, after the header. */
		KTEST_EXPECT_EQ(t, lines, nsites + 1);

		struct _ddebug *d = find_site("dyndbg_ktest_site");
		KTEST_ASSERT(t, d);
		char want[160];
		snprintf(want, sizeof(want),
			 "\ntests/kernel/dyndbg_ktest.cpp:%u [dyndbg_ktest]dyndbg_ktest_site =_ "
			 "\"dyndbg ktest site %%d\\012\"\n",
			 (unsigned)d->lineno);
		KTEST_EXPECT(t, strstr(big, want));
	}
	vfree(big);
	vfree(small);
}

void control_file_write_enables_a_site(struct ktest *t)
{
	struct _ddebug *d = find_site("dyndbg_ktest_site");
	ControlFile cf;

	KTEST_ASSERT(t, d && cf.open());
	KTEST_EXPECT_EQ(t, d->flags, 0);

	static const char on[] = "func dyndbg_ktest_site +p";
	KTEST_EXPECT_EQ(t, cf.write(on), (ssize_t)strlen(on));
	KTEST_EXPECT_EQ(t, d->flags, _DPRINTK_FLAGS_PRINT);

	u64 seq = ktest_log::seq_now();
	dyndbg_ktest_site(5);
	ktest_log::since(seq, g_text, sizeof(g_text), g_dict, sizeof(g_dict));
	KTEST_EXPECT(t, strstr(g_text, "dyndbg ktest site 5\n"));

	/* The listing shows the new flags. */
	char want[160];
	snprintf(want, sizeof(want), "tests/kernel/dyndbg_ktest.cpp:%u [dyndbg_ktest]dyndbg_ktest_site =p ",
		 (unsigned)d->lineno);
	const size_t size = (size_t)(__stop___verbose - __start___verbose) * 512 + 4096;
	char *buf = static_cast<char *>(vmalloc(size));
	KTEST_ASSERT(t, buf);
	long n = cf.read_all(buf, size, size);
	KTEST_EXPECT(t, n > 0);
	if (n > 0) {
		buf[n] = '\0';
		KTEST_EXPECT(t, strstr(buf, want));
	}
	vfree(buf);

	/* A bad query is refused; switching the site off silences it. */
	KTEST_EXPECT_EQ(t, cf.write("func"), -EINVAL);
	KTEST_EXPECT_EQ(t, cf.write("func dyndbg_ktest_site -p\n"), 26);
	KTEST_EXPECT_EQ(t, d->flags, 0);
	seq = ktest_log::seq_now();
	dyndbg_ktest_site(6);
	ktest_log::since(seq, g_text, sizeof(g_text), g_dict, sizeof(g_dict));
	KTEST_EXPECT(t, !strstr(g_text, "dyndbg ktest site 6"));
}

void thread_prefix_names_the_current_task(struct ktest *t)
{
	KTEST_ASSERT(t, query("func dyndbg_ktest_site =pt") == 1);
	u64 seq = ktest_log::seq_now();
	dyndbg_ktest_site(7);
	ktest_log::since(seq, g_text, sizeof(g_text), g_dict, sizeof(g_dict));
	char want[64];
	snprintf(want, sizeof(want), "[%d] dyndbg ktest site 7\n", task_pid_vnr(current));
	KTEST_EXPECT(t, strstr(g_text, want));
	query("func dyndbg_ktest_site =_");
}

void device_messages_name_the_device(struct ktest *t)
{
	static struct device_driver drv = { .name = "ktestdrv" };
	static struct bus_type bus = { .name = "ktestbus" };
	struct device dev = {};
	struct net_device nd = {};

	dev.init_name = "ktest-dev";
	dev.driver = &drv;
	dev.bus = &bus;
	strscpy(nd.name, "kt0", sizeof(nd.name));
	nd.reg_state = NETREG_REGISTERED;
	nd.dev.parent = &dev;

	KTEST_ASSERT(t, query("func dyndbg_ktest_dev_site +p; func dyndbg_ktest_netdev_site +p") == 2);
	u64 seq = ktest_log::seq_now();
	dyndbg_ktest_dev_site(&dev, 7);
	dyndbg_ktest_netdev_site(&nd, 8);
	nd.dev.parent = nullptr;
	nd.reg_state = NETREG_UNREGISTERING;
	dyndbg_ktest_netdev_site(&nd, 9);
	dyndbg_ktest_dev_site(nullptr, 10);
	ktest_log::since(seq, g_text, sizeof(g_text), g_dict, sizeof(g_dict));
	query("func dyndbg_ktest_dev_site -p; func dyndbg_ktest_netdev_site -p");

	KTEST_EXPECT(t, strstr(g_text, "ktestdrv ktest-dev: dev says 7\n"));
	KTEST_EXPECT(t, strstr(g_text, "ktestdrv ktest-dev kt0: net says 8\n"));
	KTEST_EXPECT(t, strstr(g_text, "kt0 (unregistering): net says 9\n"));
	KTEST_EXPECT(t, strstr(g_text, "(NULL device *): dev says 10\n"));
	/* Messages about a device carry its subsystem and name for readers of the log. */
	KTEST_EXPECT(t, strstr(g_dict, "SUBSYSTEM=ktestbus\nDEVICE=+ktestbus:ktest-dev\n"));
}

} // namespace

KTEST_SUITE(dyndbg, KTEST_CASE(control_file_lists_every_site),
	    KTEST_CASE(control_file_write_enables_a_site),
	    KTEST_CASE(thread_prefix_names_the_current_task),
	    KTEST_CASE(device_messages_name_the_device));
