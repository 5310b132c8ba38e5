/* Early mapping over host firmware memory and the table image builders. */
#include "acpi_host.h"

#include <cstdio>
#include <cstring>

namespace host {
uint8_t *fw_mem()
{
	static std::vector<uint8_t> mem(FIRMWARE_MEM_SIZE);
	return mem.data();
}

int &live_maps()
{
	static int n;
	return n;
}

uint8_t checksum(const uint8_t *p, size_t n)
{
	uint8_t sum = 0;
	for (size_t i = 0; i < n; i++)
		sum += p[i];
	return sum;
}

uint32_t put_table(uint64_t pa, const Table &t)
{
	std::vector<uint8_t> b(36, 0);
	b.insert(b.end(), t.body.begin(), t.body.end());
	uint32_t len = (uint32_t)b.size();
	memcpy(&b[0], t.sig.data(), 4);
	memcpy(&b[4], &len, 4);
	b[8] = t.revision;
	memcpy(&b[10], t.oem_id.data(), std::min<size_t>(6, t.oem_id.size()));
	memcpy(&b[16], t.oem_table_id.data(), std::min<size_t>(8, t.oem_table_id.size()));
	memcpy(&b[24], &t.oem_revision, 4);
	memcpy(&b[28], "VRNO", 4);
	b[9] = (uint8_t)-checksum(b.data(), b.size());
	memcpy(fw_mem() + pa, b.data(), b.size());
	return len;
}

void put_rsdp(uint64_t pa, uint8_t revision, uint32_t rsdt, uint64_t xsdt)
{
	uint8_t r[36] = {};
	memcpy(r, "RSD PTR ", 8);
	memcpy(r + 9, "VARNO ", 6);
	r[15] = revision;
	memcpy(r + 16, &rsdt, 4);
	uint32_t len = 36;
	memcpy(r + 20, &len, 4);
	memcpy(r + 24, &xsdt, 8);
	r[8] = (uint8_t)-checksum(r, 20);
	r[32] = (uint8_t)-checksum(r, 36);
	memcpy(fw_mem() + pa, r, revision >= 2 ? 36 : 20);
}

std::vector<uint8_t> cpio(const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files)
{
	std::vector<uint8_t> out;
	auto pad4 = [&] {
		while (out.size() % 4)
			out.push_back(0);
	};
	auto add = [&](const std::string &name, const std::vector<uint8_t> &data) {
		char hdr[111];
		snprintf(hdr, sizeof(hdr), "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
			 1u, 0100644u, 0u, 0u, 1u, 0u, (unsigned)data.size(), 0u, 0u, 0u, 0u,
			 (unsigned)name.size() + 1, 0u);
		out.insert(out.end(), hdr, hdr + 110);
		out.insert(out.end(), name.begin(), name.end());
		out.push_back(0);
		pad4();
		out.insert(out.end(), data.begin(), data.end());
		pad4();
	};
	for (const auto &f : files)
		add(f.first, f.second);
	add("TRAILER!!!", {});
	return out;
}

uint32_t put_root(uint64_t pa, const char *sig, const std::vector<uint64_t> &tables)
{
	size_t w = !strcmp(sig, "XSDT") ? 8 : 4;
	Table t{ sig, {} };
	for (uint64_t a : tables) {
		const uint8_t *p = (const uint8_t *)&a;
		t.body.insert(t.body.end(), p, p + w);
	}
	return put_table(pa, t);
}
} // namespace host

#include "host_prefix.h"
#include <varno/early_ioremap.h>
#include "host_unprefix.h"

extern "C" void *early_memremap(resource_size_t phys, unsigned long size)
{
	if (phys >= host::FIRMWARE_MEM_SIZE || size > host::FIRMWARE_MEM_SIZE - phys)
		return nullptr;
	host::live_maps()++;
	return host::fw_mem() + phys;
}

extern "C" void early_memunmap(void *addr, unsigned long size)
{
	host::live_maps()--;
}

/* What the upgrade collection reaches: the RAM disk, boot memory and the firmware map. */
#include "host_prefix.h"
#include <varno/memblock.h>
#include <asm/e820.h>
#include "host_unprefix.h"

namespace host {
int &securelevel()
{
	static int level;
	return level;
}

UpgradeWorld &upgrade_world()
{
	static UpgradeWorld w;
	return w;
}
} // namespace host

extern "C" {
unsigned long initrd_start, initrd_end;

int get_securelevel(void)
{
	return host::securelevel();
}

/* The boot-flag code's CMOS index, which the boot table sets. */
int sbf_port = -1;
unsigned long max_low_pfn_mapped = host::FIRMWARE_MEM_SIZE >> 12;

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
	host::upgrade_world().find_size = size;
	return host::upgrade_world().free_addr;
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	host::upgrade_world().reserved.push_back({ base, size });
	return 0;
}

void e820_add_region(u64 start, u64 size, int type)
{
	host::upgrade_world().e820.push_back({ start, size, type });
}

void update_e820(void) {}
}
