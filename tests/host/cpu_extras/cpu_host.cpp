#include "cpu_host.h"

#include <cstring>

#include "common/printk_host.h"

namespace {
HostCpu g_fake;
}

HostCpu &host_cpu_fake() { return g_fake; }

extern "C" {
struct cpuinfo_x86 boot_cpu_data;
struct cpuinfo_x86 cpu_info;
u16 cpu_llc_id = 0xffff;
char boot_command_line[COMMAND_LINE_SIZE];
int direct_gbpages;
unsigned long page_offset_base = 0xffff888000000000UL;
unsigned long phys_base;

void setup_force_cpu_cap(unsigned int bit)
{
	set_cpu_cap(&boot_cpu_data, bit);
	g_fake.forced.push_back(bit);
}

void identify_boot_cpu(void) { g_fake.calls.push_back("identify_boot_cpu"); }

void alternative_instructions(void)
{
	g_fake.calls.push_back("alternative_instructions");
	g_fake.retpoline_at_patch = boot_cpu_has(X86_FEATURE_RETPOLINE);
}

int set_memory_4k(unsigned long addr, int numpages)
{
	g_fake.calls.push_back("set_memory_4k");
	g_fake.set_memory_4k_addr = addr;
	return 0;
}
}

cpuid_regs cpu_cpuid(u32 leaf, u32 subleaf)
{
	auto it = g_fake.leaves.find({ leaf, subleaf });
	if (it == g_fake.leaves.end())
		return cpuid_regs{ 0, 0, 0, 0 };
	return it->second;
}

void host_cpu_reset(int vendor, int family, int model, std::vector<unsigned int> bits)
{
	g_fake = HostCpu();
	boot_cpu_data = {};
	boot_cpu_data.x86_vendor = (u8)vendor;
	boot_cpu_data.x86 = (u8)family;
	boot_cpu_data.x86_model = (u8)model;
	for (unsigned int b : bits)
		set_cpu_cap(&boot_cpu_data, b);
	cpu_info = boot_cpu_data;
	cpu_llc_id = 0xffff;
	memset(boot_command_line, 0, sizeof(boot_command_line));
	direct_gbpages = 1;
	spectre_v2_enabled = SPECTRE_V2_NONE;
	spectre_v2_bad_module = false;
	host_log_reset();
}

void host_set_cmdline(const std::string &line)
{
	strncpy(boot_command_line, line.c_str(), sizeof(boot_command_line) - 1);
}

void host_set_cpuid(uint32_t leaf, uint32_t sub, cpuid_regs r) { g_fake.leaves[{ leaf, sub }] = r; }
