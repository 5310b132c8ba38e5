/* AMD microcode container format and patch cache (microcode/amd.cpp). */
#pragma once

#include <asm/microcode.h>
#include <varno/list.h>

#define UCODE_MAGIC                0x00414d44
#define UCODE_EQUIV_CPU_TABLE_TYPE 0x00000000
#define UCODE_UCODE_TYPE           0x00000001
#define CONTAINER_HDR_SZ           12
#define SECTION_HDR_SIZE           8
#define PATCH_MAX_SIZE             4096

struct equiv_cpu_entry {
	u32 installed_cpu;
	u32 fixed_errata_mask;
	u32 fixed_errata_compare;
	u16 equiv_cpu;
	u16 res;
} __attribute__((packed));

struct microcode_header_amd {
	u32 data_code;
	u32 patch_id;
	u16 mc_patch_data_id;
	u8 mc_patch_data_len;
	u8 init_flag;
	u32 mc_patch_data_checksum;
	u32 nb_dev_id;
	u32 sb_dev_id;
	u16 processor_rev_id;
	u8 nb_rev_id;
	u8 sb_rev_id;
	u8 bios_api_rev;
	u8 reserved1[3];
	u32 match_reg[8];
} __attribute__((packed));

struct microcode_amd {
	struct microcode_header_amd hdr;
	unsigned int mpb[];
};

static_assert(sizeof(struct equiv_cpu_entry) == 16);
static_assert(sizeof(struct microcode_header_amd) == 64);

struct ucode_patch {
	struct list_head plist;
	void *data;
	u32 patch_id;
	u16 equiv_cpu;
};

extern "C" {
extern struct list_head pcache;
extern struct equiv_cpu_entry *equiv_cpu_table;
extern u8 *container;
extern size_t container_size;
extern u16 this_equiv_id;
extern bool ucode_builtin;
extern struct cpio_data ucode_cpio;
extern u32 ucode_new_rev;
extern u8 amd_ucode_patch[PATCH_MAX_SIZE];

bool check_current_patch_level(u32 *rev, bool early);
int __apply_microcode_amd(struct microcode_amd *mc_amd);
struct ucode_patch *find_patch(unsigned int cpu);
enum ucode_state load_microcode_amd(int cpu, u8 family, const u8 *data, size_t size);
int verify_and_add_patch(u8 family, const u8 *fw, unsigned int leftover);
void free_cache(void);
void apply_ucode_in_initrd(void *ucode, size_t size, bool save_patch);
int apply_microcode_amd(int cpu);
/* The signature and running level of cpu (run on it); selects the cached patch it runs. */
int collect_cpu_info_amd(int cpu, struct cpu_signature *csig);
void microcode_fini_cpu_amd(int cpu);
void exit_amd_microcode(void);
/* Reads the family's container through the firmware loader into the cache (boot processor only). */
enum ucode_state request_microcode_amd(int cpu, struct device *device, bool refresh_fw);
}
