/*
 * kexec: loading a new kernel image into memory and jumping into it, on
 * request (a kexec reboot) or when this kernel crashes (the crash image,
 * placed in memory reserved at boot).
 */
#pragma once
#include <uapi/varno/elf.h>

#include <varno/types.h>
#include <uapi/varno/kexec.h>

#ifdef __cplusplus
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/ioport.h>
#endif

struct pt_regs;
struct task_struct;

#ifdef __cplusplus

typedef unsigned long kimage_entry_t;

/* Copy-instruction list entry flags (low bits of a page-aligned physical address). */
#define IND_DESTINATION 0x1
#define IND_INDIRECTION 0x2
#define IND_DONE        0x4
#define IND_SOURCE      0x8
#define IND_FLAGS       (IND_DESTINATION | IND_INDIRECTION | IND_DONE | IND_SOURCE)

/* Destination and source memory lie below the 46-bit physical limit. */
#define KEXEC_SOURCE_MEMORY_LIMIT      ((1UL << 46) - 1)
#define KEXEC_DESTINATION_MEMORY_LIMIT ((1UL << 46) - 1)
#define KEXEC_CONTROL_MEMORY_LIMIT     ((1UL << 46) - 1)
#define KEXEC_CONTROL_PAGE_SIZE        4096
#define KIMAGE_NO_DEST                 (~0UL)

#define KEXEC_TYPE_DEFAULT 0
#define KEXEC_TYPE_CRASH   1

/* A segment as the kernel keeps it: buf is a user address, or kbuf a kernel one. */
struct kexec_segment_k {
	union {
		const void __user *buf;
		const void *kbuf;
	};
	size_t bufsz;
	unsigned long mem;
	size_t memsz;
};
static_assert(sizeof(struct kexec_segment_k) == 32);

/* The 32-bit caller's segment. */
struct compat_kexec_segment {
	u32 buf;
	u32 bufsz;
	u32 mem;
	u32 memsz;
};
static_assert(sizeof(struct compat_kexec_segment) == 16);

struct kimage;
struct page;

/* One image loader of kexec_file_load. */
struct kexec_file_ops {
	int (*probe)(const char *kernel_buf, unsigned long kernel_size);
	void *(*load)(struct kimage *image, char *kernel_buf, unsigned long kernel_len, char *initrd,
		      unsigned long initrd_len, char *cmdline, unsigned long cmdline_len);
	int (*cleanup)(void *loader_data);
	int (*verify_sig)(const char *kernel_buf, unsigned long kernel_len);
};

struct purgatory_info {
	/* The purgatory's ELF header inside the image's read-only copy. */
	const Elf64_Ehdr *ehdr;
	/* Private section headers: sh_offset = current contents, sh_addr = final address. */
	Elf64_Shdr *sechdrs;
	void *purgatory_buf;
	unsigned long purgatory_load_addr;
};

/* One digested region of the purgatory's check. */
struct kexec_sha_region {
	unsigned long start;
	unsigned long len;
};

/* The machine's part of an image: the transition page tables and crash-load data. */
struct kimage_arch {
	void *pud;
	void *pmd;
	void *pte;
	unsigned long backup_src_start;
	unsigned long backup_src_sz;
	unsigned long backup_load_addr;
	void *elf_headers;
	unsigned long elf_headers_sz;
	unsigned long elf_load_addr;
};

struct kimage {
	kimage_entry_t head;
	kimage_entry_t *entry;
	kimage_entry_t *last_entry;

	unsigned long start;
	struct page *control_code_page;
	struct page *swap_page;

	unsigned long nr_segments;
	struct kexec_segment_k segment[KEXEC_SEGMENT_MAX];

	struct list_head control_pages;
	struct list_head dest_pages;
	struct list_head unusable_pages;

	unsigned long control_page;

	unsigned int type : 1;
	unsigned int preserve_context : 1;
	unsigned int file_mode : 1;

	struct kimage_arch arch;

	void *kernel_buf;
	unsigned long kernel_buf_len;
	void *initrd_buf;
	unsigned long initrd_buf_len;
	char *cmdline_buf;
	unsigned long cmdline_buf_len;
	const struct kexec_file_ops *fops;
	void *image_loader_data;
	struct purgatory_info purgatory_info;
};

/* One placement request of kexec_add_buffer. */
struct kexec_buf {
	struct kimage *image;
	char *buffer;
	unsigned long bufsz;
	unsigned long mem;
	unsigned long memsz;
	unsigned long buf_align;
	unsigned long buf_min;
	unsigned long buf_max;
	bool top_down;
};

/* The crash ELF note sizes: the per-CPU register notes and the vmcoreinfo note. */
#define CRASH_NOTE_BYTES     368
#define VMCOREINFO_BYTES     4096
#define VMCOREINFO_NOTE_NAME "VMCOREINFO"
#define VMCOREINFO_NOTE_SIZE 4132

/* Memory ranges of the crash kernel's view (inclusive ends). */
#define CRASH_MAX_RANGES 16
struct crash_mem_range {
	u64 start, end;
};
struct crash_mem {
	unsigned int nr_ranges;
	struct crash_mem_range ranges[CRASH_MAX_RANGES];
};

extern "C" {
extern struct kimage *kexec_image;
extern struct kimage *kexec_crash_image;
extern struct mutex kexec_mutex;
/*
 * Loaders own the images through these (never through kexec_mutex alone);
 * the crash path through the crash pair, which works in any context.
 */
bool kexec_trylock(void);
void kexec_lock(void);
void kexec_unlock(void);
bool kexec_crash_trylock(void);
void kexec_crash_unlock(void);
extern int kexec_load_disabled;
extern bool kexec_in_progress;
extern struct resource crashk_res;
extern struct resource crashk_low_res;
extern unsigned long long elfcorehdr_addr;
extern unsigned long long elfcorehdr_size;
extern char vmcoreinfo_data[VMCOREINFO_BYTES];
extern size_t vmcoreinfo_size;
extern u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];
extern const struct kexec_file_ops *kexec_file_loaders[];

long sys_kexec_load(unsigned long entry, unsigned long nr_segments,
		    struct kexec_segment __user *segments, unsigned long flags);
long compat_sys_kexec_load(u32 entry, u32 nr_segments, struct compat_kexec_segment __user *segments,
			   u32 flags);
long sys_kexec_file_load(int kernel_fd, int initrd_fd, unsigned long cmdline_len,
			 const char __user *cmdline_ptr, unsigned long flags);

/* The core (kernel/kexec_core.cpp). */
struct kimage *do_kimage_alloc_init(void);
int sanity_check_segment_list(struct kimage *image);
struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order);
int kimage_load_segment(struct kimage *image, struct kexec_segment_k *segment);
void kimage_terminate(struct kimage *image);
void kimage_free(struct kimage *image);
bool kimage_is_destination_range(struct kimage *image, unsigned long start, unsigned long end);
/* A page for the image at destination (KIMAGE_NO_DEST: one that is nobody's destination). */
struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination);
int kimage_crash_copy_vmcoreinfo(struct kimage *image);
int kernel_kexec(void);
int kexec_crash_loaded(void);
size_t crash_get_memory_size(void);
int crash_shrink_memory(unsigned long new_size);
void crash_free_reserved_phys_range(unsigned long begin, unsigned long end);
/* Swaps in the new image for the target slot under kexec_mutex; frees what left. */
void kexec_install_image(struct kimage **slot, struct kimage *image);
/* Prepares and loads the already-checked segments of a file or user image. */
int kimage_prepare_and_load(struct kimage *image, const char *who);

/* Loading through kernel buffers: the body of kexec_file_load after the files were read. */
int kexec_file_load_buffers(void *kernel, unsigned long kernel_len, void *initrd, unsigned long initrd_len,
			    const char *cmdline, unsigned long cmdline_len, unsigned long flags);
int kexec_add_buffer(struct kexec_buf *kbuf);
int kexec_load_purgatory(struct kimage *image, unsigned long min, unsigned long max, int top_down,
			 unsigned long *load_addr);
/* kexec_load_purgatory() of the relocatable object at obj (size bytes) instead of the stored one. */
int kexec_load_purgatory_object(struct kimage *image, const unsigned char *obj, unsigned long size,
				unsigned long min, unsigned long max, int top_down, unsigned long *load_addr);
/* The string at off of a string-table section (contents at sh_offset), or null outside it. */
const char *kexec_purgatory_string(const Elf64_Shdr *strtab, unsigned long off);
int kexec_purgatory_get_set_symbol(struct kimage *image, const char *name, void *buf,
				   unsigned int size, bool get_value);
void *kexec_purgatory_get_symbol_addr(struct kimage *image, const char *name);
void kimage_file_post_load_cleanup(struct kimage *image);
int kexec_calculate_store_digests(struct kimage *image);

/* Crash support (kernel/crash_core.cpp). */
int kexec_should_crash(struct task_struct *p);
void crash_kexec(struct pt_regs *regs);
/* Starts the crash kernel when one is loaded; returns when none is. */
void __crash_kexec(struct pt_regs *regs);
void crash_save_cpu(struct pt_regs *regs, int cpu);
void crash_save_vmcoreinfo(void);
__attribute__((format(printf, 1, 2))) void vmcoreinfo_append_str(const char *fmt, ...);
unsigned long paddr_vmcoreinfo_note(void);
/* Physical address of a processor's crash-notes buffer. */
unsigned long crash_notes_paddr(int cpu);
void crash_setup_regs(struct pt_regs *newregs, const struct pt_regs *oldregs);
int parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
		      unsigned long long *crash_base);
int parse_crashkernel_high(char *cmdline, unsigned long long system_ram,
			   unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_low(char *cmdline, unsigned long long system_ram,
			  unsigned long long *crash_size, unsigned long long *crash_base);
/* Parses an "elfcorehdr=" value into the two boot values; 0 or -EINVAL. */
int parse_elfcorehdr(const char *arg, unsigned long long *addr, unsigned long long *size);
int exclude_mem_range(struct crash_mem *mem, unsigned long long mstart, unsigned long long mend);
/* Stops the other processors for the crash kernel, saving their registers. */
void crash_smp_send_stop(void);

/* The machine's side (arch/x86/kernel/machine_kexec_64.cpp, crash.cpp, kexec-bzimage64.cpp). */
int machine_kexec_prepare(struct kimage *image);
void machine_kexec_cleanup(struct kimage *image);
void machine_kexec(struct kimage *image);
void machine_crash_shutdown(struct pt_regs *regs);
void native_machine_crash_shutdown(struct pt_regs *regs);
int arch_kexec_kernel_image_probe(struct kimage *image, void *buf, unsigned long buf_len);
void *arch_kexec_kernel_image_load(struct kimage *image);
int arch_kimage_file_post_load_cleanup(struct kimage *image);
int arch_kexec_kernel_verify_sig(struct kimage *image, void *kernel, unsigned long kernel_len);
int arch_kexec_apply_relocations_add(const Elf64_Ehdr *ehdr, Elf64_Shdr *sechdrs,
				     unsigned int relsec);
int arch_kexec_apply_relocations(const Elf64_Ehdr *ehdr, Elf64_Shdr *sechdrs,
				 unsigned int relsec);
void arch_kexec_protect_crashkres(void);
void arch_kexec_unprotect_crashkres(void);
void arch_crash_save_vmcoreinfo(void);
int crash_load_segments(struct kimage *image);
struct boot_params;
int crash_setup_memmap_entries(struct kimage *image, struct boot_params *params);
void kdump_nmi_shootdown_cpus(void);
/* Copies csize bytes at offset of the crashed kernel's page pfn; bytes copied or an error. */
ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset, int userbuf);
/* The relocation routine, copied into the control page at jump time. */
unsigned long relocate_kernel(unsigned long indirection_page, unsigned long page_list,
			      unsigned long start_address, unsigned int preserve_context);
extern const unsigned char relocate_kernel_end[];
/* The purgatory program carried by the image. */
extern const unsigned char kexec_purgatory[];
extern const unsigned long kexec_purgatory_size;
}

/* elfcorehdr_addr when no "elfcorehdr=" was given, and when the dump's header was found unusable. */
constexpr unsigned long long ELFCORE_ADDR_MAX = ~0ULL;
constexpr unsigned long long ELFCORE_ADDR_ERR = ~0ULL - 1;

/* Whether this kernel captures the dump of a crashed one: it was told where the dump's header is. */
static inline bool is_kdump_kernel(void)
{
	return elfcorehdr_addr != ELFCORE_ADDR_MAX;
}

#else /* C users of the two panic hooks */
void __crash_kexec(struct pt_regs *regs);
void crash_smp_send_stop(void);
#endif

