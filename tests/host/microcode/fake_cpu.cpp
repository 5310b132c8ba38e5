#include "fake_cpu.h"

#include <cstdio>

#include "common/printk_host.h"
#include "common/slab_host.h"

namespace {
FakeCpu g_cpu;
}

FakeCpu &fake_cpu() { return g_cpu; }

extern "C" {
struct cpuinfo_x86 boot_cpu_data;
DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);
}

void fake_identify_boot_cpu()
{
	boot_cpu_data = {};
	if (g_cpu.vendor == "GenuineIntel")
		boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
	else if (g_cpu.vendor == "AuthenticAMD")
		boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	else
		boot_cpu_data.x86_vendor = X86_VENDOR_UNKNOWN;
	boot_cpu_data.x86 = (u8)ucode_sig_family(g_cpu.sig);
}

void fake_reset()
{
	/* Intel's selected updates are owned by the record; AMD's point into the cache. */
	bool intel = g_cpu.vendor == "GenuineIntel";
	g_cpu = FakeCpu();
	host_log_reset();
	exit_amd_microcode();
	container = nullptr;
	container_size = 0;
	this_equiv_id = 0;
	ucode_builtin = false;
	ucode_cpio = {};
	ucode_new_rev = 0;
	memset(amd_ucode_patch, 0, sizeof(amd_ucode_patch));
	if (mc_saved_data.mc_saved) {
		for (unsigned int i = 0; i < mc_saved_data.num_saved; i++)
			kfree(mc_saved_data.mc_saved[i]);
		kfree(mc_saved_data.mc_saved);
	}
	mc_saved_data = {};
	memset(mc_tmp_ptrs, 0, sizeof(mc_tmp_ptrs));
	blobs = {};
	for (auto &u : ucode_cpu_info) {
		if (intel)
			vfree(u.mc);
		u = {};
	}
	dis_ucode_ldr = true;
}

std::vector<std::string> log_texts() { return host_log_texts(); }

int log_level_of(const std::string &text)
{
	for (const auto &l : host_log().lines())
		if (l.text == text)
			return l.level;
	return -2;
}

extern "C" {
void microcode_cpuid(uint32_t leaf, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d)
{
	*a = *b = *c = *d = 0;
	if (leaf == 0) {
		*a = 0xd;
		memcpy(b, g_cpu.vendor.data(), 4);
		memcpy(d, g_cpu.vendor.data() + 4, 4);
		memcpy(c, g_cpu.vendor.data() + 8, 4);
	} else if (leaf == 1) {
		*a = g_cpu.sig;
		*c = g_cpu.ecx1;
	}
}

uint64_t microcode_rdmsr(uint32_t msr)
{
	if (msr == MSR_IA32_PLATFORM_ID)
		return g_cpu.platform_id;
	if (msr == MSR_IA32_UCODE_REV)
		return g_cpu.vendor == "GenuineIntel" ? (uint64_t)g_cpu.rev << 32 : g_cpu.rev;
	return 0;
}

void microcode_wrmsr(uint32_t msr, uint64_t val)
{
	if (msr == MSR_IA32_UCODE_WRITE) {
		/* The data follows the 48-byte header. */
		g_cpu.loads.push_back(val);
		if (g_cpu.accept)
			g_cpu.rev = rd32((const uint8_t *)val - 48 + 4);
	} else if (msr == MSR_AMD64_PATCH_LOADER) {
		g_cpu.loads.push_back(val);
		if (g_cpu.accept)
			g_cpu.rev = rd32((const uint8_t *)val + 4);
	}
}

void microcode_flush_tlb_all(void) { g_cpu.tlb_flushes++; }
const char *microcode_boot_cmdline(void) { return g_cpu.cmdline.c_str(); }
void *microcode_early_initrd(size_t *size)
{
	*size = g_cpu.initrd.size();
	return g_cpu.initrd.empty() ? nullptr : g_cpu.initrd.data();
}
unsigned long microcode_direct_map_shift(void) { return g_cpu.map_shift; }

int request_firmware_direct(const struct firmware **fw, const char *name, struct device *)
{
	g_cpu.fw_requests.push_back(name);
	*fw = nullptr;
	for (const auto &f : g_cpu.firmware) {
		if (f.first != name)
			continue;
		auto *img = new std::remove_cv_t<std::remove_reference_t<decltype(**fw)>>{};
		img->size = f.second.size();
		img->data = f.second.data();
		*fw = img;
		g_cpu.fw_held++;
		return 0;
	}
	return -ENOENT;
}

void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	g_cpu.fw_held--;
	delete fw;
}
unsigned long microcode_initrd_start(void) { return g_cpu.initrd_now; }
int microcode_this_cpu(void) { return g_cpu.cpu; }
}

Bytes make_intel(const IntelUpdate &u)
{
	uint32_t ds = u.datasize ? u.datasize : 2000;
	uint32_t ext_size = u.ext.empty() ? 0 : 20 + 12 * (uint32_t)u.ext.size();
	uint32_t total = 48 + ds + ext_size;
	Bytes b(total, 0);
	uint32_t h[12] = { u.hdrver, u.rev, u.date, u.sig, 0, u.ldrver, u.pf, u.datasize,
			   u.datasize ? total : 0, 0, 0, 0 };
	memcpy(b.data(), h, 48);
	for (uint32_t i = 0; i < ds; i++)
		b[48 + i] = (uint8_t)(u.fill + i);
	uint32_t sum = 0;
	for (uint32_t i = 0; i < 48 + ds; i += 4)
		sum += rd32(&b[i]);
	uint32_t cksum = 0u - sum;
	memcpy(&b[16], &cksum, 4);
	if (ext_size) {
		uint8_t *e = &b[48 + ds];
		uint32_t count = (uint32_t)u.ext.size();
		memcpy(e, &count, 4);
		uint32_t hsum = u.sig + u.pf + cksum;
		for (size_t i = 0; i < u.ext.size(); i++) {
			uint32_t ent[3] = { u.ext[i].first, u.ext[i].second, 0 };
			ent[2] = hsum - ent[0] - ent[1];
			memcpy(e + 20 + 12 * i, ent, 12);
		}
		uint32_t esum = 0;
		for (uint32_t i = 0; i < ext_size; i += 4)
			esum += rd32(e + i);
		uint32_t ecks = 0u - esum;
		memcpy(e + 4, &ecks, 4);
	}
	return b;
}

Bytes make_amd(const std::vector<AmdEquiv> &table, const std::vector<AmdPatch> &patches)
{
	Bytes b;
	auto put32 = [&](uint32_t v) { b.insert(b.end(), (uint8_t *)&v, (uint8_t *)&v + 4); };
	put32(UCODE_MAGIC);
	put32(0);
	put32((uint32_t)(16 * (table.size() + 1)));
	for (const auto &e : table) {
		equiv_cpu_entry ent{ e.sig, 0, 0, e.equiv, 0 };
		b.insert(b.end(), (uint8_t *)&ent, (uint8_t *)&ent + 16);
	}
	b.insert(b.end(), 16, 0); /* terminator */
	for (const auto &p : patches) {
		put32(p.type);
		put32(p.size);
		Bytes body(p.size, 0xcc);
		microcode_header_amd h{};
		h.patch_id = p.patch_id;
		h.processor_rev_id = p.equiv;
		h.nb_dev_id = p.nb_dev_id;
		if (p.size)
			memcpy(body.data(), &h, std::min<size_t>(sizeof(h), p.size));
		append(b, body);
	}
	return b;
}

Bytes make_cpio(const std::vector<std::pair<std::string, Bytes>> &files)
{
	Bytes out;
	auto add = [&](const std::string &name, const Bytes &data, unsigned mode) {
		char hdr[111];
		snprintf(hdr, sizeof(hdr), "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u,
			 mode, 0u, 0u, 1u, 0u, (unsigned)data.size(), 0u, 0u, 0u, 0u,
			 (unsigned)name.size() + 1, 0u);
		out.insert(out.end(), hdr, hdr + 110);
		out.insert(out.end(), name.begin(), name.end());
		out.push_back(0);
		while (out.size() % 4)
			out.push_back(0);
		append(out, data);
		while (out.size() % 4)
			out.push_back(0);
	};
	for (const auto &f : files) {
		if (!f.first.empty() && f.first.back() == '/')
			add(f.first.substr(0, f.first.size() - 1), {}, 040755);
		else
			add(f.first, f.second, 0100644);
	}
	add("TRAILER!!!", {}, 0);
	return out;
}
