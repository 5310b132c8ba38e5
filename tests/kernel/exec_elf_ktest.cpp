/*
 * The ELF loader through real exec: the static C program that checks its
 * auxiliary vector, stack, break and randomisation from the inside; a
 * 32-bit i386 program; Debian's dynamically linked busybox with its
 * dynamic loader and libraries (the loader's own view of the auxiliary
 * vector, the ET_DYN base with and without randomisation); and small ELF
 * files made here, one field wrong at a time, for the refusals before the
 * point of no return (exec's error) and the failures after it (the process
 * dies of SIGSEGV), the PT_GNU_STACK rule and the zeroing of a segment's
 * bss before the next segment is mapped.
 */
#include <varno/ktest.h>
#include <varno/elf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/binfmts.h>
#include <varno/coredump.h>
#include <varno/kstrtox.h>
#include <varno/mm_fault.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/splice.h>
#include <varno/jump_label.h>
#include <asm/syscall.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>
#include "ktest_uprog.h"

namespace {

using ktest_uprog::check_run;
using ktest_uprog::Result;
using ktest_uprog::Runner;

const char *const elf_exec_lines[] = {
	"elf_exec: auxiliary vector", "elf_exec: stack layout", "elf_exec: break placement",
	"elf_exec: randomisation on and off", nullptr,
};

void static_program(struct ktest *t) { check_run(t, { "elf_exec", nullptr, elf_exec_lines }); }

void i386_program(struct ktest *t)
{
	static const char *const args[] = { "hello from i386", nullptr };
	static const char *const lines[] = { "hello from i386", nullptr };
	/* Its exit status names each failed check (AT_ENTRY, AT_PHENT, AT_PLATFORM, alignment, argc). */
	check_run(t, { "elf_hello_i386", args, lines });
}

void i386_vsyscall_program(struct ktest *t)
{
	static const char *const args[] = { "hello through the vDSO", nullptr };
	static const char *const lines[] = { "hello through the vDSO", nullptr };
	/*
	 * Its calls go through __kernel_vsyscall and its fast entry; the exit
	 * status names each failed check (AT_SYSINFO, AT_SYSINFO_EHDR, the entry
	 * inside the vDSO, results, kept registers).
	 */
	check_run(t, { "vsyscall_i386", args, lines });
}

void x32_program(struct ktest *t)
{
	if (!static_key_enabled(&x32_enabled_skey.key))
		KTEST_SKIP(t, "x32 calls are off (boot with syscall.x32=1)");
	static const char *const args[] = { "hello from x32", nullptr };
	static const char *const lines[] = { "hello from x32", nullptr };
	/* Its exit status names each failed check (AT_ENTRY, AT_PHENT, AT_PLATFORM, alignment, argc). */
	check_run(t, { "elf_hello_x32", args, lines });
}

/*
 * While x32 calls are off no loader takes an x32 program (a 32-bit ELF file
 * of machine 62): its calls would all be refused. exec fails before the
 * point of no return, and the caller goes on.
 */
void x32_program_refused(struct ktest *t)
{
	if (static_key_enabled(&x32_enabled_skey.key))
		KTEST_SKIP(t, "x32 calls are on");
	static const char *const args[] = { "hello from x32", nullptr };
	Runner runner;
	Result r = {};
	KTEST_ASSERT(t, runner.ok());
	KTEST_EXPECT_EQ(t, runner.run("elf_hello_x32", args, &r), -ENOEXEC);
}

/*
 * An x32 program on the C library (tests/user/compat_calls_mx32.c): its
 * start-up, then the x32-only rt_sigtimedwait, timer_create and move_pages,
 * and socket calls with 64-bit time values.
 */
void x32_compat_calls(struct ktest *t)
{
	if (!static_key_enabled(&x32_enabled_skey.key))
		KTEST_SKIP(t, "x32 calls are off (boot with syscall.x32=1)");
	static const char *const lines[] = {
		"compat_x32: rt_sigtimedwait 10, si_signo 10, si_code -6, sender this process\n",
		"compat_x32: timer expired: signal 12, si_code -2, timer this one, value 42\n",
		"compat_x32: move_pages: status 0 -14\n",
		"compat_x32: SO_RCVTIMEO: 2 s 500000 us, length 16\n",
		"compat_x32: SIOCGSTAMP and SIOCGSTAMPNS: the datagram's time, 64-bit seconds\n",
		"compat_x32: passed\n",
		nullptr,
	};
	check_run(t, { "compat_calls_mx32", nullptr, lines });
}

void dynamic_program(struct ktest *t)
{
	static const char *const echo[] = { "echo", "dynamic busybox runs", nullptr };
	static const char *const echo_lines[] = { "dynamic busybox runs", nullptr };
	static const char *const shell[] = { "sh", "-c", "x=6; echo product $((x * 7))", nullptr };
	static const char *const shell_lines[] = { "product 42", nullptr };
	/* The dynamic loader run as the program (ET_DYN, no interpreter of its own). */
	static const char *const direct[] = { "/uprog/busybox_dyn", "echo", "through the loader", nullptr };
	static const char *const direct_lines[] = { "through the loader", nullptr };
	check_run(t, { "busybox_dyn", echo, echo_lines });
	check_run(t, { "busybox_dyn", shell, shell_lines });
	check_run(t, { VARNO_DYN_LOADER, direct, direct_lines });
}

/* The value of "<name>: 0x..." in the dynamic loader's auxiliary-vector listing, or 0. */
unsigned long shown(const char *out, const char *name)
{
	const char *at = strstr(out, name);
	if (!at)
		return 0;
	at += strlen(name);
	while (*at == ' ')
		at++;
	return simple_strtoul(at, nullptr, 0);
}

/* busybox_dyn's auxiliary vector as its dynamic loader lists it (LD_SHOW_AUXV). */
bool dynamic_auxv(struct ktest *t, Runner &runner, Result *r)
{
	static const char *const args[] = { "env", "LD_SHOW_AUXV=1", "/uprog/busybox_dyn", "true", nullptr };
	const int err = runner.run("busybox_dyn", args, r);
	if (err || r->status) {
		ktest_fail(t, __FILE__, __LINE__, "busybox_dyn env: %d, status %#x", err, r->status);
		return false;
	}
	return true;
}

/*
 * A position-independent program with an interpreter loads at two thirds of
 * the address space (0x555555554000) plus a random page multiple, exactly
 * there without randomisation; its interpreter goes to the mmap area.
 */
void dynamic_placement(struct ktest *t)
{
	constexpr unsigned long DYN_BASE = 0x555555554000UL;
	Runner runner;
	Result r = {};
	KTEST_ASSERT(t, runner.ok());

	const int saved = randomize_va_space;
	randomize_va_space = 0;
	const bool ok = dynamic_auxv(t, runner, &r);
	randomize_va_space = saved;
	if (!ok)
		return;
	KTEST_EXPECT_EQ(t, shown(r.out, "AT_PHDR:"), DYN_BASE + sizeof(Elf64_Ehdr));
	const unsigned long entry = shown(r.out, "AT_ENTRY:"), base = shown(r.out, "AT_BASE:");
	KTEST_EXPECT(t, entry > DYN_BASE && entry < DYN_BASE + 0x100000);
	KTEST_EXPECT(t, base > 0x7f0000000000UL && base < 0x7ffffffff000UL && !(base & 0xfff));
	KTEST_EXPECT(t, strstr(r.out, "AT_EXECFN:") && strstr(strstr(r.out, "AT_EXECFN:"), "/uprog/busybox_dyn"));
	KTEST_EXPECT(t, strstr(r.out, "AT_PLATFORM:") && strstr(strstr(r.out, "AT_PLATFORM:"), "x86_64"));
	KTEST_EXPECT(t, shown(r.out, "AT_RANDOM:") != 0);

	/* Randomised: page-aligned, within 2^28 pages above the base; two runs differ. */
	unsigned long phdr[2];
	for (unsigned long &p : phdr) {
		if (!dynamic_auxv(t, runner, &r))
			return;
		p = shown(r.out, "AT_PHDR:") - sizeof(Elf64_Ehdr);
		KTEST_EXPECT(t, p >= DYN_BASE && p < DYN_BASE + (1UL << 40) && !(p & 0xfff));
	}
	KTEST_EXPECT(t, phdr[0] != phdr[1]);
}

/*
 * Small static programs made here. The file: header and program headers
 * from offset 0, text at TEXT_OFF (mapped at BASE + TEXT_OFF), a data page
 * at DATA_OFF, the interpreter name at INTERP_OFF.
 */
constexpr unsigned long BASE = 0x400000, TEXT_OFF = 0x2000, DATA_OFF = 0x3000, INTERP_OFF = 0x1800;
constexpr size_t FILE_SIZE = 0x4000;

/* exit(personality(~0) has reads-imply-execution) */
const u8 personality_probe[] = {
	0xbf, 0xff, 0xff, 0xff, 0xff, 0xb8, 0x87, 0x00, 0x00, 0x00, 0x0f, 0x05, 0xc1, 0xe8, 0x16,
	0x83, 0xe0, 0x01, 0x89, 0xc7, 0xb8, 0x3c, 0x00, 0x00, 0x00, 0x0f, 0x05,
};
/* exit(OR of the bytes from BASE + DATA_OFF + 16 up to BASE + DATA_OFF + 0x3000) */
const u8 bss_probe[] = {
	0x48, 0xc7, 0xc6, 0x10, 0x30, 0x40, 0x00, 0x48, 0xc7, 0xc1, 0xf0, 0x2f, 0x00, 0x00, 0x31, 0xc0, 0x0a,
	0x06, 0x48, 0xff, 0xc6, 0x48, 0xff, 0xc9, 0x75, 0xf6, 0x89, 0xc7, 0xb8, 0x3c, 0x00, 0x00, 0x00, 0x0f, 0x05,
};

struct Image {
	u8 *bytes;
	Elf64_Ehdr *eh() { return reinterpret_cast<Elf64_Ehdr *>(bytes); }
	Elf64_Phdr *ph(int i) { return reinterpret_cast<Elf64_Phdr *>(bytes + sizeof(Elf64_Ehdr)) + i; }
	Elf64_Phdr *add(u32 type, u32 flags, u64 off, u64 vaddr, u64 filesz, u64 memsz)
	{
		Elf64_Phdr *p = ph(eh()->e_phnum++);
		*p = { type, flags, off, vaddr, vaddr, filesz, memsz, 0x1000 };
		return p;
	}
};

/*
 * The base program: one read-execute PT_LOAD from offset 0 over the text,
 * running code, with or without a PT_GNU_STACK of stack_flags.
 */
void make_base(Image &im, const u8 *code, size_t len)
{
	memset(im.bytes, 0, FILE_SIZE);
	Elf64_Ehdr *eh = im.eh();
	memcpy(eh->e_ident, ELFMAG, SELFMAG);
	eh->e_ident[EI_CLASS] = ELFCLASS64;
	eh->e_ident[EI_DATA] = ELFDATA2LSB;
	eh->e_ident[EI_VERSION] = EV_CURRENT;
	eh->e_type = ET_EXEC;
	eh->e_machine = EM_X86_64;
	eh->e_version = EV_CURRENT;
	eh->e_entry = BASE + TEXT_OFF;
	eh->e_phoff = sizeof(Elf64_Ehdr);
	eh->e_ehsize = sizeof(Elf64_Ehdr);
	eh->e_phentsize = sizeof(Elf64_Phdr);
	memcpy(im.bytes + TEXT_OFF, code, len);
	im.add(PT_LOAD, PF_R | PF_X, 0, BASE, TEXT_OFF + len, TEXT_OFF + len);
}

enum class Stack { none, rw, rwx };

void with_stack(Image &im, Stack s)
{
	if (s != Stack::none)
		im.add(PT_GNU_STACK, PF_R | PF_W | (s == Stack::rwx ? PF_X : 0), 0, 0, 0, 0);
}

void with_interp(Image &im, const char *name, size_t filesz)
{
	strscpy(reinterpret_cast<char *>(im.bytes + INTERP_OFF), name, 0x800);
	im.add(PT_INTERP, PF_R, INTERP_OFF, BASE + INTERP_OFF, filesz, filesz);
}

int write_file(const char *path, const void *data, size_t len)
{
	struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	ssize_t n = kernel_write(f, static_cast<const char *>(data), len, 0);
	get_file(f);
	filp_close(f, nullptr);
	__fput_sync(f);
	return n == (ssize_t)len ? 0 : -EIO;
}

/* Up to max bytes of path into buf; *size is the file's size. The bytes read, or an error. */
ssize_t read_file(const char *path, void *buf, size_t max, loff_t *size)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	*size = file_inode(f)->i_size;
	ssize_t n = kernel_read(f, 0, static_cast<char *>(buf), (unsigned long)min_t(loff_t, *size, (loff_t)max));
	filp_close(f, nullptr);
	return n;
}

int unlink_file(const char *path)
{
	mm_segment_t fs = get_fs();
	set_fs(KERNEL_DS);
	const int err = (int)do_unlinkat(AT_FDCWD, (const char __user *)path);
	set_fs(fs);
	return err;
}

struct CraftCase {
	const char *what;
	void (*make)(Image &);
	int exec_err;   /* exec's error, or 0 */
	int status;     /* the wait status when the program ran or exec failed after the point of no return */
};

void probe(Image &im) { make_base(im, personality_probe, sizeof(personality_probe)); }

const CraftCase craft_cases[] = {
	/* Reads imply execution unless a PT_GNU_STACK forbids an executable stack. */
	{ "no PT_GNU_STACK", [](Image &im) { probe(im); }, 0, 0x100 },
	{ "PT_GNU_STACK rw", [](Image &im) { probe(im); with_stack(im, Stack::rw); }, 0, 0 },
	{ "PT_GNU_STACK rwx", [](Image &im) { probe(im); with_stack(im, Stack::rwx); }, 0, 0x100 },
	{ "73 program headers",
	  [](Image &im) {
		  probe(im);
		  with_stack(im, Stack::rw);
		  while (im.eh()->e_phnum < 73)
			  im.add(PT_NULL, 0, 0, 0, 0, 0);
	  },
	  0, 0 },
	/* Not this format, or a broken table: -ENOEXEC, the caller goes on. */
	{ "bad magic", [](Image &im) { probe(im); im.bytes[1] = 'e'; }, -ENOEXEC, -1 },
	{ "relocatable object", [](Image &im) { probe(im); im.eh()->e_type = ET_REL; }, -ENOEXEC, -1 },
	{ "other machine", [](Image &im) { probe(im); im.eh()->e_machine = 40; }, -ENOEXEC, -1 },
	{ "i386 machine in a 64-bit file", [](Image &im) { probe(im); im.eh()->e_machine = EM_386; }, -ENOEXEC, -1 },
	{ "program-header size 55", [](Image &im) { probe(im); im.eh()->e_phentsize = 55; }, -ENOEXEC, -1 },
	{ "no program headers", [](Image &im) { probe(im); im.eh()->e_phnum = 0; }, -ENOEXEC, -1 },
	{ "74 program headers",
	  [](Image &im) {
		  probe(im);
		  while (im.eh()->e_phnum < 74)
			  im.add(PT_NULL, 0, 0, 0, 0, 0);
	  },
	  -ENOEXEC, -1 },
	{ "table beyond the file", [](Image &im) { probe(im); im.eh()->e_phoff = FILE_SIZE - 8; }, -ENOEXEC, -1 },
	/* The interpreter's name: 2 to 4096 bytes, ending in a zero. */
	{ "interpreter name of 1 byte", [](Image &im) { probe(im); with_interp(im, "", 1); }, -ENOEXEC, -1 },
	{ "interpreter name of 4097 bytes", [](Image &im) { probe(im); with_interp(im, "/x", 4097); }, -ENOEXEC, -1 },
	{ "unterminated interpreter name",
	  [](Image &im) { probe(im); with_interp(im, "/uprog/elf_exec", 6); }, -ENOEXEC, -1 },
	{ "interpreter name past the end of the file",
	  [](Image &im) {
		  probe(im);
		  with_interp(im, "/x", 16);
		  im.ph(1)->p_offset = FILE_SIZE - 4;
	  },
	  -EIO, -1 },
	{ "missing interpreter", [](Image &im) { probe(im); with_interp(im, "/uprog/none", 12); }, -ENOENT, -1 },
	/* The interpreter is checked before the point of no return: not ELF is a corrupted library. */
	{ "interpreter not ELF",
	  [](Image &im) { probe(im); with_interp(im, "/uprog/craft_text", 18); }, -ELIBBAD, -1 },
	{ "interpreter shorter than a header",
	  [](Image &im) { probe(im); with_interp(im, "/uprog/craft_short", 19); }, -EIO, -1 },
	{ "interpreter of another machine",
	  [](Image &im) { probe(im); with_interp(im, "/uprog/elf_hello_i386", 22); }, -ELIBBAD, -1 },
	/* After the point of no return the process dies. */
	{ "file size above memory size",
	  [](Image &im) {
		  probe(im);
		  im.ph(0)->p_memsz = 0x100;
	  },
	  -EINVAL, 11 },
	{ "segment beyond the user range",
	  [](Image &im) {
		  probe(im);
		  im.add(PT_LOAD, PF_R, DATA_OFF, 0x7ffffffff000UL, 0x1000, 0x2000);
	  },
	  -ENOMEM, 11 },
	/* The bss of a read-only last segment cannot be zeroed. */
	{ "bss in a read-only segment",
	  [](Image &im) {
		  probe(im);
		  im.ph(0)->p_memsz += 0x100;
	  },
	  -EFAULT, 11 },
	{ "entry beyond the user range",
	  [](Image &im) { probe(im); im.eh()->e_entry = 0x800000000000UL; }, -EINVAL, 11 },
	/*
	 * A data segment with 16 file bytes and three pages of memory before the
	 * text segment: the rest of its file page (0xaa here) and the pages
	 * after it read as zero.
	 */
	{ "bss zeroed before the next segment",
	  [](Image &im) {
		  make_base(im, bss_probe, sizeof(bss_probe));
		  Elf64_Phdr text = *im.ph(0);
		  memset(im.bytes + DATA_OFF, 0xaa, 0x1000);
		  *im.ph(0) = { PT_LOAD, PF_R | PF_W, DATA_OFF, BASE + DATA_OFF, BASE + DATA_OFF, 16, 0x3000, 0x1000 };
		  im.eh()->e_phnum = 1;
		  /* The text last: a higher address, so its own page is not the bss's. */
		  text.p_vaddr = text.p_paddr = BASE + 0x10000 + TEXT_OFF;
		  text.p_offset = TEXT_OFF;
		  text.p_filesz = text.p_memsz = sizeof(bss_probe);
		  *im.ph(im.eh()->e_phnum++) = text;
		  im.eh()->e_entry = text.p_vaddr;
		  with_stack(im, Stack::rw);
	  },
	  0, 0 },
};

void crafted_programs(struct ktest *t)
{
	Image im = { static_cast<u8 *>(kzalloc(FILE_SIZE, GFP_KERNEL)) };
	KTEST_ASSERT(t, im.bytes);
	static const char text[] = "not an ELF file, but long enough to be read as one's header.......\n";
	KTEST_EXPECT_EQ(t, write_file("/uprog/craft_text", text, sizeof(text)), 0);
	KTEST_EXPECT_EQ(t, write_file("/uprog/craft_short", ELFMAG "\2\1\1", 7), 0);

	for (const CraftCase &c : craft_cases) {
		c.make(im);
		if (write_file("/uprog/craft", im.bytes, FILE_SIZE)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: cannot write the file", c.what);
			continue;
		}
		Runner runner;
		Result r = {};
		KTEST_ASSERT(t, runner.ok());
		const int err = runner.run("/uprog/craft", nullptr, &r);
		if (err != c.exec_err)
			ktest_fail(t, __FILE__, __LINE__, "%s: exec gave %d, want %d", c.what, err, c.exec_err);
		else if (c.status >= 0 && r.status != c.status)
			ktest_fail(t, __FILE__, __LINE__, "%s: wait status %#x, want %#x", c.what, r.status, c.status);
	}
	kfree(im.bytes);
}

/*
 * Old a.out programs, made here: the text's code exits with the first byte
 * of the data plus the first byte of the bss, so a run that exits with 42
 * found its data where the layout puts it and a zeroed bss.
 */
struct Aout {
	u32 a_info, a_text, a_data, a_bss, a_syms, a_entry, a_trsize, a_drsize;
};

constexpr u32 OMAGIC = 0407, NMAGIC = 0410, ZMAGIC = 0413, QMAGIC = 0314;

struct AoutCase {
	const char *what;
	u32 magic;
	void (*spoil)(Aout &);   /* one field made wrong, or nullptr */
	int exec_err;
	int status;
};

/* movzbl data,%ebx; movzbl bss,%ecx; add %ecx,%ebx; mov $1,%eax; int $0x80 */
size_t aout_code(u8 *at, u32 data, u32 bss)
{
	const u8 code[] = { 0x0f, 0xb6, 0x1d, 0, 0, 0, 0, 0x0f, 0xb6, 0x0d, 0, 0, 0, 0, 0x01, 0xcb,
			    0xb8, 0x01, 0x00, 0x00, 0x00, 0xcd, 0x80 };
	memcpy(at, code, sizeof(code));
	memcpy(at + 3, &data, 4);
	memcpy(at + 10, &bss, 4);
	return sizeof(code);
}

/* mov $sp,%esp; ud2: a crash with the stack pointer at sp. */
size_t aout_crash_code(u8 *at, u32 sp)
{
	const u8 code[] = { 0xbc, 0, 0, 0, 0, 0x0f, 0x0b };
	memcpy(at, code, sizeof(code));
	memcpy(at + 1, &sp, 4);
	return sizeof(code);
}

/*
 * The file of a program of magic m: header, text of one page (QMAGIC: header
 * included), data of one page, two pages of bss. With crash_sp the program
 * crashes (SIGILL) with that stack pointer instead of exiting.
 */
size_t make_aout(u8 *file, u32 m, u32 crash_sp = 0)
{
	constexpr u32 TEXT = 0x1000, DATA = 0x1000, BSS = 0x2000;
	memset(file, 0, FILE_SIZE);
	Aout ex = { m, TEXT, DATA, BSS, 0, 0, 0, 0 };
	const u32 text_off = m == ZMAGIC ? 1024 : m == QMAGIC ? 0 : sizeof(Aout);
	const u32 text_addr = m == QMAGIC ? 0x1000 : 0;
	const u32 data_addr = m == OMAGIC ? text_addr + TEXT : (text_addr + TEXT + 0xfff) & ~0xfffU;
	const u32 code_off = m == QMAGIC ? sizeof(Aout) : 0;
	ex.a_entry = text_addr + code_off;
	if (crash_sp)
		aout_crash_code(file + text_off + code_off, crash_sp);
	else
		aout_code(file + text_off + code_off, data_addr, data_addr + DATA);
	file[text_off + TEXT] = 42;
	memcpy(file, &ex, sizeof(ex));
	return text_off + TEXT + DATA;
}

const AoutCase aout_cases[] = {
	{ "QMAGIC, mapped from the file", QMAGIC, nullptr, 0, 42 << 8 },
	{ "ZMAGIC, read into memory", ZMAGIC, nullptr, 0, 42 << 8 },
	{ "NMAGIC", NMAGIC, nullptr, 0, 42 << 8 },
	{ "OMAGIC, data right after the text", OMAGIC, nullptr, 0, 42 << 8 },
	{ "text relocations", QMAGIC, [](Aout &ex) { ex.a_trsize = 8; }, -ENOEXEC, -1 },
	{ "data relocations", QMAGIC, [](Aout &ex) { ex.a_drsize = 8; }, -ENOEXEC, -1 },
	{ "file shorter than its segments", QMAGIC, [](Aout &ex) { ex.a_syms = 0x10000; }, -ENOEXEC, -1 },
	{ "unknown magic", 0411, nullptr, -ENOEXEC, -1 },
	/* Data and bss over the data limit (32 KiB while the cases run). */
	{ "data and bss over RLIMIT_DATA", QMAGIC, [](Aout &ex) { ex.a_bss = 0x10000; }, -ENOMEM, -1 },
};

void aout_programs(struct ktest *t)
{
	u8 *file = static_cast<u8 *>(kzalloc(FILE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, file);
	struct rlimit *data = &current->signal->rlim[RLIMIT_DATA];
	const struct rlimit saved = *data;

	for (const AoutCase &c : aout_cases) {
		const size_t len = make_aout(file, c.magic);
		if (c.spoil) {
			Aout ex;
			memcpy(&ex, file, sizeof(ex));
			c.spoil(ex);
			memcpy(file, &ex, sizeof(ex));
		}
		if (write_file("/uprog/aout", file, len)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: cannot write the file", c.what);
			continue;
		}
		Runner runner;
		Result r = {};
		KTEST_ASSERT(t, runner.ok());
		/* The program's process inherits this thread's limits. */
		data->rlim_cur = 0x8000;
		const int err = runner.run("/uprog/aout", nullptr, &r);
		*data = saved;
		if (err != c.exec_err)
			ktest_fail(t, __FILE__, __LINE__, "%s: exec gave %d, want %d", c.what, err, c.exec_err);
		else if (c.status >= 0 && r.status != c.status)
			ktest_fail(t, __FILE__, __LINE__, "%s: wait status %#x, want %#x", c.what, r.status, c.status);
	}
	kfree(file);
}

/*
 * uselib: a QMAGIC program asks for the library at /uprog/aoutlib with the
 * 32-bit call and exits with the library's byte at LIB_MARK (77), or with
 * the call's error number.
 */
constexpr u32 LIB_BASE = 0x20000000, LIB_MARK = 100;
constexpr char LIB_PATH[] = "/uprog/aoutlib";

size_t make_uselib_program(u8 *file)
{
	const u32 path = 0x2000 + 16; /* in the data page */
	const u32 mark = LIB_BASE + LIB_MARK;
	const size_t len = make_aout(file, QMAGIC);
	u8 *code = file + sizeof(Aout);
	/* mov $86,%eax; mov $path,%ebx; int $0x80; neg %eax; mov %eax,%ebx; test %ebx,%ebx; jnz 1f;
	 * movzbl mark,%ebx; 1: mov $1,%eax; int $0x80 */
	const u8 prog[] = { 0xb8, 86, 0, 0, 0, 0xbb, 0, 0, 0, 0, 0xcd, 0x80, 0xf7, 0xd8, 0x89, 0xc3, 0x85, 0xdb,
			    0x75, 0x07, 0x0f, 0xb6, 0x1d, 0, 0, 0, 0, 0xb8, 1, 0, 0, 0, 0xcd, 0x80 };
	memcpy(code, prog, sizeof(prog));
	memcpy(code + 6, &path, 4);
	memcpy(code + 23, &mark, 4);
	memcpy(file + 0x1000 + 16, LIB_PATH, sizeof(LIB_PATH));
	return len;
}

/* A library of magic m loading at LIB_BASE, its byte LIB_MARK 77. */
size_t make_aout_library(u8 *file, u32 m)
{
	memset(file, 0, 0x3000);
	const u32 text_off = m == ZMAGIC ? 1024 : 0;
	Aout ex = { m, 0x1000, 0x1000, 0x1000, 0, LIB_BASE, 0, 0 };
	memcpy(file, &ex, sizeof(ex));
	file[text_off + LIB_MARK] = 77;
	return text_off + 0x2000;
}

struct UselibCase {
	const char *what;
	u32 magic;          /* the library's, 0: no library file */
	int status;
};

const UselibCase uselib_cases[] = {
	{ "QMAGIC library, mapped from the file", QMAGIC, 77 << 8 },
	{ "ZMAGIC library, read into memory", ZMAGIC, 77 << 8 },
	{ "OMAGIC is no library", OMAGIC, ENOEXEC << 8 },
	{ "no such file", 0, ENOENT << 8 },
};

void aout_libraries(struct ktest *t)
{
	u8 *file = static_cast<u8 *>(kzalloc(FILE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, file);
	const size_t len = make_uselib_program(file);
	if (write_file("/uprog/aout", file, len)) {
		kfree(file);
		KTEST_ASSERT(t, false);
	}
	for (const UselibCase &c : uselib_cases) {
		(void)unlink_file(LIB_PATH);
		if (c.magic && write_file(LIB_PATH, file, make_aout_library(file, c.magic))) {
			ktest_fail(t, __FILE__, __LINE__, "%s: cannot write the library", c.what);
			continue;
		}
		Runner runner;
		Result r = {};
		KTEST_ASSERT(t, runner.ok());
		const int err = runner.run("/uprog/aout", nullptr, &r);
		if (err || r.status != c.status)
			ktest_fail(t, __FILE__, __LINE__, "%s: exec %d, wait status %#x, want %#x", c.what, err,
				   r.status, c.status);
	}
	(void)unlink_file(LIB_PATH);
	kfree(file);
}

/* The a.out core record's fields the cases check (offsets in the 284-byte record). */
struct AoutCore {
	u32 eip, esp, u_tsize, u_dsize, u_ssize, start_stack, magic;
	s32 signal;
	char comm[32];

	explicit AoutCore(const u8 *rec)
	{
		memcpy(&eip, rec + 48, 4);
		memcpy(&esp, rec + 60, 4);
		memcpy(&u_tsize, rec + 180, 4);
		memcpy(&u_dsize, rec + 184, 4);
		memcpy(&u_ssize, rec + 188, 4);
		memcpy(&start_stack, rec + 196, 4);
		memcpy(&signal, rec + 200, 4);
		memcpy(&magic, rec + 216, 4);
		memcpy(comm, rec + 220, 32);
	}
};

struct AoutCoreCase {
	const char *what;
	u32 sp;             /* the stack pointer at the crash */
	unsigned long limit; /* RLIMIT_CORE */
	u32 dsize, ssize;   /* the areas' sizes in the record, in pages */
	loff_t file_size;
};

/*
 * Crashing a.out programs dump the a.out core: one page of record, the data
 * area (text end to the break: three pages here), then the stack from the
 * page of the stack pointer up to 3 GiB, stopping at the first page that
 * cannot be read. A core limit drops the data first, then the stack.
 */
const AoutCoreCase aout_core_cases[] = {
	/* Stack pointer in the bss: one readable stack page, then the hole after the break. */
	{ "unlimited, stack in the bss", 0x4ff0, RLIM_INFINITY, 3, (0xc0000000U - 0x4000) / 4096, 5 * 4096 },
	/* Two stack pages fit 12 KiB with the record, the data too would not; neither page is mapped. */
	{ "12 KiB limit drops the data", 0xbfffe800, 12 * 1024, 0, 2, 284 },
	{ "4 KiB limit drops both", 0xbfffe800, 4096, 0, 0, 284 },
};

void aout_cores(struct ktest *t)
{
	static const char CORE[] = "/uprog/aout-core";
	u8 *file = static_cast<u8 *>(kzalloc(FILE_SIZE, GFP_KERNEL));
	u8 *core = static_cast<u8 *>(kzalloc(8 * 4096, GFP_KERNEL));
	if (!file || !core) {
		kfree(file);
		kfree(core);
		KTEST_ASSERT(t, false);
	}
	char saved_pattern[CORENAME_MAX_SIZE];
	memcpy(saved_pattern, core_pattern, sizeof(saved_pattern));
	const int saved_uses_pid = core_uses_pid;
	struct rlimit *rl = &current->signal->rlim[RLIMIT_CORE];
	const struct rlimit saved_rl = *rl;
	strscpy(core_pattern, CORE, sizeof(core_pattern));
	core_uses_pid = 0;

	for (const AoutCoreCase &c : aout_core_cases) {
		const size_t len = make_aout(file, QMAGIC, c.sp);
		(void)unlink_file(CORE);
		if (write_file("/uprog/aout", file, len)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: cannot write the program", c.what);
			continue;
		}
		Runner runner;
		Result r = {};
		if (!runner.ok()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no runner", c.what);
			continue;
		}
		rl->rlim_cur = rl->rlim_max = c.limit;
		const int err = runner.run("/uprog/aout", nullptr, &r);
		*rl = saved_rl;
		if (err || (r.status & 0x7f) != SIGILL || !(r.status & 0x80)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: exec %d, wait status %#x (want SIGILL with a core)",
				   c.what, err, r.status);
			continue;
		}
		loff_t size = 0;
		const ssize_t got = read_file(CORE, core, 8 * 4096, &size);
		if (got < 284) {
			ktest_fail(t, __FILE__, __LINE__, "%s: core read gave %zd", c.what, got);
			continue;
		}
		const AoutCore rec(core);
		KTEST_EXPECT_EQ(t, rec.magic, 0421U);
		KTEST_EXPECT_EQ(t, rec.signal, SIGILL);
		KTEST_EXPECT(t, !strcmp(rec.comm, "aout"));
		KTEST_EXPECT_EQ(t, rec.eip, 0x1000U + 32 + 5); /* the ud2 after the header and the mov */
		KTEST_EXPECT_EQ(t, rec.esp, c.sp);
		KTEST_EXPECT_EQ(t, rec.start_stack, c.sp & ~0xfffU);
		KTEST_EXPECT_EQ(t, rec.u_tsize, 2U);
		KTEST_EXPECT_EQ(t, rec.u_dsize, c.dsize);
		KTEST_EXPECT_EQ(t, rec.u_ssize, c.ssize);
		if (size != c.file_size)
			ktest_fail(t, __FILE__, __LINE__, "%s: core of %lld bytes, want %lld", c.what, size,
				   c.file_size);
		/* The data area starts with the data page (its first byte 42), the bss after it is zero. */
		if (c.dsize && size >= 4 * 4096) {
			KTEST_EXPECT_EQ(t, core[4096], 42);
			KTEST_EXPECT_EQ(t, core[2 * 4096 + 8], 0);
		}
	}
	memcpy(core_pattern, saved_pattern, sizeof(saved_pattern));
	core_uses_pid = saved_uses_pid;
	(void)unlink_file(CORE);
	kfree(file);
	kfree(core);
}

} // namespace

KTEST_SUITE(exec_elf, KTEST_CASE(static_program), KTEST_CASE(i386_program), KTEST_CASE(i386_vsyscall_program), KTEST_CASE(crafted_programs),
	    KTEST_CASE(dynamic_program), KTEST_CASE(dynamic_placement), KTEST_CASE(x32_program_refused));
/* x32 calls are refused unless the boot turned them on ("syscall.x32=1"). */
KTEST_SUITE(exec_x32, KTEST_CASE(x32_program), KTEST_CASE(x32_compat_calls));
KTEST_SUITE(exec_aout, KTEST_CASE(aout_programs), KTEST_CASE(aout_libraries), KTEST_CASE(aout_cores));
