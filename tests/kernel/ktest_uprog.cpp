/*
 * The runner of ktest_uprog.h. The programs the test image carries are
 * written once, before the suites run, into files of the root file system
 * (/uprog/<name>, or the absolute path a library is named by). A run starts
 * a kernel thread of the suite that takes the console as fds 0, 1 and 2 and
 * executes the program's file with do_execve, as the first user program
 * starts; the console's writes go to the console and to the running
 * program's capture.
 */
#include "ktest_uprog.h"
#include <varno/ktest.h>
#include "ktest_user_page.h"
#include <varno/anon_inodes.h>
#include <varno/binfmts.h>
#include <varno/dcache.h>
#include <varno/file.h>
#include <varno/namei.h>
#include <varno/splice.h>
#include <varno/cred.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/mempolicy.h>
#include <varno/moduleparam.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/task.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/processor.h>

/* The programs the image carries (cmake/user_programs.cmake). */
struct uprog_image {
	const char *name;
	const u8 *start;
	const u8 *end;
};
extern "C" const struct uprog_image uprog_images[];

namespace ktest_uprog {
namespace {

constexpr size_t CAPTURE_SIZE = 64 * 1024;
constexpr int MAX_ARGS = 16;

DEFINE_MUTEX(run_lock);
DEFINE_RAW_SPINLOCK(capture_lock);
char *capture;
size_t capture_len;
bool capture_truncated;

void capture_append(const char *text, size_t n);

/* The program's standard input, output and error: writes go to the console and the capture, reads see EOF. */
ssize_t console_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	char chunk[160];
	size_t done = 0;

	while (done < count) {
		size_t n = min(count - done, sizeof(chunk));
		if (copy_from_user(chunk, buf + done, n))
			return done ? (ssize_t)done : -EFAULT;
		capture_append(chunk, n);
		int shown = (int)n - (chunk[n - 1] == '\n');
		pr_info("%s[%d]: %.*s\n", current->comm, task_pid_nr(current), shown, chunk);
		done += n;
	}
	return (ssize_t)done;
}

ssize_t console_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	return 0;
}

const struct file_operations console_fops = { .read = console_read, .write = console_write };

/*
 * One open file for every program's fds 0, 1 and 2, an anonymous file like
 * every other: made before any suite runs (so suites that count open files
 * never see it appear) and kept for good by the runner's own reference.
 */
struct file *console_file;

int __init make_console_file(void)
{
	struct file *f = anon_inode_getfile("[uprog-console]", &console_fops, nullptr, O_RDWR);

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	console_file = f;
	return 0;
}
/* After the anonymous-inode file system, before the suites (which run at the "late" level). */
device_initcall(make_console_file);

/* The lowest open descriptor, plus one (0 for none). */
int first_open(const void *, struct file *, unsigned fd)
{
	return (int)fd + 1;
}

/* The program starts with the console at 0, 1 and 2 and nothing else open. */
int set_up_files(void)
{
	/* Closed one at a time outside the walk: closing takes the table's lock the walk holds. */
	for (int next; (next = iterate_fd(current->files, 0, first_open, nullptr)) > 0;)
		__close_fd(current->files, (unsigned)(next - 1));
	if (!console_file)
		return -ENODEV;
	for (int i = 0; i < 3; i++) {
		int fd = get_unused_fd_flags(0);
		if (fd < 0)
			return fd;
		fd_install((unsigned)fd, get_file(console_file));
	}
	return 0;
}


/* The directory of the programs with bare names. */
constexpr char UPROG_DIR[] = "/uprog/";
constexpr size_t PATH_MAX_UPROG = 128;

/* Where an image lives in the file system: /uprog/<name>, or its name when that is a path. */
void image_path(const char *name, char *path)
{
	if (name[0] == '/')
		snprintf(path, PATH_MAX_UPROG, "%s", name);
	else
		snprintf(path, PATH_MAX_UPROG, "%s%s", UPROG_DIR, name);
}

/* Creates each missing directory of path (as mkdir -p of its parent). */
void make_parents(const char *path)
{
	char dir[PATH_MAX_UPROG];
	for (const char *slash = strchr(path + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
		const size_t n = (size_t)(slash - path);
		memcpy(dir, path, n);
		dir[n] = '\0';
		struct path parent;
		struct dentry *d = kern_path_create(AT_FDCWD, dir, &parent, LK_DIRECTORY);
		if (IS_ERR(d))
			continue; /* there already, or its own parent is missing */
		(void)vfs_mkdir(d_inode(parent.dentry), d, 0755);
		done_path_create(&parent, d);
	}
}

int write_image(const struct uprog_image *img)
{
	char path[PATH_MAX_UPROG];
	image_path(img->name, path);
	make_parents(path);
	struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	const size_t size = (size_t)(img->end - img->start);
	loff_t pos = 0;
	int err = 0;
	while ((size_t)pos < size && !err) {
		ssize_t n = kernel_write(f, (const char *)img->start + pos, size - (size_t)pos, pos);
		if (n <= 0)
			err = n ? (int)n : -EIO;
		else
			pos += n;
	}
	/* Closed at once: exec refuses a file still open for writing. */
	get_file(f);
	filp_close(f, nullptr);
	__fput_sync(f);
	return err;
}

/*
 * Every image into its file, before any suite runs (so none sees the pages
 * appear). A boot that runs no suite leaves them out: they would only take
 * its memory (a boot with little memory checks something else).
 */
int __init write_images(void)
{
	if (!ktest_will_run())
		return 0;
	for (const struct uprog_image *img = uprog_images; img->name; img++) {
		int err = write_image(img);
		if (err)
			pr_err("uprog: cannot write %s: %d\n", img->name, err);
	}
	return 0;
}
late_initcall(write_images);

struct Start {
	const char *path;
	const char *const *argv;
	int err;
};

/*
 * The kernel thread's change into the program: the console as its only
 * files, default signal handling and memory policy, every processor
 * allowed, then exec. 0,
 * and it returns to user mode in the program.
 */
int become_program(Start *s)
{
	static const char *const envp[] = { "PATH=/", "HOME=/", nullptr };

	/* The suite's thread may be bound to one processor: a program may use them all. */
	set_cpus_allowed_ptr(current, cpu_online_mask);
	/*
	 * The suites run before the boot's interleaving policy is dropped: a
	 * program starts, as init does, with the default one.
	 */
	numa_default_policy();
	/* A program starts with default handlers and nothing blocked (the suite's thread ignores much). */
	flush_signal_handlers(current, 1);
	sigset_t none;
	sigemptyset(&none);
	set_current_blocked(&none);

	int err = set_up_files();
	if (err)
		return err;
	return do_execve(getname_kernel(s->path), s->argv, envp);
}

int program_thread(void *arg)
{
	Start *s = static_cast<Start *>(arg);
	int err = become_program(s);
	if (err) {
		s->err = err;
		/*
		 * Past the point of no return exec has forced SIGSEGV on the
		 * process, which a program meets on its way back to user mode:
		 * this thread has no user state to go back to, so it dies of
		 * that signal here.
		 */
		if (!(current->flags & PF_KTHREAD) && sigismember(&current->pending.signal, SIGSEGV))
			do_exit(SIGSEGV);
		do_exit(127 << 8);
	}
	return 0;
}

void capture_append(const char *text, size_t n)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&capture_lock, flags);
	if (capture) {
		size_t room = CAPTURE_SIZE - 1 - capture_len;
		if (n > room)
			capture_truncated = true;
		memcpy(capture + capture_len, text, min(n, room));
		capture_len += min(n, room);
		capture[capture_len] = '\0';
	}
	raw_spin_unlock_irqrestore(&capture_lock, flags);
}

} // namespace

Runner::Runner()
{
	mutex_lock(&run_lock);
	buf_ = (char *)vmalloc(CAPTURE_SIZE);
}

Runner::~Runner()
{
	vfree(buf_);
	mutex_unlock(&run_lock);
}

int Runner::run(const char *name, const char *const *args, Result *r)
{
	if (!buf_)
		return -ENOMEM;
	char path[PATH_MAX_UPROG];
	image_path(name, path);
	const char *argv[MAX_ARGS + 1] = { name };
	int argc = 1;
	for (; args && args[argc - 1] && argc < MAX_ARGS; argc++)
		argv[argc] = args[argc - 1];
	argv[argc] = nullptr;
	Start s = { path, argv, 0 };

	raw_spin_lock_irq(&capture_lock);
	capture = buf_;
	capture_len = 0;
	capture_truncated = false;
	buf_[0] = '\0';
	raw_spin_unlock_irq(&capture_lock);

	int status = 0;
	pid_t pid = kernel_thread(program_thread, &s, SIGCHLD);
	if (pid > 0) {
		ktest_user::KernelAccess ka;
		if (kernel_wait4(pid, &status, 0, nullptr) != pid)
			s.err = -ECHILD;
	} else {
		s.err = pid;
	}

	raw_spin_lock_irq(&capture_lock);
	capture = nullptr;
	raw_spin_unlock_irq(&capture_lock);
	r->status = status;
	r->out = buf_;
	r->len = capture_len;
	r->truncated = capture_truncated;
	return s.err;
}

} // namespace ktest_uprog

namespace ktest_uprog {

namespace {

unsigned int soak_secs = 60;

int __init uprog_soak_setup(char *str)
{
	unsigned int v;
	if (!kstrtouint(str, 10, &v) && v)
		soak_secs = v;
	return 1;
}
__setup("uprog_soak=", uprog_soak_setup);

} // namespace

unsigned int soak_seconds(void)
{
	return soak_secs;
}

u64 bench_result(const char *program, const char *what)
{
	Runner runner;
	Result r = {};
	const char *const args[] = { what, nullptr };

	if (!runner.ok() || runner.run(program, args, &r) || r.status)
		return 0;
	const char *line = strstr(r.out, "result ");
	return line ? simple_strtoull(line + 7, nullptr, 10) : 0;
}

/* The program's output has every line of want, in order, and no failure report. */
void check_run(struct ktest *t, const ProgramCase &c)
{
	Runner runner;
	Result r = {};

	KTEST_ASSERT(t, runner.ok());
	const int err = runner.run(c.program, c.args, &r);
	if (err) {
		ktest_fail(t, __FILE__, __LINE__, "%s did not start: %d", c.program, err);
		return;
	}
	if (r.status != 0)
		ktest_fail(t, __FILE__, __LINE__, "%s: wait status %#x", c.program, r.status);
	if (strstr(r.out, "FAIL"))
		ktest_fail(t, __FILE__, __LINE__, "%s reported a failure", c.program);
	KTEST_EXPECT(t, !r.truncated);
	const char *at = r.out;
	for (const char *const *l = c.lines; *l; l++) {
		const char *found = strstr(at, *l);
		if (!found) {
			ktest_fail(t, __FILE__, __LINE__, "%s: missing \"%s\"", c.program, *l);
			return;
		}
		at = found + strlen(*l);
	}
}

void check_soak(struct ktest *t, const char *program, const char *const *lines)
{
	char seconds[16];
	snprintf(seconds, sizeof(seconds), "%u", soak_seconds());
	const char *const args[] = { seconds, nullptr };
	check_run(t, { program, args, lines });
}

} // namespace ktest_uprog
