/*
 * MPX bounds tables managed by the kernel on a program's behalf: the
 * layout of the two-level table (a bounds directory the program allocates,
 * pointing to bounds tables the kernel allocates on demand), and the hooks
 * the trap handler, prctl and munmap call.
 *
 * 64-bit address space: 2^28 directory entries of 8 bytes (2 GiB), each
 * covering 2^(virtual address bits - 28) bytes (1 MiB at 48 bits); a table
 * has 2^17 entries of 32 bytes (4 MiB), one per 8 bytes of address.
 * 32-bit: 2^20 entries of 4 bytes (4 MiB), each covering 4 KiB; a table
 * has 2^10 entries of 16 bytes (16 KiB), one per 4 bytes of address.
 */
#pragma once
#include <varno/types.h>
#include <varno/mm_space.h>

struct mm_struct;
struct vm_area_struct;
struct pt_regs;
struct insn;
struct siginfo;

#define MPX_BD_ENTRY_VALID_FLAG 0x1UL
/* bd_addr while the kernel does not manage the tables. */
#define MPX_INVALID_BOUNDS_DIR ((void __user *)-1L)
/* bndcfgu: bit 0 enables, the directory base is 4096-aligned above bit 12. */
#define MPX_BNDCFG_ENABLE_FLAG 0x1UL
#define MPX_BNDCFG_ADDR_MASK   (~0xfffUL)
/* bndstatus: the error code in bits 0-1, the faulting directory entry's address above. */
#define MPX_BNDSTA_ERROR_CODE  0x3UL
#define MPX_BNDSTA_ADDR_MASK   (~0x3UL)
#define MPX_BNDSTA_BOUND_RANGE 1
#define MPX_BNDSTA_BAD_BD      2

namespace mpx {

constexpr unsigned long bd_nr_entries(bool is64) { return is64 ? 1UL << 28 : 1UL << 20; }
constexpr unsigned long bd_entry_bytes(bool is64) { return is64 ? 8 : 4; }
constexpr unsigned long bd_size_bytes(bool is64) { return bd_nr_entries(is64) * bd_entry_bytes(is64); }
constexpr unsigned long bt_nr_entries(bool is64) { return is64 ? 1UL << 17 : 1UL << 10; }
constexpr unsigned long bt_entry_bytes(bool is64) { return is64 ? 32 : 16; }
constexpr unsigned long bt_size_bytes(bool is64) { return bt_nr_entries(is64) * bt_entry_bytes(is64); }

/* Bytes of address space one directory entry (one bounds table) covers. */
constexpr unsigned long bd_entry_virt_space(bool is64, unsigned int virt_bits)
{
	return is64 ? (1UL << virt_bits) / bd_nr_entries(true) : 4096;
}

/* Byte offset of addr's entry in the directory. */
constexpr unsigned long bd_entry_offset(bool is64, unsigned int virt_bits, unsigned long addr)
{
	if (is64) {
		unsigned long va = addr & ((1UL << virt_bits) - 1);
		return va / bd_entry_virt_space(true, virt_bits) * bd_entry_bytes(true);
	}
	return ((addr & 0xffffffffUL) >> 12) * bd_entry_bytes(false);
}

/* Byte offset of addr's entry in its bounds table. */
constexpr unsigned long bt_entry_offset(bool is64, unsigned long addr)
{
	if (is64)
		return ((addr >> 3) & (bt_nr_entries(true) - 1)) * bt_entry_bytes(true);
	return ((addr >> 2) & (bt_nr_entries(false) - 1)) * bt_entry_bytes(false);
}

/* The table address a directory entry holds (its low flag bits dropped). */
constexpr unsigned long bd_entry_table(bool is64, unsigned long entry) { return entry & ~(is64 ? 7UL : 3UL); }

/* An entry is 0 (no table) or a table address with the valid bit; anything else is corrupt. */
constexpr bool bd_entry_corrupt(bool is64, unsigned long entry)
{
	return !(entry & MPX_BD_ENTRY_VALID_FLAG) && bd_entry_table(is64, entry) != 0;
}

/* The table bytes [first, last) describing [start, end) of the covered address space. */
struct bt_range {
	unsigned long first;
	unsigned long last;
};
constexpr bt_range bt_entries_of(bool is64, unsigned long bt_addr, unsigned long start, unsigned long end)
{
	return { bt_addr + bt_entry_offset(is64, start),
		 bt_addr + bt_entry_offset(is64, end - 1) + bt_entry_bytes(is64) };
}

} // namespace mpx

/* A new address space: the kernel does not manage its tables until prctl asks. */
static inline void mpx_mm_init(struct mm_struct *mm) { mm->bd_addr = MPX_INVALID_BOUNDS_DIR; }

#ifdef __cplusplus
extern "C" {
#endif
int mpx_enable_management(void);
int mpx_disable_management(void);
int mpx_handle_bd_fault(void);
struct siginfo *mpx_generate_siginfo(struct pt_regs *regs);
void mpx_notify_unmap(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start, unsigned long end);
/* The address a bound-check instruction's memory operand names, or -1 when it cannot be computed. */
void __user *mpx_get_addr_ref(struct insn *insn, struct pt_regs *regs);
#ifdef __cplusplus
}
#endif
