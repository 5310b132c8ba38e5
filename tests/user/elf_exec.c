/*
 * What a static ELF program finds when it starts: the auxiliary vector
 * (program headers, entry, ids, random bytes, platform and file name, the
 * vDSO), the initial stack's layout (argc, argv, envp and the vector in a
 * row, 16-byte aligned, the strings above), the break right after the bss,
 * no reads-imply-execution when the program has a non-executable
 * PT_GNU_STACK; and, by executing itself again, that the stack, break,
 * vDSO and mmap base move between runs unless the personality turns
 * randomisation off, while the random bytes always differ.
 */
#include "uprog.h"
#include <elf.h>
#include <sys/auxv.h>
#include <sys/personality.h>

/* The personality of this system's own programs. */
#define PER_NATIVE 0

extern char **environ;
extern const Elf64_Ehdr __ehdr_start;
extern char _start[];
extern char end[];

#define PAGE 4096UL
#define PAGE_UP(x) (((unsigned long)(x) + PAGE - 1) & ~(PAGE - 1))

/* One run's placement, as a child reports it over its pipe. */
struct layout {
	unsigned long sp, brk, vdso, map;
	unsigned char random[16];
};

static unsigned long aux(const unsigned long *auxv, unsigned long type)
{
	for (; auxv[0]; auxv += 2)
		if (auxv[0] == type)
			return auxv[1];
	return ~0UL;
}

static const unsigned long *auxv_of(char **envp)
{
	while (*envp)
		envp++;
	return (const unsigned long *)(envp + 1);
}

static unsigned int cpuid1_edx(void)
{
	unsigned int a = 1, b, c = 0, d;
	__asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
	return d;
}

static void check_auxv(int argc, char **argv, char **envp)
{
	const unsigned long *av = auxv_of(envp);
	const Elf64_Ehdr *eh = &__ehdr_start;

	CHECK_EQ(aux(av, AT_PHDR), (unsigned long)eh + eh->e_phoff);
	CHECK_EQ(aux(av, AT_PHENT), sizeof(Elf64_Phdr));
	CHECK_EQ(aux(av, AT_PHNUM), eh->e_phnum);
	CHECK_EQ(aux(av, AT_ENTRY), (unsigned long)_start);
	CHECK_EQ(aux(av, AT_BASE), 0);
	CHECK_EQ(aux(av, AT_FLAGS), 0);
	CHECK_EQ(aux(av, AT_PAGESZ), PAGE);
	CHECK_EQ(aux(av, AT_CLKTCK), 100);
	CHECK_EQ(aux(av, AT_UID), getuid());
	CHECK_EQ(aux(av, AT_EUID), geteuid());
	CHECK_EQ(aux(av, AT_GID), getgid());
	CHECK_EQ(aux(av, AT_EGID), getegid());
	CHECK_EQ(aux(av, AT_SECURE), 0);
	CHECK_EQ(aux(av, AT_HWCAP), cpuid1_edx());
	CHECK(!strcmp((const char *)aux(av, AT_PLATFORM), "x86_64"));
	/* The name exec was called with, not argv[0]. */
	CHECK(!strcmp((const char *)aux(av, AT_EXECFN), "/uprog/elf_exec"));
	CHECK(strcmp(argv[0], "/uprog/elf_exec"));
	const unsigned char *vdso = (const unsigned char *)aux(av, AT_SYSINFO_EHDR);
	CHECK(vdso != (const unsigned char *)~0UL && !memcmp(vdso, ELFMAG, SELFMAG));
	/* musl's view is the same vector. */
	CHECK_EQ(getauxval(AT_RANDOM), aux(av, AT_RANDOM));
	put("elf_exec: auxiliary vector\n");

	/* argc, argv, envp, auxv in a row from a 16-byte aligned stack pointer. */
	const long *sp = (const long *)argv - 1;
	CHECK_EQ((unsigned long)sp % 16, 0);
	CHECK_EQ(sp[0], argc);
	CHECK(argv[argc] == 0);
	CHECK(envp == argv + argc + 1);
	int envc = 0;
	while (envp[envc])
		envc++;
	CHECK(av == (const unsigned long *)(envp + envc + 1));
	unsigned long avn = 0;
	while (av[avn])
		avn += 2;
	CHECK_EQ(av[avn + 1], 0);
	/* Above the vector: the random bytes, the platform string, then the strings in order, the name last. */
	const unsigned long rnd = aux(av, AT_RANDOM), plat = aux(av, AT_PLATFORM);
	CHECK((unsigned long)(av + avn + 2) <= rnd);
	CHECK_EQ(plat, rnd + 16);
	CHECK(plat + 7 <= (unsigned long)argv[0]);
	for (int i = 1; i < argc; i++)
		CHECK(argv[i] == argv[i - 1] + strlen(argv[i - 1]) + 1);
	const char *last = argc ? argv[argc - 1] : 0;
	for (int i = 0; i < envc; i++) {
		CHECK(envp[i] == last + strlen(last) + 1);
		last = envp[i];
	}
	CHECK_EQ(aux(av, AT_EXECFN), (unsigned long)(last + strlen(last) + 1));
	put("elf_exec: stack layout\n");
}

static void check_brk_and_stack(void)
{
	const unsigned long brk = (unsigned long)set_brk(0);
	CHECK(brk >= PAGE_UP(end));
	CHECK(brk < PAGE_UP(end) + 0x2000000);
	CHECK_EQ(brk % PAGE, 0);

	/* Reads imply execution only for programs without a non-executable PT_GNU_STACK. */
	const Elf64_Ehdr *eh = &__ehdr_start;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)((const char *)eh + eh->e_phoff);
	int stack_x = 1;
	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_type == PT_GNU_STACK)
			stack_x = (ph[i].p_flags & PF_X) != 0;
	const int pers = personality(0xffffffff);
	CHECK_EQ(!!(pers & READ_IMPLIES_EXEC), stack_x);
	put("elf_exec: break placement\n");
}

/* The child's side: report this run's placement on fd 3. */
static int report(char **argv)
{
	struct layout l;
	l.sp = (unsigned long)(argv - 1);
	l.brk = (unsigned long)set_brk(0);
	l.vdso = getauxval(AT_SYSINFO_EHDR);
	l.map = (unsigned long)mmap(0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	memcpy(l.random, (const void *)getauxval(AT_RANDOM), 16);
	return write(3, &l, sizeof(l)) == sizeof(l) ? 0 : 1;
}

/* Executes this program again with "report" (and the personality given) and reads what it saw. */
static void run_child(unsigned long pers, struct layout *l)
{
	int fds[2];
	CHECK(pipe(fds) == 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (dup2(fds[1], 3) != 3 || personality(pers) < 0)
			_exit(2);
		char *args[] = { "elf_exec", "report", 0 };
		syscall(SYS_execve, (const char *)getauxval(AT_EXECFN), args, environ);
		_exit(3);
	}
	close(fds[1]);
	CHECK_EQ(read(fds[0], l, sizeof(*l)), sizeof(*l));
	close(fds[0]);
	CHECK_EQ(wait_status(pid), 0);
}

static void check_randomisation(void)
{
	struct layout a, b, c, d;
	run_child(PER_NATIVE | ADDR_NO_RANDOMIZE, &a);
	run_child(PER_NATIVE | ADDR_NO_RANDOMIZE, &b);
	CHECK_EQ(a.sp, b.sp);
	CHECK_EQ(a.brk, b.brk);
	CHECK_EQ(a.vdso, b.vdso);
	CHECK_EQ(a.map, b.map);
	CHECK(memcmp(a.random, b.random, 16));
	/* Unrandomised: the break right after the bss, the stack right below the top of user space. */
	CHECK_EQ(a.brk, PAGE_UP(end));
	CHECK(a.sp < 0x7ffffffff000UL && a.sp > 0x7ffffffff000UL - 2 * PAGE);

	run_child(PER_NATIVE, &c);
	run_child(PER_NATIVE, &d);
	CHECK(c.sp != d.sp);
	CHECK(c.map != d.map);
	CHECK(memcmp(c.random, d.random, 16));
	/* The break moves within 32 MiB above the bss (one in 8192 runs lands on the same page). */
	CHECK(c.brk >= PAGE_UP(end) && c.brk < PAGE_UP(end) + 0x2000000);
	CHECK(c.sp != a.sp || d.sp != a.sp);
	put("elf_exec: randomisation on and off\n");
}

int main(int argc, char **argv, char **envp)
{
	if (argc == 2 && !strcmp(argv[1], "report"))
		return report(argv);
	check_auxv(argc, argv, envp);
	check_brk_and_stack();
	check_randomisation();
	return 0;
}
