/* Intel microcode update format and its checks (microcode/intel_lib.cpp, intel.cpp). */
#pragma once

#include <asm/microcode.h>

struct microcode_header_intel {
	unsigned int hdrver;
	unsigned int rev;
	unsigned int date;
	unsigned int sig;
	unsigned int cksum;
	unsigned int ldrver;
	unsigned int pf;
	unsigned int datasize;
	unsigned int totalsize;
	unsigned int reserved[3];
};

struct microcode_intel {
	struct microcode_header_intel hdr;
	unsigned int bits[];
};

struct extended_signature {
	unsigned int sig;
	unsigned int pf;
	unsigned int cksum;
};

struct extended_sigtable {
	unsigned int count;
	unsigned int cksum;
	unsigned int reserved[3];
	struct extended_signature sigs[];
};

static_assert(sizeof(struct microcode_header_intel) == 48);
static_assert(sizeof(struct extended_sigtable) == 20);
static_assert(sizeof(struct extended_signature) == 12);

#define DEFAULT_UCODE_DATASIZE  2000
#define MC_HEADER_SIZE          ((unsigned int)sizeof(struct microcode_header_intel))
#define DEFAULT_UCODE_TOTALSIZE (DEFAULT_UCODE_DATASIZE + MC_HEADER_SIZE)
#define EXT_HEADER_SIZE         ((unsigned int)sizeof(struct extended_sigtable))
#define EXT_SIGNATURE_SIZE      ((unsigned int)sizeof(struct extended_signature))
#define MAX_UCODE_COUNT         128

static inline unsigned int get_datasize(const struct microcode_header_intel *h)
{
	return h->datasize ? h->datasize : DEFAULT_UCODE_DATASIZE;
}

static inline unsigned int get_totalsize(const struct microcode_header_intel *h)
{
	return h->datasize ? h->totalsize : DEFAULT_UCODE_TOTALSIZE;
}

struct mc_saved_data {
	unsigned int num_saved;
	struct microcode_intel **mc_saved;
};

struct ucode_blobs {
	unsigned long start;
	bool valid;
};

extern "C" {
int microcode_sanity_check(void *mc, int print_err);
int find_matching_signature(void *mc, unsigned int csig, int cpf);
int has_newer_microcode(void *mc, unsigned int csig, int cpf, unsigned int new_rev);

extern struct mc_saved_data mc_saved_data;
extern unsigned long mc_tmp_ptrs[MAX_UCODE_COUNT];
extern struct ucode_blobs blobs;
extern int llc_size_per_core;

/* Scan an update file for this processor's family and model (early, no allocation). */
enum ucode_state get_matching_model_microcode(unsigned long start, void *data, size_t size,
					      struct ucode_cpu_info *uci);
enum ucode_state find_microcode_patch(struct microcode_intel **saved, unsigned int num_saved,
				      struct ucode_cpu_info *uci);
int apply_microcode_early(struct ucode_cpu_info *uci, bool early);
void collect_cpu_info_early(struct ucode_cpu_info *uci);
/* Parse a whole file into the CPU's selected update; copy is memcpy- or user-copy-like. */
enum ucode_state generic_load_microcode(int cpu, void *data, size_t size,
					int (*get_ucode_data)(void *, const void *, size_t));
void save_mc_for_early(u8 *mc);
/* The memory-copy callback of generic_load_microcode; non-zero on failure. */
int get_ucode_fw(void *to, const void *from, size_t n);
void microcode_fini_cpu(int cpu);

/* Late loading on a running processor (each runs on the processor it names). */
int collect_cpu_info(int cpu_num, struct cpu_signature *csig);
int apply_microcode_intel(int cpu);
bool is_blacklisted(unsigned int cpu);
/* The user-memory copy callback of generic_load_microcode; non-zero on failure. */
int get_ucode_user(void *to, const void *from, size_t n);
enum ucode_state request_microcode_user(int cpu, const void __user *buf, size_t size);
/* Reads intel-ucode/<family>-<model>-<stepping> through the firmware loader. */
enum ucode_state request_microcode_fw(int cpu, struct device *device, bool refresh_fw);
}
