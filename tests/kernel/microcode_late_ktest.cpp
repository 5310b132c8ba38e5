/*
 * The late microcode driver on an Intel model without the hypervisor bit:
 * its sysfs files, update files read through the firmware loader (format
 * checks, revision comparison, a processor that refuses the update), and,
 * with a recording operations table in place of the vendor's, the order of
 * the per-CPU calls and the processor each one runs on, the refusals of
 * "reload" and of the device, CPU hotplug and resume.
 */
#include <varno/ktest.h>
#include <asm/microcode.h>
#include <asm/microcode_intel.h>
#include <asm/processor.h>
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/cpumask.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_name_calls.h>
#include <varno/printk.h>
#include <varno/syscalls.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/mm.h>
#include <varno/rw.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "ktest_log.h"
#include "ktest_sysfs_files.h"
#include "ktest_vfs.h"

namespace {

constexpr int MAXC = 8;

/* ---- the recording operations table ---- */

struct call_log {
	int fw[MAXC * 2];       /* CPUs request_microcode_fw was asked for, in order */
	bool fw_refresh[MAXC * 2];
	int nfw;
	int user[MAXC * 2];
	int nuser;
	int applied_on[MAXC];   /* processor that ran apply for each CPU, -1 none */
	int napplied[MAXC];
	int collected_on[MAXC]; /* processor that ran collect for each CPU, -1 none */
	int fini[MAXC];
	enum ucode_state answer[MAXC]; /* what the requests answer for each CPU */
};

call_log rec;

void rec_reset()
{
	memset(&rec, 0, sizeof(rec));
	for (int i = 0; i < MAXC; i++) {
		rec.applied_on[i] = -1;
		rec.collected_on[i] = -1;
		rec.answer[i] = UCODE_NFOUND;
	}
}

enum ucode_state rec_user(int cpu, const void __user *, size_t)
{
	rec.user[rec.nuser++] = cpu;
	return rec.answer[cpu];
}

enum ucode_state rec_fw(int cpu, struct device *, bool refresh)
{
	rec.fw_refresh[rec.nfw] = refresh;
	rec.fw[rec.nfw++] = cpu;
	return rec.answer[cpu];
}

void rec_fini(int cpu) { rec.fini[cpu]++; }

int rec_apply(int cpu)
{
	rec.applied_on[cpu] = smp_processor_id();
	rec.napplied[cpu]++;
	return 0;
}

int rec_collect(int cpu, struct cpu_signature *csig)
{
	rec.collected_on[cpu] = smp_processor_id();
	csig->sig = 0x12345;
	csig->pf = 0x4;
	csig->rev = 0x77;
	return 0;
}

const struct microcode_ops rec_ops = {
	.request_microcode_user = rec_user,
	.request_microcode_fw = rec_fw,
	.microcode_fini_cpu = rec_fini,
	.apply_microcode = rec_apply,
	.collect_cpu_info = rec_collect,
};

/* Puts the recording table in place; the records' selections are marked, not owned. */
class RecordingOps {
public:
	RecordingOps() : old_(microcode_ops)
	{
		rec_reset();
		memcpy(saved_, ucode_cpu_info, sizeof(saved_));
		microcode_ops = &rec_ops;
	}
	~RecordingOps()
	{
		memcpy(ucode_cpu_info, saved_, sizeof(saved_));
		microcode_ops = old_;
	}
	RecordingOps(const RecordingOps &) = delete;
	RecordingOps &operator=(const RecordingOps &) = delete;

private:
	const struct microcode_ops *old_;
	struct ucode_cpu_info saved_[MAXC];
};

int nr_online()
{
	return (int)num_online_cpus();
}

bool driver_ready(struct ktest *t)
{
	if (!microcode_ops || dis_ucode_ldr) {
		/* Only its own boots give a processor the late driver takes (no hypervisor bit). */
		if (ktest_named("microcode_late") || ktest_named("microcode_late_running"))
			ktest_fail(t, __FILE__, __LINE__, "the late driver is not registered");
		else
			t->skipped = "the late driver is not registered on this processor";
		return false;
	}
	if (nr_cpu_ids > MAXC) {
		ktest_fail(t, __FILE__, __LINE__, "more processors than the recording table holds");
		return false;
	}
	return true;
}

ssize_t reload(const char *text)
{
	return reload_store(nullptr, nullptr, text, strlen(text));
}

/* ---- the registered driver ---- */

void registers_files_per_cpu(struct ktest *t)
{
	if (!driver_ready(t))
		return;
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	KTEST_EXPECT(t, ktest_sysfs::exists("devices/system/cpu/microcode/reload"));
	KTEST_EXPECT(t, microcode_pdev != nullptr);

	unsigned int cpu;
	for_each_online_cpu(cpu) {
		char path[96], text[32], want[32];
		struct ucode_cpu_info *uci = ucode_cpu_info + cpu;

		KTEST_EXPECT_EQ(t, uci->valid, 1);
		KTEST_EXPECT_EQ(t, uci->cpu_sig.rev, cpu_data(cpu).microcode);
		snprintf(path, sizeof(path), "devices/system/cpu/cpu%u/microcode/version", cpu);
		KTEST_EXPECT(t, ktest_sysfs::read_at(path, text, sizeof(text)) > 0);
		snprintf(want, sizeof(want), "0x%x\n", uci->cpu_sig.rev);
		KTEST_EXPECT_STREQ(t, text, want);
		snprintf(path, sizeof(path), "devices/system/cpu/cpu%u/microcode/processor_flags", cpu);
		KTEST_EXPECT(t, ktest_sysfs::read_at(path, text, sizeof(text)) > 0);
		snprintf(want, sizeof(want), "0x%x\n", uci->cpu_sig.pf);
		KTEST_EXPECT_STREQ(t, text, want);
	}
	/* A write through sysfs reaches the driver: 0 does nothing and takes the bytes. */
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at("devices/system/cpu/microcode/reload", "0\n", 2), 2);
}

/* ---- update files through the firmware loader, Intel format ---- */

struct ucode_file {
	u8 bytes[MC_HEADER_SIZE + 64];
	size_t len;
};

/* One update of 64 data bytes with every checksum right. */
void make_update(ucode_file *f, u32 sig, u32 pf, u32 rev, u32 hdrver = 1)
{
	auto *h = reinterpret_cast<struct microcode_header_intel *>(f->bytes);
	memset(f->bytes, 0, sizeof(f->bytes));
	h->hdrver = hdrver;
	h->ldrver = 1;
	h->rev = rev;
	h->date = 0x06182024;
	h->sig = sig;
	h->pf = pf;
	h->datasize = 64;
	h->totalsize = MC_HEADER_SIZE + 64;
	for (size_t i = MC_HEADER_SIZE; i < sizeof(f->bytes); i++)
		f->bytes[i] = (u8)(i * 7);
	u32 sum = 0;
	for (size_t i = 0; i < sizeof(f->bytes); i += 4) {
		u32 v;
		memcpy(&v, f->bytes + i, 4);
		sum += v;
	}
	h->cksum = 0u - sum;
	f->len = sizeof(f->bytes);
}

int put_bytes(const char *path, const void *data, size_t len)
{
	struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = __kernel_write(f, static_cast<const char *>(data), len, &pos);
	fput(f);
	ktest_vfs::settle();
	return n == (ssize_t)len ? 0 : -EIO;
}

/* Text logged since seq, in a static buffer. */
const char *log_since(u64 seq)
{
	static char text[8192], dict[512];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	return text;
}

enum class per_cpu_line { none, reload_error, refused };

/* Each online CPU's line of the kind given was logged. */
bool logged_for_every_cpu(const char *text, per_cpu_line kind, unsigned int rev)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		char line[96];
		if (kind == per_cpu_line::reload_error)
			snprintf(line, sizeof(line), "microcode: Error reloading microcode on CPU %d\n", cpu);
		else
			snprintf(line, sizeof(line), "microcode: CPU%d update to revision 0x%x failed\n", cpu, rev);
		if (!strstr(text, line))
			return false;
	}
	return true;
}

void drop_selections()
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		microcode_ops->microcode_fini_cpu((int)cpu);
}

void reload_reads_and_checks_files(struct ktest *t)
{
	if (!driver_ready(t))
		return;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL) {
		KTEST_SKIP(t, "needs an Intel model");
		return;
	}
	KTEST_ASSERT(t, !ktest_vfs::make_dir("/lib") && !ktest_vfs::make_dir("/lib/firmware") &&
				!ktest_vfs::make_dir("/lib/firmware/intel-ucode"));

	const struct cpuinfo_x86 *c = &boot_cpu_data;
	const struct cpu_signature running = ucode_cpu_info[0].cpu_sig;
	char path[80];
	snprintf(path, sizeof(path), "/lib/firmware/intel-ucode/%02x-%02x-%02x", c->x86, c->x86_model,
		 c->x86_mask);

	ucode_file newer, older, other_pf, bad_sum, bad_format;
	make_update(&newer, running.sig, running.pf, running.rev + 0x10);
	make_update(&older, running.sig, running.pf, running.rev);
	make_update(&other_pf, running.sig, ~running.pf & 0xff, running.rev + 0x10);
	make_update(&bad_sum, running.sig, running.pf, running.rev + 0x10);
	bad_sum.bytes[MC_HEADER_SIZE + 3] ^= 0x40;
	make_update(&bad_format, running.sig, running.pf, running.rev + 0x10, 2);

	static const struct {
		const char *what;
		int file; /* index into files, -1: none */
		ssize_t ret;
		bool selected;
		per_cpu_line each_cpu; /* logged for every online CPU */
	} cases[] = {
		{ "no file", -1, 2, false, per_cpu_line::none },
		{ "same revision", 1, 2, false, per_cpu_line::none },
		{ "other platform", 2, 2, false, per_cpu_line::none },
		{ "bad checksum", 3, -EINVAL, false, per_cpu_line::reload_error },
		{ "unknown format", 4, -EINVAL, false, per_cpu_line::reload_error },
		/* The emulated processor keeps its level: the update is refused on each processor. */
		{ "newer", 0, 2, true, per_cpu_line::refused },
	};
	const ucode_file *files[] = { &newer, &older, &other_pf, &bad_sum, &bad_format };

	for (const auto &k : cases) {
		pr_info("microcode_late: %s\n", k.what);
		if (k.file >= 0) {
			KTEST_ASSERT(t, put_bytes(path, files[k.file]->bytes, files[k.file]->len) == 0);
		} else {
			ktest_user::KernelAccess ka;
			sys_unlink(path);
		}
		u64 seq = ktest_log::seq_now();
		KTEST_EXPECT_EQ(t, reload("1\n"), k.ret);
		const char *text = log_since(seq);
		if (k.each_cpu != per_cpu_line::none)
			KTEST_EXPECT(t, logged_for_every_cpu(text, k.each_cpu, running.rev + 0x10));
		else
			KTEST_EXPECT(t, !strstr(text, "Error reloading"));
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			auto *mc = static_cast<struct microcode_intel *>(ucode_cpu_info[cpu].mc);
			KTEST_EXPECT_EQ(t, mc != nullptr, k.selected);
			if (mc && k.selected)
				KTEST_EXPECT_EQ(t, mc->hdr.rev, running.rev + 0x10);
			KTEST_EXPECT_EQ(t, ucode_cpu_info[cpu].cpu_sig.rev, running.rev);
		}
		drop_selections();
	}
	ktest_user::KernelAccess ka;
	sys_unlink(path);
}

/* ---- the per-CPU walk, with the recording table ---- */

void reload_visits_every_cpu_on_itself(struct ktest *t)
{
	if (!driver_ready(t))
		return;
	RecordingOps ops;
	unsigned int cpu;

	for_each_online_cpu(cpu)
		rec.answer[cpu] = UCODE_OK;
	KTEST_EXPECT_EQ(t, reload("1"), 1);
	KTEST_EXPECT_EQ(t, rec.nfw, nr_online());
	int i = 0;
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, rec.fw[i], (int)cpu);
		KTEST_EXPECT(t, rec.fw_refresh[i]);
		i++;
		/* The update registers act on the processor that writes them. */
		KTEST_EXPECT_EQ(t, rec.applied_on[cpu], (int)cpu);
	}

	/* An error on one CPU is reported; the others are still reloaded. */
	rec_reset();
	unsigned int last = cpumask_last(cpu_online_mask);
	for_each_online_cpu(cpu)
		rec.answer[cpu] = cpu == 0 ? UCODE_ERROR : UCODE_OK;
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, reload("1"), -EINVAL);
	KTEST_EXPECT(t, strstr(log_since(seq), "microcode: Error reloading microcode on CPU 0\n") != nullptr);
	KTEST_EXPECT_EQ(t, rec.nfw, nr_online());
	KTEST_EXPECT_EQ(t, rec.napplied[0], 0);
	KTEST_EXPECT_EQ(t, rec.applied_on[last], last ? (int)last : -1);

	/* A CPU whose record is not valid is passed over. */
	rec_reset();
	ucode_cpu_info[0].valid = 0;
	KTEST_EXPECT_EQ(t, reload("1"), 1);
	KTEST_EXPECT_EQ(t, rec.nfw, nr_online() - 1);
	ucode_cpu_info[0].valid = 1;
}

void reload_values(struct ktest *t)
{
	if (!driver_ready(t))
		return;
	RecordingOps ops;

	static const struct {
		const char *text;
		ssize_t ret; /* 0: the written size */
		bool reloads;
	} cases[] = {
		{ "1", 0, true },   { "1\n", 0, true },  { "+1", 0, true },     { "0x1", 0, true },
		{ "01", 0, true },  { "0", 0, false },   { "2\n", 0, false },   { "abc", -EINVAL, false },
		{ "", -EINVAL, false }, { "-1", -EINVAL, false }, { "1 ", -EINVAL, false },
	};
	for (const auto &c : cases) {
		rec_reset();
		ssize_t want = c.ret ? c.ret : (ssize_t)strlen(c.text);
		ssize_t got = reload(c.text);
		if (got != want || (rec.nfw > 0) != c.reloads)
			pr_info("microcode_late: \"%s\": %ld, %d requests\n", c.text, (long)got, rec.nfw);
		KTEST_EXPECT_EQ(t, got, want);
		KTEST_EXPECT_EQ(t, rec.nfw > 0, c.reloads);
	}
}

void device_write_walk_and_refusals(struct ktest *t)
{
	if (!driver_ready(t))
		return;
	RecordingOps ops;
	static const char update[16] = "some update";
	unsigned int cpu;

	for_each_online_cpu(cpu)
		rec.answer[cpu] = cpu & 1 ? UCODE_NFOUND : UCODE_OK;
	KTEST_EXPECT_EQ(t, microcode_write(nullptr, update, sizeof(update), nullptr), (ssize_t)sizeof(update));
	KTEST_EXPECT_EQ(t, rec.nuser, nr_online());
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, rec.applied_on[cpu], cpu & 1 ? -1 : (int)cpu);

	/* A parse error ends the walk: the CPUs after it are not asked. */
	rec_reset();
	for_each_online_cpu(cpu)
		rec.answer[cpu] = UCODE_ERROR;
	KTEST_EXPECT_EQ(t, microcode_write(nullptr, update, sizeof(update), nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, rec.nuser, 1);

	/* More than the machine's memory is refused before anything is asked. */
	rec_reset();
	u64 seq = ktest_log::seq_now();
	size_t huge = (totalram_pages + 1) * PAGE_SIZE;
	KTEST_EXPECT_EQ(t, microcode_write(nullptr, update, huge, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, rec.nuser, 0);
	char line[80];
	snprintf(line, sizeof(line), "microcode: too much data (max %ld pages)\n", (long)totalram_pages);
	KTEST_EXPECT(t, strstr(log_since(seq), line) != nullptr);
	/* Exactly the memory's size is still taken. */
	KTEST_EXPECT_EQ(t, microcode_write(nullptr, update, totalram_pages * PAGE_SIZE, nullptr),
			(ssize_t)(totalram_pages * PAGE_SIZE));
}

void device_open_needs_raw_io(struct ktest *t)
{
	if (!driver_ready(t))
		return;
	struct file fake_file = {};
	struct inode fake_inode = {};

	struct cred *c = prepare_creds();
	KTEST_ASSERT(t, c != nullptr);
	cap_lower(&c->cap_effective, CAP_SYS_RAWIO);
	const struct cred *old = override_creds(c);
	KTEST_EXPECT_EQ(t, microcode_open(&fake_inode, &fake_file), -EPERM);
	revert_creds(old);
	put_cred(c);

	KTEST_EXPECT_EQ(t, microcode_open(&fake_inode, &fake_file), 0);
	/* The device cannot seek. */
	KTEST_EXPECT(t, !(fake_file.f_mode & FM_LSEEK));
}

void hotplug_keeps_and_reapplies_the_selection(struct ktest *t)
{
	if (!driver_ready(t))
		return;
	if (nr_online() < 2) {
		KTEST_SKIP(t, "needs a second processor");
		return;
	}
	RecordingOps ops;
	unsigned int victim = cpumask_last(cpu_online_mask);
	char path[80], text[32];
	snprintf(path, sizeof(path), "devices/system/cpu/cpu%u/microcode/version", victim);
	KTEST_ASSERT(t, ktest_sysfs::mounted());

	static int marker;
	ucode_cpu_info[victim].mc = &marker;
	KTEST_ASSERT(t, cpu_down(victim) == 0);
	KTEST_EXPECT(t, !ktest_sysfs::exists(path));
	/* Going down keeps the record and its selection. */
	KTEST_EXPECT_EQ(t, ucode_cpu_info[victim].valid, 1);
	KTEST_EXPECT(t, ucode_cpu_info[victim].mc == &marker);
	KTEST_EXPECT_EQ(t, rec.fini[victim], 0);

	KTEST_ASSERT(t, cpu_up(victim) == 0);
	KTEST_EXPECT_EQ(t, rec.applied_on[victim], (int)victim);
	KTEST_EXPECT_EQ(t, rec.collected_on[victim], -1);
	KTEST_EXPECT(t, ktest_sysfs::read_at(path, text, sizeof(text)) > 0);

	/* A record never filled is filled on the processor itself as it comes up. */
	rec_reset();
	KTEST_ASSERT(t, cpu_down(victim) == 0);
	memset(&ucode_cpu_info[victim], 0, sizeof(ucode_cpu_info[victim]));
	KTEST_ASSERT(t, cpu_up(victim) == 0);
	KTEST_EXPECT_EQ(t, rec.collected_on[victim], (int)victim);
	KTEST_EXPECT_EQ(t, ucode_cpu_info[victim].valid, 1);
	KTEST_EXPECT(t, ktest_sysfs::read_at(path, text, sizeof(text)) > 0);
	KTEST_EXPECT_STREQ(t, text, "0x77\n");
	/* During start-up the early loader has had its turn: no file is asked for. */
	if (system_state != SYSTEM_RUNNING)
		KTEST_EXPECT_EQ(t, rec.nfw, 0);
	else
		KTEST_EXPECT(t, rec.nfw == 1 && rec.fw[0] == (int)victim && !rec.fw_refresh[0]);
}

void resume_applies_or_reloads(struct ktest *t)
{
	if (!driver_ready(t))
		return;
	RecordingOps ops;
	static int marker;

	static const struct {
		const char *what;
		int valid;
		bool selected;
		int applies;
	} cases[] = {
		{ "valid with a selection", 1, true, 1 },
		{ "valid without one: the early copy", 1, false, 0 },
		{ "a selection on a record not valid is left alone", 0, true, 0 },
	};
	for (const auto &c : cases) {
		pr_info("microcode_late: %s\n", c.what);
		rec_reset();
		unsigned long flags;
		local_irq_save(flags);
		int cpu = smp_processor_id();
		ucode_cpu_info[cpu].valid = c.valid;
		ucode_cpu_info[cpu].mc = c.selected ? &marker : nullptr;
		mc_bp_resume();
		local_irq_restore(flags);
		KTEST_EXPECT_EQ(t, rec.napplied[cpu], c.applies);
		if (c.applies)
			KTEST_EXPECT_EQ(t, rec.applied_on[cpu], cpu);
	}
}

} // namespace

KTEST_SUITE(microcode_late, KTEST_CASE(registers_files_per_cpu), KTEST_CASE(reload_reads_and_checks_files),
	    KTEST_CASE(reload_visits_every_cpu_on_itself), KTEST_CASE(reload_values),
	    KTEST_CASE(device_write_walk_and_refusals), KTEST_CASE(device_open_needs_raw_io),
	    KTEST_CASE(hotplug_keeps_and_reapplies_the_selection), KTEST_CASE(resume_applies_or_reloads));

/* After start-up: a processor seen for the first time reads its update file. */
KTEST_FINAL_SUITE(microcode_late_running, KTEST_CASE(hotplug_keeps_and_reapplies_the_selection));
