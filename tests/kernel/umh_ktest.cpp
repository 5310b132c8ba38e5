/*
 * User-mode helpers and module requests: wait modes and their results, a
 * missing program, the switch that disables helpers, the helper capability
 * sets, modprobe requests with their name and concurrency limits, and a
 * core dump through a pipe helper. The helper is tests/user/umh_helper.c,
 * written to /umhtest/umh_helper from the test image's program table.
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"
#include "ktest_vfs.h"
#include "ktest_image_file.h"
#include <varno/coredump.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/kmod.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/namei.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/umh.h>
#include <varno/delay.h>
#include <varno/sprintf.h>

namespace {

constexpr const char *HELPER = "/umhtest/umh_helper";
constexpr const char *MODPROBE_LOG = "/umhtest/modprobe.log";

/*
 * Writes the helper program into the file system. A helper started without
 * waiting may still be running the file (a busy text file refuses the
 * rewrite): wait for it to finish, up to 10 s.
 */
int install_helper(void)
{
	int err = ktest_vfs::make_dir("/umhtest");
	if (err)
		return err;
	for (int tries = 0;; tries++) {
		err = ktest_image_file::write("umh_helper", HELPER);
		if (err != -ETXTBSY || tries == 1000)
			return err;
		msleep(10);
	}
}

void unlink_path(const char *path)
{
	mm_segment_t fs = get_fs();
	set_fs(KERNEL_DS);
	(void)do_unlinkat(AT_FDCWD, (const char __user *)path);
	set_fs(fs);
}

/* The file's contents into buf (terminated); its length or a negative error. */
ssize_t read_file(const char *path, char *buf, size_t size)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	mm_segment_t fs = get_fs();
	set_fs(KERNEL_DS);
	ssize_t n = vfs_read(f, (char __user *)buf, size - 1, &pos);
	set_fs(fs);
	filp_close(f, nullptr);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

struct RunCase {
	const char *what;
	const char *path;
	const char *const *argv;
	int wait;
	int expect;
};

void wait_modes(struct ktest *t)
{
	const int installed = install_helper();
	KTEST_EXPECT_EQ(t, installed, 0);
	if (installed)
		return;
	static const char *const exit3[] = { "umh_helper", "exit", "3", nullptr };
	static const char *const exit0[] = { "umh_helper", "exit", "0", nullptr };
	static const char *const none[] = { "missing", nullptr };
	static const RunCase cases[] = {
		{ "exit status 3", HELPER, exit3, UMH_WAIT_PROC, 3 << 8 },
		{ "exit status 0", HELPER, exit0, UMH_WAIT_PROC, 0 },
		{ "killable exit status", HELPER, exit3, UMH_WAIT_PROC | UMH_KILLABLE, 3 << 8 },
		{ "exec only", HELPER, exit3, UMH_WAIT_EXEC, 0 },
		{ "no wait", HELPER, exit3, UMH_NO_WAIT, 0 },
		{ "missing, exec", "/umhtest/missing", none, UMH_WAIT_EXEC, -ENOENT },
		{ "missing, exit", "/umhtest/missing", none, UMH_WAIT_PROC, -ENOENT },
		{ "missing, no wait", "/umhtest/missing", none, UMH_NO_WAIT, 0 }, /* never reported */
		{ "not executable", "/umhtest", none, UMH_WAIT_EXEC, -EACCES },
	};
	static char *envp[] = { (char *)"HOME=/", nullptr };
	for (const RunCase &c : cases) {
		int r = call_usermodehelper(c.path, (char **)c.argv, envp, c.wait);
		if (r != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, r, c.expect);
	}

	/* A request without a path. */
	struct subprocess_info *info =
		call_usermodehelper_setup(nullptr, (char **)exit0, envp, GFP_KERNEL, nullptr, nullptr, nullptr);
	KTEST_ASSERT(t, info);
	KTEST_EXPECT_EQ(t, call_usermodehelper_exec(info, UMH_WAIT_PROC), -EINVAL);

	/* An init callback's refusal is the result; cleanup runs once either way. */
	static int cleanups;
	cleanups = 0;
	info = call_usermodehelper_setup(
		HELPER, (char **)exit0, envp, GFP_KERNEL,
		[](struct subprocess_info *, struct cred *) { return -EPERM; },
		[](struct subprocess_info *) { cleanups++; }, nullptr);
	KTEST_ASSERT(t, info);
	KTEST_EXPECT_EQ(t, call_usermodehelper_exec(info, UMH_WAIT_EXEC), -EPERM);
	KTEST_EXPECT_EQ(t, cleanups, 1);
}

void switch_and_caps(struct ktest *t)
{
	const int installed = install_helper();
	KTEST_EXPECT_EQ(t, installed, 0);
	if (installed)
		return;
	static const char *const exit0[] = { "umh_helper", "exit", "0", nullptr };
	static char *envp[] = { nullptr };

	/* Enabled: the read side is taken at once. */
	KTEST_EXPECT_EQ(t, usermodehelper_read_trylock(), 0);
	usermodehelper_read_unlock();
	KTEST_EXPECT_EQ(t, usermodehelper_read_lock_wait(-1), -EINVAL);
	KTEST_EXPECT_EQ(t, __usermodehelper_disable(UMH_ENABLED), -EINVAL);

	/* Disabled: new requests fail with -EBUSY, readers do not get in. */
	KTEST_EXPECT_EQ(t, __usermodehelper_disable(UMH_DISABLED), 0);
	KTEST_EXPECT_EQ(t, call_usermodehelper(HELPER, (char **)exit0, envp, UMH_WAIT_PROC), -EBUSY);
	KTEST_EXPECT_EQ(t, usermodehelper_read_trylock(), -EAGAIN);
	KTEST_EXPECT_EQ(t, usermodehelper_read_lock_wait(2), 0);
	usermodehelper_enable();
	KTEST_EXPECT_EQ(t, call_usermodehelper(HELPER, (char **)exit0, envp, UMH_WAIT_PROC), 0);

	/* The capability sets: a write only removes. */
	kernel_cap_t saved = usermodehelper_bset;
	unsigned long v[2];
	KTEST_EXPECT_EQ(t, usermodehelper_cap_access(0, 0, v), 0);
	KTEST_EXPECT_EQ(t, v[0], 0xFFFFFFFFUL);
	KTEST_EXPECT_EQ(t, v[1], 0x3FUL);
	v[0] = ~(1UL << CAP_SYS_MODULE) & 0xFFFFFFFFUL;
	KTEST_EXPECT_EQ(t, usermodehelper_cap_access(0, 1, v), 0);
	v[0] = 0xFFFFFFFFUL;
	v[1] = 0x3F;
	KTEST_EXPECT_EQ(t, usermodehelper_cap_access(0, 1, v), 0);
	KTEST_EXPECT_EQ(t, usermodehelper_cap_access(0, 0, v), 0);
	KTEST_EXPECT_EQ(t, v[0], ~(1UL << CAP_SYS_MODULE) & 0xFFFFFFFFUL);
	KTEST_EXPECT_EQ(t, v[1], 0x3FUL);
	usermodehelper_bset = saved;
}

/* ---- module requests ---- */

class ModprobeAt {
public:
	explicit ModprobeAt(const char *path)
	{
		memcpy(saved_, modprobe_path, sizeof(saved_));
		strscpy(modprobe_path, path, sizeof(modprobe_path));
	}
	~ModprobeAt() { memcpy(modprobe_path, saved_, sizeof(saved_)); }
	ModprobeAt(const ModprobeAt &) = delete;
	ModprobeAt &operator=(const ModprobeAt &) = delete;

private:
	char saved_[KMOD_PATH_LEN];
};

struct SlowRequest {
	struct completion started, done;
	int result;
};

int slow_request(void *arg)
{
	auto *s = static_cast<SlowRequest *>(arg);
	complete(&s->started);
	s->result = request_module("slow-module");
	complete(&s->done);
	return 0;
}

void module_requests(struct ktest *t)
{
	const int installed = install_helper();
	KTEST_EXPECT_EQ(t, installed, 0);
	if (installed)
		return;
	unlink_path(MODPROBE_LOG);
	char log[256];

	{
		ModprobeAt off("");
		KTEST_EXPECT_EQ(t, request_module("anything"), 0); /* nothing runs */
	}
	KTEST_EXPECT_EQ(t, read_file(MODPROBE_LOG, log, sizeof(log)), -ENOENT);

	ModprobeAt at(HELPER);
	char name55[56], name56[57];
	memset(name55, 'm', 55);
	name55[55] = 0;
	memset(name56, 'm', 56);
	name56[56] = 0;
	KTEST_EXPECT_EQ(t, request_module("%s", name55), 0);
	KTEST_EXPECT_EQ(t, request_module("%s", name56), -ENAMETOOLONG);
	KTEST_EXPECT_EQ(t, request_module("fs-%s", "vfat"), 0);
	KTEST_EXPECT(t, read_file(MODPROBE_LOG, log, sizeof(log)) > 0);
	KTEST_EXPECT(t, !strncmp(log, name55, 55) && log[55] == '\n');
	KTEST_EXPECT(t, !strcmp(log + 56, "fs-vfat\n"));

	/* The limit: half the thread limit, at most 50. */
	const int saved_max = max_threads;
	max_threads = 60;
	KTEST_EXPECT_EQ(t, kmod_concurrent_max(), 30);
	max_threads = 1000;
	KTEST_EXPECT_EQ(t, kmod_concurrent_max(), 50);

	/* With room for one request, a second one while the first runs is refused. */
	max_threads = saved_max;
	SlowRequest s;
	init_completion(&s.started);
	init_completion(&s.done);
	struct task_struct *k = kthread_run(slow_request, &s, "umh_slow");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&s.started);
	msleep(200); /* the slow modprobe runs (it sleeps a second) */
	max_threads = 2;
	const int second = request_module("second");
	max_threads = saved_max;
	KTEST_EXPECT_EQ(t, second, -ENOMEM);
	wait_for_completion(&s.done);
	KTEST_EXPECT_EQ(t, s.result, 0);
}

/* Writes n bytes of data into a new executable file at path; 0 or a negative error. */
int write_program(const char *path, const char *data, size_t n)
{
	unlink_path(path);
	struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	ssize_t w = n ? __kernel_write(f, data, n, &pos) : 0;
	/* Closed at once: exec refuses a file open for writing. */
	get_file(f);
	filp_close(f, nullptr);
	__fput_sync(f);
	return w == (ssize_t)n ? 0 : -EIO;
}

/*
 * A file no format accepts: exec asks modprobe once for "binfmt-" and bytes
 * 2-3 of the file (little-endian, four hexadecimal digits), searches the
 * formats once more and fails with -ENOEXEC; a file that starts with four
 * printable bytes asks for nothing. Scripts nested past the limit fail with
 * -ELOOP before any format search, so they ask for nothing either.
 */
void exec_module_requests(struct ktest *t)
{
	const int installed = install_helper();
	KTEST_EXPECT_EQ(t, installed, 0);
	if (installed)
		return;
	ModprobeAt at(HELPER);
	static const struct {
		const char *what;
		const char *data;
		size_t len;
		const char *log; /* what modprobe was asked for, one name a line */
	} cases[] = {
		{ "unknown bytes", "\x01\x02\x03\x04\x05\x06\x07\x08", 8, "binfmt-0403\n" },
		{ "empty file", "", 0, "binfmt-0000\n" },
		{ "ELF magic of an unknown class", "\x7f" "ELF\x09\x01\x01\0\0\0\0\0\0\0\0\0", 16, "binfmt-464c\n" },
		{ "printable text", "just text\n", 10, "" },
		{ "tab and newline count as printable", "\t\n\t\n\x01\x02", 6, "" },
		{ "one printable byte short", "ab\x7f" "d", 4, "binfmt-647f\n" },
	};
	static const char *const argv[] = { "prog", nullptr };
	static char *envp[] = { (char *)"HOME=/", nullptr };
	char log[256];
	for (const auto &c : cases) {
		unlink_path(MODPROBE_LOG);
		KTEST_ASSERT(t, write_program("/umhtest/prog", c.data, c.len) == 0);
		int r = call_usermodehelper("/umhtest/prog", (char **)argv, envp, UMH_WAIT_EXEC);
		if (r != -ENOEXEC)
			ktest_fail(t, __FILE__, __LINE__, "%s: exec gave %d", c.what, r);
		if (read_file(MODPROBE_LOG, log, sizeof(log)) < 0)
			log[0] = 0;
		if (strcmp(log, c.log))
			ktest_fail(t, __FILE__, __LINE__, "%s: modprobe asked for \"%s\", expected \"%s\"", c.what, log,
				   c.log);
	}

	/* Six scripts, each the interpreter of the one before, the last naming the unknown file. */
	KTEST_ASSERT(t, write_program("/umhtest/prog", cases[0].data, cases[0].len) == 0);
	char path[32], line[48];
	for (int i = 0; i < 6; i++) {
		snprintf(path, sizeof(path), "/umhtest/nest%d", i);
		if (i < 5)
			snprintf(line, sizeof(line), "#!/umhtest/nest%d\n", i + 1);
		else
			snprintf(line, sizeof(line), "#!/umhtest/prog\n");
		KTEST_ASSERT(t, write_program(path, line, strlen(line)) == 0);
	}
	unlink_path(MODPROBE_LOG);
	KTEST_EXPECT_EQ(t, call_usermodehelper("/umhtest/nest0", (char **)argv, envp, UMH_WAIT_EXEC), -ELOOP);
	KTEST_EXPECT_EQ(t, read_file(MODPROBE_LOG, log, sizeof(log)), -ENOENT);
	unlink_path(MODPROBE_LOG);
}

/* ---- a core dump through a pipe helper ---- */

void pipe_core(struct ktest *t)
{
	const int installed = install_helper();
	KTEST_EXPECT_EQ(t, installed, 0);
	if (installed)
		return;
	char saved[CORENAME_MAX_SIZE];
	memcpy(saved, core_pattern, sizeof(saved));
	const unsigned int saved_limit = core_pipe_limit;
	unlink_path("/umhtest/piped");

	/* The dumper waits for the helper (core_pipe_limit > 0), so the copy is complete when the run ends. */
	strscpy(core_pattern, "|/umhtest/umh_helper stdin /umhtest/piped %p %", sizeof(core_pattern));
	core_pipe_limit = 1;
	{
		ktest_uprog::Runner runner;
		ktest_uprog::Result r = {};
		KTEST_ASSERT(t, runner.ok());
		static const char *const args[] = { "crash", nullptr };
		KTEST_ASSERT(t, runner.run("core_crash", args, &r) == 0);
		KTEST_EXPECT_EQ(t, r.status & 0x7f, SIGILL);
		KTEST_EXPECT(t, r.status & 0x80);
	}
	core_pipe_limit = saved_limit;
	memcpy(core_pattern, saved, sizeof(saved));

	/* A helper that crashes itself is not given a helper of its own (its core limit is 1). */
	strscpy(core_pattern, "|/umhtest/umh_helper crash", sizeof(core_pattern));
	{
		ktest_uprog::Runner runner;
		ktest_uprog::Result r = {};
		KTEST_ASSERT(t, runner.ok());
		static const char *const args[] = { "crash", nullptr };
		KTEST_ASSERT(t, runner.run("core_crash", args, &r) == 0);
		KTEST_EXPECT_EQ(t, r.status & 0x7f, SIGILL);
	}
	memcpy(core_pattern, saved, sizeof(saved));

	/*
	 * With core_pipe_limit dumps to pipes at a time, the next one is
	 * skipped: the first crash's helper holds its dump open until told to
	 * go on, while a second program crashes.
	 */
	unlink_path("/umhtest/holding");
	unlink_path("/umhtest/go");
	KTEST_ASSERT(t, ktest_image_file::write("core_crash", "/umhtest/core_crash") == 0);
	strscpy(core_pattern, "|/umhtest/umh_helper hold /umhtest/holding /umhtest/go", sizeof(core_pattern));
	core_pipe_limit = 1;
	{
		static const char *const argv[] = { "core_crash", "crash", nullptr };
		static char *envp[] = { nullptr };
		KTEST_EXPECT_EQ(t, call_usermodehelper("/umhtest/core_crash", (char **)argv, envp, UMH_WAIT_EXEC), 0);
		struct path held;
		int err = -ENOENT;
		for (int i = 0; i < 3000 && err; i++) {
			err = kern_path("/umhtest/holding", 0, &held);
			if (err)
				msleep(10);
		}
		KTEST_EXPECT_EQ(t, err, 0);
		if (!err) {
			path_put(&held);
			ktest_uprog::Runner runner;
			ktest_uprog::Result r = {};
			KTEST_EXPECT(t, runner.ok());
			static const char *const args[] = { "crash", nullptr };
			if (runner.ok()) {
				KTEST_EXPECT_EQ(t, runner.run("core_crash", args, &r), 0);
				KTEST_EXPECT_EQ(t, r.status, SIGILL); /* killed, no core */
			}
		}
		KTEST_EXPECT_EQ(t, write_program("/umhtest/go", "", 0), 0);
	}
	core_pipe_limit = saved_limit;
	memcpy(core_pattern, saved, sizeof(saved));

	char head[64];
	ssize_t n = read_file("/umhtest/piped", head, sizeof(head));
	KTEST_EXPECT_EQ(t, n, (ssize_t)sizeof(head) - 1);
	KTEST_EXPECT(t, !memcmp(head, "\177ELF", 4));
	KTEST_EXPECT_EQ(t, head[16], 4); /* ET_CORE */
	unlink_path("/umhtest/piped");
}

/*
 * The helper's arguments are split at the pattern's blanks wherever they
 * fall in the expanded name, also past 64 KiB of it: here seventeen copies
 * of a program path of about 4 KiB come before the last blank.
 */
void pipe_arguments_past_64k(struct ktest *t)
{
	const int installed = install_helper();
	KTEST_EXPECT_EQ(t, installed, 0);
	if (installed)
		return;
	char *path = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	char *log = (char *)kmalloc(256, GFP_KERNEL);
	if (!path || !log) {
		kfree(path);
		kfree(log);
		KTEST_ASSERT(t, false);
	}
	/* Sixteen directories of 250-character names, the program at the bottom: a 4035-byte path. */
	strscpy(path, "/umhtest", PATH_MAX);
	size_t len = strlen(path);
	int err = 0;
	for (int i = 0; i < 16 && !err; i++) {
		path[len++] = '/';
		memset(path + len, 'a' + i, 250);
		len += 250;
		path[len] = '\0';
		err = ktest_vfs::make_dir(path);
	}
	KTEST_EXPECT_EQ(t, err, 0);
	strscpy(path + len, "/core_crash", PATH_MAX - len);
	len += strlen("/core_crash");
	if (!err)
		err = ktest_image_file::write("core_crash", path);
	KTEST_EXPECT_EQ(t, err, 0);

	char saved[CORENAME_MAX_SIZE];
	memcpy(saved, core_pattern, sizeof(saved));
	const unsigned int saved_limit = core_pipe_limit, saved_size = core_name_size;
	static const char ARGS_LOG[] = "/umhtest/args";
	unlink_path(ARGS_LOG);
	strscpy(core_pattern, "|/umhtest/umh_helper args /umhtest/args %E%E%E%E%E%E%E%E%E%E%E%E%E%E%E%E%E x%s",
		sizeof(core_pattern));
	core_pipe_limit = 1; /* the dumper waits for the helper, which has written its log by then */
	if (!err) {
		static const char *const argv[] = { "core_crash", "crash", nullptr };
		static char *envp[] = { nullptr };
		KTEST_EXPECT_EQ(t, call_usermodehelper(path, (char **)argv, envp, UMH_WAIT_PROC), SIGILL | 0x80);
		char want[64];
		snprintf(want, sizeof(want), "5 %zu 4 %zu %zu 2\n", strlen(HELPER), strlen(ARGS_LOG), 17 * len);
		KTEST_EXPECT(t, read_file(ARGS_LOG, log, 256) > 0);
		KTEST_EXPECT_STREQ(t, log, want);
	}
	memcpy(core_pattern, saved, sizeof(saved));
	core_pipe_limit = saved_limit;
	core_name_size = saved_size;
	unlink_path(ARGS_LOG);
	unlink_path(path);
	kfree(path);
	kfree(log);
}

} // namespace

KTEST_SUITE(umh, KTEST_CASE(wait_modes), KTEST_CASE(switch_and_caps), KTEST_CASE(module_requests),
	    KTEST_CASE(exec_module_requests),
	    KTEST_CASE(pipe_core), KTEST_CASE(pipe_arguments_past_64k));
