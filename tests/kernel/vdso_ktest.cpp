/*
 * The vDSO: its images' tables, and its time functions run from a kernel
 * mapping of the 64-bit image against the kernel's own clock page or a page
 * the case fills. The fallback system calls are caught (vdso_ktest.h).
 */
#include "vdso_ktest.h"
#include "../../arch/x86/kernel/mmap_placement.h"
#include <varno/clocksource.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/binfmts.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/rw.h>
#include <varno/hrtimer.h>
#include <varno/irqflags.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/thread_info.h>
#include <varno/time.h>
#include <varno/timekeeper_internal.h>
#include <varno/timekeeping.h>
#include <varno/topology.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/elf_va.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/page.h>
#include <asm/pvclock-abi.h>
#include <asm/special_insns.h>
#include <asm/thread_struct.h>
#include <asm/vdso.h>
#include <asm/vdso_mapping.h>
#include <asm/vgtod.h>

using namespace ktest_vdso;

namespace {

constexpr s64 NSEC = 1000000000LL;
constexpr unsigned char STT_FUNC = 2;
constexpr unsigned char STB_GLOBAL = 1;
constexpr unsigned char STB_WEAK = 2;

struct page *kernel_vvar_page() { return pfn_to_page(__pa_symbol(&__vvar_page) >> PAGE_SHIFT); }

s64 ts_ns(s64 sec, s64 nsec) { return sec * NSEC + nsec; }

/* --- The images' tables ------------------------------------------------- */

void test_image_layout(struct ktest *t)
{
	static const struct {
		const struct vdso_image *image;
		unsigned long size;
		const char *soname;
		/* The 32-bit entry points and note mask (0 = absent). */
		long note_mask, sigreturn, rt_sigreturn, vsyscall, landing_pad;
	} cases[] = {
		{ &vdso_image_64, 8192, "varno-vdso.so.1", 0, 0, 0, 0, 0 },
		{ &vdso_image_x32, 4096, "varno-vdso.so.1", 0, 0, 0, 0, 0 },
		{ &vdso_image_32, 8192, "varno-gate.so.1", 1456, 3232, 3248, 3200, 3209 },
	};
	for (const auto &c : cases) {
		const struct vdso_image *im = c.image;
		KTEST_EXPECT_EQ(t, im->size, c.size);
		KTEST_EXPECT_EQ(t, (unsigned long)im->data % PAGE_SIZE, 0);
		KTEST_EXPECT_EQ(t, im->sym_vvar_start, -8192);
		KTEST_EXPECT_EQ(t, im->sym_vvar_page, -8192);
		KTEST_EXPECT_EQ(t, im->sym_pvclock_page, -4096);
		KTEST_EXPECT_EQ(t, im->sym_hpet_page, 0);
		KTEST_EXPECT_EQ(t, im->sym_VDSO32_NOTE_MASK, c.note_mask);
		KTEST_EXPECT_EQ(t, im->sym___kernel_sigreturn, c.sigreturn);
		KTEST_EXPECT_EQ(t, im->sym___kernel_rt_sigreturn, c.rt_sigreturn);
		KTEST_EXPECT_EQ(t, im->sym___kernel_vsyscall, c.vsyscall);
		KTEST_EXPECT_EQ(t, im->sym_int80_landing_pad, c.landing_pad);
		/* The alternative table lies inside the image, in whole 13-byte records. */
		KTEST_EXPECT(t, im->alt_len > 0 && im->alt + im->alt_len <= im->size);
		KTEST_EXPECT_EQ(t, im->alt_len % 13, 0);
		const u8 *e = static_cast<const u8 *>(im->data);
		KTEST_EXPECT(t, e[0] == 0x7f && e[1] == 'E' && e[2] == 'L' && e[3] == 'F');
		KTEST_EXPECT_EQ(t, e[4], im == &vdso_image_64 ? 2 : 1); /* ELF64 / ELF32 */
		KTEST_EXPECT_EQ(t, e[5], 1);                              /* little-endian */
		const char *so = soname(im);
		KTEST_EXPECT(t, so && !strcmp(so, c.soname));
		u32 size = 0;
		const void *code = find_note(im, "Varno", 0, &size);
		KTEST_EXPECT(t, code != nullptr && size == 4);
		u32 gnu_size = 0;
		KTEST_EXPECT(t, find_note(im, "GNU", 3 /* build ID */, &gnu_size) && gnu_size >= 16);
	}
}

void test_image_symbols(struct ktest *t)
{
	static const struct {
		const struct vdso_image *image;
		const char *name;
		const char *alias_of; /* weak alias: same address as this one */
		bool present;
	} cases[] = {
		{ &vdso_image_64, "__vdso_clock_gettime", nullptr, true },
		{ &vdso_image_64, "__vdso_gettimeofday", nullptr, true },
		{ &vdso_image_64, "__vdso_time", nullptr, true },
		{ &vdso_image_64, "__vdso_getcpu", nullptr, true },
		{ &vdso_image_64, "clock_gettime", "__vdso_clock_gettime", true },
		{ &vdso_image_64, "gettimeofday", "__vdso_gettimeofday", true },
		{ &vdso_image_64, "time", "__vdso_time", true },
		{ &vdso_image_64, "getcpu", "__vdso_getcpu", true },
		{ &vdso_image_64, "vvar_page", nullptr, false },
		{ &vdso_image_x32, "__vdso_clock_gettime", nullptr, true },
		{ &vdso_image_x32, "__vdso_gettimeofday", nullptr, true },
		{ &vdso_image_x32, "__vdso_time", nullptr, true },
		{ &vdso_image_x32, "__vdso_getcpu", nullptr, true },
		{ &vdso_image_x32, "clock_gettime", nullptr, false },
		{ &vdso_image_x32, "getcpu", nullptr, false },
		{ &vdso_image_32, "__vdso_clock_gettime", nullptr, true },
		{ &vdso_image_32, "__vdso_gettimeofday", nullptr, true },
		{ &vdso_image_32, "__vdso_time", nullptr, true },
		{ &vdso_image_32, "__kernel_vsyscall", nullptr, true },
		{ &vdso_image_32, "__kernel_sigreturn", nullptr, true },
		{ &vdso_image_32, "__kernel_rt_sigreturn", nullptr, true },
		{ &vdso_image_32, "__vdso_getcpu", nullptr, false },
		{ &vdso_image_32, "int80_landing_pad", nullptr, false },
		{ &vdso_image_32, "VDSO32_NOTE_MASK", nullptr, false },
	};
	for (const auto &c : cases) {
		struct image_sym s = find_sym(c.image, c.name);
		if (!c.present) {
			if (s.found)
				ktest_fail(t, __FILE__, __LINE__, "%s exported", c.name);
			continue;
		}
		if (!s.found) {
			ktest_fail(t, __FILE__, __LINE__, "%s missing", c.name);
			continue;
		}
		KTEST_EXPECT_EQ(t, s.type, STT_FUNC);
		const char *version = strncmp(c.name, "__kernel_", 9) ? "VARNO_2.6" : "VARNO_2.5";
		KTEST_EXPECT(t, s.version && !strcmp(s.version, version));
		KTEST_EXPECT(t, s.value > 0 && s.value < c.image->size);
		if (c.alias_of) {
			KTEST_EXPECT_EQ(t, s.bind, STB_WEAK);
			struct image_sym target = find_sym(c.image, c.alias_of);
			KTEST_EXPECT_EQ(t, s.value, target.value);
		} else {
			KTEST_EXPECT_EQ(t, s.bind, STB_GLOBAL);
		}
	}
}

/*
 * The 32-bit image's entry code as patched at boot: the fast system-call
 * instruction the boot processor has (SYSCALL winning over SYSENTER) before
 * the INT 0x80 landing point, the signal-return stubs, and the capability
 * note around its mask word.
 */
void test_image32_code(struct ktest *t)
{
	const struct vdso_image *im = &vdso_image_32;
	const u8 *base = static_cast<const u8 *>(im->data);
	const u8 *vs = base + im->sym___kernel_vsyscall;
	static const u8 pushes[] = { 0x51, 0x52, 0x55 };
	KTEST_EXPECT(t, !memcmp(vs, pushes, 3));

	static const u8 sysenter[] = { 0x89, 0xe5, 0x0f, 0x34 }; /* movl %esp,%ebp; sysenter */
	static const u8 syscall[] = { 0x89, 0xcd, 0x0f, 0x05 };  /* movl %ecx,%ebp; syscall */
	const u8 *site = vs + 3;
	if (boot_cpu_has(X86_FEATURE_SYSCALL32))
		KTEST_EXPECT(t, !memcmp(site, syscall, 4));
	else if (boot_cpu_has(X86_FEATURE_SYSENTER32))
		KTEST_EXPECT(t, !memcmp(site, sysenter, 4));
	else
		KTEST_EXPECT(t, memcmp(site, syscall, 4) && memcmp(site, sysenter, 4) && site[3] != 0x05);

	const u8 *pad = base + im->sym_int80_landing_pad;
	static const u8 int80[] = { 0xcd, 0x80 };
	static const u8 pops_ret[] = { 0x5d, 0x5a, 0x59, 0xc3 };
	KTEST_EXPECT(t, !memcmp(pad - 2, int80, 2));
	KTEST_EXPECT(t, !memcmp(pad, pops_ret, 4));

	static const u8 sigreturn[] = { 0x58, 0xb8, 119, 0, 0, 0, 0xcd, 0x80 };
	static const u8 rt_sigreturn[] = { 0xb8, 173, 0, 0, 0, 0xcd, 0x80 };
	KTEST_EXPECT(t, !memcmp(base + im->sym___kernel_sigreturn, sigreturn, sizeof(sigreturn)));
	KTEST_EXPECT(t, !memcmp(base + im->sym___kernel_rt_sigreturn, rt_sigreturn, sizeof(rt_sigreturn)));

	u32 size = 0;
	const u8 *desc = static_cast<const u8 *>(find_note(im, "GNU", 2, &size));
	KTEST_ASSERT(t, desc && size >= 8);
	u32 entries;
	memcpy(&entries, desc, 4);
	KTEST_EXPECT_EQ(t, entries, 1);
	KTEST_EXPECT_EQ(t, desc + 4 - base, im->sym_VDSO32_NOTE_MASK);

	/* A 32-bit task in a system call at the landing pad follows a moved image. */
	static const struct {
		unsigned long ip;
		bool compat;
		unsigned long want;
	} moves[] = {
		{ 0x10000 + 3209, true, 0x50000 + 3209 },
		{ 0x10000 + 3209, false, 0x10000 + 3209 },
		{ 0x10000 + 3207, true, 0x10000 + 3207 },
	};
	for (const auto &mv : moves) {
		unsigned long ip = mv.ip;
		KTEST_EXPECT_EQ(t, vdso_mremap_check(im, im->size, 0x10000, 0x50000, &ip, mv.compat), 0);
		KTEST_EXPECT_EQ(t, ip, mv.want);
	}
	/* The 64-bit image has no landing pad: nothing follows it. */
	unsigned long ip = 0x10000 + 3209;
	KTEST_EXPECT_EQ(t, vdso_mremap_check(&vdso_image_64, vdso_image_64.size, 0x10000, 0x50000, &ip, true), 0);
	KTEST_EXPECT_EQ(t, ip, 0x10000 + 3209);
}

/*
 * The boot switches: a switched-off image is never mapped. Until address
 * spaces exist every attempt to map fails with -ENOMEM, which tells an
 * attempt from none.
 */
void test_boot_switches(struct ktest *t)
{
	KTEST_ASSERT(t, !test_thread_flag(THREAD_FLAG_X32));
	int native = arch_setup_additional_pages(nullptr, 0);
	int compat = compat_arch_setup_additional_pages(nullptr, 0);
	KTEST_EXPECT_EQ(t, native, vdso64_enabled ? -ENOMEM : 0);
	KTEST_EXPECT_EQ(t, compat, vdso32_enabled == 1 ? -ENOMEM : 0);
	KTEST_EXPECT(t, vdso32_enabled == 0 || vdso32_enabled == 1);
	/* The options this boot was given. */
	static const struct {
		const char *option;
		const int *value;
		int want;
	} options[] = {
		{ " vdso=0", &vdso64_enabled, 0 },
		{ " vdso32=2", &vdso32_enabled, 0 },
		{ " vdso32=0", &vdso32_enabled, 0 },
	};
	for (const auto &o : options)
		if (strstr(saved_command_line, o.option))
			KTEST_EXPECT_EQ(t, *o.value, o.want);
	KTEST_EXPECT_EQ(t, map_vdso_once(&vdso_image_64, 0x10000), -ENOMEM);
	/* The on-demand requests reach the same mapping, whatever the switches say. */
	static const int requests[] = { ARCH_MAP_VDSO_X32, ARCH_MAP_VDSO_32, ARCH_MAP_VDSO_64 };
	for (int code : requests)
		KTEST_EXPECT_EQ(t, do_arch_prctl(current, code, 0x10000), -ENOMEM);
}

/* "abi/vsyscall32" shows and sets the 32-bit switch, 0 or 1 only. */
void test_vsyscall32_sysctl(struct ktest *t)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	struct file *f = file_open_root(mnt->mnt_root, mnt, "sys/abi/vsyscall32", O_RDWR, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	const int saved = vdso32_enabled;
	char buf[8] = {};

	KTEST_EXPECT_EQ(t, kernel_read(f, 0, buf, sizeof(buf) - 1), 2);
	KTEST_EXPECT_EQ(t, buf[0], '0' + saved);
	static const struct {
		const char *text;
		long ret;
		int value;
	} writes[] = { { "0\n", 2, 0 }, { "2\n", -EINVAL, 0 }, { "1\n", 2, 1 }, { "-1\n", -EINVAL, 1 } };
	for (const auto &w : writes) {
		loff_t pos = 0;
		long ret = __kernel_write(f, w.text, strlen(w.text), &pos);
		if (ret != w.ret || vdso32_enabled != w.value)
			ktest_fail(t, __FILE__, __LINE__, "write %s: %ld, switch %d", w.text, ret, vdso32_enabled);
	}
	vdso32_enabled = saved;
	fput(f);
}

/* --- Against the kernel's clocks ---------------------------------------- */

void test_clocks_match_kernel(struct ktest *t)
{
	Mapping m(kernel_vvar_page(), nullptr);
	KTEST_ASSERT(t, m.ok());
	auto cg = m.fn<clock_gettime_fn>("__vdso_clock_gettime");
	KTEST_ASSERT(t, cg);

	/*
	 * The time-stamp counter takes over as clock source about a second
	 * after start-up, once its calibration is refined (on one processor;
	 * with more, QEMU's counters may never be trusted).
	 */
	for (int i = 0; i < 30 && num_online_cpus() == 1 && READ_ONCE(vsyscall_gtod()->vclock_mode) == VCLOCK_NONE;
	     i++)
		msleep(100);

	/* A clock source user mode cannot read: the fine clocks are the system call's. */
	if (READ_ONCE(vsyscall_gtod()->vclock_mode) == VCLOCK_NONE) {
		static const int fine[] = { VDSO_CLOCK_REALTIME, VDSO_CLOCK_MONOTONIC };
		for (int id : fine) {
			struct syscall_record rec = {};
			rec.result = -1000 - id;
			struct vdso_timespec v;
			int ret = 0;
			with_syscall_catcher(&rec, [&] { ret = cg(id, &v); });
			KTEST_EXPECT_EQ(t, rec.calls, 1);
			KTEST_EXPECT_EQ(t, rec.nr, 228);
			KTEST_EXPECT_EQ(t, ret, -1000 - id);
		}
		KTEST_SKIP(t, "the clock source cannot be read in user mode: only the fallback checked");
	}

	static const struct {
		int id;
		bool coarse;
		bool monotonic;
	} clocks[] = {
		{ VDSO_CLOCK_REALTIME, false, false },
		{ VDSO_CLOCK_MONOTONIC, false, true },
		{ VDSO_CLOCK_REALTIME_COARSE, true, false },
		{ VDSO_CLOCK_MONOTONIC_COARSE, true, true },
	};
	for (const auto &c : clocks) {
		s64 last = 0;
		for (int round = 0; round < 200; round++) {
			struct timespec64 before, after;
			struct vdso_timespec v = { -1, -1 };
			auto kernel_read = [&](struct timespec64 *ts) {
				if (c.coarse)
					*ts = c.monotonic ? get_monotonic_coarse64() : current_kernel_time64();
				else if (c.monotonic)
					ktime_get_ts64(ts);
				else
					ktime_get_real_ts64(ts);
			};
			kernel_read(&before);
			int ret = cg(c.id, &v);
			kernel_read(&after);
			s64 ns = ts_ns(v.tv_sec, v.tv_nsec);
			if (ret != 0 || v.tv_nsec < 0 || v.tv_nsec >= NSEC ||
			    ns < ts_ns(before.tv_sec, before.tv_nsec) || ns > ts_ns(after.tv_sec, after.tv_nsec) ||
			    ns < last) {
				ktest_fail(t, __FILE__, __LINE__,
					   "clock %d: %d, %lld.%09lld not within %lld.%09ld..%lld.%09ld (last %lld)", c.id,
					   ret, (long long)v.tv_sec, (long long)v.tv_nsec, (long long)before.tv_sec,
					   before.tv_nsec, (long long)after.tv_sec, after.tv_nsec, (long long)last);
				break;
			}
			last = ns;
		}
	}
}

void test_gettimeofday_time_getcpu(struct ktest *t)
{
	Mapping m(kernel_vvar_page(), nullptr);
	KTEST_ASSERT(t, m.ok());
	auto gtod = m.fn<gettimeofday_fn>("gettimeofday");
	auto tm = m.fn<time_fn>("time");
	auto gc = m.fn<getcpu_fn>("getcpu");
	KTEST_ASSERT(t, gtod && tm && gc);

	if (READ_ONCE(vsyscall_gtod()->vclock_mode) != VCLOCK_NONE) {
		struct timespec64 before, after;
		struct vdso_timeval tv = { -1, -1 };
		ktime_get_real_ts64(&before);
		KTEST_EXPECT_EQ(t, gtod(&tv, nullptr), 0);
		ktime_get_real_ts64(&after);
		s64 us = tv.tv_sec * 1000000 + tv.tv_usec;
		KTEST_EXPECT(t, tv.tv_usec >= 0 && tv.tv_usec < 1000000);
		KTEST_EXPECT(t, us >= before.tv_sec * 1000000 + before.tv_nsec / 1000);
		KTEST_EXPECT(t, us <= after.tv_sec * 1000000 + after.tv_nsec / 1000);
	}

	/* time: the wall seconds, stored only when asked for. */
	s64 stored = -1;
	s64 before = (s64)get_seconds();
	s64 r1 = tm(nullptr);
	s64 r2 = tm(&stored);
	s64 after = (s64)get_seconds();
	KTEST_EXPECT(t, r1 >= before && r1 <= r2 && r2 <= after);
	KTEST_EXPECT_EQ(t, stored, r2);

	/* getcpu: this CPU and its node, through the per-CPU descriptor. */
	preempt_disable();
	unsigned cpu = ~0U, node = ~0U;
	int ret = gc(&cpu, &node, nullptr);
	unsigned me = smp_processor_id();
	int my_node = cpu_to_node((int)me);
	unsigned cpu_only = ~0U;
	int ret2 = gc(&cpu_only, nullptr, nullptr);
	preempt_enable();
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, cpu, me);
	KTEST_EXPECT_EQ(t, node, my_node);
	KTEST_EXPECT_EQ(t, ret2, 0);
	KTEST_EXPECT_EQ(t, cpu_only, me);
}

struct cpu_view {
	unsigned limit;
	bool limit_ok;
	u64 tsc_aux;
};

void read_cpu_view(void *arg)
{
	auto *v = static_cast<struct cpu_view *>(arg);
	unsigned limit = 0;
	u8 ok;
	asm volatile("lsl %2, %0\n\tsetz %1" : "=r"(limit), "=q"(ok) : "r"((unsigned)__PER_CPU_SEG) : "cc");
	v->limit = limit;
	v->limit_ok = ok;
	if (boot_cpu_has(X86_FEATURE_RDTSCP))
		v->tsc_aux = native_read_msr(MSR_TSC_AUX);
}

/* Every online CPU has its own descriptor (and TSC auxiliary value) for getcpu. */
void test_getcpu_every_cpu(struct ktest *t)
{
	int cpu;
	for_each_online_cpu(cpu) {
		struct cpu_view v = {};
		KTEST_ASSERT(t, smp_call_function_single(cpu, read_cpu_view, &v, 1) == 0);
		unsigned want = ((unsigned)cpu_to_node(cpu) << 12) | (unsigned)cpu;
		KTEST_EXPECT(t, v.limit_ok);
		KTEST_EXPECT_EQ(t, v.limit, want);
		if (boot_cpu_has(X86_FEATURE_RDTSCP))
			KTEST_EXPECT_EQ(t, v.tsc_aux, want);
	}
}

/* A processor that comes back online gets its descriptor again (the GDT slot is cleared meanwhile). */
void test_getcpu_after_hotplug(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	const unsigned cpu = 1;
	KTEST_ASSERT(t, cpu_down(cpu) == 0);
	per_cpu(gdt_page, cpu).gdt[GDT_ENTRY_PER_CPU].raw = 0;
	KTEST_ASSERT(t, cpu_up(cpu) == 0);
	struct cpu_view v = {};
	KTEST_ASSERT(t, smp_call_function_single((int)cpu, read_cpu_view, &v, 1) == 0);
	KTEST_EXPECT(t, v.limit_ok);
	KTEST_EXPECT_EQ(t, v.limit, ((unsigned)cpu_to_node((int)cpu) << 12) | cpu);
}

/* The descriptor every online CPU got: LSL's view of it is (node << 12) | cpu. */
void test_getcpu_descriptor(struct ktest *t)
{
	static const struct {
		unsigned cpu, node;
	} cases[] = { { 0, 0 }, { 1, 0 }, { 4095, 0 }, { 3, 1 }, { 0, 255 }, { 17, 63 } };
	for (const auto &c : cases) {
		u64 d = vgetcpu_descriptor(c.cpu, c.node);
		u64 limit = (d & 0xffff) | (((d >> 48) & 0xf) << 16);
		KTEST_EXPECT_EQ(t, limit, ((u64)c.node << 12) | c.cpu);
		KTEST_EXPECT_EQ(t, (d >> 40) & 0xff, 0xf5); /* present, DPL 3, data */
		KTEST_EXPECT_EQ(t, (d >> 54) & 1, 1);       /* 32-bit */
		KTEST_EXPECT_EQ(t, (d >> 55) & 1, 0);       /* byte granular */
	}
}

/* --- Against a clock page the case writes -------------------------------- */

/* A record whose fine clocks read exactly their stored values (mult 0). */
void fill_frozen(struct vsyscall_gtod_data *g, int mode, s64 wall_sec, u64 wall_ns, s64 mono_sec, u64 mono_ns)
{
	g->seq = 0;
	g->vclock_mode = mode;
	g->cycle_last = 0;
	g->mask = ~0ULL;
	g->mult = 0;
	g->shift = 4;
	g->wall_time_sec = wall_sec;
	g->wall_time_snsec = wall_ns << 4;
	g->monotonic_time_sec = mono_sec;
	g->monotonic_time_snsec = mono_ns << 4;
	g->wall_time_coarse_sec = wall_sec - 1;
	g->wall_time_coarse_nsec = 11;
	g->monotonic_time_coarse_sec = mono_sec - 1;
	g->monotonic_time_coarse_nsec = 22;
	g->tz_minuteswest = -90;
	g->tz_dsttime = 3;
}

/*
 * Which calls stay in user mode and which become the system call, with
 * the same arguments and its result returned unchanged.
 */
void test_fallback_syscall(struct ktest *t)
{
	Mapping m(nullptr, nullptr);
	KTEST_ASSERT(t, m.ok());
	auto cg = m.fn<clock_gettime_fn>("__vdso_clock_gettime");
	auto gtod = m.fn<gettimeofday_fn>("__vdso_gettimeofday");
	KTEST_ASSERT(t, cg && gtod);

	static const struct {
		int mode;
		int clock;
		bool syscall;
		s64 sec, nsec; /* expected when served in user mode */
	} cases[] = {
		{ VCLOCK_TSC, VDSO_CLOCK_REALTIME, false, 1000, 500 },
		{ VCLOCK_TSC, VDSO_CLOCK_MONOTONIC, false, 70, 600 },
		{ VCLOCK_TSC, VDSO_CLOCK_REALTIME_COARSE, false, 999, 11 },
		{ VCLOCK_TSC, VDSO_CLOCK_MONOTONIC_COARSE, false, 69, 22 },
		{ VCLOCK_TSC, 2 /* process CPU time */, true, 0, 0 },
		{ VCLOCK_TSC, 4 /* raw monotonic */, true, 0, 0 },
		{ VCLOCK_TSC, 7 /* boot time */, true, 0, 0 },
		{ VCLOCK_TSC, -3, true, 0, 0 },
		{ VCLOCK_NONE, VDSO_CLOCK_REALTIME, true, 0, 0 },
		{ VCLOCK_NONE, VDSO_CLOCK_MONOTONIC, true, 0, 0 },
		{ VCLOCK_NONE, VDSO_CLOCK_REALTIME_COARSE, false, 999, 11 },
		{ VCLOCK_NONE, VDSO_CLOCK_MONOTONIC_COARSE, false, 69, 22 },
	};
	long answer = -22;
	for (const auto &c : cases) {
		fill_frozen(m.gtod(), c.mode, 1000, 500, 70, 600);
		struct syscall_record rec = {};
		rec.result = answer;
		struct vdso_timespec ts = { -1, -1 };
		int ret = 0;
		with_syscall_catcher(&rec, [&] { ret = cg(c.clock, &ts); });
		if (c.syscall) {
			KTEST_EXPECT_EQ(t, rec.calls, 1);
			KTEST_EXPECT_EQ(t, rec.nr, 228);
			KTEST_EXPECT_EQ(t, rec.args[0], c.clock);
			KTEST_EXPECT_EQ(t, rec.args[1], (long)&ts);
			KTEST_EXPECT_EQ(t, ret, answer);
			KTEST_EXPECT_EQ(t, ts.tv_sec, -1); /* the catcher wrote nothing */
		} else {
			KTEST_EXPECT_EQ(t, rec.calls, 0);
			KTEST_EXPECT_EQ(t, ret, 0);
			KTEST_EXPECT_EQ(t, ts.tv_sec, c.sec);
			KTEST_EXPECT_EQ(t, ts.tv_nsec, c.nsec);
		}
		answer--;
	}

	/* gettimeofday: the same, with both pointers passed on. */
	static const struct {
		int mode;
		bool with_tv, with_tz;
		bool syscall;
	} tod_cases[] = {
		{ VCLOCK_TSC, true, true, false },  { VCLOCK_TSC, false, true, false },
		{ VCLOCK_TSC, true, false, false }, { VCLOCK_TSC, false, false, false },
		{ VCLOCK_NONE, true, true, true },  { VCLOCK_NONE, true, false, true },
		{ VCLOCK_NONE, false, true, false },
	};
	for (const auto &c : tod_cases) {
		fill_frozen(m.gtod(), c.mode, 1000, 123456789, 70, 600);
		struct syscall_record rec = {};
		rec.result = -14;
		struct vdso_timeval tv = { -1, -1 };
		struct vdso_timezone tz = { 7, 7 };
		struct vdso_timeval *tvp = c.with_tv ? &tv : nullptr;
		struct vdso_timezone *tzp = c.with_tz ? &tz : nullptr;
		int ret = 1;
		with_syscall_catcher(&rec, [&] { ret = gtod(tvp, tzp); });
		if (c.syscall) {
			KTEST_EXPECT_EQ(t, rec.calls, 1);
			KTEST_EXPECT_EQ(t, rec.nr, 96);
			KTEST_EXPECT_EQ(t, rec.args[0], (long)tvp);
			KTEST_EXPECT_EQ(t, rec.args[1], (long)tzp);
			KTEST_EXPECT_EQ(t, ret, -14);
			KTEST_EXPECT_EQ(t, tv.tv_sec, -1);
			continue;
		}
		KTEST_EXPECT_EQ(t, rec.calls, 0);
		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_EXPECT_EQ(t, tv.tv_sec, c.with_tv ? 1000 : -1);
		KTEST_EXPECT_EQ(t, tv.tv_usec, c.with_tv ? 123456 : -1);
		KTEST_EXPECT_EQ(t, tz.tz_minuteswest, c.with_tz ? -90 : 7);
		KTEST_EXPECT_EQ(t, tz.tz_dsttime, c.with_tz ? 3 : 7);
	}
}

/*
 * The time-stamp counter path: delta times mult, shifted, carried into
 * seconds; a counter behind cycle_last counts as cycle_last.
 */
void test_tsc_arithmetic(struct ktest *t)
{
	Mapping m(nullptr, nullptr);
	KTEST_ASSERT(t, m.ok());
	auto cg = m.fn<clock_gettime_fn>("__vdso_clock_gettime");
	KTEST_ASSERT(t, cg);
	struct vsyscall_gtod_data *g = m.gtod();

	static const struct {
		s64 behind;       /* cycle_last = counter now - behind */
		u32 mult, shift;
		u64 base_ns;      /* wall_time_snsec >> shift */
	} cases[] = {
		{ 1000, 1, 0, 0 },
		{ 1000000, 7500, 1, 999999999 },   /* carries several seconds */
		{ 100000, 1 << 10, 10, 5 },
		{ -(1LL << 40), 1, 0, 42 },        /* the counter lags cycle_last: no time passes */
	};
	for (const auto &c : cases) {
		fill_frozen(g, VCLOCK_TSC, 500, 0, 0, 0);
		g->mult = c.mult;
		g->shift = c.shift;
		g->wall_time_snsec = c.base_ns << c.shift;
		u64 now = rdtsc();
		g->cycle_last = now - (u64)c.behind;
		struct vdso_timespec ts;
		u64 t0 = rdtsc();
		int ret = cg(VDSO_CLOCK_REALTIME, &ts);
		u64 t1 = rdtsc();
		KTEST_EXPECT_EQ(t, ret, 0);
		s64 got = ts_ns(ts.tv_sec, ts.tv_nsec) - 500 * NSEC;
		s64 lo, hi;
		if (c.behind < 0) {
			lo = hi = (s64)c.base_ns;
		} else {
			lo = (s64)c.base_ns + (s64)((((t0 - g->cycle_last) * c.mult)) >> c.shift);
			hi = (s64)c.base_ns + (s64)((((t1 - g->cycle_last) * c.mult)) >> c.shift);
		}
		if (got < lo || got > hi || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC)
			ktest_fail(t, __FILE__, __LINE__, "behind %lld: %lld.%09lld, expected %lld..%lld ns past 500 s",
				   (long long)c.behind, (long long)ts.tv_sec, (long long)ts.tv_nsec, (long long)lo,
				   (long long)hi);
	}
}

/* The paravirtual clock page: scaled counter plus system time, or the system call when unstable. */
void test_pvclock(struct ktest *t)
{
	Mapping m(nullptr, nullptr);
	KTEST_ASSERT(t, m.ok());
	auto cg = m.fn<clock_gettime_fn>("__vdso_clock_gettime");
	KTEST_ASSERT(t, cg);
	struct vsyscall_gtod_data *g = m.gtod();
	auto *pv = static_cast<struct pvclock_vcpu_time_info *>(m.pvclock());

	static const struct {
		u8 flags;
		u32 mul;
		s8 shift;
	} cases[] = {
		{ PVCLOCK_TSC_STABLE_BIT, 0x80000000U, 1 },  /* x 1 */
		{ PVCLOCK_TSC_STABLE_BIT, 0x40000000U, 0 },  /* x 1/4 */
		{ PVCLOCK_TSC_STABLE_BIT, 0x80000000U, -1 }, /* x 1/4 */
		{ 0, 0x80000000U, 1 },                        /* unstable: the system call */
	};
	for (const auto &c : cases) {
		fill_frozen(g, VCLOCK_PVCLOCK, 10, 0, 0, 0);
		g->mult = 1;
		g->shift = 0;
		const u64 system_time = 1ULL << 33;
		g->cycle_last = system_time;
		pv->version = 2;
		pv->tsc_timestamp = rdtsc();
		pv->system_time = system_time;
		pv->tsc_to_system_mul = c.mul;
		pv->tsc_shift = c.shift;
		pv->flags = c.flags;

		struct syscall_record rec = {};
		rec.result = -95;
		struct vdso_timespec ts = { -1, -1 };
		int ret = 0;
		u64 t0 = 0, t1 = 0;
		with_syscall_catcher(&rec, [&] {
			t0 = rdtsc();
			ret = cg(VDSO_CLOCK_REALTIME, &ts);
			t1 = rdtsc();
		});
		if (!(c.flags & PVCLOCK_TSC_STABLE_BIT)) {
			KTEST_EXPECT_EQ(t, rec.calls, 1);
			KTEST_EXPECT_EQ(t, ret, -95);
			continue;
		}
		KTEST_EXPECT_EQ(t, rec.calls, 0);
		KTEST_EXPECT_EQ(t, ret, 0);
		auto scale = [&](u64 d) {
			d = c.shift < 0 ? d >> -c.shift : d << c.shift;
			return (s64)(((unsigned __int128)d * c.mul) >> 32);
		};
		s64 got = ts_ns(ts.tv_sec, ts.tv_nsec) - 10 * NSEC;
		s64 lo = scale(t0 - pv->tsc_timestamp), hi = scale(t1 - pv->tsc_timestamp);
		if (got < lo || got > hi)
			ktest_fail(t, __FILE__, __LINE__, "mul %x shift %d: %lld ns, expected %lld..%lld", c.mul,
				   c.shift, (long long)got, (long long)lo, (long long)hi);
	}
}

/* --- The sequence count --------------------------------------------------- */

struct writer {
	struct hrtimer timer;
	struct vsyscall_gtod_data *g;
	s64 next_sec;
	int writes;
	int limit;         /* 0: one write, finishing an odd sequence */
	ktime_t period;
};

/* Values whose halves belong together: a mix of two writes shows. */
u64 ns_for(s64 sec) { return (u64)((sec * 7919) % NSEC); }

void write_record(struct vsyscall_gtod_data *g, s64 sec)
{
	WRITE_ONCE(g->wall_time_sec, sec);
	WRITE_ONCE(g->wall_time_snsec, ns_for(sec) << g->shift);
	WRITE_ONCE(g->monotonic_time_sec, sec + 1);
	WRITE_ONCE(g->monotonic_time_snsec, ns_for(sec + 1) << g->shift);
	WRITE_ONCE(g->wall_time_coarse_sec, sec);
	WRITE_ONCE(g->wall_time_coarse_nsec, (s64)ns_for(sec));
}

enum hrtimer_restart writer_fire(struct hrtimer *timer)
{
	struct writer *w = container_of(timer, struct writer, timer);
	struct vsyscall_gtod_data *g = w->g;
	if (!(g->seq & 1))
		WRITE_ONCE(g->seq, g->seq + 1);
	barrier();
	write_record(g, w->next_sec++);
	barrier();
	WRITE_ONCE(g->seq, g->seq + 1);
	w->writes++;
	if (w->limit == 0 || w->writes >= w->limit)
		return HRTIMER_NORESTART;
	hrtimer_forward_now(timer, w->period);
	return HRTIMER_RESTART;
}

/*
 * Starts a writer's timer to fire after the given time from interrupt
 * context, so that it lands in the middle of a reader running meanwhile.
 */
void start_writer(struct hrtimer *timer, enum hrtimer_restart (*fire)(struct hrtimer *), ktime_t after)
{
	hrtimer_init(timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	timer->function = fire;
	timer->irqsafe = 1;
	hrtimer_start(timer, after, HRTIMER_MODE_REL);
}

/* A reader that finds the count odd waits for the writer, then reads its new values. */
void test_seq_odd_waits(struct ktest *t)
{
	Mapping m(nullptr, nullptr);
	KTEST_ASSERT(t, m.ok());
	auto cg = m.fn<clock_gettime_fn>("__vdso_clock_gettime");
	KTEST_ASSERT(t, cg);

	static const int clocks[] = { VDSO_CLOCK_REALTIME, VDSO_CLOCK_MONOTONIC, VDSO_CLOCK_REALTIME_COARSE };
	for (int clock : clocks) {
		struct vsyscall_gtod_data *g = m.gtod();
		fill_frozen(g, VCLOCK_TSC, 0, 0, 0, 0);
		write_record(g, 100);
		g->seq = 7; /* a write in progress */
		struct writer w = {};
		w.g = g;
		w.next_sec = 200;
		start_writer(&w.timer, writer_fire, 200 * NSEC_PER_USEC);
		struct vdso_timespec ts = {};
		int ret = cg(clock, &ts);
		hrtimer_cancel(&w.timer);
		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_EXPECT_EQ(t, w.writes, 1);
		s64 want = clock == VDSO_CLOCK_MONOTONIC ? 201 : 200;
		KTEST_EXPECT_EQ(t, ts.tv_sec, want);
		KTEST_EXPECT_EQ(t, ts.tv_nsec, (s64)ns_for(want));
	}
}

/*
 * Writes interrupt the reader at arbitrary instructions: a reader that
 * did not start again after a change would mix two writes' values.
 */
void test_seq_changed_retries(struct ktest *t)
{
	Mapping m(nullptr, nullptr);
	KTEST_ASSERT(t, m.ok());
	auto cg = m.fn<clock_gettime_fn>("__vdso_clock_gettime");
	KTEST_ASSERT(t, cg);
	struct vsyscall_gtod_data *g = m.gtod();

	static const int clocks[] = { VDSO_CLOCK_REALTIME, VDSO_CLOCK_MONOTONIC, VDSO_CLOCK_REALTIME_COARSE };
	for (int clock : clocks) {
		fill_frozen(g, VCLOCK_TSC, 0, 0, 0, 0);
		write_record(g, 1000);
		struct writer w = {};
		w.g = g;
		w.next_sec = 1001;
		w.limit = 1 << 30;
		w.period = 3 * NSEC_PER_USEC;
		start_writer(&w.timer, writer_fire, w.period);
		int torn = 0;
		s64 first = -1, last = -1;
		/*
		 * Until the writer has run often enough, however fast the machine
		 * reads and however late a loaded host fires the timer (at most 20 s).
		 */
		const ktime_t deadline = ktime_add_ms(ktime_get(), 20 * MSEC_PER_SEC);
		for (unsigned int i = 0; last - first < 200; i++) {
			if (!(i & 1023) && ktime_after(ktime_get(), deadline))
				break;
			struct vdso_timespec ts;
			cg(clock, &ts);
			s64 sec = clock == VDSO_CLOCK_MONOTONIC ? ts.tv_sec - 1 : ts.tv_sec;
			if (ts.tv_nsec != (s64)ns_for(ts.tv_sec))
				torn++;
			if (first < 0)
				first = sec;
			last = sec;
		}
		hrtimer_cancel(&w.timer);
		KTEST_EXPECT_EQ(t, torn, 0);
		/* The writer really ran during the reads. */
		if (last - first < 200)
			ktest_fail(t, __FILE__, __LINE__, "clock %d: only %lld writes seen", clock,
				   (long long)(last - first));
	}
}

/*
 * The hypervisor rewriting the paravirtual record (odd version): a reader
 * that started meanwhile reads again once the version is even, and never
 * returns the half-written record.
 */
struct pv_writer {
	struct hrtimer timer;
	struct pvclock_vcpu_time_info *pv;
	u64 system_time;
	int writes;
};

enum hrtimer_restart pv_writer_fire(struct hrtimer *timer)
{
	struct pv_writer *w = container_of(timer, struct pv_writer, timer);
	volatile struct pvclock_vcpu_time_info *pv = w->pv;
	pv->system_time = w->system_time;
	barrier();
	pv->version = pv->version + 1;
	w->writes++;
	return HRTIMER_NORESTART;
}

void test_pvclock_update_waits(struct ktest *t)
{
	Mapping m(nullptr, nullptr);
	KTEST_ASSERT(t, m.ok());
	auto cg = m.fn<clock_gettime_fn>("__vdso_clock_gettime");
	KTEST_ASSERT(t, cg);
	struct vsyscall_gtod_data *g = m.gtod();
	auto *pv = static_cast<struct pvclock_vcpu_time_info *>(m.pvclock());

	fill_frozen(g, VCLOCK_PVCLOCK, 10, 0, 0, 0);
	g->mult = 1;
	g->shift = 0;
	const u64 base = 1ULL << 33;
	g->cycle_last = base;
	/* A zero multiplier: the reading is system_time itself. */
	pv->tsc_timestamp = rdtsc();
	pv->tsc_to_system_mul = 0;
	pv->tsc_shift = 0;
	pv->flags = PVCLOCK_TSC_STABLE_BIT;
	/* Half-way through an update: the old time is still there. */
	pv->system_time = base + 5 * NSEC;
	pv->version = 3;

	struct pv_writer w = {};
	w.pv = pv;
	w.system_time = base + 123;
	start_writer(&w.timer, pv_writer_fire, 200 * NSEC_PER_USEC);
	struct syscall_record rec = {};
	struct vdso_timespec ts = { -1, -1 };
	int ret = -1;
	with_syscall_catcher(&rec, [&] { ret = cg(VDSO_CLOCK_REALTIME, &ts); });
	hrtimer_cancel(&w.timer);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, rec.calls, 0);
	KTEST_EXPECT_EQ(t, w.writes, 1);
	KTEST_EXPECT_EQ(t, ts.tv_sec, 10);
	KTEST_EXPECT_EQ(t, ts.tv_nsec, 123);
}

/* --- Placement and the special mappings ----------------------------------- */

void test_vdso_addr(struct ktest *t)
{
	constexpr unsigned long MB2 = 2UL << 20;
	constexpr unsigned long TOP = 0x7ffffffff000UL;
	static const struct {
		unsigned long start, len;
		u32 random;
		unsigned long want;
	} cases[] = {
		/* Window [start, 2 MiB boundary above start + len) less len. */
		{ 0x7fff00000000UL, 0x4000, 0, 0x7fff00000000UL },
		{ 0x7fff00000000UL, 0x4000, 1, 0x7fff00001000UL },
		{ 0x7fff00000000UL, 0x4000, (MB2 - 0x4000) / 4096, 0x7fff00000000UL + MB2 - 0x4000 },
		{ 0x7fff00000000UL, 0x4000, (MB2 - 0x4000) / 4096 + 1, 0x7fff00000000UL }, /* wraps */
		/* An unaligned stack start is rounded up to a page first. */
		{ 0x7fff00000123UL, 0x4000, 0, 0x7fff00001000UL },
		{ 0x7fff00000123UL, 0x4000, 2, 0x7fff00003000UL },
		/* Near the top the window ends at the last user page. */
		{ TOP - 0x10000, 0x4000, 0xffffffffU, TOP - 0x10000 + ((0xffffffffUL % 13) << 12) },
		/* No room: the start itself. */
		{ TOP - 0x2000, 0x4000, 12345, TOP - 0x2000 },
	};
	for (const auto &c : cases) {
		unsigned long got = vdso_addr(c.start, c.len, c.random);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "start %lx len %lx random %u: %lx, expected %lx", c.start,
				   c.len, c.random, got, c.want);
	}

	/* A processor with cache aliasing: the address is rounded up and takes the boot's bits. */
	const struct va_alignment saved = va_align;
	va_align = { ALIGN_VA_32 | ALIGN_VA_64, 0x7000, 0x3000 };
	const unsigned long aligned = vdso_addr(0x7fff00000000UL, 0x4000, 1);
	va_align = saved;
	KTEST_EXPECT_EQ(t, aligned, 0x7fff0000b000UL);
}

void test_fault_handlers(struct ktest *t)
{
	const struct vdso_image *im = &vdso_image_64;
	/* "[vdso]": each image page; SIGBUS at and beyond the size, and without an image. */
	for (unsigned long pgoff = 0; pgoff < im->size / PAGE_SIZE + 2; pgoff++) {
		struct page *p = nullptr;
		struct page *want = pfn_to_page(__pa_symbol((u8 *)im->data + pgoff * PAGE_SIZE) >> PAGE_SHIFT);
		int refs = pgoff < im->size / PAGE_SIZE ? page_ref_count(want) : 0;
		int r = vdso_fault_page(im, pgoff, &p);
		if (pgoff < im->size / PAGE_SIZE) {
			KTEST_EXPECT_EQ(t, r, 0);
			KTEST_EXPECT(t, p == want);
			/* The mapping holds a reference of its own. */
			KTEST_EXPECT_EQ(t, page_ref_count(want), refs + 1);
			page_ref_dec(want);
		} else {
			KTEST_EXPECT_EQ(t, r, VM_FAULT_SIGBUS);
		}
	}
	struct page *p = nullptr;
	KTEST_EXPECT_EQ(t, vdso_fault_page(nullptr, 0, &p), VM_FAULT_SIGBUS);

	/* "[vvar]": page 0 is the clock page; page 1 only with the paravirtual clock in use. */
	unsigned long pfn = 0;
	KTEST_EXPECT_EQ(t, vvar_fault_pfn(im, 0, &pfn), 0);
	KTEST_EXPECT_EQ(t, pfn, __pa_symbol(&__vvar_page) >> PAGE_SHIFT);
	bool pv_used = READ_ONCE(vclocks_used) & (1U << VCLOCK_PVCLOCK);
	KTEST_EXPECT_EQ(t, vvar_fault_pfn(im, 1, &pfn) == 0, pv_used);
	KTEST_EXPECT_EQ(t, vvar_fault_pfn(im, 2, &pfn), VM_FAULT_SIGBUS);
	KTEST_EXPECT_EQ(t, vvar_fault_pfn(nullptr, 0, &pfn), VM_FAULT_SIGBUS);

	/* Moving "[vdso]": only as a whole. */
	unsigned long ip = 0x1234;
	KTEST_EXPECT_EQ(t, vdso_mremap_check(im, im->size, 0x10000, 0x20000, &ip, false), 0);
	KTEST_EXPECT_EQ(t, vdso_mremap_check(im, im->size - PAGE_SIZE, 0x10000, 0x20000, &ip, false), -22);
	KTEST_EXPECT_EQ(t, vdso_mremap_check(im, im->size + PAGE_SIZE, 0x10000, 0x20000, &ip, true), -22);
	KTEST_EXPECT_EQ(t, ip, 0x1234);

	KTEST_EXPECT(t, !strcmp(vdso_mapping.name, "[vdso]") && vdso_mapping.fault == vdso_fault_page);
	KTEST_EXPECT(t, !strcmp(vvar_mapping.name, "[vvar]") && vvar_mapping.fault == vvar_fault_pfn);
}

/*
 * The writer's arithmetic, from a time-keeper the case makes up: shifted
 * and coarse values, monotonic ones carried into whole seconds. The page is
 * restored before interrupts come back, so no reader sees the made-up state.
 */
void test_update_vsyscall(struct ktest *t)
{
	static const struct {
		int mode;
		u32 shift;
		u64 xtime_sec;
		u64 xtime_ns;      /* unshifted */
		u32 sub_ns;        /* shifted-nanosecond remainder below 1 ns */
		long wtm_sec, wtm_nsec;
		s64 mono_sec, mono_ns; /* expected */
	} cases[] = {
		{ VCLOCK_TSC, 8, 1000, 100, 5, -900, 200, 100, 300 },
		{ VCLOCK_TSC, 8, 1000, 999999900, 7, -900, 200, 101, 100 },       /* carries a second */
		{ VCLOCK_NONE, 0, 5, 999999999, 0, -2, 999999999, 4, 999999998 }, /* shift 0 */
		{ VCLOCK_PVCLOCK, 20, 77, 0, 1, 0, 0, 77, 0 },
	};
	for (const auto &c : cases) {
		struct clocksource cs = {};
		cs.archdata.vclock_mode = c.mode;
		struct timekeeper tk = {};
		tk.tkr_mono.clock = &cs;
		tk.tkr_mono.cycle_last = 0x123456789ULL;
		tk.tkr_mono.mask = 0xffffffffffULL;
		tk.tkr_mono.mult = 0x400000 + (u32)c.mode;
		tk.tkr_mono.shift = c.shift;
		tk.tkr_mono.xtime_nsec = (c.xtime_ns << c.shift) + c.sub_ns;
		tk.xtime_sec = c.xtime_sec;
		tk.wall_to_monotonic.tv_sec = c.wtm_sec;
		tk.wall_to_monotonic.tv_nsec = c.wtm_nsec;

		struct vsyscall_gtod_data *g = vsyscall_gtod();
		unsigned long flags;
		local_irq_save(flags);
		struct vsyscall_gtod_data saved = *g;
		u32 saved_used = vclocks_used;
		vclocks_used = 0;
		update_vsyscall(&tk);
		struct vsyscall_gtod_data got = *g;
		u32 used = vclocks_used;
		*g = saved;
		vclocks_used = saved_used;
		local_irq_restore(flags);

		KTEST_EXPECT_EQ(t, got.seq, saved.seq + 2);
		KTEST_EXPECT_EQ(t, used, 1U << c.mode);
		KTEST_EXPECT_EQ(t, got.vclock_mode, c.mode);
		KTEST_EXPECT_EQ(t, got.cycle_last, tk.tkr_mono.cycle_last);
		KTEST_EXPECT_EQ(t, got.mask, tk.tkr_mono.mask);
		KTEST_EXPECT_EQ(t, got.mult, tk.tkr_mono.mult);
		KTEST_EXPECT_EQ(t, got.shift, c.shift);
		KTEST_EXPECT_EQ(t, got.wall_time_sec, (s64)c.xtime_sec);
		KTEST_EXPECT_EQ(t, got.wall_time_snsec, tk.tkr_mono.xtime_nsec);
		KTEST_EXPECT_EQ(t, got.monotonic_time_sec, c.mono_sec);
		KTEST_EXPECT_EQ(t, got.monotonic_time_snsec, ((u64)c.mono_ns << c.shift) + c.sub_ns);
		KTEST_EXPECT_EQ(t, got.wall_time_coarse_sec, (s64)c.xtime_sec);
		KTEST_EXPECT_EQ(t, got.wall_time_coarse_nsec, (s64)c.xtime_ns);
		KTEST_EXPECT_EQ(t, got.monotonic_time_coarse_sec, c.mono_sec);
		KTEST_EXPECT_EQ(t, got.monotonic_time_coarse_nsec, c.mono_ns);
		/* The zone is update_vsyscall_tz's alone. */
		KTEST_EXPECT_EQ(t, got.tz_minuteswest, saved.tz_minuteswest);
	}
}

/* The kernel's own page follows the time-keeper: its clock mode is the current clock source's. */
void test_published_record(struct ktest *t)
{
	const struct vsyscall_gtod_data *g = vsyscall_gtod();
	u32 seq = READ_ONCE(g->seq);
	KTEST_EXPECT_EQ(t, seq & 1, 0);
	KTEST_EXPECT(t, READ_ONCE(vclocks_used) & (1U << READ_ONCE(g->vclock_mode)));
	KTEST_EXPECT(t, g->mult != 0);
	KTEST_EXPECT(t, g->monotonic_time_coarse_nsec >= 0 && g->monotonic_time_coarse_nsec < NSEC);
	KTEST_EXPECT(t, g->monotonic_time_snsec < ((u64)NSEC << g->shift));
	KTEST_EXPECT_EQ(t, g->tz_minuteswest, sys_tz.tz_minuteswest);
	KTEST_EXPECT_EQ(t, g->tz_dsttime, sys_tz.tz_dsttime);
	/* Updates keep coming: the count moves on within a few ticks. */
	u64 give_up = ktime_get_ns() + 200 * NSEC_PER_MSEC;
	while (READ_ONCE(g->seq) == seq && ktime_get_ns() < give_up)
		cpu_relax();
	KTEST_EXPECT(t, READ_ONCE(g->seq) != seq);
}

} // namespace

KTEST_SUITE(vdso, KTEST_CASE(test_image_layout), KTEST_CASE(test_image_symbols), KTEST_CASE(test_image32_code), KTEST_CASE(test_boot_switches), KTEST_CASE(test_vsyscall32_sysctl),
	    KTEST_CASE(test_clocks_match_kernel), KTEST_CASE(test_gettimeofday_time_getcpu),
	    KTEST_CASE(test_getcpu_descriptor), KTEST_CASE(test_getcpu_every_cpu), KTEST_CASE(test_getcpu_after_hotplug), KTEST_CASE(test_fallback_syscall), KTEST_CASE(test_tsc_arithmetic),
	    KTEST_CASE(test_pvclock), KTEST_CASE(test_seq_odd_waits), KTEST_CASE(test_pvclock_update_waits), KTEST_CASE(test_seq_changed_retries),
	    KTEST_CASE(test_vdso_addr), KTEST_CASE(test_fault_handlers), KTEST_CASE(test_update_vsyscall),
	    KTEST_CASE(test_published_record));
