/*
 * STAND-IN for program execution until exec and the file system exist: the
 * runner of ktest_uprog.h. A program's fds 0, 1 and 2 name one console
 * file whose writes go to the console and to the running program's capture.
 *
 * The loader is the least a static program's start code needs: a fresh
 * address space, each PT_LOAD segment an anonymous private mapping with the
 * segment's protection whose bytes are poked in as a debugger would, the
 * break after the last segment, and a growable stack holding argc, argv,
 * envp and the auxiliary vector (AT_PHDR, AT_RANDOM, ...). Then the task,
 * started as a kernel thread of the suite, returns to user mode at the
 * entry point.
 */
#include "ktest_uprog.h"
#include <varno/ktest.h>
#include "ktest_user_page.h"
#include <varno/anon_inodes.h>
#include <varno/cred.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/moduleparam.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/mm_fault.h>
#include <varno/mman.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <uapi/varno/mman.h>

/* The programs the image carries (cmake/user_programs.cmake). */
struct uprog_image {
	const char *name;
	const u8 *start;
	const u8 *end;
};
extern "C" const struct uprog_image uprog_images[];

namespace ktest_uprog {
namespace {

/* The x86-64 ELF file format, as far as a static executable needs it. */
struct Elf64_Ehdr {
	u8 e_ident[16];
	u16 e_type, e_machine;
	u32 e_version;
	u64 e_entry, e_phoff, e_shoff;
	u32 e_flags;
	u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
struct Elf64_Phdr {
	u32 p_type, p_flags;
	u64 p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};
constexpr u16 ET_EXEC = 2, EM_X86_64 = 62;
constexpr u32 PT_LOAD = 1, PF_X = 1, PF_W = 2, PF_R = 4;

/* Auxiliary vector entries. */
enum : unsigned long {
	AT_NULL = 0, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7, AT_FLAGS = 8,
	AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_CLKTCK = 17,
	AT_SECURE = 23, AT_RANDOM = 25, AT_EXECFN = 31,
};

constexpr unsigned long STACK_TOP = TASK_SIZE_MAX;
constexpr unsigned long STACK_SIZE = 128 * 1024;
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

int close_one(const void *, struct file *, unsigned fd)
{
	__close_fd(current->files, fd);
	return 0;
}

/* The program starts with the console at 0, 1 and 2 and nothing else open. */
int set_up_files(void)
{
	iterate_fd(current->files, 0, close_one, nullptr);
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


struct Start {
	const struct uprog_image *img;
	const char *const *argv;
	int argc;
	int err;
};

/* A segment's pages and their protection. */
struct Range {
	unsigned long start, end, prot;
};

unsigned long prot_of(u32 flags)
{
	return ((flags & PF_R) ? PROT_READ : 0) | ((flags & PF_W) ? PROT_WRITE : 0) |
	       ((flags & PF_X) ? PROT_EXEC : 0);
}

int map_range(const Range &r)
{
	if (r.start >= r.end)
		return 0;
	unsigned long a = vm_mmap(nullptr, r.start, r.end - r.start, r.prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
	return IS_ERR_VALUE(a) ? (int)a : 0;
}

/* Maps and fills the PT_LOAD segments; the entry, the program headers' address, the break. */
int load_segments(const struct uprog_image *img, unsigned long *phdr, unsigned long *brk)
{
	const size_t size = (size_t)(img->end - img->start);
	const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(img->start);

	if (size < sizeof(*eh) || memcmp(eh->e_ident, "\177ELF\2\1", 6) || eh->e_type != ET_EXEC ||
	    eh->e_machine != EM_X86_64 || eh->e_phentsize != sizeof(Elf64_Phdr) ||
	    eh->e_phoff + (u64)eh->e_phnum * sizeof(Elf64_Phdr) > size)
		return -ENOEXEC;
	const auto *ph = reinterpret_cast<const Elf64_Phdr *>(img->start + eh->e_phoff);
	struct mm_struct *mm = current->mm;
	Range prev = {};

	*phdr = 0;
	*brk = 0;
	mm->start_code = ~0UL;
	for (unsigned int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_LOAD)
			continue;
		if (ph[i].p_filesz > ph[i].p_memsz || ph[i].p_offset + ph[i].p_filesz > size ||
		    ph[i].p_vaddr + ph[i].p_memsz > STACK_TOP - STACK_SIZE)
			return -ENOEXEC;
		Range r = { ph[i].p_vaddr & PAGE_MASK, PAGE_ALIGN(ph[i].p_vaddr + ph[i].p_memsz),
			    prot_of(ph[i].p_flags) };
		/* Segments come in address order and share at most a page. */
		if (r.start + PAGE_SIZE < prev.end)
			return -ENOEXEC;
		/* A page shared with the previous segment gets the protection of both. */
		if (r.start < prev.end) {
			Range shared = { r.start, prev.end, r.prot | prev.prot };
			prev.end = r.start;
			r.start = shared.end;
			int err = map_range(prev);
			if (!err)
				err = map_range(shared);
			if (err)
				return err;
			prev = Range{};
			r.end = max(r.end, r.start);
		}
		int err = map_range(prev);
		if (err)
			return err;
		prev = r;
	}
	int err = map_range(prev);
	if (err)
		return err;

	/* Second pass: the bytes, written past the protection like a debugger's. */
	for (unsigned int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_LOAD)
			continue;
		const int len = (int)ph[i].p_filesz;
		if (len && access_process_vm(current, ph[i].p_vaddr, (void *)(img->start + ph[i].p_offset), len,
					     FOLL_FORCE | FOLL_WRITE) != len)
			return -EFAULT;
		if (eh->e_phoff >= ph[i].p_offset && eh->e_phoff < ph[i].p_offset + ph[i].p_filesz)
			*phdr = ph[i].p_vaddr + (eh->e_phoff - ph[i].p_offset);
		const unsigned long end = ph[i].p_vaddr + ph[i].p_memsz;
		if (ph[i].p_flags & PF_X) {
			mm->start_code = min(mm->start_code, (unsigned long)ph[i].p_vaddr);
			mm->end_code = max(mm->end_code, end);
		} else if (ph[i].p_flags & PF_W) {
			if (!mm->start_data)
				mm->start_data = ph[i].p_vaddr;
			mm->end_data = max(mm->end_data, end);
		}
		*brk = max(*brk, PAGE_ALIGN(end));
	}
	return *phdr ? 0 : -ENOEXEC;
}

/* The initial stack: strings and random bytes at the top, then argc, argv, envp, auxv. */
int build_stack(const Start *s, unsigned long entry, unsigned long phdr, unsigned long phnum,
		unsigned long *sp_out)
{
	static const char *const envp[] = { "PATH=/", "HOME=/" };
	const unsigned long frame = STACK_TOP - PAGE_SIZE;
	char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	unsigned long p = STACK_TOP;
	/* Puts n bytes below p; their user address. */
	auto push = [&](const void *data, size_t n) {
		p -= n;
		memcpy(page + (p - frame), data, n);
		return p;
	};

	u8 random[16];
	get_random_bytes(random, sizeof(random));
	const unsigned long random_at = push(random, sizeof(random));
	unsigned long argv_at[MAX_ARGS], envp_at[ARRAY_SIZE(envp)];
	for (int i = s->argc - 1; i >= 0; i--)
		argv_at[i] = push(s->argv[i], strlen(s->argv[i]) + 1);
	for (int i = (int)ARRAY_SIZE(envp) - 1; i >= 0; i--)
		envp_at[i] = push(envp[i], strlen(envp[i]) + 1);
	const unsigned long strings_end = p;

	const struct cred *cred = current_cred();
	const unsigned long auxv[] = {
		AT_PHDR, phdr, AT_PHENT, sizeof(Elf64_Phdr), AT_PHNUM, phnum, AT_PAGESZ, PAGE_SIZE,
		AT_BASE, 0, AT_FLAGS, 0, AT_ENTRY, entry, AT_UID, cred->uid.val, AT_EUID, cred->euid.val,
		AT_GID, cred->gid.val, AT_EGID, cred->egid.val, AT_CLKTCK, 100, AT_SECURE, 0,
		AT_RANDOM, random_at, AT_EXECFN, argv_at[0], AT_NULL, 0,
	};
	const size_t words = 1 + (size_t)s->argc + 1 + ARRAY_SIZE(envp) + 1 + ARRAY_SIZE(auxv);
	const unsigned long sp = (strings_end - words * 8) & ~15UL;
	if (sp < frame + 64) {
		kfree(page);
		return -E2BIG;
	}
	auto *w = reinterpret_cast<unsigned long *>(page + (sp - frame));
	*w++ = (unsigned long)s->argc;
	for (int i = 0; i < s->argc; i++)
		*w++ = argv_at[i];
	*w++ = 0;
	for (unsigned long e : envp_at)
		*w++ = e;
	*w++ = 0;
	memcpy(w, auxv, sizeof(auxv));

	struct mm_struct *mm = current->mm;
	memcpy(mm->saved_auxv, auxv, sizeof(auxv));
	mm->arg_start = argv_at[0];
	mm->arg_end = random_at;
	mm->env_start = envp_at[0];
	mm->env_end = argv_at[0];
	mm->start_stack = sp;

	int err = copy_to_user((void __user *)frame, page, PAGE_SIZE) ? -EFAULT : 0;
	kfree(page);
	*sp_out = sp;
	return err;
}

/* The kernel thread's change into the program's process: 0, and it returns to user mode. */
int become_program(Start *s)
{
	const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(s->img->start);
	struct mm_struct *mm = mm_alloc();
	if (!mm)
		return -ENOMEM;
	mm->task_size = TASK_SIZE_MAX;
	arch_pick_mmap_layout(mm);

	/* As exec: the borrowed address space goes, the new one is switched to. */
	task_lock(current);
	preempt_disable();
	struct mm_struct *active = current->active_mm;
	current->mm = mm;
	current->active_mm = mm;
	activate_mm(active, mm);
	preempt_enable();
	task_unlock(current);
	if (active)
		mmdrop(active);

	/* No longer a kernel thread: other tasks may look into it (ptrace, remote access). */
	current->flags &= ~(PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY | PF_FORKNOEXEC);
	/* The suite's thread may be bound to one processor: a program may use them all. */
	set_cpus_allowed_ptr(current, cpu_online_mask);
	flush_thread();
	set_fs(USER_DS);
	task_lock(current);
	strscpy(current->comm, s->img->name, sizeof(current->comm));
	task_unlock(current);
	/* A program starts with default handlers and nothing blocked (the suite's thread ignores much). */
	flush_signal_handlers(current, 1);
	sigset_t none;
	sigemptyset(&none);
	set_current_blocked(&none);

	unsigned long phdr, brk, sp;
	int err = set_up_files();
	if (err)
		return err;
	err = load_segments(s->img, &phdr, &brk);
	if (err)
		return err;
	mm->start_brk = mm->brk = brk;
	unsigned long a = vm_mmap(nullptr, STACK_TOP - STACK_SIZE, STACK_SIZE, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN, 0);
	if (IS_ERR_VALUE(a))
		return (int)a;
	err = build_stack(s, eh->e_entry, phdr, eh->e_phnum, &sp);
	if (err)
		return err;
	start_thread(current_pt_regs(), eh->e_entry, sp);
	return 0;
}

int program_thread(void *arg)
{
	Start *s = static_cast<Start *>(arg);
	int err = become_program(s);
	if (err) {
		s->err = err;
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
	const struct uprog_image *img = uprog_images;
	while (img->name && strcmp(img->name, name))
		img++;
	if (!img->name || !buf_)
		return img->name ? -ENOMEM : -ENOENT;

	const char *argv[MAX_ARGS + 1] = { name };
	int argc = 1;
	for (; args && args[argc - 1] && argc < MAX_ARGS; argc++)
		argv[argc] = args[argc - 1];
	Start s = { img, argv, argc, 0 };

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
