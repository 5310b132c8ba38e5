/*
 * Core dumps: core-file names from the pattern, the writers' output
 * primitives, and whole dumps of a crashing test program (tests/user/
 * core_crash.c) read back and checked here: the ELF header, the note order,
 * the registers at the crash and the memory pattern. The single-thread core
 * is also printed to the console ("coredump-page" lines) for the gdb check
 * of tests/qemu/coredump_gdb.py.
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"
#include "ktest_vfs.h"
#include "ktest_image_file.h"
#include "ktest_log.h"
#include <varno/binfmts.h>
#include <varno/coredump.h>
#include <varno/elf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mman.h>
#include <varno/fs_name_calls.h>
#include <varno/mm_space.h>
#include <varno/namei.h>
#include <varno/pipe_fs_i.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/coredump.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/capability.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/umh.h>
#include <varno/utsname.h>
#include <varno/vmalloc.h>

extern "C" long sys_ktest_core_adopt(int dumpable);

/*
 * The test image's call that gives the calling program the dump mode exec
 * gives a set-ID program (SUID_DUMP_ROOT with suid_dumpable 2), or the
 * plain one (SUID_DUMP_USER).
 */
SYSCALL_DEFINE1(ktest_core_adopt, int, dumpable)
{
	/* Other callers find no call here, as in the real table. */
	if (!capable(CAP_SYS_ADMIN))
		return -ENOSYS;
	if (dumpable != SUID_DUMP_USER && dumpable != SUID_DUMP_ROOT)
		return -EINVAL;
	set_dumpable(current->mm, dumpable);
	return 0;
}

namespace {

/* What core_crash.c puts in place before it crashes. */
constexpr u64 R12_VALUE = 0x1212121234343434UL, R13_VALUE = 0x1313131356565656UL,
	      R14_VALUE = 0x1414141478787878UL, R15_VALUE = 0x151515159a9a9a9aUL,
	      RBX_VALUE = 0x0b0b0b0bcdcdcdcdUL, PATTERN_BASE = 0x5061747465726e00UL;
/* pr_reg words (the general register set's order). */
constexpr unsigned int REG_R15 = 0, REG_R14 = 1, REG_R13 = 2, REG_R12 = 3, REG_RBX = 5;
/* Offsets in the 64-bit status record. */
constexpr unsigned int PRSTATUS_SIZE = 336, PR_CURSIG = 12, PR_PID = 32, PR_REG = 112;

constexpr const char *CORE_DIR = "/coretest";
constexpr const char *CORE_FILE = "/coretest/core_crash.4"; /* "%e.%s", SIGILL */

/* Settings a case changes, restored when it ends. */
class Settings {
public:
	Settings()
	{
		memcpy(pattern_, core_pattern, sizeof(pattern_));
		uses_pid_ = core_uses_pid;
		memcpy(comm_, current->comm, sizeof(comm_));
	}
	~Settings()
	{
		memcpy(core_pattern, pattern_, sizeof(pattern_));
		core_uses_pid = uses_pid_;
		memcpy(current->comm, comm_, sizeof(comm_));
	}
	Settings(const Settings &) = delete;
	Settings &operator=(const Settings &) = delete;

private:
	char pattern_[CORENAME_MAX_SIZE];
	int uses_pid_;
	char comm_[TASK_COMM_LEN];
};

void set_pattern(const char *p)
{
	strscpy(core_pattern, p, sizeof(core_pattern));
}

/* ---- names ---- */

struct NameCase {
	const char *pattern;
	int uses_pid;
	const char *comm;   /* the task name while the name is built */
	int ispipe;
	const char *expect; /* "<P>" stands for the process id, "<C>" for the core limit */
};

/* expect with its placeholders filled in. */
void expand_expect(const char *in, char *out, size_t size)
{
	size_t n = 0;
	out[0] = 0;
	while (*in && n + 24 < size) {
		if (!strncmp(in, "<P>", 3)) {
			n += (size_t)snprintf(out + n, size - n, "%d", task_tgid_vnr(current));
			in += 3;
		} else if (!strncmp(in, "<C>", 3)) {
			n += (size_t)snprintf(out + n, size - n, "%lu", task_rlimit_cur(current, RLIMIT_CORE));
			in += 3;
		} else {
			out[n++] = *in++;
			out[n] = 0;
		}
	}
}

void names(struct ktest *t)
{
	static const NameCase cases[] = {
		{ "core", 0, "prog", 0, "core" },
		{ "core", 1, "prog", 0, "core.<P>" },
		{ "core.%p", 1, "prog", 0, "core.<P>" },        /* the pid is not appended twice */
		{ "/c/%e-%s", 0, "prog", 0, "/c/prog-11" },
		{ "%%p%s", 1, "prog", 0, "%p11.<P>" },          /* "%%p" is no pid */
		{ "lim%c", 0, "prog", 0, "lim<C>" },
		{ "%u.%g", 0, "prog", 0, "0.0" },
		{ "%d", 0, "prog", 0, "1" },
		{ "core%", 0, "prog", 0, "core" },              /* a lone trailing % */
		{ "a%qb%", 1, "prog", 0, "ab.<P>" },            /* an unknown specifier vanishes */
		{ "%e", 0, "..", 0, "!." },
		{ "%e", 0, ".", 0, "!" },
		{ "x%e", 0, "", 0, "x!" },
		{ "%e", 0, "a/b/", 0, "a!b!" },
		{ "%e.x", 0, "...", 0, "....x" },               /* only "." and ".." are defused */
		{ "|/sbin/helper %p %", 1, "prog", 1, "/sbin/helper <P> " },
		{ "|/bin/h %e", 1, "a/b", 1, "/bin/h a!b" },    /* no pid appended to a pipe */
		{ "%i.%I.%P", 0, "prog", 0, "<P>.<P>.<P>" },    /* a single-thread kernel task */
	};
	Settings saved;
	siginfo_t info = {};
	info.si_signo = SIGSEGV;
	struct coredump_params cprm = {};
	cprm.siginfo = &info;
	cprm.mm_flags = SUID_DUMP_USER;
	char expect[256];

	for (const NameCase &c : cases) {
		struct core_name cn;
		set_pattern(c.pattern);
		core_uses_pid = c.uses_pid;
		strscpy(current->comm, c.comm, sizeof(current->comm));
		int r = format_corename(&cn, &cprm);
		expand_expect(c.expect, expect, sizeof(expect));
		if (r != c.ispipe || strcmp(cn.corename, expect))
			ktest_fail(t, __FILE__, __LINE__, "pattern \"%s\" comm \"%s\": %d \"%s\", expected %d \"%s\"",
				   c.pattern, c.comm, r, r < 0 ? "" : cn.corename, c.ispipe, expect);
		kfree(cn.corename);
	}

	/* A pipe's arguments are split at the pattern's own blanks only: an expanded name stays one argument. */
	{
		static const struct {
			const char *pattern, *comm;
			const char *args[4];
		} pipes[] = {
			{ "|/bin/h %e", "a b", { "/bin/h", "a b", nullptr } },
			{ "|/bin/h  x %e ", "c  d", { "/bin/h", "x", "c  d", nullptr } },
			{ "|%e", " ", { " ", nullptr } },
		};
		for (const auto &c : pipes) {
			struct core_name cn;
			set_pattern(c.pattern);
			strscpy(current->comm, c.comm, sizeof(current->comm));
			KTEST_EXPECT_EQ(t, format_corename(&cn, &cprm), 1);
			int argc = -1;
			char **argv = cn_helper_argv(&cn, &argc);
			KTEST_ASSERT(t, argv);
			int want = 0;
			while (c.args[want])
				want++;
			KTEST_EXPECT_EQ(t, argc, want);
			for (int i = 0; i < want && i < argc; i++)
				KTEST_EXPECT_STREQ(t, argv[i], c.args[i]);
			KTEST_EXPECT(t, argv[argc] == nullptr);
			kfree(argv);
			kfree(cn.corename);
		}
	}

	/* %h: the node name, escaped. */
	{
		struct core_name cn;
		char node[__NEW_UTS_LEN + 1];
		down_read(&uts_sem);
		strscpy(node, utsname()->nodename, sizeof(node));
		up_read(&uts_sem);
		for (char *p = node; *p; p++)
			if (*p == '/')
				*p = '!';
		set_pattern("%h");
		core_uses_pid = 0;
		KTEST_EXPECT_EQ(t, format_corename(&cn, &cprm), 0);
		KTEST_EXPECT_STREQ(t, cn.corename, node);
		kfree(cn.corename);
	}

	/* %t: seconds since the epoch, read between two clock reads. */
	{
		struct core_name cn;
		set_pattern("%t");
		long long before = (long long)ktime_get_real_seconds();
		KTEST_EXPECT_EQ(t, format_corename(&cn, &cprm), 0);
		long long after = (long long)ktime_get_real_seconds();
		long long got = 0;
		KTEST_EXPECT_EQ(t, kstrtoll(cn.corename, 10, &got), 0);
		KTEST_EXPECT(t, got >= before && got <= after);
		kfree(cn.corename);
	}

	/* A name longer than the buffer grows it and raises the start size. */
	{
		struct core_name cn;
		char pat[CORENAME_MAX_SIZE];
		memset(pat, 0, sizeof(pat));
		for (unsigned int i = 0; i + 2 < sizeof(pat) - 1; i += 2)
			memcpy(pat + i, "%e", 2);
		set_pattern(pat);
		strscpy(current->comm, "fifteen_chars_x", sizeof(current->comm));
		const unsigned int saved_size = core_name_size;
		core_name_size = CORENAME_MAX_SIZE;
		const size_t want = (strlen(pat) / 2) * 15;
		KTEST_EXPECT_EQ(t, format_corename(&cn, &cprm), 0);
		KTEST_EXPECT_EQ(t, strlen(cn.corename), want);
		KTEST_EXPECT(t, cn.corename[0] == 'f' && cn.corename[want - 1] == 'x');
		KTEST_EXPECT(t, core_name_size > CORENAME_MAX_SIZE);
		KTEST_EXPECT(t, (size_t)cn.size > want);
		core_name_size = saved_size;
		kfree(cn.corename);
	}
}

/* ---- output primitives ---- */

ssize_t read_at(struct file *f, void *buf, size_t n, loff_t pos)
{
	mm_segment_t fs = get_fs();
	set_fs(KERNEL_DS);
	ssize_t r = vfs_read(f, (char __user *)buf, n, &pos);
	set_fs(fs);
	return r;
}

void output(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(CORE_DIR) == 0);
	struct file *f = filp_open("/coretest/out", O_CREAT | O_RDWR | O_TRUNC, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));

	struct coredump_params cprm = {};
	cprm.file = f;
	cprm.limit = 100;
	static const char data[] = "0123456789";

	/* A seekable file: a skip moves the position without writing; the limit counts what was written. */
	KTEST_EXPECT_EQ(t, dump_emit(&cprm, data, 10), 1);
	KTEST_EXPECT_EQ(t, dump_skip(&cprm, 30), 1);
	KTEST_EXPECT_EQ(t, cprm.pos, 40);
	KTEST_EXPECT_EQ(t, cprm.written, 10);
	KTEST_EXPECT_EQ(t, dump_align(&cprm, 12), 0); /* not a power of two */
	KTEST_EXPECT_EQ(t, cprm.pos, 40);
	KTEST_EXPECT_EQ(t, dump_align(&cprm, 16), 1);
	KTEST_EXPECT_EQ(t, cprm.pos, 48);
	KTEST_EXPECT_EQ(t, dump_align(&cprm, 16), 1); /* aligned already: nothing */
	KTEST_EXPECT_EQ(t, cprm.pos, 48);
	KTEST_EXPECT_EQ(t, dump_emit(&cprm, data, 10), 1);
	KTEST_EXPECT_EQ(t, cprm.written, 20);
	/* Past the limit nothing of the block is written. */
	cprm.limit = 25;
	KTEST_EXPECT_EQ(t, dump_emit(&cprm, data, 10), 0);
	KTEST_EXPECT_EQ(t, cprm.written, 20);
	/* A dump that ends in a skip still has its full size. */
	KTEST_EXPECT_EQ(t, dump_skip(&cprm, 4000), 1);
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, 58);
	dump_truncate(&cprm);
	KTEST_EXPECT_EQ(t, file_inode(f)->i_size, 4058);

	char back[60];
	KTEST_EXPECT_EQ(t, read_at(f, back, sizeof(back), 0), (ssize_t)sizeof(back));
	KTEST_EXPECT(t, !memcmp(back, data, 10) && !memcmp(back + 48, data, 10));
	bool zeroes = true;
	for (int i = 10; i < 48; i++)
		zeroes &= back[i] == 0;
	KTEST_EXPECT(t, zeroes);
	filp_close(f, nullptr);

	/* A pipe cannot seek: a skip writes zeroes, which count as written. */
	struct file *files[2];
	KTEST_ASSERT(t, create_pipe_files(files, 0) == 0);
	struct coredump_params p = {};
	p.file = files[1];
	p.limit = 8192;
	KTEST_EXPECT_EQ(t, dump_emit(&p, data, 3), 1);
	KTEST_EXPECT_EQ(t, dump_align(&p, 8), 1);
	KTEST_EXPECT_EQ(t, p.pos, 8);
	KTEST_EXPECT_EQ(t, p.written, 8);
	char pb[8];
	KTEST_EXPECT_EQ(t, read_at(files[0], pb, 8, 0), 8);
	KTEST_EXPECT(t, !memcmp(pb, "012\0\0\0\0\0", 8));
	fput(files[0]);
	fput(files[1]);
}

/* ---- whole dumps ---- */

/* A core file read into memory. */
class CoreFile {
public:
	explicit CoreFile(const char *path)
	{
		struct file *f = filp_open(path, O_RDONLY, 0);
		if (IS_ERR(f)) {
			err_ = (int)PTR_ERR(f);
			return;
		}
		size_ = (size_t)file_inode(f)->i_size;
		data_ = (u8 *)vmalloc(size_ ? size_ : 1);
		if (!data_ || read_at(f, data_, size_, 0) != (ssize_t)size_)
			err_ = -EIO;
		filp_close(f, nullptr);
	}
	~CoreFile() { vfree(data_); }
	CoreFile(const CoreFile &) = delete;
	CoreFile &operator=(const CoreFile &) = delete;

	int err() const { return err_; }
	size_t size() const { return size_; }
	const u8 *data() const { return data_; }
	const Elf64_Ehdr *ehdr() const { return (const Elf64_Ehdr *)data_; }
	/* The section header that holds the real program-header count when e_phnum is PN_XNUM, or NULL. */
	const Elf64_Shdr *extnum() const
	{
		const Elf64_Ehdr *e = ehdr();
		if (e->e_phnum != PN_XNUM || !e->e_shoff || e->e_shnum < 1 ||
		    e->e_shoff + sizeof(Elf64_Shdr) > size_)
			return nullptr;
		return (const Elf64_Shdr *)(data_ + e->e_shoff);
	}
	/* The number of program headers, extended numbering included. */
	unsigned int phnum() const
	{
		const Elf64_Shdr *sh = extnum();
		return sh ? sh->sh_info : ehdr()->e_phnum;
	}
	const Elf64_Phdr *phdr(unsigned int i) const
	{
		return (const Elf64_Phdr *)(data_ + ehdr()->e_phoff + i * sizeof(Elf64_Phdr));
	}

	struct Note {
		const char *name;
		u32 type;
		const u8 *desc;
		u32 descsz;
	};
	/* The notes of the PT_NOTE segment; the count, or -1 when they run past it. */
	int notes(Note *out, int max) const
	{
		const Elf64_Phdr *ph = phdr(0);
		if (ph->p_type != PT_NOTE || ph->p_offset + ph->p_filesz > size_)
			return -1;
		const u8 *p = data_ + ph->p_offset, *end = p + ph->p_filesz;
		int n = 0;
		while (p + 12 <= end && n < max) {
			u32 hdr[3];
			memcpy(hdr, p, sizeof(hdr));
			const u8 *name = p + 12;
			const u8 *desc = name + ALIGN(hdr[0], 4U);
			if (desc + ALIGN(hdr[1], 4U) > end)
				return -1;
			out[n++] = { (const char *)name, hdr[2], desc, hdr[1] };
			p = desc + ALIGN(hdr[1], 4U);
		}
		return p == end ? n : -1;
	}

	/* The dumped bytes at a user address, or NULL. */
	const u8 *at(u64 addr, size_t n) const
	{
		for (unsigned int i = 1; i < phnum(); i++) {
			const Elf64_Phdr *ph = phdr(i);
			if (ph->p_type == PT_LOAD && addr >= ph->p_vaddr && addr + n <= ph->p_vaddr + ph->p_filesz &&
			    ph->p_offset + (addr - ph->p_vaddr) + n <= size_)
				return data_ + ph->p_offset + (addr - ph->p_vaddr);
		}
		return nullptr;
	}

	/* Prints the core's non-zero pages for the host's gdb check. */
	void print(const char *tag) const
	{
		static const char hex[] = "0123456789abcdef";
		char line[2 * 256 + 1];
		pr_info("coredump-begin %s %zu\n", tag, size_);
		for (size_t off = 0; off < size_; off += 256) {
			size_t n = min((size_t)256, size_ - off);
			bool zero = true;
			for (size_t i = 0; i < n && zero; i++)
				zero = data_[off + i] == 0;
			if (zero)
				continue;
			for (size_t i = 0; i < n; i++) {
				line[2 * i] = hex[data_[off + i] >> 4];
				line[2 * i + 1] = hex[data_[off + i] & 15];
			}
			line[2 * n] = 0;
			pr_info("coredump-data %zx %s\n", off, line);
		}
		pr_info("coredump-end %s\n", tag);
	}

private:
	u8 *data_ = nullptr;
	size_t size_ = 0;
	int err_ = 0;
};

u64 reg(const CoreFile::Note &n, unsigned int i)
{
	u64 v;
	memcpy(&v, n.desc + PR_REG + i * 8, 8);
	return v;
}

/* Runs core_crash with args; its wait status, or a negative error. */
int run_crash(const char *const *args)
{
	ktest_uprog::Runner runner;
	ktest_uprog::Result r = {};
	if (!runner.ok())
		return -ENOMEM;
	int err = runner.run("core_crash", args, &r);
	return err ? err : r.status;
}

void remove_core(void)
{
	mm_segment_t fs = get_fs();
	set_fs(KERNEL_DS);
	(void)do_unlinkat(AT_FDCWD, (const char __user *)CORE_FILE);
	set_fs(fs);
}

/* Checks the note order and the dumping thread's registers; the status notes' count. */
int check_notes(struct ktest *t, const CoreFile &core)
{
	CoreFile::Note notes[32];
	int n = core.notes(notes, ARRAY_SIZE(notes));
	if (n < 5) {
		ktest_fail(t, __FILE__, __LINE__, "notes: %d", n);
		return 0;
	}
	/* The dumping thread's status, then the process notes, then its register sets. */
	static const u32 first[] = { NT_PRSTATUS, NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE };
	for (unsigned int i = 0; i < ARRAY_SIZE(first); i++)
		KTEST_EXPECT_EQ(t, notes[i].type, first[i]);
	KTEST_EXPECT_STREQ(t, notes[0].name, "CORE");
	KTEST_EXPECT_EQ(t, notes[0].descsz, PRSTATUS_SIZE);
	KTEST_EXPECT_EQ(t, notes[1].descsz, 136);
	KTEST_EXPECT_EQ(t, notes[2].descsz, 128);
	s16 cursig;
	memcpy(&cursig, notes[0].desc + PR_CURSIG, 2);
	KTEST_EXPECT_EQ(t, cursig, SIGILL);
	KTEST_EXPECT_EQ(t, reg(notes[0], REG_R12), R12_VALUE);
	KTEST_EXPECT_EQ(t, reg(notes[0], REG_R13), R13_VALUE);
	KTEST_EXPECT_EQ(t, reg(notes[0], REG_R14), R14_VALUE);
	KTEST_EXPECT_EQ(t, reg(notes[0], REG_R15), R15_VALUE);
	KTEST_EXPECT_EQ(t, reg(notes[0], REG_RBX), RBX_VALUE);
	/* psinfo: the name and the arguments with blanks for the zeroes. */
	KTEST_EXPECT(t, !strncmp((const char *)notes[1].desc + 40, "core_crash", 16));
	KTEST_EXPECT(t, !strncmp((const char *)notes[1].desc + 56, "core_crash ", 11));
	/* The siginfo: the signal number first. */
	s32 signo;
	memcpy(&signo, notes[2].desc, 4);
	KTEST_EXPECT_EQ(t, signo, SIGILL);
	/* The auxiliary vector ends with its AT_NULL pair. */
	u64 last[2];
	if (notes[3].descsz < 16 || notes[3].descsz % 16) {
		ktest_fail(t, __FILE__, __LINE__, "auxv note of %u bytes", notes[3].descsz);
		return 0;
	}
	memcpy(last, notes[3].desc + notes[3].descsz - 16, 16);
	KTEST_EXPECT(t, last[0] == AT_NULL && last[1] == 0);

	int status_notes = 0;
	for (int i = 0; i < n; i++) {
		if (notes[i].type == NT_PRSTATUS)
			status_notes++;
		/* Only the floating-point set is a "CORE" register note. */
		if (i >= 5 && notes[i].type != NT_PRSTATUS)
			KTEST_EXPECT_STREQ(t, notes[i].name, notes[i].type == NT_PRFPREG ? "CORE" : "VARNO");
	}
	return status_notes;
}

void check_header(struct ktest *t, const CoreFile &core)
{
	const Elf64_Ehdr *e = core.ehdr();
	KTEST_ASSERT(t, core.size() > sizeof(*e));
	KTEST_EXPECT(t, !memcmp(e->e_ident, ELFMAG, SELFMAG));
	KTEST_EXPECT_EQ(t, e->e_ident[EI_CLASS], ELFCLASS64);
	KTEST_EXPECT_EQ(t, e->e_type, ET_CORE);
	KTEST_EXPECT_EQ(t, e->e_machine, EM_X86_64);
	KTEST_EXPECT_EQ(t, e->e_phoff, sizeof(Elf64_Ehdr));
	KTEST_EXPECT_EQ(t, e->e_phentsize, sizeof(Elf64_Phdr));
	const unsigned int phnum = core.phnum();
	KTEST_ASSERT(t, phnum >= 2 && e->e_phoff + (u64)phnum * sizeof(Elf64_Phdr) <= core.size());
	KTEST_EXPECT_EQ(t, core.phdr(0)->p_type, PT_NOTE);
	/* The memory starts on a page boundary after the notes, in address order. */
	u64 prev_end = 0;
	for (unsigned int i = 1; i < phnum; i++) {
		const Elf64_Phdr *ph = core.phdr(i);
		KTEST_EXPECT_EQ(t, ph->p_type, PT_LOAD);
		KTEST_EXPECT(t, ph->p_offset % PAGE_SIZE == 0);
		KTEST_EXPECT(t, ph->p_offset >= core.phdr(0)->p_offset + core.phdr(0)->p_filesz);
		KTEST_EXPECT(t, ph->p_vaddr >= prev_end);
		KTEST_EXPECT(t, ph->p_filesz <= ph->p_memsz);
		prev_end = ph->p_vaddr + ph->p_memsz;
	}
	/* The memory ends the file, but for the section header of an extended count after it. */
	const u64 end = core.phdr(phnum - 1)->p_offset + core.phdr(phnum - 1)->p_filesz;
	if (core.extnum()) {
		KTEST_EXPECT_EQ(t, e->e_shoff, end);
		KTEST_EXPECT_EQ(t, core.size(), end + sizeof(Elf64_Shdr));
	} else {
		KTEST_EXPECT_EQ(t, core.size(), end);
	}
}

/* The address of core_crash's pattern: the one page of the dump that holds it. */
bool find_pattern(const CoreFile &core, u64 *addr)
{
	for (unsigned int i = 1; i < core.phnum(); i++) {
		const Elf64_Phdr *ph = core.phdr(i);
		for (u64 a = ph->p_vaddr; a < ph->p_vaddr + ph->p_filesz; a += PAGE_SIZE) {
			const u8 *p = core.at(a, 16);
			u64 w[2];
			if (!p)
				break;
			memcpy(w, p, 16);
			if (w[0] == PATTERN_BASE && w[1] == PATTERN_BASE + 1) {
				*addr = a;
				return true;
			}
		}
	}
	return false;
}

void crash_core(struct ktest *t)
{
	Settings saved;
	KTEST_ASSERT(t, ktest_vfs::make_dir(CORE_DIR) == 0);
	set_pattern("/coretest/%e.%s");
	core_uses_pid = 0;
	remove_core();

	static const char *const args[] = { "crash", nullptr };
	int status = run_crash(args);
	KTEST_ASSERT(t, status >= 0);
	KTEST_EXPECT_EQ(t, status & 0x7f, SIGILL);
	KTEST_EXPECT(t, status & 0x80); /* core dumped */

	CoreFile core(CORE_FILE);
	KTEST_ASSERT(t, core.err() == 0);
	check_header(t, core);
	KTEST_EXPECT_EQ(t, check_notes(t, core), 1);

	u64 addr = 0;
	KTEST_ASSERT(t, find_pattern(core, &addr));
	const u8 *p = core.at(addr, 4096);
	KTEST_ASSERT(t, p);
	bool same = true;
	for (unsigned int i = 0; i < 512; i++) {
		u64 w;
		memcpy(&w, p + 8 * i, 8);
		same &= w == PATTERN_BASE + i;
	}
	KTEST_EXPECT(t, same);
	core.print("core_crash");
	remove_core();
}

void thread_cores(struct ktest *t)
{
	Settings saved;
	KTEST_ASSERT(t, ktest_vfs::make_dir(CORE_DIR) == 0);
	set_pattern("/coretest/%e.%s");
	core_uses_pid = 0;
	remove_core();

	static const char *const args[] = { "threads", nullptr };
	int status = run_crash(args);
	KTEST_ASSERT(t, status >= 0);
	KTEST_EXPECT_EQ(t, status & 0x7f, SIGILL);
	KTEST_EXPECT(t, status & 0x80);

	CoreFile core(CORE_FILE);
	KTEST_ASSERT(t, core.err() == 0);
	check_header(t, core);
	/* Both threads are in the dump; the crashing one first (check_notes reads its registers). */
	KTEST_EXPECT_EQ(t, check_notes(t, core), 2);
	remove_core();
}

/*
 * More memory areas than the 16-bit program-header count holds: e_phnum is
 * PN_XNUM and one section header after the memory holds the real count (in
 * sh_info) and the section count (in sh_size).
 */
void many_areas(struct ktest *t)
{
	Settings saved;
	KTEST_ASSERT(t, ktest_vfs::make_dir(CORE_DIR) == 0);
	set_pattern("/coretest/%e.%s");
	core_uses_pid = 0;
	remove_core();

	constexpr unsigned int AREAS = 66000;
	static const char *const args[] = { "maps", "66000", nullptr };
	const int saved_max = sysctl_max_map_count;
	sysctl_max_map_count = (int)(2 * AREAS);
	const int status = run_crash(args);
	sysctl_max_map_count = saved_max;
	KTEST_ASSERT(t, status == (SIGILL | 0x80));

	CoreFile core(CORE_FILE);
	KTEST_ASSERT(t, core.err() == 0 && core.size() > sizeof(Elf64_Ehdr));
	const Elf64_Ehdr *e = core.ehdr();
	KTEST_EXPECT_EQ(t, e->e_phnum, PN_XNUM);
	KTEST_EXPECT_EQ(t, e->e_shnum, 1);
	KTEST_EXPECT_EQ(t, e->e_shentsize, sizeof(Elf64_Shdr));
	KTEST_EXPECT_EQ(t, e->e_shstrndx, 0);
	const Elf64_Shdr *sh = core.extnum();
	KTEST_ASSERT(t, sh);
	KTEST_EXPECT_EQ(t, sh->sh_type, SHT_NULL);
	KTEST_EXPECT_EQ(t, sh->sh_size, 1);
	KTEST_EXPECT_EQ(t, sh->sh_link, 0);
	KTEST_ASSERT(t, sh->sh_info > AREAS);
	check_header(t, core);

	/*
	 * The notes as ever, but for the file note: its room is estimated at
	 * 64 bytes an area, which reaches 4 MiB here, so it is left out.
	 */
	CoreFile::Note notes[32];
	const int n = core.notes(notes, ARRAY_SIZE(notes));
	KTEST_ASSERT(t, n >= 4);
	static const u32 first[] = { NT_PRSTATUS, NT_PRPSINFO, NT_SIGINFO, NT_AUXV };
	for (unsigned int i = 0; i < ARRAY_SIZE(first); i++)
		KTEST_EXPECT_EQ(t, notes[i].type, first[i]);
	int status_notes = 0, file_notes = 0;
	for (int i = 0; i < n; i++) {
		status_notes += notes[i].type == NT_PRSTATUS;
		file_notes += notes[i].type == NT_FILE;
	}
	KTEST_EXPECT_EQ(t, status_notes, 1);
	KTEST_EXPECT_EQ(t, file_notes, 0);
	KTEST_EXPECT_EQ(t, reg(notes[0], REG_R12), R12_VALUE);
	KTEST_EXPECT_EQ(t, reg(notes[0], REG_R15), R15_VALUE);
	u64 addr;
	KTEST_EXPECT(t, find_pattern(core, &addr));

	/* The program's block: the longest run of adjacent one-page areas, readable and not by turns. */
	unsigned int run = 0, longest = 0;
	for (unsigned int i = 1; i < core.phnum(); i++) {
		const Elf64_Phdr *ph = core.phdr(i), *prev = core.phdr(i - 1);
		const bool page = ph->p_memsz == PAGE_SIZE && ph->p_filesz == 0 && (ph->p_flags == PF_R || !ph->p_flags);
		if (!page)
			run = 0;
		else if (run && prev->p_vaddr + PAGE_SIZE == ph->p_vaddr && prev->p_flags != ph->p_flags)
			run++;
		else
			run = 1;
		longest = max(longest, run);
	}
	KTEST_EXPECT_EQ(t, longest, AREAS);
	remove_core();
}

/* Dumps that must not be written: the limit, and a target that is not a plain file of our own. */
void refused_dumps(struct ktest *t)
{
	Settings saved;
	KTEST_ASSERT(t, ktest_vfs::make_dir(CORE_DIR) == 0);
	set_pattern("/coretest/%e.%s");
	core_uses_pid = 0;

	static const struct {
		const char *limit;
	} limits[] = { { "0" }, { "4095" } }; /* none, and below the format's minimum */
	for (const auto &c : limits) {
		remove_core();
		const char *const args[] = { "crash", c.limit, nullptr };
		int status = run_crash(args);
		KTEST_EXPECT_EQ(t, status, SIGILL); /* no core-dumped bit */
		struct path p;
		int err = kern_path(CORE_FILE, 0, &p);
		if (!err)
			path_put(&p);
		KTEST_EXPECT_EQ(t, err, -ENOENT);
	}

	/* A core name that is a hard link of another file: that file keeps its contents. */
	remove_core();
	{
		struct file *f = filp_open("/coretest/keep", O_CREAT | O_RDWR | O_TRUNC, 0600);
		KTEST_ASSERT(t, !IS_ERR(f));
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, __kernel_write(f, "keep", 4, &pos), 4);
		filp_close(f, nullptr);
		mm_segment_t fs = get_fs();
		set_fs(KERNEL_DS);
		long lerr = sys_link((const char __user *)"/coretest/keep", (const char __user *)CORE_FILE);
		set_fs(fs);
		KTEST_ASSERT(t, lerr == 0);
		static const char *const args[] = { "crash", nullptr };
		int status = run_crash(args);
		KTEST_EXPECT_EQ(t, status & 0x7f, SIGILL);
		CoreFile keep("/coretest/keep");
		KTEST_ASSERT(t, keep.err() == 0);
		KTEST_EXPECT_EQ(t, keep.size(), 4);
		KTEST_EXPECT(t, !memcmp(keep.data(), "keep", 4));
		remove_core();
		set_fs(KERNEL_DS);
		(void)do_unlinkat(AT_FDCWD, (const char __user *)"/coretest/keep");
		set_fs(fs);
	}
}

/* A root-only dump (dump mode 2): written only to an absolute path. */
void root_only_dumps(struct ktest *t)
{
	Settings saved;
	KTEST_ASSERT(t, ktest_vfs::make_dir(CORE_DIR) == 0);
	core_uses_pid = 0;
	static const char *const args[] = { "root", nullptr };

	/* A relative name: skipped ("can only dump core to fully qualified path!"). */
	set_pattern("core-%e");
	int status = run_crash(args);
	KTEST_EXPECT_EQ(t, status, SIGILL);

	/* An absolute name: written, from the initial task's root. */
	set_pattern("/coretest/%e.%s");
	remove_core();
	status = run_crash(args);
	KTEST_EXPECT_EQ(t, status, SIGILL | 0x80);
	CoreFile core(CORE_FILE);
	KTEST_ASSERT(t, core.err() == 0);
	check_header(t, core);
	remove_core();
}

/*
 * A program the kernel executed from a file, dumped with the default filter:
 * of its never-written file mappings only the first page of the one at file
 * offset 0 (the ELF header) is dumped; written memory is dumped whole; the
 * file note lists the program's mappings.
 */
void filtered_dump(struct ktest *t)
{
	Settings saved;
	KTEST_ASSERT(t, ktest_vfs::make_dir(CORE_DIR) == 0);
	KTEST_ASSERT(t, ktest_image_file::write("core_crash", "/coretest/core_crash") == 0);
	set_pattern("/coretest/%e.%s");
	core_uses_pid = 0;
	remove_core();

	static const char *const argv[] = { "core_crash", "crash", nullptr };
	static char *envp[] = { nullptr };
	int status = call_usermodehelper("/coretest/core_crash", (char **)argv, envp, UMH_WAIT_PROC);
	KTEST_EXPECT_EQ(t, status, SIGILL | 0x80);

	CoreFile core(CORE_FILE);
	KTEST_ASSERT(t, core.err() == 0);
	check_header(t, core);
	KTEST_EXPECT_EQ(t, check_notes(t, core), 1);
	u64 addr;
	KTEST_EXPECT(t, find_pattern(core, &addr));

	CoreFile::Note notes[32];
	int n = core.notes(notes, ARRAY_SIZE(notes));
	KTEST_ASSERT(t, n >= 5 && notes[4].type == NT_FILE);
	const CoreFile::Note &files = notes[4];
	u64 head[2];
	KTEST_ASSERT(t, files.descsz >= 16);
	memcpy(head, files.desc, 16);
	const u64 count = head[0];
	KTEST_EXPECT_EQ(t, head[1], PAGE_SIZE);
	KTEST_ASSERT(t, count >= 2 && 16 + count * 24 < files.descsz);
	const char *name = (const char *)files.desc + 16 + count * 24;
	int header_pages = 0, skipped = 0;
	for (u64 i = 0; i < count; i++) {
		u64 e[3];
		memcpy(e, files.desc + 16 + i * 24, 24);
		KTEST_EXPECT_STREQ(t, name, "/coretest/core_crash");
		name += strlen(name) + 1;
		for (unsigned int j = 1; j < core.ehdr()->e_phnum; j++) {
			const Elf64_Phdr *ph = core.phdr(j);
			if (ph->p_vaddr != e[0] || (ph->p_flags & PF_W))
				continue;
			if (e[2] == 0) {
				header_pages++;
				KTEST_EXPECT_EQ(t, ph->p_filesz, PAGE_SIZE);
				const u8 *p = core.at(ph->p_vaddr, SELFMAG);
				KTEST_EXPECT(t, p && !memcmp(p, ELFMAG, SELFMAG));
			} else {
				skipped++;
				KTEST_EXPECT_EQ(t, ph->p_filesz, 0);
			}
		}
	}
	KTEST_EXPECT_EQ(t, (const u8 *)name - files.desc, (long)files.descsz);
	KTEST_EXPECT_EQ(t, header_pages, 1);
	KTEST_EXPECT(t, skipped >= 1);
	remove_core();
}

/*
 * How much of an area the filter bits select, over hand-made areas of one
 * file: a direct-access file's areas go by the direct-access bits (9 and
 * 10) alone, where an ordinary file's go by the anonymous and file bits.
 */
void dump_sizes_by_filter(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(CORE_DIR) == 0);
	struct file *f = filp_open("/coretest/mapped", O_CREAT | O_RDWR | O_TRUNC, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	static int some_anon_vma; /* only whether an area has one is looked at */
	constexpr unsigned long SIZE = 4 * PAGE_SIZE;
	auto bit = [](int b) { return 1UL << b; };
	const struct {
		const char *what;
		bool dax, shared, anon;
		unsigned long filter; /* mm_flags bits */
		unsigned long expect;
	} cases[] = {
		{ "file, shared, bit 5", false, true, false, bit(5), SIZE },
		{ "file, private written, bit 2", false, false, true, bit(2), SIZE },
		{ "file, private, bit 4", false, false, false, bit(4), SIZE },
		{ "file, private, bit 9", false, false, false, bit(9), 0 },
		{ "dax, shared, bit 10", true, true, false, bit(10), SIZE },
		{ "dax, shared, bit 5", true, true, false, bit(5), 0 },
		{ "dax, shared, bit 9", true, true, false, bit(9), 0 },
		{ "dax, private written, bit 9", true, false, true, bit(9), SIZE },
		{ "dax, private written, bits 2 and 4", true, false, true, bit(2) | bit(4), 0 },
		{ "dax, private, bit 10", true, false, false, bit(10), 0 },
	};
	for (const auto &c : cases) {
		struct vm_area_struct vma = {};
		vma.vm_start = 0x400000;
		vma.vm_end = 0x400000 + SIZE;
		vma.vm_flags = VM_READ | VM_WRITE | (c.shared ? VM_SHARED : 0);
		vma.vm_pgoff = 1; /* no ELF header page in question */
		vma.vm_file = f;
		vma.anon_vma = c.anon ? (struct anon_vma *)&some_anon_vma : nullptr;
		if (c.dax)
			inode->i_flags |= S_DAX;
		const unsigned long got = vma_dump_size(&vma, SUID_DUMP_USER | c.filter);
		inode->i_flags &= ~S_DAX;
		if (got != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %lu bytes, expected %lu", c.what, got, c.expect);
	}
	filp_close(f, nullptr);
}

/*
 * A 32-bit program's core is a 32-bit ELF file: i386 header, the 32-bit
 * status record (144 bytes, the registers from ebx at offset 72) and
 * process record (124 bytes), the 32-bit siginfo and auxiliary vector.
 */
void i386_core(struct ktest *t)
{
	Settings saved;
	KTEST_ASSERT(t, ktest_vfs::make_dir(CORE_DIR) == 0);
	set_pattern("/coretest/%e.%s");
	core_uses_pid = 0;
	static const char CORE32[] = "/coretest/core_crash_i386.4";
	mm_segment_t fs = get_fs();
	set_fs(KERNEL_DS);
	(void)do_unlinkat(AT_FDCWD, (const char __user *)CORE32);
	set_fs(fs);

	ktest_uprog::Runner runner;
	ktest_uprog::Result r = {};
	KTEST_ASSERT(t, runner.ok());
	/* The program inherits this thread's core limit. */
	struct rlimit *rl = &current->signal->rlim[RLIMIT_CORE];
	const struct rlimit saved_rl = *rl;
	rl->rlim_cur = rl->rlim_max = RLIM_INFINITY;
	const int err = runner.run("core_crash_i386", nullptr, &r);
	*rl = saved_rl;
	KTEST_ASSERT(t, err == 0);
	KTEST_EXPECT_EQ(t, r.status, SIGILL | 0x80);

	CoreFile core(CORE32);
	KTEST_ASSERT(t, core.err() == 0 && core.size() > sizeof(Elf32_Ehdr));
	Elf32_Ehdr e;
	memcpy(&e, core.data(), sizeof(e));
	KTEST_EXPECT(t, !memcmp(e.e_ident, ELFMAG, SELFMAG));
	KTEST_EXPECT_EQ(t, e.e_ident[EI_CLASS], ELFCLASS32);
	KTEST_EXPECT_EQ(t, e.e_type, ET_CORE);
	KTEST_EXPECT_EQ(t, e.e_machine, EM_386);
	KTEST_EXPECT_EQ(t, e.e_phentsize, sizeof(Elf32_Phdr));
	KTEST_ASSERT(t, e.e_phnum >= 2 && e.e_phoff + e.e_phnum * sizeof(Elf32_Phdr) <= core.size());
	Elf32_Phdr note;
	memcpy(&note, core.data() + e.e_phoff, sizeof(note));
	KTEST_ASSERT(t, note.p_type == PT_NOTE && note.p_offset + note.p_filesz <= core.size());

	/* The notes in order, with their sizes; the registers in the status record. */
	static const struct {
		u32 type, descsz;
	} want[] = { { NT_PRSTATUS, 144 }, { NT_PRPSINFO, 124 }, { NT_SIGINFO, 128 } };
	const u8 *p = core.data() + note.p_offset, *end = p + note.p_filesz;
	for (const auto &w : want) {
		u32 hdr[3];
		KTEST_ASSERT(t, p + 12 <= end);
		memcpy(hdr, p, 12);
		KTEST_EXPECT_EQ(t, hdr[2], w.type);
		KTEST_EXPECT_EQ(t, hdr[1], w.descsz);
		KTEST_EXPECT(t, !memcmp(p + 12, "CORE", 5));
		const u8 *desc = p + 12 + ALIGN(hdr[0], 4U);
		KTEST_ASSERT(t, desc + hdr[1] <= end);
		if (w.type == NT_PRSTATUS) {
			u32 regs[7];
			s16 cursig;
			memcpy(&cursig, desc + 12, 2);
			memcpy(regs, desc + 72, sizeof(regs));
			KTEST_EXPECT_EQ(t, cursig, SIGILL);
			KTEST_EXPECT_EQ(t, regs[0], 0x0b0b0b0bU); /* ebx */
			KTEST_EXPECT_EQ(t, regs[3], 0x51515151U); /* esi */
			KTEST_EXPECT_EQ(t, regs[4], 0xd1d1d1d1U); /* edi */
			KTEST_EXPECT_EQ(t, regs[5], 0xb9b9b9b9U); /* ebp */
		} else if (w.type == NT_PRPSINFO) {
			KTEST_EXPECT(t, !strncmp((const char *)desc + 28, "core_crash_i386", 16));
		} else {
			s32 signo;
			memcpy(&signo, desc, 4);
			KTEST_EXPECT_EQ(t, signo, SIGILL);
		}
		p = desc + ALIGN(hdr[1], 4U);
	}
	set_fs(KERNEL_DS);
	(void)do_unlinkat(AT_FDCWD, (const char __user *)CORE32);
	set_fs(fs);
}

/* With fatal signals reported, a crash logs its signal and the program's registers at the crash. */
void fatal_signal_report(struct ktest *t)
{
	static const char *const args[] = { "crash", "0", nullptr };
	static char text[16384], dict[64];
	int saved = print_fatal_signals;

	print_fatal_signals = 1;
	u64 seq = ktest_log::seq_now();
	int status = run_crash(args);
	print_fatal_signals = saved;
	KTEST_EXPECT_EQ(t, status & 0x7f, 4); /* SIGILL from ud2 */
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "potentially unexpected fatal signal 4.\n") != nullptr);
	KTEST_EXPECT(t, strstr(text, "R13: 1313131356565656 R14: 1414141478787878 R15: 151515159a9a9a9a\n") !=
				nullptr);
	KTEST_EXPECT(t, strstr(text, "RBX: 0b0b0b0bcdcdcdcd") != nullptr);
}

} // namespace

KTEST_SUITE(coredump, KTEST_CASE(names), KTEST_CASE(output), KTEST_CASE(crash_core), KTEST_CASE(thread_cores), KTEST_CASE(many_areas),
	    KTEST_CASE(refused_dumps), KTEST_CASE(fatal_signal_report),
	    KTEST_CASE(root_only_dumps), KTEST_CASE(filtered_dump), KTEST_CASE(dump_sizes_by_filter),
	    KTEST_CASE(i386_core));
