/*
 * AMD microcode: container files (an equivalence table mapping processor
 * signatures to equivalence IDs, then patch sections), the cache of patches
 * that fit this machine, and the early loader that applies a patch from the
 * initial RAM disk. Every walk over a file stays inside the bytes given.
 */
#define pr_fmt(fmt) "microcode: " fmt

#include <asm/microcode_amd.h>
#include <asm/processor.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

extern "C" {
LIST_HEAD(pcache);
struct equiv_cpu_entry *equiv_cpu_table;
u8 *container;
size_t container_size;
u16 this_equiv_id;
bool ucode_builtin;
struct cpio_data ucode_cpio;
u32 ucode_new_rev;
u8 amd_ucode_patch[PATCH_MAX_SIZE];
}

static const char ucode_path[] = "kernel/x86/microcode/AuthenticAMD.bin";

namespace {

constexpr u32 final_levels[] = { 0x01000098, 0x0100009f, 0x010000af, 0 };

/* Entries in equiv_cpu_table: lookups never run past the copy. */
size_t equiv_cpu_entries;
/* Where the initial RAM disk was when the boot processor found its container. */
unsigned long early_initrd_base;

inline u32 get_u32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

u16 find_equiv_id(const struct equiv_cpu_entry *eq, size_t n, u32 sig)
{
	for (size_t i = 0; i < n && eq[i].installed_cpu; i++)
		if (eq[i].installed_cpu == sig)
			return eq[i].equiv_cpu;
	return 0;
}

/* The signature behind an equivalence ID, or 0. */
u32 find_cpu_by_equiv(u16 equiv_cpu)
{
	if (!equiv_cpu_table)
		return 0;
	for (size_t i = 0; i < equiv_cpu_entries && equiv_cpu_table[i].equiv_cpu; i++)
		if (equiv_cpu_table[i].equiv_cpu == equiv_cpu)
			return equiv_cpu_table[i].installed_cpu;
	return 0;
}

unsigned int max_patch_size(u8 family)
{
	switch (family) {
	case 0x14:
		return 1824;
	case 0x15:
		return 4096;
	case 0x16:
		return 3458;
	case 0x17:
		return 3200;
	default:
		return 2048;
	}
}

void free_equiv_cpu_table()
{
	vfree(equiv_cpu_table);
	equiv_cpu_table = nullptr;
	equiv_cpu_entries = 0;
}

struct ucode_patch *cache_find(u16 equiv_cpu)
{
	struct ucode_patch *p;
	list_for_each_entry(p, &pcache, plist)
		if (p->equiv_cpu == equiv_cpu)
			return p;
	return nullptr;
}

/* The cache keeps the newest patch per equivalence ID. */
void update_cache(struct ucode_patch *new_patch)
{
	struct ucode_patch *p = cache_find(new_patch->equiv_cpu);
	if (!p) {
		list_add_tail(&new_patch->plist, &pcache);
		return;
	}
	if (p->patch_id >= new_patch->patch_id) {
		kfree(new_patch->data);
		kfree(new_patch);
		return;
	}
	list_replace(&p->plist, &new_patch->plist);
	kfree(p->data);
	kfree(p);
}

int install_equiv_cpu_table(const u8 *buf, size_t size)
{
	if (size < CONTAINER_HDR_SZ || get_u32(buf + 4) != UCODE_EQUIV_CPU_TABLE_TYPE ||
	    !get_u32(buf + 8)) {
		pr_err("empty section/invalid type field in container file section header\n");
		return -EINVAL;
	}
	u32 tsize = get_u32(buf + 8);
	/* The table must lie inside the file and its end fit a signed offset. */
	if (tsize > 0x7fffffffu - CONTAINER_HDR_SZ || tsize > size - CONTAINER_HDR_SZ)
		return -EINVAL;

	equiv_cpu_table = (struct equiv_cpu_entry *)vmalloc(tsize);
	if (!equiv_cpu_table) {
		pr_err("failed to allocate equivalent CPU table\n");
		return -ENOMEM;
	}
	memcpy(equiv_cpu_table, buf + CONTAINER_HDR_SZ, tsize);
	equiv_cpu_entries = tsize / sizeof(struct equiv_cpu_entry);
	return (int)(tsize + CONTAINER_HDR_SZ);
}

/* Container sections walked by the early loader: type, size, in bounds. */
struct early_section {
	const u8 *patch;
	u32 type;
	u32 size;
};

bool early_section_at(const u8 *p, size_t left, early_section *s)
{
	if (left < SECTION_HDR_SIZE)
		return false;
	s->type = get_u32(p);
	s->size = get_u32(p + 4);
	s->patch = p + SECTION_HDR_SIZE;
	return true;
}

} // namespace

extern "C" bool check_current_patch_level(u32 *rev, bool early)
{
	u32 lvl = (u32)microcode_rdmsr(MSR_AMD64_PATCH_LEVEL);
	for (int i = 0; final_levels[i]; i++) {
		if (lvl == final_levels[i]) {
			if (rev)
				*rev = 0;
			return true;
		}
	}
	if (rev)
		*rev = lvl;
	return false;
}

extern "C" int __apply_microcode_amd(struct microcode_amd *mc_amd)
{
	microcode_wrmsr(MSR_AMD64_PATCH_LOADER, (u64)(unsigned long)&mc_amd->hdr.data_code);
	u32 rev = (u32)microcode_rdmsr(MSR_AMD64_PATCH_LEVEL);
	return rev == mc_amd->hdr.patch_id ? 0 : -1;
}

extern "C" void free_cache(void)
{
	struct ucode_patch *p, *tmp;
	list_for_each_entry_safe(p, tmp, &pcache, plist) {
		list_del(&p->plist);
		kfree(p->data);
		kfree(p);
	}
}

extern "C" struct ucode_patch *find_patch(unsigned int cpu)
{
	if (!equiv_cpu_table || cpu >= MAX_UCODE_CPUS)
		return nullptr;
	u16 id = find_equiv_id(equiv_cpu_table, equiv_cpu_entries, ucode_cpu_info[cpu].cpu_sig.sig);
	if (!id)
		return nullptr;
	return cache_find(id);
}

extern "C" int verify_and_add_patch(u8 family, const u8 *fw, unsigned int leftover)
{
	/* A section that does not fit the file ends the load: nothing beyond it is read. */
	if (leftover < SECTION_HDR_SIZE)
		return -EINVAL;
	u32 patch_size = get_u32(fw + 4);
	if (patch_size > leftover - SECTION_HDR_SIZE)
		return -EINVAL;
	int crnt_size = (int)(patch_size + SECTION_HDR_SIZE);
	const u8 *patch = fw + SECTION_HDR_SIZE;

	/* Too small to hold its own header: nothing of it can be trusted. */
	if (patch_size < sizeof(struct microcode_header_amd)) {
		pr_err("Patch-ID 0x%08x: size mismatch.\n", patch_size >= 8 ? get_u32(patch + 4) : 0);
		return crnt_size;
	}

	struct microcode_header_amd hdr;
	memcpy(&hdr, patch, sizeof(hdr));

	u32 proc_id = find_cpu_by_equiv(hdr.processor_rev_id);
	if (!proc_id) {
		pr_err("No patch family for equiv ID: 0x%04x\n", hdr.processor_rev_id);
		return crnt_size;
	}

	u8 patch_fam = (u8)(((proc_id >> 8) & 0xf) + ((proc_id >> 20) & 0xff));
	if (patch_fam != family)
		return crnt_size;

	if (hdr.nb_dev_id || hdr.sb_dev_id) {
		pr_err("Patch-ID 0x%08x: chipset-specific code unsupported.\n", hdr.patch_id);
		return crnt_size;
	}

	if (patch_size > max_patch_size(family)) {
		pr_err("patch size mismatch\n");
		pr_err("Patch-ID 0x%08x: size mismatch.\n", hdr.patch_id);
		return crnt_size;
	}

	struct ucode_patch *p = (struct ucode_patch *)kzalloc(sizeof(struct ucode_patch), GFP_KERNEL);
	if (!p) {
		pr_err("Patch allocation failure.\n");
		return -EINVAL;
	}
	p->data = kmemdup(patch, patch_size, GFP_KERNEL);
	if (!p->data) {
		pr_err("Patch data allocation failure.\n");
		kfree(p);
		return -EINVAL;
	}
	INIT_LIST_HEAD(&p->plist);
	p->patch_id = hdr.patch_id;
	p->equiv_cpu = hdr.processor_rev_id;

	pr_debug("%s: Added patch_id: 0x%08x, proc_id: 0x%04x\n", "verify_and_add_patch",
		 p->patch_id, p->equiv_cpu);
	update_cache(p);
	return crnt_size;
}

extern "C" enum ucode_state load_microcode_amd(int cpu, u8 family, const u8 *data, size_t size)
{
	free_equiv_cpu_table();

	const u8 *fw;
	size_t leftover;
	int offset = install_equiv_cpu_table(data, size);
	if (offset < 0) {
		pr_err("failed to create equivalent cpu table\n");
		goto fail;
	}
	fw = data + offset;
	leftover = size - (size_t)offset;

	if (leftover < 4 || get_u32(fw) != UCODE_UCODE_TYPE) {
		pr_err("invalid type field in container file section header\n");
		goto fail;
	}

	while (leftover) {
		unsigned int chunk = leftover > 0xffffffffu ? 0xffffffffu : (unsigned int)leftover;
		int crnt_size = verify_and_add_patch(family, fw, chunk);
		if (crnt_size < 0)
			goto fail;
		fw += crnt_size;
		leftover -= (size_t)crnt_size;
	}
	return UCODE_OK;

fail:
	free_equiv_cpu_table();
	free_cache();
	/*
	 * The processors' selections pointed into the cache. Left set, they
	 * would dangle, and resume would take them for a patch to re-apply
	 * instead of reloading the one applied early.
	 */
	for (unsigned int i = 0; i < MAX_UCODE_CPUS; i++)
		ucode_cpu_info[i].mc = nullptr;
	return UCODE_ERROR;
}

extern "C" void apply_ucode_in_initrd(void *ucode, size_t size, bool save_patch)
{
	const u8 *data = (const u8 *)ucode;
	size_t left = size;
	u32 eax, ebx, ecx, edx;

	if (left < CONTAINER_HDR_SZ || get_u32(data) != UCODE_MAGIC ||
	    get_u32(data + 4) != UCODE_EQUIV_CPU_TABLE_TYPE || !get_u32(data + 8))
		return;

	microcode_cpuid(1, &eax, &ebx, &ecx, &edx);

	/* Find the container whose table lists this processor. */
	u16 eq_id;
	const u8 *cont;
	size_t cont_left;
	for (;;) {
		u32 tsize = get_u32(data + 8);
		if (tsize > left - CONTAINER_HDR_SZ)
			tsize = (u32)(left - CONTAINER_HDR_SZ);
		eq_id = find_equiv_id((const struct equiv_cpu_entry *)(data + CONTAINER_HDR_SZ),
				      tsize / sizeof(struct equiv_cpu_entry), eax);
		if (eq_id) {
			cont = data;
			cont_left = left;
			break;
		}
		data += CONTAINER_HDR_SZ + tsize;
		left -= CONTAINER_HDR_SZ + tsize;
		/* Skip sections up to the next container header. */
		for (;;) {
			early_section s;
			if (!early_section_at(data, left, &s)) {
				if (save_patch) {
					container = nullptr;
					container_size = 0;
				}
				return;
			}
			if (s.type == UCODE_MAGIC && s.size == UCODE_EQUIV_CPU_TABLE_TYPE &&
			    left >= CONTAINER_HDR_SZ && get_u32(data + 8))
				break;
			if ((u64)s.size + SECTION_HDR_SIZE > left)
				left = 0;
			else {
				data += s.size + SECTION_HDR_SIZE;
				left -= s.size + SECTION_HDR_SIZE;
			}
		}
	}

	u32 tsize = get_u32(cont + 8);
	if (tsize > cont_left - CONTAINER_HDR_SZ)
		tsize = (u32)(cont_left - CONTAINER_HDR_SZ);
	const u8 *p = cont + CONTAINER_HDR_SZ + tsize;
	size_t p_left = cont_left - CONTAINER_HDR_SZ - tsize;

	/*
	 * Only the boot processor records its container: a rescan for another
	 * stepping runs on addresses already moved to the current mapping.
	 */
	if (save_patch) {
		size_t csize = CONTAINER_HDR_SZ + tsize;
		const u8 *q = p;
		size_t q_left = p_left;
		early_section s;
		while (early_section_at(q, q_left, &s) && s.type == UCODE_UCODE_TYPE &&
		       (s.size & 0xffff) <= PATCH_MAX_SIZE &&
		       (u64)s.size + SECTION_HDR_SIZE <= q_left) {
			csize += s.size + SECTION_HDR_SIZE;
			q += s.size + SECTION_HDR_SIZE;
			q_left -= s.size + SECTION_HDR_SIZE;
		}
		container = (u8 *)cont;
		container_size = csize;
		this_equiv_id = eq_id;
	}

	u32 rev;
	if (check_current_patch_level(&rev, true))
		return;

	early_section s;
	while (early_section_at(p, p_left, &s) && s.type == UCODE_UCODE_TYPE && s.size) {
		if ((u64)s.size + SECTION_HDR_SIZE > p_left)
			break;
		auto *mc = (struct microcode_amd *)s.patch;
		if (s.size >= sizeof(struct microcode_header_amd) && s.size <= PATCH_MAX_SIZE &&
		    mc->hdr.processor_rev_id == eq_id && mc->hdr.patch_id > rev) {
			if (!__apply_microcode_amd(mc)) {
				rev = mc->hdr.patch_id;
				ucode_new_rev = rev;
				if (save_patch) {
					memset(amd_ucode_patch, 0, PATCH_MAX_SIZE);
					memcpy(amd_ucode_patch, mc, s.size);
				}
			}
		}
		p += s.size + SECTION_HDR_SIZE;
		p_left -= s.size + SECTION_HDR_SIZE;
	}
}

extern "C" void __init load_ucode_amd_bsp(unsigned int family)
{
	struct cpio_data cp = { nullptr, 0, "" };
	char fw_name[36] = "amd-ucode/microcode_amd.bin";

	if (family >= 0x15)
		snprintf(fw_name, sizeof(fw_name), "amd-ucode/microcode_amd_fam%.2xh.bin", family);

	ucode_builtin = get_builtin_firmware(&cp, fw_name);
	if (!ucode_builtin) {
		size_t size = 0;
		void *initrd = microcode_early_initrd(&size);
		if (!initrd || !size)
			return;
		early_initrd_base = (unsigned long)initrd;
		cp = find_cpio_data(ucode_path, initrd, size, nullptr);
	}
	if (!cp.data || !cp.size)
		return;

	ucode_cpio = cp;
	apply_ucode_in_initrd(cp.data, cp.size, true);
}

extern "C" void load_ucode_amd_ap(void)
{
	u32 eax, ebx, ecx, edx, rev;

	if (!microcode_this_cpu() || !container)
		return;
	if (check_current_patch_level(&rev, true))
		return;

	const u8 *cont = container;
	void *cpio = ucode_cpio.data;
	if (!ucode_builtin) {
		cont += microcode_direct_map_shift();
		if (cpio)
			cpio = (u8 *)cpio + microcode_direct_map_shift();
	}

	microcode_cpuid(1, &eax, &ebx, &ecx, &edx);
	u32 tsize = get_u32(cont + 8);
	if (tsize > container_size - CONTAINER_HDR_SZ)
		tsize = (u32)(container_size - CONTAINER_HDR_SZ);
	u16 eq_id = find_equiv_id((const struct equiv_cpu_entry *)(cont + CONTAINER_HDR_SZ),
				  tsize / sizeof(struct equiv_cpu_entry), eax);
	if (!eq_id)
		return;

	if (eq_id == this_equiv_id) {
		auto *mc = (struct microcode_amd *)amd_ucode_patch;
		if (mc->hdr.patch_id > rev && !__apply_microcode_amd(mc))
			ucode_new_rev = mc->hdr.patch_id;
	} else if (cpio) {
		/* Mixed steppings: look through the whole early file again. */
		apply_ucode_in_initrd(cpio, ucode_cpio.size, false);
	}
}

extern "C" void reload_ucode_amd(void)
{
	auto *mc = (struct microcode_amd *)amd_ucode_patch;
	u32 rev;

	if (check_current_patch_level(&rev, false))
		return;
	if (mc->hdr.patch_id > rev && !__apply_microcode_amd(mc)) {
		ucode_new_rev = mc->hdr.patch_id;
		pr_info("reload patch_level=0x%08x\n", ucode_new_rev);
	}
}

extern "C" int save_microcode_in_initrd_amd(void)
{
	u32 eax, ebx, ecx, edx;

	if (!container)
		return -EINVAL;

	const u8 *cont = container;
	if (!ucode_builtin) {
		unsigned long now = microcode_initrd_start();
		if (now)
			cont = (const u8 *)(now + ((unsigned long)container - early_initrd_base));
		else
			cont += microcode_direct_map_shift();
	}

	microcode_cpuid(1, &eax, &ebx, &ecx, &edx);
	u8 family = (u8)(((eax >> 8) & 0xf) + ((eax >> 20) & 0xff));

	enum ucode_state st = load_microcode_amd(microcode_this_cpu(), family, cont, container_size);
	container = nullptr;
	container_size = 0;
	return st == UCODE_OK ? 0 : -EINVAL;
}

extern "C" int collect_cpu_info_amd(int cpu, struct cpu_signature *csig)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	u32 eax, ebx, ecx, edx;

	microcode_cpuid(1, &eax, &ebx, &ecx, &edx);
	csig->sig = eax;
	csig->pf = 0;
	csig->rev = per_cpu(cpu_info, cpu).microcode;

	/* The cached patch this processor already runs is its selected one. */
	struct ucode_patch *p = find_patch((unsigned int)cpu);
	if (p && p->patch_id == csig->rev)
		uci->mc = p->data;

	pr_info("CPU%d: patch_level=0x%08x\n", cpu, csig->rev);
	return 0;
}

/* The running level is kept in the loader's record and in the processor's own. */
extern "C" int apply_microcode_amd(int cpu)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	u32 rev;

	/* Loading a patch for another processor than the one running it is a bug. */
	BUG_ON(microcode_this_cpu() != cpu);

	struct ucode_patch *p = find_patch((unsigned int)cpu);
	if (!p)
		return 0;
	auto *mc_amd = (struct microcode_amd *)p->data;
	uci->mc = p->data;

	if (check_current_patch_level(&rev, false))
		return -1;

	if (rev >= mc_amd->hdr.patch_id) {
		uci->cpu_sig.rev = rev;
		per_cpu(cpu_info, cpu).microcode = rev;
		return 0;
	}

	if (__apply_microcode_amd(mc_amd)) {
		pr_err("CPU%d: update failed for patch_level=0x%08x\n", cpu, mc_amd->hdr.patch_id);
		return -1;
	}
	pr_info("CPU%d: new patch_level=0x%08x\n", cpu, mc_amd->hdr.patch_id);
	uci->cpu_sig.rev = mc_amd->hdr.patch_id;
	per_cpu(cpu_info, cpu).microcode = mc_amd->hdr.patch_id;
	return 0;
}

extern "C" void microcode_fini_cpu_amd(int cpu)
{
	ucode_cpu_info[cpu].mc = nullptr;
}

extern "C" void exit_amd_microcode(void)
{
	free_equiv_cpu_table();
	free_cache();
}

extern "C" enum ucode_state request_microcode_amd(int cpu, struct device *device, bool refresh_fw)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	const struct firmware *fw;
	char fw_name[36] = "amd-ucode/microcode_amd.bin";

	if (!refresh_fw)
		return UCODE_OK;
	/* The boot processor's request fills the cache every processor uses. */
	if (c->cpu_index != boot_cpu_data.cpu_index)
		return UCODE_OK;

	if (c->x86 >= 0x15)
		snprintf(fw_name, sizeof(fw_name), "amd-ucode/microcode_amd_fam%.2xh.bin", c->x86);

	if (request_firmware_direct(&fw, fw_name, device))
		return UCODE_NFOUND;

	enum ucode_state ret;
	u32 magic = fw->size >= 4 ? get_u32(fw->data) : 0;
	if (magic != UCODE_MAGIC) {
		pr_err("invalid magic value (0x%08x)\n", magic);
		ret = UCODE_ERROR;
	} else {
		ret = load_microcode_amd(cpu, c->x86, fw->data, fw->size);
	}
	release_firmware(fw);
	return ret;
}

namespace {

/* Update files cannot be written to the device on AMD. */
enum ucode_state request_microcode_user(int, const void __user *, size_t)
{
	return UCODE_ERROR;
}

const struct microcode_ops microcode_amd_ops = {
	.request_microcode_user = request_microcode_user,
	.request_microcode_fw = request_microcode_amd,
	.microcode_fini_cpu = microcode_fini_cpu_amd,
	.apply_microcode = apply_microcode_amd,
	.collect_cpu_info = collect_cpu_info_amd,
};

bool early_level_printed;

} // namespace

extern "C" const struct microcode_ops *__init init_amd_microcode(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 < 0x10) {
		pr_warn("AMD CPU family 0x%x not supported\n", c->x86);
		return nullptr;
	}
	if (ucode_new_rev && !early_level_printed) {
		early_level_printed = true;
		pr_info("microcode updated early to new patch_level=0x%08x\n", ucode_new_rev);
	}
	return &microcode_amd_ops;
}
