/*
 * A fake processor for the microcode loaders: CPUID leaves 0 and 1, the
 * update and revision MSRs, and the boot-loader facts the early half reads.
 * Plus builders for Intel updates, AMD containers and newc cpio archives.
 */
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <asm/microcode.h>
#include <asm/processor.h>
#include <asm/microcode_intel.h>
#include <asm/microcode_amd.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include "host_unprefix.h"

using Bytes = std::vector<uint8_t>;

struct FakeCpu {
	std::string vendor = "GenuineIntel";
	uint32_t sig = 0x000306c3;   /* family 6, model 0x3c, stepping 3 */
	uint32_t ecx1 = 0;           /* CPUID 1 ECX: bit 31 = hypervisor */
	uint64_t platform_id = 0;    /* MSR 0x17 */
	uint32_t rev = 0;            /* Intel revision / AMD patch level */
	bool accept = true;          /* the processor takes updates */
	int cpu = 0;                 /* microcode_this_cpu() */
	std::vector<uint64_t> loads; /* addresses written to the update registers */
	int tlb_flushes = 0;
	std::string cmdline;
	Bytes initrd;                /* as the boot loader left it */
	unsigned long initrd_now = 0; /* microcode_initrd_start() */
	unsigned long map_shift = 0;
	/* Files the firmware loader finds, by name, and the names asked for. */
	std::vector<std::pair<std::string, Bytes>> firmware;
	std::vector<std::string> fw_requests;
	int fw_held = 0;             /* requested and not yet released */
};

FakeCpu &fake_cpu();
/* A fresh processor, log and loader state (globals of core, Intel and AMD halves). */
void fake_reset();
/* Identifies the boot processor from the fake's vendor and signature (boot_cpu_data). */
void fake_identify_boot_cpu();

/* Text of the log lines, without levels. */
std::vector<std::string> log_texts();
/* Level of the first line equal to text, or -2 when absent. */
int log_level_of(const std::string &text);

struct IntelUpdate {
	uint32_t sig = 0x000306c3, pf = 1, rev = 0x10, date = 0x03152015;
	uint32_t datasize = 16; /* 0: the 2000-byte default */
	std::vector<std::pair<uint32_t, uint32_t>> ext; /* extended (sig, pf) */
	uint32_t hdrver = 1, ldrver = 1;
	uint8_t fill = 0x5a;
};
/* A well-formed update with all checksums right. */
Bytes make_intel(const IntelUpdate &u);

struct AmdPatch {
	uint16_t equiv = 0x3010;
	uint32_t patch_id = 0x06000800;
	uint32_t size = 96;       /* bytes of the patch section's payload */
	uint32_t nb_dev_id = 0;
	uint32_t type = 1;
};
struct AmdEquiv {
	uint32_t sig;
	uint16_t equiv;
};
Bytes make_amd(const std::vector<AmdEquiv> &table, const std::vector<AmdPatch> &patches);

/* A newc archive of regular files (mode 0100644) or directories ("name/"), with trailer. */
Bytes make_cpio(const std::vector<std::pair<std::string, Bytes>> &files);

inline void append(Bytes &a, const Bytes &b) { a.insert(a.end(), b.begin(), b.end()); }
inline uint32_t rd32(const void *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}
