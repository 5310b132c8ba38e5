/*
 * The boot processor's first C code: early page tables on demand, the early
 * exception table, and the copy of the boot loader's parameter block.
 */
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <asm/bootparam.h>
#include <asm/x86_init.h>
#include <asm/desc.h>
#include <asm/microcode.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>

typedef u64 pgdval_t;

extern "C" {
extern pgdval_t early_level4_pgt[PTRS_PER_PGD];
extern pgdval_t init_level4_pgt[PTRS_PER_PGD];
extern pgdval_t early_dynamic_pgts[64][PTRS_PER_PMD];
extern unsigned long early_pmd_flags;
extern const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][9];
extern char __bss_start[], __bss_stop[];

void start_kernel(void);
void x86_64_start_kernel(char *real_mode_data);
void x86_64_start_reservations(char *real_mode_data);
int early_make_pgtable(unsigned long address);
void reset_early_page_tables(void);

struct boot_params boot_params;
/* The direct mapping of all physical memory starts here. */
unsigned long page_offset_base = __PAGE_OFFSET_BASE;
EXPORT_SYMBOL(page_offset_base);
}

#define EARLY_DYNAMIC_PAGE_TABLES 64
#define _KERNPG_TABLE 0x63UL
#define PHYSICAL_PAGE_MASK (((1UL << __PHYSICAL_MASK_SHIFT) - 1) & PAGE_MASK)

static unsigned int next_early_pgt __initdata;

static inline unsigned long early_pgt_phys(const void *table)
{
	return (unsigned long)table - __START_KERNEL_map + phys_base;
}

extern "C" void __init reset_early_page_tables(void)
{
	memset(early_level4_pgt, 0, sizeof(pgdval_t) * (PTRS_PER_PGD - 1));
	next_early_pgt = 0;
	write_cr3(early_pgt_phys(early_level4_pgt));
}

/* Give the table behind *entry a fresh zeroed page from the early pool. */
static pgdval_t *__init early_table_at(pgdval_t *entry, bool *exhausted)
{
	/* Early tables live in the image: reach them through its mapping. */
	if (*entry)
		return (pgdval_t *)((*entry & PHYSICAL_PAGE_MASK) - phys_base + __START_KERNEL_map);
	if (next_early_pgt >= EARLY_DYNAMIC_PAGE_TABLES) {
		*exhausted = true;
		return nullptr;
	}
	pgdval_t *table = early_dynamic_pgts[next_early_pgt++];
	memset(table, 0, PAGE_SIZE);
	*entry = early_pgt_phys(table) + _KERNPG_TABLE;
	return table;
}

/* Not __init: it stays the page-fault path of the early IDT (see head_64.S). */
extern "C" int early_make_pgtable(unsigned long address)
{
	unsigned long physaddr = address - page_offset_base;

	/* Only the direct mapping, and only while the early tables are live. */
	if (physaddr >= (1UL << __PHYSICAL_MASK_SHIFT) ||
	    read_cr3() != early_pgt_phys(early_level4_pgt))
		return -1;

	for (;;) {
		bool exhausted = false;
		pgdval_t *pud = early_table_at(&early_level4_pgt[(address >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1)], &exhausted);
		pgdval_t *pmd = pud ? early_table_at(&pud[(address >> PUD_SHIFT) & (PTRS_PER_PUD - 1)], &exhausted) : nullptr;
		if (exhausted) {
			reset_early_page_tables();
			continue;
		}
		pmd[(address >> PMD_SHIFT) & (PTRS_PER_PMD - 1)] = (physaddr & PMD_MASK) + early_pmd_flags;
		return 0;
	}
}

static void __init copy_bootdata(char *real_mode_data)
{
	memcpy(&boot_params, real_mode_data, sizeof(boot_params));

	/* Loaders that fill the block field by field leave the rest as garbage. */
	if (boot_params.sentinel) {
		char *bp = (char *)&boot_params;
		memset(bp + __builtin_offsetof(struct boot_params, ext_ramdisk_image), 0,
		       __builtin_offsetof(struct boot_params, efi_info) -
		       __builtin_offsetof(struct boot_params, ext_ramdisk_image));
		memset(bp + __builtin_offsetof(struct boot_params, kbd_status), 0,
		       __builtin_offsetof(struct boot_params, hdr) -
		       __builtin_offsetof(struct boot_params, kbd_status));
		memset(boot_params._pad7, 0, sizeof(boot_params._pad7));
		memset(boot_params._pad8, 0, sizeof(boot_params._pad8));
		memset(boot_params._pad9, 0, sizeof(boot_params._pad9));
	}

	unsigned long cmd_line_ptr = boot_params.hdr.cmd_line_ptr |
				     ((unsigned long)boot_params.ext_cmd_line_ptr << 32);
	if (cmd_line_ptr) {
		const char *command_line = (const char *)__va(cmd_line_ptr);
		memcpy(boot_command_line, command_line, COMMAND_LINE_SIZE);
		/* A longer line is cut at the limit, never left unterminated. */
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}
}

extern "C" void __init x86_64_start_kernel(char *real_mode_data)
{
	cr4_init_shadow();
	reset_early_page_tables();

	memset(__bss_start, 0, __bss_stop - __bss_start);
	memset(init_level4_pgt, 0, sizeof(pgdval_t) * PTRS_PER_PGD);

	for (int i = 0; i < NUM_EXCEPTION_VECTORS; i++) {
		struct gate_desc g = make_gate((unsigned long)early_idt_handler_array[i],
					       GATE_INTERRUPT, 0, 0, __KERNEL_CS);
		idt_table[i] = g;
		trace_idt_table[i] = g;
	}
	load_idt(&idt_descr);

	copy_bootdata((char *)__va((unsigned long)real_mode_data));

	load_ucode_bsp();

	init_level4_pgt[511] = early_level4_pgt[511];

	x86_64_start_reservations(real_mode_data);
}

extern "C" void __init x86_64_start_reservations(char *real_mode_data)
{
	/* The Xen entry path arrives here with the block not yet copied. */
	if (!boot_params.hdr.version)
		copy_bootdata((char *)__va((unsigned long)real_mode_data));

	x86_early_init_platform_quirks();

	start_kernel();
}
