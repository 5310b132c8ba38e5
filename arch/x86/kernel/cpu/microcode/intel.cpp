/*
 * Intel microcode: the early loader that applies an update from the initial
 * RAM disk before anything else runs, the copies kept for processors that
 * start later and for resume, and the parser of whole update files.
 */
#define pr_fmt(fmt) "microcode: " fmt

#include <asm/microcode_intel.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

extern "C" {
struct mc_saved_data mc_saved_data;
unsigned long mc_tmp_ptrs[MAX_UCODE_COUNT];
struct ucode_blobs blobs;
int llc_size_per_core;
}

static DEFINE_MUTEX(x86_cpu_microcode_mutex);

static const char ucode_path[] = "kernel/x86/microcode/GenuineIntel.bin";

namespace {

bool early_success_printed;

inline unsigned int read_ucode_rev()
{
	u32 a, b, c, d;
	microcode_wrmsr(MSR_IA32_UCODE_REV, 0);
	/* CPUID makes the processor refresh the revision register. */
	microcode_cpuid(1, &a, &b, &c, &d);
	return (unsigned int)(microcode_rdmsr(MSR_IA32_UCODE_REV) >> 32);
}

unsigned int platform_flags(u32 sig)
{
	if (ucode_sig_model(sig) >= 5 || ucode_sig_family(sig) > 6) {
		u64 id = microcode_rdmsr(MSR_IA32_PLATFORM_ID);
		return 1u << ((id >> 50) & 7);
	}
	return 0;
}

/* Same family and model: other steppings are kept for the exact match later. */
bool same_family_model(u32 a, u32 b)
{
	return ucode_sig_family(a) == ucode_sig_family(b) && ucode_sig_model(a) == ucode_sig_model(b);
}

bool matches_model(struct microcode_intel *mc, u32 csig)
{
	if (same_family_model(mc->hdr.sig, csig))
		return true;
	struct microcode_header_intel *h = &mc->hdr;
	if (!h->datasize || get_totalsize(h) <= get_datasize(h) + MC_HEADER_SIZE)
		return false;
	auto *ext = (struct extended_sigtable *)((u8 *)mc + get_datasize(h) + MC_HEADER_SIZE);
	for (unsigned int i = 0; i < ext->count; i++)
		if (same_family_model(ext->sigs[i].sig, csig))
			return true;
	return false;
}

/*
 * Adds mc to a list of at most MAX_UCODE_COUNT entries; an older update for
 * the same signature is replaced in place. Returns the new count, or -1
 * when the list is full.
 */
int _save_mc(struct microcode_intel **list, struct microcode_intel *mc, unsigned int num)
{
	bool found = false;
	for (unsigned int i = 0; i < num; i++) {
		struct microcode_intel *cur = list[i];
		if (!find_matching_signature(mc, cur->hdr.sig, (int)cur->hdr.pf))
			continue;
		found = true;
		if (mc->hdr.rev <= cur->hdr.rev)
			continue;
		list[i] = mc;
		return (int)num;
	}
	if (found)
		return (int)num;
	if (num >= MAX_UCODE_COUNT)
		return -1;
	list[num] = mc;
	return (int)num + 1;
}

int save_microcode(struct microcode_intel **list, unsigned int count)
{
	if (!count)
		return -EINVAL;

	struct microcode_intel **saved =
		(struct microcode_intel **)kzalloc(count * sizeof(struct microcode_intel *), GFP_KERNEL);
	if (!saved)
		return -ENOMEM;

	int ret = 0;
	unsigned int i;
	for (i = 0; i < count; i++) {
		struct microcode_intel *mc = list[i];
		if (!mc) {
			ret = -EINVAL;
			break;
		}
		saved[i] = (struct microcode_intel *)kmemdup(mc, get_totalsize(&mc->hdr), GFP_KERNEL);
		if (!saved[i]) {
			ret = -ENOMEM;
			break;
		}
	}
	if (ret) {
		while (i--)
			kfree(saved[i]);
		kfree(saved);
		return ret;
	}
	mc_saved_data.mc_saved = saved;
	mc_saved_data.num_saved = count;
	return 0;
}

void free_saved(struct microcode_intel **saved, unsigned int count)
{
	if (!saved)
		return;
	for (unsigned int i = 0; i < count; i++)
		kfree(saved[i]);
	kfree(saved);
}

/* The saved updates as pointers: heap copies, or positions inside the disk. */
unsigned int saved_list(struct microcode_intel **list, unsigned long start)
{
	unsigned int n = mc_saved_data.num_saved;
	if (n > MAX_UCODE_COUNT)
		n = MAX_UCODE_COUNT;
	for (unsigned int i = 0; i < n; i++)
		list[i] = mc_saved_data.mc_saved ? mc_saved_data.mc_saved[i]
						 : (struct microcode_intel *)(mc_tmp_ptrs[i] + start);
	return n;
}

enum ucode_state load_microcode(unsigned long start, struct ucode_cpu_info *uci)
{
	struct microcode_intel *list[MAX_UCODE_COUNT];
	unsigned int n = saved_list(list, start);
	return find_microcode_patch(list, n, uci);
}

} // namespace

extern "C" int get_ucode_fw(void *to, const void *from, size_t n)
{
	memcpy(to, from, n);
	return 0;
}

extern "C" void collect_cpu_info_early(struct ucode_cpu_info *uci)
{
	u32 eax, ebx, ecx, edx;

	memset(uci, 0, sizeof(*uci));
	microcode_cpuid(1, &eax, &ebx, &ecx, &edx);
	uci->cpu_sig.sig = eax;
	uci->cpu_sig.pf = platform_flags(eax);
	uci->cpu_sig.rev = read_ucode_rev();
	uci->valid = 1;
}

extern "C" enum ucode_state get_matching_model_microcode(unsigned long start, void *data, size_t size,
							 struct ucode_cpu_info *uci)
{
	struct microcode_intel *list[MAX_UCODE_COUNT];
	unsigned int num = 0;
	u8 *ucode_ptr = (u8 *)data;
	size_t leftover = size;

	while (leftover && num < MAX_UCODE_COUNT) {
		if (leftover < MC_HEADER_SIZE)
			return UCODE_ERROR;
		auto *mc = (struct microcode_intel *)ucode_ptr;
		unsigned int mc_size = get_totalsize(&mc->hdr);
		if (!mc_size || mc_size > leftover || microcode_sanity_check(mc, 0) < 0)
			return UCODE_ERROR;

		if (matches_model(mc, uci->cpu_sig.sig)) {
			int n = _save_mc(list, mc, num);
			if (n < 0)
				return UCODE_ERROR;
			num = (unsigned int)n;
		}
		ucode_ptr += mc_size;
		leftover -= mc_size;
	}

	if (leftover)
		return UCODE_ERROR;
	if (!num)
		return UCODE_NFOUND;

	for (unsigned int i = 0; i < num; i++)
		mc_tmp_ptrs[i] = (unsigned long)list[i] - start;
	mc_saved_data.num_saved = num;
	return UCODE_OK;
}

extern "C" enum ucode_state find_microcode_patch(struct microcode_intel **saved, unsigned int num_saved,
						 struct ucode_cpu_info *uci)
{
	struct cpu_signature *csig = &uci->cpu_sig;
	unsigned int best = csig->rev;
	struct microcode_intel *cand = nullptr;

	for (unsigned int i = 0; i < num_saved; i++) {
		if (has_newer_microcode(saved[i], csig->sig, (int)csig->pf, best)) {
			cand = saved[i];
			best = cand->hdr.rev;
		}
	}
	if (!cand)
		return UCODE_NFOUND;
	uci->mc = cand;
	return UCODE_OK;
}

extern "C" int apply_microcode_early(struct ucode_cpu_info *uci, bool early)
{
	auto *mc = (struct microcode_intel *)uci->mc;
	if (!mc)
		return 0;

	microcode_wrmsr(MSR_IA32_UCODE_WRITE, (u64)(unsigned long)mc->bits);
	unsigned int rev = read_ucode_rev();
	if (rev != mc->hdr.rev)
		return -1;

	/* The update may change how translations are cached: start afresh. */
	microcode_flush_tlb_all();

	uci->cpu_sig.rev = rev;
	if (!early_success_printed) {
		early_success_printed = true;
		unsigned int date = mc->hdr.date;
		pr_info("microcode updated early to revision 0x%x, date = %04x-%02x-%02x\n", rev,
			date & 0xffff, date >> 24, (date >> 16) & 0xff);
	}
	return 0;
}

extern "C" void __init load_ucode_intel_bsp(void)
{
	struct ucode_cpu_info uci;
	struct cpio_data cd = { nullptr, 0, "" };
	char name[30];

	collect_cpu_info_early(&uci);

	u32 sig = uci.cpu_sig.sig;
	snprintf(name, sizeof(name), "intel-ucode/%02x-%02x-%02x", ucode_sig_family(sig),
		 ucode_sig_model(sig), ucode_sig_stepping(sig));

	if (get_builtin_firmware(&cd, name)) {
		blobs.start = 0;
		blobs.valid = false;
	} else {
		size_t size = 0;
		void *initrd = microcode_early_initrd(&size);
		if (!initrd || !size)
			return;
		cd = find_cpio_data(ucode_path, initrd, size, nullptr);
		if (!cd.data)
			return;
		blobs.start = (unsigned long)initrd;
		blobs.valid = true;
	}

	if (get_matching_model_microcode(blobs.start, cd.data, cd.size, &uci) != UCODE_OK)
		return;
	if (load_microcode(blobs.start, &uci) != UCODE_OK)
		return;
	apply_microcode_early(&uci, true);
}

extern "C" void load_ucode_intel_ap(void)
{
	struct ucode_cpu_info uci;

	if (!mc_saved_data.num_saved)
		return;
	/* The direct mapping may have moved since the boot processor recorded the disk. */
	unsigned long start = blobs.valid ? blobs.start + microcode_direct_map_shift() : 0;

	collect_cpu_info_early(&uci);
	if (load_microcode(start, &uci) != UCODE_OK)
		return;
	apply_microcode_early(&uci, true);
}

extern "C" void reload_ucode_intel(void)
{
	struct ucode_cpu_info uci;

	/* Only heap copies survive the initial RAM disk. */
	if (!mc_saved_data.num_saved || !mc_saved_data.mc_saved)
		return;
	collect_cpu_info_early(&uci);
	if (find_microcode_patch(mc_saved_data.mc_saved, mc_saved_data.num_saved, &uci) != UCODE_OK)
		return;
	apply_microcode_early(&uci, false);
}

extern "C" int save_microcode_in_initrd_intel(void)
{
	struct microcode_intel *list[MAX_UCODE_COUNT];

	if (!mc_saved_data.num_saved || mc_saved_data.mc_saved)
		return 0;
	unsigned long start = blobs.valid ? microcode_initrd_start() : 0;
	unsigned int n = saved_list(list, start);
	int ret = save_microcode(list, n);
	if (ret) {
		pr_err("Cannot save microcode patches from initrd.\n");
		/* The disk is about to go away: its positions must not be used again. */
		mc_saved_data.num_saved = 0;
	}
	return ret;
}

extern "C" void save_mc_for_early(u8 *mc)
{
	struct microcode_intel *list[MAX_UCODE_COUNT];

	MutexGuard guard(x86_cpu_microcode_mutex);

	struct microcode_intel **old = mc_saved_data.mc_saved;
	unsigned int old_num = old ? mc_saved_data.num_saved : 0;
	for (unsigned int i = 0; i < old_num; i++)
		list[i] = old[i];

	int num = _save_mc(list, (struct microcode_intel *)mc, old_num);
	int ret = num < 0 ? -ENOMEM : save_microcode(list, (unsigned int)num);
	if (ret)
		pr_err("Cannot save microcode patch.\n");
	else
		free_saved(old, old_num);
}

extern "C" enum ucode_state generic_load_microcode(int cpu, void *data, size_t size,
						   int (*get_ucode_data)(void *, const void *, size_t))
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	u8 *ucode_ptr = (u8 *)data;
	u8 *new_mc = nullptr, *mc = nullptr;
	unsigned int curr_mc_size = 0;
	unsigned int new_rev = uci->cpu_sig.rev;
	size_t leftover = size;

	if (leftover && leftover < MC_HEADER_SIZE) {
		pr_err("error! Truncated header in microcode data file\n");
		return UCODE_ERROR;
	}

	while (leftover) {
		struct microcode_header_intel mc_header;
		unsigned int mc_size;

		if (get_ucode_data(&mc_header, ucode_ptr, sizeof(mc_header)))
			goto fail;

		mc_size = get_totalsize(&mc_header);
		if (!mc_size || mc_size > leftover) {
			pr_err("error! Bad data in microcode data file\n");
			goto fail;
		}
		/*
		 * A total size below the header's own leaves the scratch buffer
		 * shorter than the header the checks read: refuse it from the
		 * header copy, whose size check says why.
		 */
		if (mc_size < MC_HEADER_SIZE) {
			microcode_sanity_check(&mc_header, 1);
			goto fail;
		}

		if (!mc || mc_size > curr_mc_size) {
			vfree(mc);
			mc = (u8 *)vmalloc(mc_size);
			if (!mc)
				goto fail;
			curr_mc_size = mc_size;
		}

		if (get_ucode_data(mc, ucode_ptr, mc_size) || microcode_sanity_check(mc, 1) < 0)
			goto fail;

		if (has_newer_microcode(mc, uci->cpu_sig.sig, (int)uci->cpu_sig.pf, new_rev)) {
			vfree(new_mc);
			new_rev = ((struct microcode_header_intel *)mc)->rev;
			new_mc = mc;
			mc = nullptr;
		}

		ucode_ptr += mc_size;
		leftover -= mc_size;
		if (leftover && leftover < MC_HEADER_SIZE) {
			pr_err("error! Truncated header in microcode data file\n");
			goto fail;
		}
	}

	vfree(mc);
	if (!new_mc)
		return UCODE_NFOUND;

	vfree(uci->mc);
	uci->mc = new_mc;
	save_mc_for_early(new_mc);
	pr_debug("CPU%d found a matching microcode update with version 0x%x (current=0x%x)\n",
		 cpu, new_rev, uci->cpu_sig.rev);
	return UCODE_OK;

fail:
	vfree(mc);
	vfree(new_mc);
	return UCODE_ERROR;
}

/* ---- late loading on a running processor ---- */

namespace {

/* What collect_cpu_info and apply_microcode_intel printed last: one value for the whole system. */
struct cpu_signature last_printed_sig;
unsigned int last_printed_rev;
bool bdf90_revision_printed, bdf90_advice_printed;

} // namespace

extern "C" int collect_cpu_info(int cpu_num, struct cpu_signature *csig)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu_num);
	u32 eax, ebx, ecx, edx;

	memset(csig, 0, sizeof(*csig));
	microcode_cpuid(1, &eax, &ebx, &ecx, &edx);
	csig->sig = eax;
	if (c->x86_model >= 5 || c->x86 > 6) {
		u64 id = microcode_rdmsr(MSR_IA32_PLATFORM_ID);
		csig->pf = 1u << ((id >> 50) & 7);
	}
	csig->rev = c->microcode;

	if (csig->sig != last_printed_sig.sig || csig->pf != last_printed_sig.pf ||
	    csig->rev != last_printed_sig.rev) {
		pr_info("sig=0x%x, pf=0x%x, revision=0x%x\n", csig->sig, csig->pf, csig->rev);
		last_printed_sig = *csig;
	}
	return 0;
}

extern "C" int apply_microcode_intel(int cpu)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	struct microcode_intel *mc;
	unsigned int rev;

	/* The update registers act on the processor that writes them. */
	if (WARN_ON(microcode_this_cpu() != cpu))
		return -1;

	mc = (struct microcode_intel *)uci->mc;
	if (!mc)
		return 0;

	/* Another path may have brought this processor up to date meanwhile. */
	collect_cpu_info(cpu, &uci->cpu_sig);
	if (!has_newer_microcode(mc, uci->cpu_sig.sig, (int)uci->cpu_sig.pf, uci->cpu_sig.rev))
		return 0;

	microcode_wrmsr(MSR_IA32_UCODE_WRITE, (u64)(unsigned long)mc->bits);
	rev = read_ucode_rev();
	if (rev != mc->hdr.rev) {
		pr_err("CPU%d update to revision 0x%x failed\n", cpu, mc->hdr.rev);
		return -1;
	}

	if (rev != last_printed_rev) {
		unsigned int date = mc->hdr.date;
		pr_info("updated to revision 0x%x, date = %04x-%02x-%02x\n", rev, date & 0xffff,
			date >> 24, (date >> 16) & 0xff);
		last_printed_rev = rev;
	}

	uci->cpu_sig.rev = rev;
	cpu_data(cpu).microcode = rev;
	return 0;
}

/*
 * Broadwell-EP/EX (erratum BDF90): loading an update while running can hang
 * parts with large caches unless the running revision has the fix.
 */
extern "C" bool is_blacklisted(unsigned int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);

	if (c->x86 == 6 && c->x86_model == 0x4F && c->x86_mask == 0x01 &&
	    llc_size_per_core > 2621440 && c->microcode < 0x0b000021) {
		if (!bdf90_revision_printed) {
			bdf90_revision_printed = true;
			pr_err("Erratum BDF90: late loading with revision < 0x0b000021 (0x%x) disabled.\n",
			       c->microcode);
		}
		if (!bdf90_advice_printed) {
			bdf90_advice_printed = true;
			pr_err("Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
		}
		return true;
	}
	return false;
}

extern "C" int get_ucode_user(void *to, const void *from, size_t n)
{
	return copy_from_user(to, (const void __user *)from, n) ? 1 : 0;
}

extern "C" enum ucode_state request_microcode_user(int cpu, const void __user *buf, size_t size)
{
	if (is_blacklisted((unsigned int)cpu))
		return UCODE_NFOUND;
	return generic_load_microcode(cpu, (void *)buf, size, get_ucode_user);
}

extern "C" void microcode_fini_cpu(int cpu)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	vfree(uci->mc);
	uci->mc = nullptr;
}

extern "C" enum ucode_state request_microcode_fw(int cpu, struct device *device, bool refresh_fw)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	const struct firmware *firmware;
	char name[30];

	(void)refresh_fw;
	if (is_blacklisted((unsigned int)cpu))
		return UCODE_NFOUND;

	snprintf(name, sizeof(name), "intel-ucode/%02x-%02x-%02x", c->x86, c->x86_model, c->x86_mask);
	if (request_firmware_direct(&firmware, name, device)) {
		pr_debug("data file %s load failed\n", name);
		return UCODE_NFOUND;
	}

	enum ucode_state ret = generic_load_microcode(cpu, (void *)firmware->data, firmware->size,
						      get_ucode_fw);
	release_firmware(firmware);
	return ret;
}

static const struct microcode_ops microcode_intel_ops = {
	.request_microcode_user = request_microcode_user,
	.request_microcode_fw = request_microcode_fw,
	.microcode_fini_cpu = microcode_fini_cpu,
	.apply_microcode = apply_microcode_intel,
	.collect_cpu_info = collect_cpu_info,
};

extern "C" const struct microcode_ops *__init init_intel_microcode(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor != X86_VENDOR_INTEL || c->x86 < 6 || cpu_has(c, X86_FEATURE_IA64)) {
		pr_err("Intel CPU family 0x%x not supported\n", c->x86);
		return nullptr;
	}

	llc_size_per_core = c->x86_max_cores ? (int)(c->x86_cache_size * 1024 / c->x86_max_cores)
					     : c->x86_cache_size * 1024;
	return &microcode_intel_ops;
}
