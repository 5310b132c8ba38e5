/* The suites' view of a vDSO image: its ELF tables, a kernel mapping, the syscall catcher. */
#include "vdso_ktest.h"
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>

namespace ktest_vdso {
namespace {

constexpr u32 SHT_DYNSYM = 11;
constexpr u32 SHT_DYNAMIC = 6;
constexpr u32 SHT_NOTE = 7;
constexpr u32 SHT_GNU_VERDEF = 0x6ffffffd;
constexpr u32 SHT_GNU_VERSYM = 0x6fffffff;
constexpr long DT_SONAME = 14;
constexpr long DT_STRTAB = 5;

/* Section header fields both classes have, widened. */
struct section {
	u32 type;
	u64 offset, size, entsize;
	u32 link;
};

struct elf_view {
	const u8 *base;
	bool is64;
	u64 shoff;
	u16 shentsize, shnum;

	explicit elf_view(const struct vdso_image *image) : base(static_cast<const u8 *>(image->data))
	{
		is64 = base[4] == 2;
		if (is64) {
			memcpy(&shoff, base + 0x28, 8);
			memcpy(&shentsize, base + 0x3a, 2);
			memcpy(&shnum, base + 0x3c, 2);
		} else {
			u32 off;
			memcpy(&off, base + 0x20, 4);
			shoff = off;
			memcpy(&shentsize, base + 0x2e, 2);
			memcpy(&shnum, base + 0x30, 2);
		}
	}

	struct section sect(unsigned i) const
	{
		const u8 *p = base + shoff + (u64)i * shentsize;
		struct section s = {};
		memcpy(&s.type, p + 4, 4);
		if (is64) {
			memcpy(&s.offset, p + 0x18, 8);
			memcpy(&s.size, p + 0x20, 8);
			memcpy(&s.link, p + 0x28, 4);
			memcpy(&s.entsize, p + 0x38, 8);
		} else {
			u32 v;
			memcpy(&v, p + 0x10, 4);
			s.offset = v;
			memcpy(&v, p + 0x14, 4);
			s.size = v;
			memcpy(&s.link, p + 0x18, 4);
			memcpy(&v, p + 0x24, 4);
			s.entsize = v;
		}
		return s;
	}

	bool find(u32 type, struct section *out) const
	{
		for (unsigned i = 0; i < shnum; i++) {
			struct section s = sect(i);
			if (s.type == type) {
				*out = s;
				return true;
			}
		}
		return false;
	}

	const char *str(const struct section &strtab, u64 off) const
	{
		return reinterpret_cast<const char *>(base + strtab.offset + off);
	}
};

/* The name of version index idx in the image's version definitions. */
const char *version_name(const elf_view &elf, u16 idx)
{
	struct section verdef;
	if (!elf.find(SHT_GNU_VERDEF, &verdef))
		return nullptr;
	struct section strtab = elf.sect(verdef.link);
	u64 off = verdef.offset;
	for (;;) {
		const u8 *vd = elf.base + off;
		u16 ndx, cnt;
		u32 aux, next, name;
		memcpy(&ndx, vd + 4, 2);
		memcpy(&cnt, vd + 6, 2);
		memcpy(&aux, vd + 12, 4);
		memcpy(&next, vd + 16, 4);
		if (ndx == (idx & 0x7fff) && cnt) {
			memcpy(&name, vd + aux, 4);
			return elf.str(strtab, name);
		}
		if (!next)
			return nullptr;
		off += next;
	}
}

} // namespace

struct image_sym find_sym(const struct vdso_image *image, const char *name)
{
	struct image_sym r = {};
	elf_view elf(image);
	struct section dynsym, versym;
	if (!elf.find(SHT_DYNSYM, &dynsym))
		return r;
	bool have_versym = elf.find(SHT_GNU_VERSYM, &versym);
	struct section strtab = elf.sect(dynsym.link);
	for (u64 i = 1; i < dynsym.size / dynsym.entsize; i++) {
		const u8 *p = elf.base + dynsym.offset + i * dynsym.entsize;
		u32 st_name;
		u8 info;
		memcpy(&st_name, p, 4);
		if (strcmp(elf.str(strtab, st_name), name))
			continue;
		if (elf.is64) {
			info = p[4];
			memcpy(&r.value, p + 8, 8);
		} else {
			u32 v;
			memcpy(&v, p + 4, 4);
			r.value = v;
			info = p[12];
		}
		r.found = true;
		r.type = info & 0xf;
		r.bind = info >> 4;
		if (have_versym) {
			u16 idx;
			memcpy(&idx, elf.base + versym.offset + i * 2, 2);
			r.version = version_name(elf, idx);
		}
		return r;
	}
	return r;
}

const char *soname(const struct vdso_image *image)
{
	elf_view elf(image);
	struct section dyn;
	if (!elf.find(SHT_DYNAMIC, &dyn))
		return nullptr;
	struct section strtab = elf.sect(dyn.link);
	for (u64 off = 0; off + dyn.entsize <= dyn.size; off += dyn.entsize) {
		long tag;
		u64 val;
		if (elf.is64) {
			memcpy(&tag, elf.base + dyn.offset + off, 8);
			memcpy(&val, elf.base + dyn.offset + off + 8, 8);
		} else {
			s32 t;
			u32 v;
			memcpy(&t, elf.base + dyn.offset + off, 4);
			memcpy(&v, elf.base + dyn.offset + off + 4, 4);
			tag = t;
			val = v;
		}
		if (tag == 0)
			break;
		if (tag == DT_SONAME)
			return elf.str(strtab, val);
	}
	(void)DT_STRTAB;
	return nullptr;
}

const void *find_note(const struct vdso_image *image, const char *owner, u32 type, u32 *size)
{
	elf_view elf(image);
	for (unsigned i = 0; i < elf.shnum; i++) {
		struct section s = elf.sect(i);
		if (s.type != SHT_NOTE)
			continue;
		for (u64 off = 0; off + 12 <= s.size;) {
			const u8 *n = elf.base + s.offset + off;
			u32 namesz, descsz, ntype;
			memcpy(&namesz, n, 4);
			memcpy(&descsz, n + 4, 4);
			memcpy(&ntype, n + 8, 4);
			const char *nm = reinterpret_cast<const char *>(n + 12);
			const u8 *desc = n + 12 + ((namesz + 3) & ~3U);
			if (ntype == type && namesz == strlen(owner) + 1 && !memcmp(nm, owner, namesz)) {
				*size = descsz;
				return desc;
			}
			off += 12 + ((namesz + 3) & ~3U) + ((descsz + 3) & ~3U);
		}
	}
	return nullptr;
}

Mapping::Mapping(struct page *vvar, struct page *pvclock)
{
	const unsigned text_pages = (unsigned)(vdso_image_64.size / PAGE_SIZE);
	struct page *pages[2 + 8];
	if (text_pages > 8)
		return;
	for (int i = 0; i < 2; i++) {
		struct page *given = i == 0 ? vvar : pvclock;
		if (!given) {
			owned_[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
			if (!owned_[i])
				return;
			given = owned_[i];
		}
		pages[i] = given;
	}
	vvar_ = pages[0];
	pvclock_ = pages[1];
	for (unsigned i = 0; i < text_pages; i++)
		pages[2 + i] = pfn_to_page(__pa_symbol(static_cast<u8 *>(vdso_image_64.data) + i * PAGE_SIZE) >>
					   PAGE_SHIFT);
	base_ = static_cast<u8 *>(vmap(pages, 2 + text_pages, VM_MAP, PAGE_KERNEL_EXEC));
}

Mapping::~Mapping()
{
	if (base_)
		vunmap(base_);
	for (struct page *p : owned_)
		if (p)
			__free_page(p);
}

struct vsyscall_gtod_data *Mapping::gtod() const
{
	return &static_cast<struct vvar_page *>(page_address(vvar_))->gtod;
}

void *Mapping::pvclock() const { return page_address(pvclock_); }

} // namespace ktest_vdso

/*
 * The catcher: SYSCALL from kernel mode lands here on the same stack. Every
 * register but rax (the result), rcx and r11 (which SYSCALL itself takes) is
 * kept, as a real system call keeps them.
 */
extern "C" long vdso_ktest_syscall(long a0, long a1, long a2, long nr);
asm(".pushsection .text\n"
    ".globl vdso_ktest_syscall_entry\n"
    "vdso_ktest_syscall_entry:\n\t"
    "pushq %r11\n\t"
    "pushq %rcx\n\t"
    "pushq %rdi\n\t"
    "pushq %rsi\n\t"
    "pushq %rdx\n\t"
    "pushq %r8\n\t"
    "pushq %r9\n\t"
    "pushq %r10\n\t"
    "movq %rax, %rcx\n\t"
    "call vdso_ktest_syscall\n\t"
    "popq %r10\n\t"
    "popq %r9\n\t"
    "popq %r8\n\t"
    "popq %rdx\n\t"
    "popq %rsi\n\t"
    "popq %rdi\n\t"
    "popq %rcx\n\t"
    "popq %r11\n\t"
    "pushq %r11\n\t"
    "popfq\n\t"
    "jmp *%rcx\n"
    ".popsection");
extern "C" char vdso_ktest_syscall_entry[];

namespace {
constinit struct ktest_vdso::syscall_record *catcher_rec;
constinit u64 saved_lstar;
} // namespace

extern "C" long vdso_ktest_syscall(long a0, long a1, long a2, long nr)
{
	struct ktest_vdso::syscall_record *rec = catcher_rec;
	rec->calls++;
	rec->nr = nr;
	rec->args[0] = a0;
	rec->args[1] = a1;
	rec->args[2] = a2;
	return rec->result;
}

namespace ktest_vdso {

void catcher_begin(struct syscall_record *rec)
{
	preempt_disable();
	catcher_rec = rec;
	saved_lstar = native_read_msr(MSR_LSTAR);
	native_write_msr(MSR_LSTAR, (u32)(unsigned long)vdso_ktest_syscall_entry,
			 (u32)((unsigned long)vdso_ktest_syscall_entry >> 32));
}

void catcher_end(void)
{
	native_write_msr(MSR_LSTAR, (u32)saved_lstar, (u32)(saved_lstar >> 32));
	catcher_rec = nullptr;
	preempt_enable();
}

} // namespace ktest_vdso
