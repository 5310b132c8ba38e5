/*
 * Crash kexec: the jump into the crash image after a panic or a fatal oops,
 * the per-CPU notes holding each processor's registers at the crash, the
 * "VMCOREINFO" note describing this kernel's layout for dump tools, and the
 * "crashkernel=" and "elfcorehdr=" boot options.
 */
#include <varno/kexec.h>
#include <varno/atomic.h>
#include <varno/cmdline.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/page-flags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sparse.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/utsname.h>
#include <varno/vmalloc.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/pgtable_64.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/reboot.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec_core: " fmt

extern "C" {
// All ones until "elfcorehdr=" is parsed. A value that is refused leaves it so, because
// parse_elfcorehdr fails before it writes anything.
unsigned long long elfcorehdr_addr = ~0ULL;
/* The crashed kernel's last page frame, as "memmap=exactmap" found it. */
unsigned long saved_max_pfn;
unsigned long long elfcorehdr_size;
// Plain text, one "KEY=value" line after another, with no terminating NUL. vmcoreinfo_size counts
// the bytes in use and is also the place where the next line goes.
char vmcoreinfo_data[VMCOREINFO_BYTES];
size_t vmcoreinfo_size;
u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];
extern struct mem_section *mem_section[];
}

/* Per-CPU crash notes: a "CORE" process-status note and the terminating note. */
static void *crash_notes;

namespace {

// The register block starts at 112 and takes 27 * 8 = 216 bytes, so it ends at 328. The last 8 of
// the 336 bytes stay zero.
constexpr size_t PRSTATUS_BYTES = 336;
constexpr size_t PRSTATUS_PID = 32;
constexpr size_t PRSTATUS_REGS = 112;

// Header of a note. The name and then the data follow it, each padded to a multiple of 4 bytes,
// while the two sizes stored here are the unpadded ones.
struct elf_note {
	u32 n_namesz;
	u32 n_descsz;
	u32 n_type;
};

// Writes one note at buf and returns the place for the next one; the caller provides the room.
// Counted in 32-bit words, "CORE" with 336 bytes of data takes 3 for the header, 2 for the name (5
// bytes with its NUL, rounded up) and 84 for the data: 89 words, or 356 bytes.
u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len)
{
	struct elf_note *note = (struct elf_note *)buf;
	note->n_namesz = (u32)strlen(name) + 1;
	note->n_descsz = (u32)data_len;
	note->n_type = type;
	buf += sizeof(*note) / 4;
	memcpy(buf, name, note->n_namesz);
	buf += (note->n_namesz + 3) / 4;
	memcpy(buf, data, data_len);
	buf += (data_len + 3) / 4;
	return buf;
}

// A header of zeros ends the list of notes. It needs another 12 bytes after the last note, which
// brings the 356 of a CPU's note to 368.
void final_note(u32 *buf)
{
	memset(buf, 0, sizeof(struct elf_note));
}

// Builds the note again from its start, so text appended since the last call becomes visible to a
// dump tool only after this has run.
void update_vmcoreinfo_note(void)
{
	if (!vmcoreinfo_size)
		return;
	u32 *buf = append_elf_note(vmcoreinfo_note, VMCOREINFO_NOTE_NAME, 0, vmcoreinfo_data, vmcoreinfo_size);
	final_note(buf);
}

} // namespace

extern "C" {

// Fills newregs from oldregs if the caller has a trap frame, and otherwise from the live
// processor. The general registers are stored before anything else, since the later steps need
// scratch registers of their own.
void crash_setup_regs(struct pt_regs *newregs, const struct pt_regs *oldregs)
{
	if (oldregs) {
		memcpy(newregs, oldregs, sizeof(*newregs));
		return;
	}
	asm volatile("movq %%rbx,%0" : "=m"(newregs->bx));
	asm volatile("movq %%rcx,%0" : "=m"(newregs->cx));
	asm volatile("movq %%rdx,%0" : "=m"(newregs->dx));
	asm volatile("movq %%rsi,%0" : "=m"(newregs->si));
	asm volatile("movq %%rdi,%0" : "=m"(newregs->di));
	asm volatile("movq %%rbp,%0" : "=m"(newregs->bp));
	asm volatile("movq %%rax,%0" : "=m"(newregs->ax));
	asm volatile("movq %%rsp,%0" : "=m"(newregs->sp));
	asm volatile("movq %%r8,%0" : "=m"(newregs->r8));
	asm volatile("movq %%r9,%0" : "=m"(newregs->r9));
	asm volatile("movq %%r10,%0" : "=m"(newregs->r10));
	asm volatile("movq %%r11,%0" : "=m"(newregs->r11));
	asm volatile("movq %%r12,%0" : "=m"(newregs->r12));
	asm volatile("movq %%r13,%0" : "=m"(newregs->r13));
	asm volatile("movq %%r14,%0" : "=m"(newregs->r14));
	asm volatile("movq %%r15,%0" : "=m"(newregs->r15));
	unsigned long seg;
	// A 32-bit move clears the upper half of the 64-bit register, so seg holds the bare selector.
	asm volatile("movl %%ss, %k0" : "=r"(seg));
	newregs->ss = seg;
	asm volatile("movl %%cs, %k0" : "=r"(seg));
	newregs->cs = seg;
	// The flags register has no plain move to memory and has to pass through the stack.
	asm volatile("pushfq; popq %0" : "=m"(newregs->flags));
	newregs->ip = (unsigned long)__builtin_return_address(0);
}

// Returns 1 if an oops in task p should start the crash image at once. The test of
// crash_kexec_post_notifiers comes first and so wins even over panic_on_oops.
int kexec_should_crash(struct task_struct *p)
{
	/* Panic notifiers run first: the oops becomes a panic, which starts the image. */
	if (crash_kexec_post_notifiers)
		return 0;
	/* Idle (pid 0), or any thread of init: its end is the system's. */
	if (in_interrupt() || in_nmi() || !p->pid || task_tgid_nr(p) == 1 || panic_on_oops)
		return 1;
	return 0;
}

void __crash_kexec(struct pt_regs *regs)
{
	/* One try: a crash while a loader holds the images does not jump. */
	if (!kexec_crash_trylock())
		return;
	// Without a loaded image the function takes and drops the lock and returns to its caller, so
	// callers must be ready to carry on.
	if (kexec_crash_image) {
		struct pt_regs fixed_regs;
		// Registers are captured first, before the calls below change them. A null regs is allowed
		// here and means the live state.
		crash_setup_regs(&fixed_regs, regs);
		// The crash time has to be in the note before machine_kexec, as this kernel gets no later
		// chance to write it.
		crash_save_vmcoreinfo();
		machine_crash_shutdown(&fixed_regs);
		machine_kexec(kexec_crash_image);
	}
	kexec_crash_unlock();
}

void crash_kexec(struct pt_regs *regs)
{
	int this_cpu = raw_smp_processor_id();
	// The first processor to replace -1 with its number goes on. If CPU 2 has stored 2, CPU 5
	// reads back 2 and leaves; so does CPU 2 itself if it crashes again on the way.
	int old_cpu = atomic_cmpxchg(&panic_cpu, -1, this_cpu);
	if (old_cpu != -1)
		return;
	printk_nmi_flush_on_panic();
	__crash_kexec(regs);
	// Reached when no jump took place. The claim is given back so that a later panic can take it.
	atomic_set(&panic_cpu, -1);
}

// Must run on the processor being saved: regs gives the general registers, but the MSRs, the
// segment selectors and current are read live. Returns without saving if cpu is out of range or
// the notes were not allocated.
void crash_save_cpu(struct pt_regs *regs, int cpu)
{
	if (cpu < 0 || cpu >= (int)nr_cpu_ids || !crash_notes)
		return;
	u32 *buf = (u32 *)per_cpu_ptr(crash_notes, cpu);
	if (!buf)
		return;

	u8 prstatus[PRSTATUS_BYTES];
	// Apart from the pid and the registers, the fields of the status record are left zero.
	memset(prstatus, 0, sizeof(prstatus));
	s32 pid = current->pid;
	memcpy(prstatus + PRSTATUS_PID, &pid, sizeof(pid));

	u64 gregs[27];
	// pt_regs fills the front of the array. Slots 21 to 26 are not taken from it and are set one
	// by one below, so this copy has to come first.
	memcpy(gregs, regs, sizeof(struct pt_regs));
	gregs[21] = native_read_msr(0xc0000100);
	gregs[22] = native_read_msr(0xc0000102);
	unsigned int sel;
	asm volatile("movl %%ds, %0" : "=r"(sel));
	gregs[23] = sel;
	asm volatile("movl %%es, %0" : "=r"(sel));
	gregs[24] = sel;
	asm volatile("movl %%fs, %0" : "=r"(sel));
	gregs[25] = sel;
	asm volatile("movl %%gs, %0" : "=r"(sel));
	gregs[26] = sel;
	memcpy(prstatus + PRSTATUS_REGS, gregs, sizeof(gregs));

	// The note starts at the beginning of the CPU's buffer each time, so a second save for the
	// same CPU replaces the first.
	buf = append_elf_note(buf, "CORE", NT_PRSTATUS, prstatus, sizeof(prstatus));
	final_note(buf);
}

// Returns 0 if the notes were not allocated. Unlike crash_save_cpu it does not check cpu, so the
// caller must pass a valid number.
unsigned long crash_notes_paddr(int cpu)
{
	if (!crash_notes)
		return 0;
	return per_cpu_ptr_to_phys(per_cpu_ptr(crash_notes, cpu));
}

void vmcoreinfo_append_str(const char *fmt, ...)
{
	char buf[0x50];
	va_list args;

	va_start(args, fmt);
	// vscnprintf returns the characters actually stored, without the NUL: at most 79 here, so a
	// longer line is cut.
	size_t r = (size_t)vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);

	// Keeps vmcoreinfo_size within VMCOREINFO_BYTES. With 10 bytes left, a line of 15 is cut to
	// 10, and further calls then add nothing.
	r = min(r, (size_t)VMCOREINFO_BYTES - vmcoreinfo_size);
	memcpy(&vmcoreinfo_data[vmcoreinfo_size], buf, r);
	vmcoreinfo_size += r;
}

// Appends a line at each call rather than replacing the earlier one, then rebuilds the note to
// include it.
void crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("CRASHTIME=%ld\n", (long)ktime_get_real_seconds());
	update_vmcoreinfo_note();
}

unsigned long paddr_vmcoreinfo_note(void)
{
	return __pa_symbol(vmcoreinfo_note);
}

} // extern "C"

#define VMCOREINFO_OSRELEASE(value)    vmcoreinfo_append_str("OSRELEASE=%s\n", value)
#define VMCOREINFO_PAGESIZE(value)     vmcoreinfo_append_str("PAGESIZE=%ld\n", (long)(value))
// The key is the identifier as spelled in the source, so renaming a symbol or field also renames
// the key that dump tools look for.
#define VMCOREINFO_SYMBOL(name)        vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)&name)
#define VMCOREINFO_SYMBOL_ARRAY(name)  vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)name)
#define VMCOREINFO_LENGTH(name, value) vmcoreinfo_append_str("LENGTH(%s)=%lu\n", #name, (unsigned long)(value))
// Puts "struct" before the name. For mem_section, which is also the name of an array, this gives
// the size of the structure; VMCOREINFO_SIZE below serves typedefs such as nodemask_t.
#define VMCOREINFO_STRUCT_SIZE(name)   vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(struct name))
#define VMCOREINFO_SIZE(name)          vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(name))
#define VMCOREINFO_OFFSET(name, field)                                                                     \
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #name, #field, (unsigned long)offsetof(struct name, field))
#define VMCOREINFO_NUMBER(name)        vmcoreinfo_append_str("NUMBER(%s)=%ld\n", #name, (long)(name))

static int __init crash_save_vmcoreinfo_init(void)
{
	VMCOREINFO_OSRELEASE(init_uts_ns.name.release);
	VMCOREINFO_PAGESIZE(PAGE_SIZE);

	VMCOREINFO_SYMBOL(init_uts_ns);
	VMCOREINFO_SYMBOL(node_states);
	// Written out by hand because the key differs from the C expression: it names the online entry
	// of node_states.
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "node_online_map", (unsigned long)&node_states[N_ONLINE]);
	VMCOREINFO_SYMBOL_ARRAY(swapper_pg_dir);
	VMCOREINFO_SYMBOL_ARRAY(_stext);
	VMCOREINFO_SYMBOL(vmap_area_list);
	VMCOREINFO_SYMBOL_ARRAY(mem_section);
	VMCOREINFO_LENGTH(mem_section, NR_SECTION_ROOTS);
	VMCOREINFO_STRUCT_SIZE(mem_section);
	VMCOREINFO_OFFSET(mem_section, section_mem_map);

	VMCOREINFO_STRUCT_SIZE(page);
	VMCOREINFO_STRUCT_SIZE(pglist_data);
	VMCOREINFO_STRUCT_SIZE(zone);
	VMCOREINFO_STRUCT_SIZE(free_area);
	VMCOREINFO_STRUCT_SIZE(list_head);
	VMCOREINFO_SIZE(nodemask_t);
	VMCOREINFO_OFFSET(page, flags);
	VMCOREINFO_OFFSET(page, _refcount);
	VMCOREINFO_OFFSET(page, mapping);
	VMCOREINFO_OFFSET(page, lru);
	VMCOREINFO_OFFSET(page, _mapcount);
	// The member is private_, since "private" is a C++ keyword, but the key keeps the plain name.
	// The macro would have written the underscore too.
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "page", "private",
			      (unsigned long)offsetof(struct page, private_));
	VMCOREINFO_OFFSET(page, compound_dtor);
	VMCOREINFO_OFFSET(page, compound_order);
	VMCOREINFO_OFFSET(page, compound_head);
	VMCOREINFO_OFFSET(pglist_data, node_zones);
	VMCOREINFO_OFFSET(pglist_data, nr_zones);
	VMCOREINFO_OFFSET(pglist_data, node_start_pfn);
	VMCOREINFO_OFFSET(pglist_data, node_spanned_pages);
	VMCOREINFO_OFFSET(pglist_data, node_id);
	VMCOREINFO_OFFSET(zone, free_area);
	VMCOREINFO_OFFSET(zone, vm_stat);
	VMCOREINFO_OFFSET(zone, spanned_pages);
	VMCOREINFO_OFFSET(free_area, free_list);
	VMCOREINFO_OFFSET(list_head, next);
	VMCOREINFO_OFFSET(list_head, prev);
	VMCOREINFO_OFFSET(vmap_area, va_start);
	VMCOREINFO_OFFSET(vmap_area, list);
	vmcoreinfo_append_str("LENGTH(%s)=%lu\n", "zone.free_area", (unsigned long)MAX_ORDER);
	log_buf_kexec_setup();
	vmcoreinfo_append_str("LENGTH(%s)=%lu\n", "free_area.free_list", (unsigned long)MIGRATE_TYPES);
	VMCOREINFO_NUMBER(NR_FREE_PAGES);
	VMCOREINFO_NUMBER(PG_lru);
	VMCOREINFO_NUMBER(PG_private);
	VMCOREINFO_NUMBER(PG_swapcache);
	VMCOREINFO_NUMBER(PG_slab);
	VMCOREINFO_NUMBER(PG_hwpoison);
	// PG_head is a bit number, while this key carries the mask made from it.
	vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_head_mask", (long)(1UL << PG_head));
	// This value and the one for HUGETLB_PAGE_DTOR are literals, so nothing here follows a change
	// made to them elsewhere.
	vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PAGE_BUDDY_MAPCOUNT_VALUE", (long)-128);
	vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "KERNEL_IMAGE_SIZE", (long)KERNEL_IMAGE_SIZE);
	vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "HUGETLB_PAGE_DTOR", 2L);

	arch_crash_save_vmcoreinfo();
	// Has to come last, as it copies only the text gathered so far. From here on a valid note
	// exists, even before any crash.
	update_vmcoreinfo_note();
	return 0;
}
subsys_initcall(crash_save_vmcoreinfo_init);

static int __init crash_notes_memory_init(void)
{
	/* 368 bytes, aligned so that one buffer never crosses a page. */
	crash_notes = __alloc_percpu(CRASH_NOTE_BYTES, 512);
	// crash_notes stays null, which crash_save_cpu and crash_notes_paddr both test for.
	if (!crash_notes) {
		pr_warn("Memory allocation for saving cpu register states failed\n");
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(crash_notes_memory_init);

/* ---- "crashkernel=" ---- */

namespace {

const char *const suffix_tbl[] = { ",high", ",low" };
// The first two values index suffix_tbl, so the two must keep the same order.
enum { SUFFIX_HIGH = 0, SUFFIX_LOW = 1, SUFFIX_NULL = 2 };

bool is_blank_or_end(char c)
{
	return c == ' ' || c == '\0';
}

// Parses "start-[end]:size[,...][@base]" and takes the first range that holds system_ram. With 4G
// of memory, "512M-2G:64M,2G-:128M@16M" passes over the first range and gives size 128M and base
// 16M. If no range fits, it returns 0 and the size stays at the 0 set by the caller.
int parse_crashkernel_mem(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			  unsigned long long *crash_base)
{
	char *cur = cmdline, *tmp;

	do {
		unsigned long long start, end = ULLONG_MAX, size;

		start = memparse(cur, &tmp);
		// memparse leaves tmp at its start when it finds no number.
		if (cur == tmp) {
			pr_warn("crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != '-') {
			pr_warn("crashkernel: '-' expected\n");
			return -EINVAL;
		}
		cur++;

		// A missing end, as in "2G-:128M", leaves the range open at the top.
		if (*cur != ':') {
			end = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("crashkernel: Memory value expected\n");
				return -EINVAL;
			}
			cur = tmp;
			if (end <= start) {
				pr_warn("crashkernel: end <= start\n");
				return -EINVAL;
			}
		}
		if (*cur != ':') {
			pr_warn("crashkernel: ':' expected\n");
			return -EINVAL;
		}
		cur++;

		size = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		// Applies to each range reached, even one that does not hold system_ram. Ranges after the
		// matching one are not examined.
		if (size >= system_ram) {
			pr_warn("crashkernel: invalid size\n");
			return -EINVAL;
		}

		// The end is exclusive: exactly 2G of memory falls in "2G-", not in "512M-2G".
		if (system_ram >= start && system_ram < end) {
			*crash_size = size;
			break;
		}
	} while (*cur++ == ',');

	// Without a match, the loop condition has moved cur one past the end of the list, so cur may
	// be read only when a size was found.
	if (*crash_size > 0) {
		// Skips any remaining ranges; the base comes once, after the whole list.
		while (*cur && *cur != ' ' && *cur != '@')
			cur++;
		if (*cur == '@') {
			cur++;
			*crash_base = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("Memory value expected after '@'\n");
				return -EINVAL;
			}
		}
	}
	return 0;
}

// Parses "size[@base]", such as "128M@16M". Without '@' the base keeps the caller's 0. The size
// may already be written when an error is returned, so go by the return value.
int parse_crashkernel_simple(char *cmdline, unsigned long long *crash_size, unsigned long long *crash_base)
{
	char *cur = cmdline;

	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	if (*cur == '@') {
		*crash_base = memparse(cur + 1, &cur);
	} else if (!is_blank_or_end(*cur)) {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	return 0;
}

// Parses a size followed by exactly this suffix: "256M,high" passes, while "256M@16M,high" is
// refused at the '@'.
int parse_crashkernel_suffix(char *cmdline, unsigned long long *crash_size, const char *suffix)
{
	char *cur = cmdline;

	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	if (strncmp(cur, suffix, strlen(suffix))) {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	cur += strlen(suffix);
	if (!is_blank_or_end(*cur)) {
		pr_warn("crashkernel: unrecognized char: %c\n", *cur);
		return -EINVAL;
	}
	return 0;
}

/* The last "crashkernel=" value that has (or, without a suffix, has neither) suffix. */
char *get_last_crashkernel(char *cmdline, const char *name, const char *suffix)
{
	char *p = cmdline, *ck_cmdline = nullptr;

	// Each later match replaces the earlier one. From "crashkernel=128M crashkernel=256M,high
	// crashkernel=64M,low", no suffix picks 128M and ",high" picks 256M.
	p = strstr(p, name);
	while (p) {
		char *end_p = strchr(p, ' ');
		if (!end_p)
			end_p = p + strlen(p);

		if (!suffix) {
			bool has_suffix = false;
			for (int i = 0; i < (int)ARRAY_SIZE(suffix_tbl); i++) {
				const char *q = end_p - strlen(suffix_tbl[i]);
				if (q >= p && !strncmp(q, suffix_tbl[i], strlen(suffix_tbl[i]))) {
					has_suffix = true;
					break;
				}
			}
			if (!has_suffix)
				ck_cmdline = p;
		} else {
			// The suffix is compared against the very end of the option; q >= p keeps the
			// comparison from starting before it.
			const char *q = end_p - strlen(suffix);
			if (q >= p && !strncmp(q, suffix, strlen(suffix)))
				ck_cmdline = p;
		}
		p = strstr(p + 1, name);
	}
	if (!ck_cmdline)
		return nullptr;
	return ck_cmdline;
}

// Clears both results, finds the option and picks the parser for its form. An absent option and a
// malformed one both give -EINVAL.
int __parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			unsigned long long *crash_base, const char *name, const char *suffix)
{
	BUG_ON(!crash_size || !crash_base);
	*crash_size = 0;
	*crash_base = 0;

	char *ck_cmdline = get_last_crashkernel(cmdline, name, suffix);
	if (!ck_cmdline)
		return -EINVAL;
	ck_cmdline += strlen(name);

	if (suffix)
		return parse_crashkernel_suffix(ck_cmdline, crash_size, suffix);

	/* A ':' before the first blank: the list of ranges. */
	char *first_colon = strchr(ck_cmdline, ':');
	// Needed because the search for ':' runs through the whole command line: in "crashkernel=128M
	// foo=a:b" the colon belongs to a later option.
	char *first_space = strchr(ck_cmdline, ' ');
	if (first_colon && (!first_space || first_colon < first_space))
		return parse_crashkernel_mem(ck_cmdline, system_ram, crash_size, crash_base);
	return parse_crashkernel_simple(ck_cmdline, crash_size, crash_base);
}

} // namespace

extern "C" {

int parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
		      unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, "crashkernel=", nullptr);
}

// The suffixed forms take no base, so crash_base comes back as 0 here and in
// parse_crashkernel_low.
int parse_crashkernel_high(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			   unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, "crashkernel=",
				   suffix_tbl[SUFFIX_HIGH]);
}

int parse_crashkernel_low(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			  unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, "crashkernel=",
				   suffix_tbl[SUFFIX_LOW]);
}

// Parses "[size@]addr". The first number is taken as the address until an '@' shows that it was
// the size. Without '@', *size is left as it was.
int parse_elfcorehdr(const char *arg, unsigned long long *addr, unsigned long long *size)
{
	char *end;
	if (!arg)
		return -EINVAL;
	unsigned long long value = memparse(arg, &end);
	if (end == arg)
		return -EINVAL;
	if (*end == '@') {
		*size = value;
		value = memparse(end + 1, &end);
	}
	*addr = value;
	return 0;
}

} // extern "C"

static int __init setup_elfcorehdr(char *arg)
{
	return parse_elfcorehdr(arg, &elfcorehdr_addr, &elfcorehdr_size);
}
early_param("elfcorehdr", setup_elfcorehdr);
