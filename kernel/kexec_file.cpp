/*
 * File-based kexec loading: the kernel parses the new kernel file with an
 * image loader, places the pieces in memory (kexec_add_buffer), loads and
 * relocates the purgatory, and records a SHA-256 digest of every other
 * segment in it so that the purgatory can check the memory before the jump.
 */
#include <varno/kexec.h>
#include <varno/lockdep.h>
#include <varno/kernel_read_file.h>
#include <varno/syscalls.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sha256.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>
#include <asm/page.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec_file: " fmt

namespace {

// Decides whether a candidate range hits a segment already recorded in the image. With a segment
// at 0x1000 of size 0x1000, a candidate 0x2000..0x2fff is free because its start equals mend, and
// 0x0..0xfff is free because its last byte lies below mstart.
bool segment_overlaps(struct kimage *image, unsigned long start, unsigned long end)
{
	/* Inclusive range against half-open segments. */
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz;
		if (end >= mstart && start < mend)
			return true;
	}
	return false;
}

// Tries the highest aligned start in the range first and moves down at least a page at a time
// until the candidate overlaps no segment or drops below start or buf_min. Returns 1 with
// kbuf->mem set, or 0 with it untouched.
int locate_mem_hole_top_down(unsigned long start, unsigned long end, struct kexec_buf *kbuf)
{
	unsigned long temp_end = min(end, kbuf->buf_max);
	// Keeps the subtraction below from wrapping under zero.
	if (temp_end < kbuf->memsz)
		return 0;
	// The range is inclusive, hence the + 1: with temp_end 0x9fff, memsz 0x2000 and page alignment
	// the first candidate is 0x8000, covering 0x8000..0x9fff.
	unsigned long temp_start = ALIGN_DOWN(temp_end - kbuf->memsz + 1, kbuf->buf_align);

	while (temp_start >= start && temp_start >= kbuf->buf_min) {
		temp_end = temp_start + kbuf->memsz - 1;
		if (!segment_overlaps(kbuf->image, temp_start, temp_end)) {
			kbuf->mem = temp_start;
			return 1;
		}
		// The next step subtracts a page from an unsigned address; from below PAGE_SIZE it would
		// wrap to a huge value that still passes the loop condition.
		if (temp_start < PAGE_SIZE)
			break;
		temp_start = ALIGN_DOWN(temp_start - PAGE_SIZE, kbuf->buf_align);
	}
	return 0;
}

// Mirror of the top-down search: starts at the lowest aligned address allowed by start and buf_min
// and climbs until a candidate is free or its last byte passes end or buf_max.
int locate_mem_hole_bottom_up(unsigned long start, unsigned long end, struct kexec_buf *kbuf)
{
	unsigned long temp_start = ALIGN(max(start, kbuf->buf_min), kbuf->buf_align);

	for (;;) {
		unsigned long temp_end = temp_start + kbuf->memsz - 1;
		// The first test catches temp_start + memsz wrapping past the top of the address space,
		// which the two limit tests would miss.
		if (temp_end < temp_start || temp_end > end || temp_end > kbuf->buf_max)
			return 0;
		if (!segment_overlaps(kbuf->image, temp_start, temp_end)) {
			kbuf->mem = temp_start;
			return 1;
		}
		temp_start = ALIGN(temp_start + PAGE_SIZE, kbuf->buf_align);
	}
}

// Filters out ranges that are too small or lie wholly outside buf_min..buf_max, then searches the
// rest in the direction kbuf asks for. Both ends are inclusive. The result is 1 for a hole found,
// 0 for none.
int locate_mem_hole_callback(u64 start, u64 end, void *arg)
{
	struct kexec_buf *kbuf = (struct kexec_buf *)arg;
	unsigned long sz = end - start + 1;

	if (sz < kbuf->memsz || end < kbuf->buf_min || start > kbuf->buf_max)
		return 0;
	if (kbuf->top_down)
		return locate_mem_hole_top_down(start, end, kbuf);
	return locate_mem_hole_bottom_up(start, end, kbuf);
}

/* The walk of the memory tree in address order, top-down taking the last fit. */
struct hole_walk {
	struct kexec_buf *kbuf;
	// Start of the chosen hole; meaningful only once found is set, since 0 is also its initial
	// value.
	unsigned long best;
	bool found;
};

// Wraps the search of one range so that a result survives the rest of the walk. Ranges arrive in
// ascending order, so for top-down each later hit overwrites best with a higher address.
int hole_walk_callback(u64 start, u64 end, void *arg)
{
	struct hole_walk *walk = (struct hole_walk *)arg;
	unsigned long saved = walk->kbuf->mem;
	if (!locate_mem_hole_callback(start, end, walk->kbuf))
		return 0;
	walk->found = true;
	walk->best = walk->kbuf->mem;
	// The search left its hit in kbuf->mem; the hit now lives in best, and kexec_add_buffer copies
	// it back once the walk is over.
	walk->kbuf->mem = saved;
	/* Bottom-up stops at the first fit; top-down keeps the highest. */
	return walk->kbuf->top_down ? 0 : 1;
}

} // namespace

// Finds room for one buffer and appends it to the image's segment table. Nothing is copied here:
// the segment keeps the buffer pointer, so the buffer must stay allocated until
// kimage_load_segment has read it. The caller's kbuf is updated with the rounded memsz and
// buf_align and the chosen mem.
extern "C" int kexec_add_buffer(struct kexec_buf *kbuf)
{
	struct kimage *image = kbuf->image;

	if (!image->file_mode)
		return -EINVAL;
	if (image->nr_segments >= KEXEC_SEGMENT_MAX)
		return -EINVAL;
	// Segments must all be placed before the first control page is allocated; a hole search looks
	// only at segments and would not notice a control page in its way. kexec_file_load_locked
	// keeps that order.
	if (!list_empty(&image->control_pages)) {
		WARN_ON(1);
		return -EINVAL;
	}

	// Segments cover whole pages: a memsz of 0x1801 becomes 0x2000. bufsz stays exact, and the
	// difference is the zero-filled tail that the digest accounts for.
	kbuf->memsz = ALIGN(kbuf->memsz, PAGE_SIZE);
	kbuf->buf_align = max(kbuf->buf_align, PAGE_SIZE);

	struct hole_walk walk = { .kbuf = kbuf, .best = 0, .found = false };
	// A crash image may only go into the reserved crash region; other images may use system RAM
	// anywhere within the kbuf limits.
	if (image->type == KEXEC_TYPE_CRASH)
		walk_iomem_res_desc(crashk_res.desc, IORES_F_BUSY | IORES_F_SYSRAM | IORESOURCE_MEM,
				    crashk_res.start, crashk_res.end, &walk, hole_walk_callback);
	else
		walk_system_ram_res(0, ~0ULL, &walk, hole_walk_callback);
	if (!walk.found)
		return -EADDRNOTAVAIL;
	kbuf->mem = walk.best;

	struct kexec_segment_k *ksegment = &image->segment[image->nr_segments];
	ksegment->kbuf = kbuf->buffer;
	ksegment->bufsz = kbuf->bufsz;
	ksegment->mem = kbuf->mem;
	ksegment->memsz = kbuf->memsz;
	image->nr_segments++;
	return 0;
}

/* ---- The purgatory ---- */

/*
 * The string at off in a string-table section's contents, or null when off
 * lies outside the table or the table does not end in a NUL (a string
 * read from it could run past its end).
 */
extern "C" const char *kexec_purgatory_string(const Elf64_Shdr *strtab, unsigned long off)
{
	// An empty table fails here too, as every off is >= 0, so sh_size - 1 below cannot underflow.
	// NOBITS is refused because its sh_offset was never turned into an address.
	if (strtab->sh_type == SHT_NOBITS || off >= strtab->sh_size)
		return nullptr;
	const char *s = (const char *)strtab->sh_offset;
	if (s[strtab->sh_size - 1] != '\0')
		return nullptr;
	return s + off;
}

namespace {

// Looks a global symbol up by name across the symbol tables. Usable only while pi->sechdrs is set,
// that is, between a successful purgatory load and kimage_file_post_load_cleanup; outside that it
// returns null.
const Elf64_Sym *kexec_purgatory_find_symbol(struct purgatory_info *pi, const char *name)
{
	const Elf64_Ehdr *ehdr = pi->ehdr;
	Elf64_Shdr *sechdrs = pi->sechdrs;

	if (!ehdr || !sechdrs)
		return nullptr;
	for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
		if (sechdrs[i].sh_type != SHT_SYMTAB)
			continue;
		if (sechdrs[i].sh_link >= ehdr->e_shnum)
			continue;
		const Elf64_Shdr *strtab = &sechdrs[sechdrs[i].sh_link];
		const Elf64_Sym *syms = (const Elf64_Sym *)sechdrs[i].sh_offset;
		for (unsigned long k = 0; k < sechdrs[i].sh_size / sizeof(*syms); k++) {
			if ((syms[k].st_info >> 4) != 1 /* global */)
				continue;
			const char *sym_name = kexec_purgatory_string(strtab, syms[k].st_name);
			if (!sym_name || strcmp(sym_name, name) != 0)
				continue;
			// Callers index sechdrs with st_shndx unchecked, so an undefined symbol (index 0) or
			// an index past the table ends the search here.
			if (syms[k].st_shndx == 0 || syms[k].st_shndx >= ehdr->e_shnum) {
				pr_debug("Symbol: %s has bad section index %d.\n", name, syms[k].st_shndx);
				return nullptr;
			}
			return &syms[k];
		}
	}
	return nullptr;
}

// Makes a writable copy of the section headers and changes the meaning of sh_offset from file
// offset to kernel address for sections with contents. The caller must have checked that the
// header table lies inside obj.
int kexec_purgatory_setup_sechdrs(struct purgatory_info *pi, const unsigned char *obj, unsigned long size)
{
	const Elf64_Ehdr *ehdr = pi->ehdr;
	size_t sz = (size_t)ehdr->e_shnum * sizeof(Elf64_Shdr);

	Elf64_Shdr *sechdrs = (Elf64_Shdr *)vzalloc(sz);
	if (!sechdrs)
		return -ENOMEM;
	memcpy(sechdrs, obj + ehdr->e_shoff, sz);
	for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
		if (sechdrs[i].sh_type == SHT_NOBITS)
			continue;
		/* Every section's contents lie inside the object: nothing below reads past it. */
		if (sechdrs[i].sh_offset > size || sechdrs[i].sh_size > size - sechdrs[i].sh_offset) {
			vfree(sechdrs);
			return -ENOEXEC;
		}
		sechdrs[i].sh_offset = (unsigned long)obj + sechdrs[i].sh_offset;
	}
	pi->sechdrs = sechdrs;
	return 0;
}

// Lays the allocatable sections out in one segment, contents first and bss after, in two passes:
// the first only sums sizes, the second copies and assigns addresses. Both must walk and align in
// the same way, or the offsets would not match the reserved space. On failure purgatory_buf may be
// left allocated for the caller to free.
int kexec_purgatory_place(struct purgatory_info *pi, struct kimage *image, unsigned long min,
			  unsigned long max, int top_down, unsigned long *load_addr)
{
	const Elf64_Ehdr *ehdr = pi->ehdr;
	Elf64_Shdr *sechdrs = pi->sechdrs;
	unsigned long entry_sidx = ~0UL, entry_off = 0;
	unsigned long bss_align = 1, buf_align = 1, bss_sz = 0, buf_sz = 0;

	/* The entry section and the entry's offset in it. */
	for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
		if (!(sechdrs[i].sh_flags & SHF_ALLOC) || !(sechdrs[i].sh_flags & SHF_EXECINSTR))
			continue;
		if (ehdr->e_entry < sechdrs[i].sh_addr || ehdr->e_entry >= sechdrs[i].sh_addr + sechdrs[i].sh_size)
			continue;
		entry_sidx = i;
		// Kept as section plus offset because the second pass overwrites sh_addr. The final start
		// address is put together from both at the end.
		entry_off = ehdr->e_entry - sechdrs[i].sh_addr;
		break;
	}

	for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
		if (!(sechdrs[i].sh_flags & SHF_ALLOC))
			continue;
		unsigned long align = max(sechdrs[i].sh_addralign, 1UL);
		if (sechdrs[i].sh_type != SHT_NOBITS) {
			buf_align = max(buf_align, align);
			// Example: a section of 0x123 bytes, then one of 0x40 bytes aligned to 0x20, gives
			// ALIGN(0x123, 0x20) + 0x40 = 0x180.
			buf_sz = ALIGN(buf_sz, align) + sechdrs[i].sh_size;
		} else {
			bss_align = max(bss_align, align);
			bss_sz = ALIGN(bss_sz, align) + sechdrs[i].sh_size;
		}
	}
	// Pads the contents so that bss starts on its strictest alignment. With buf_sz 0x180 and
	// bss_align 0x100 the remainder is 0x80, so the pad is 0x80 and bss begins at 0x200.
	unsigned long bss_pad = 0;
	if (buf_sz & (bss_align - 1))
		bss_pad = bss_align - (buf_sz & (bss_align - 1));
	unsigned long memsz = buf_sz + bss_pad + bss_sz;

	// At least one byte is requested so that a purgatory without contents still gets a real
	// buffer. kexec_calculate_store_digests recognises the purgatory's segment by this pointer.
	pi->purgatory_buf = vzalloc(buf_sz ? buf_sz : 1);
	if (!pi->purgatory_buf)
		return -ENOMEM;

	struct kexec_buf kbuf = {
		.image = image,
		.buffer = (char *)pi->purgatory_buf,
		.bufsz = buf_sz,
		.mem = 0,
		.memsz = memsz,
		.buf_align = max(buf_align, bss_align),
		.buf_min = min,
		.buf_max = max,
		.top_down = top_down != 0,
	};
	int ret = kexec_add_buffer(&kbuf);
	if (ret)
		return ret;
	pi->purgatory_load_addr = kbuf.mem;

	unsigned long offset = 0;
	unsigned long bss_addr = kbuf.mem + buf_sz + bss_pad;
	for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
		if (!(sechdrs[i].sh_flags & SHF_ALLOC))
			continue;
		unsigned long align = max(sechdrs[i].sh_addralign, 1UL);
		if (sechdrs[i].sh_type != SHT_NOBITS) {
			offset = ALIGN(offset, align);
			void *dst = (char *)pi->purgatory_buf + offset;
			memcpy(dst, (const void *)sechdrs[i].sh_offset, sechdrs[i].sh_size);
			// From here sh_addr is the address the section will run at, while sh_offset is where
			// its bytes can be edited now. Relocation and symbol access rely on this split.
			sechdrs[i].sh_addr = kbuf.mem + offset;
			sechdrs[i].sh_offset = (unsigned long)dst;
			offset += sechdrs[i].sh_size;
		} else {
			// Bss gets only an address; its bytes are the part of the segment beyond bufsz.
			bss_addr = ALIGN(bss_addr, align);
			sechdrs[i].sh_addr = bss_addr;
			bss_addr += sechdrs[i].sh_size;
		}
	}

	// Without a matching executable section image->start is left as it was.
	if (entry_sidx != ~0UL)
		image->start = sechdrs[entry_sidx].sh_addr + entry_off;
	if (load_addr)
		*load_addr = pi->purgatory_load_addr;
	return 0;
}

// Walks the relocation sections and hands each to the architecture code. Must follow
// kexec_purgatory_place, which sets the final sh_addr and points sh_offset at the writable copy.
int kexec_apply_relocations(struct kimage *image)
{
	struct purgatory_info *pi = &image->purgatory_info;
	const Elf64_Ehdr *ehdr = pi->ehdr;
	Elf64_Shdr *sechdrs = pi->sechdrs;

	for (unsigned int i = 0; i < ehdr->e_shnum; i++) {
		if (sechdrs[i].sh_type != SHT_RELA && sechdrs[i].sh_type != SHT_REL)
			continue;
		if (sechdrs[i].sh_info >= ehdr->e_shnum || sechdrs[i].sh_link >= ehdr->e_shnum)
			return -ENOEXEC;
		// For a relocation section sh_info names the section to patch and sh_link the symbol table
		// to use.
		Elf64_Shdr *section = &sechdrs[sechdrs[i].sh_info];
		Elf64_Shdr *symtab = &sechdrs[sechdrs[i].sh_link];
		// A target that is not allocated, such as debug data, was never copied into the purgatory
		// buffer and needs no patching.
		if (!(section->sh_flags & SHF_ALLOC))
			continue;
		if (symtab->sh_link >= ehdr->e_shnum)
			continue;
		int ret = sechdrs[i].sh_type == SHT_RELA ? arch_kexec_apply_relocations_add(ehdr, sechdrs, i)
							  : arch_kexec_apply_relocations(ehdr, sechdrs, i);
		if (ret)
			return ret;
	}
	return 0;
}

} // namespace

// Fallback for SHT_REL sections: one that applies to an allocated section makes the whole
// purgatory load fail.
extern "C" int arch_kexec_apply_relocations(const Elf64_Ehdr *ehdr, Elf64_Shdr *sechdrs,
					    unsigned int relsec)
{
	pr_err("REL relocation unsupported.\n");
	return -ENOEXEC;
}

/* Loads the purgatory object held at obj (size bytes); the stored one by default. */
extern "C" int kexec_load_purgatory_object(struct kimage *image, const unsigned char *obj, unsigned long size,
					   unsigned long min, unsigned long max, int top_down,
					   unsigned long *load_addr)
{
	struct purgatory_info *pi = &image->purgatory_info;
	const Elf64_Ehdr *ehdr = (const Elf64_Ehdr *)obj;

	if (size == 0)
		return -EINVAL;
	if (size < sizeof(*ehdr))
		return -ENOEXEC;
	// Accepts only a relocatable x86-64 object whose section header table fits in size bytes.
	// Subtracting e_shoff, already known to be below size, avoids the overflow that adding it to
	// the table length could cause.
	if (memcmp(ehdr->e_ident, "\177ELF", 4) != 0 || ehdr->e_type != ET_REL || ehdr->e_machine != EM_X86_64 ||
	    ehdr->e_shentsize != sizeof(Elf64_Shdr) || ehdr->e_shoff >= size ||
	    (unsigned long)ehdr->e_shnum * sizeof(Elf64_Shdr) > size - ehdr->e_shoff)
		return -ENOEXEC;
	// Only a pointer is kept, and the symbol and string tables are also read in place, so obj must
	// outlive every later symbol lookup.
	pi->ehdr = ehdr;

	int ret = kexec_purgatory_setup_sechdrs(pi, obj, size);
	if (ret)
		return ret;
	ret = kexec_purgatory_place(pi, image, min, max, top_down, load_addr);
	if (ret)
		goto out;
	ret = kexec_apply_relocations(image);
	if (ret)
		goto out;
	return 0;
// Both pointers are cleared after freeing, so kimage_file_post_load_cleanup can run on the same
// image without freeing them twice, and symbol lookups return null.
out:
	vfree(pi->sechdrs);
	pi->sechdrs = nullptr;
	vfree(pi->purgatory_buf);
	pi->purgatory_buf = nullptr;
	return ret;
}

extern "C" int kexec_load_purgatory(struct kimage *image, unsigned long min, unsigned long max, int top_down,
				    unsigned long *load_addr)
{
	return kexec_load_purgatory_object(image, kexec_purgatory, kexec_purgatory_size, min, max, top_down,
					   load_addr);
}

// Copies a purgatory variable out of, or into, the purgatory buffer. A set has effect only before
// kimage_load_segment copies that buffer to its destination. The size must equal the symbol's
// exactly.
extern "C" int kexec_purgatory_get_set_symbol(struct kimage *image, const char *name, void *buf,
					      unsigned int size, bool get_value)
{
	struct purgatory_info *pi = &image->purgatory_info;
	const Elf64_Sym *sym = kexec_purgatory_find_symbol(pi, name);
	if (!sym)
		return -EINVAL;
	if (sym->st_size != size) {
		pr_err("symbol %s size mismatch: expected %lu actual %u\n", name, (unsigned long)sym->st_size, size);
		return -EINVAL;
	}
	Elf64_Shdr *sec = &pi->sechdrs[sym->st_shndx];
	// A bss section has an address but no bytes in the buffer, so there is nothing to read or
	// write.
	if (sec->sh_type == SHT_NOBITS) {
		pr_err("symbol %s is in a bss section. Cannot %s\n", name, get_value ? "get" : "set");
		return -EINVAL;
	}
	/* The variable must lie inside its section's contents. */
	if (sym->st_value > sec->sh_size || size > sec->sh_size - sym->st_value) {
		pr_err("symbol %s lies outside its section\n", name);
		return -EINVAL;
	}
	// In a relocatable object st_value is an offset within the section, not an address.
	char *sym_buf = (char *)sec->sh_offset + sym->st_value;
	if (get_value)
		memcpy(buf, sym_buf, size);
	else
		memcpy(sym_buf, buf, size);
	return 0;
}

// Gives the address the symbol will have in the new kernel's memory, not one to dereference now.
// Bss symbols work here because their sh_addr is assigned as well. Failure is an ERR_PTR, never
// null.
extern "C" void *kexec_purgatory_get_symbol_addr(struct kimage *image, const char *name)
{
	struct purgatory_info *pi = &image->purgatory_info;
	const Elf64_Sym *sym = kexec_purgatory_find_symbol(pi, name);
	if (!sym)
		return ERR_PTR(-EINVAL);
	return (void *)(pi->sechdrs[sym->st_shndx].sh_addr + sym->st_value);
}

/* ---- The digest ---- */

extern "C" int kexec_calculate_store_digests(struct kimage *image)
{
	struct purgatory_info *pi = &image->purgatory_info;
	// The full table is always written, so its size must match the purgatory's sha_regions symbol.
	// Entries past the last region stay zero.
	size_t sha_region_sz = KEXEC_SEGMENT_MAX * sizeof(struct kexec_sha_region);
	int ret = 0;

	struct kexec_sha_region *sha_regions = (struct kexec_sha_region *)vzalloc(sha_region_sz);
	u8 *digest = (u8 *)kzalloc(SHA256_DIGEST_SIZE, GFP_KERNEL);
	struct sha256_state *sctx = (struct sha256_state *)kzalloc(sizeof(*sctx), GFP_KERNEL);
	if (!sha_regions || !digest || !sctx) {
		ret = -ENOMEM;
		goto out;
	}

	sha256_init(sctx);
	// j trails i once the purgatory is skipped, which keeps sha_regions free of gaps and in the
	// order the data was hashed.
	for (unsigned long i = 0, j = 0; i < image->nr_segments; i++) {
		struct kexec_segment_k *ksegment = &image->segment[i];
		/* The purgatory's own buffer is not digested: it holds the digest. */
		if (ksegment->kbuf == pi->purgatory_buf)
			continue;
		sha256_update(sctx, (const u8 *)ksegment->kbuf, ksegment->bufsz);

		/* The zero-filled rest of the segment. */
		size_t nullsz = ksegment->memsz - ksegment->bufsz;
		// The zero page supplies at most PAGE_SIZE bytes per step. For bufsz 0x1234 and memsz
		// 0x3000, nullsz is 0x1dcc, hashed as 0x1000 and then 0xdcc bytes.
		while (nullsz) {
			size_t bytes = min_t(size_t, nullsz, PAGE_SIZE);
			sha256_update(sctx, (const u8 *)empty_zero_page, bytes);
			nullsz -= bytes;
		}
		sha_regions[j].start = ksegment->mem;
		sha_regions[j].len = ksegment->memsz;
		j++;
	}
	sha256_final(sctx, digest);

	// Fails with -EINVAL if no purgatory was loaded or it lacks the symbol, so every image loaded
	// from files needs one that defines both names.
	ret = kexec_purgatory_get_set_symbol(image, "sha256_digest", digest, SHA256_DIGEST_SIZE, false);
	if (ret)
		goto out;
	ret = kexec_purgatory_get_set_symbol(image, "sha_regions", sha_regions, (unsigned int)sha_region_sz, false);
out:
	kfree(sctx);
	kfree(digest);
	vfree(sha_regions);
	return ret;
}

/* ---- The load ---- */

extern "C" void kimage_file_post_load_cleanup(struct kimage *image)
{
	// Frees what was needed only while loading. It must wait until the segments are copied, since
	// they point into these buffers. Each pointer is cleared, which makes a repeated call
	// harmless.
	struct purgatory_info *pi = &image->purgatory_info;

	vfree(image->kernel_buf);
	image->kernel_buf = nullptr;
	vfree(image->initrd_buf);
	image->initrd_buf = nullptr;
	kfree(image->cmdline_buf);
	image->cmdline_buf = nullptr;
	vfree(pi->purgatory_buf);
	pi->purgatory_buf = nullptr;
	vfree(pi->sechdrs);
	pi->sechdrs = nullptr;

	// The architecture hook runs before the loader data is freed, so it can still use it.
	if (image->image_loader_data)
		arch_kimage_file_post_load_cleanup(image);
	kfree(image->image_loader_data);
	image->image_loader_data = nullptr;
}

namespace {

/* Steps after the files were read: probe, check, copy the command line, load. */
int kimage_file_prepare_segments(struct kimage *image, const char *cmdline, unsigned long cmdline_len)
{
	int ret = arch_kexec_kernel_image_probe(image, image->kernel_buf, image->kernel_buf_len);
	if (ret)
		return ret;

	/*
	 * Only a kernel whose signature its loader checked is loaded: the
	 * bzImage loader checks none, so it refuses every file.
	 */
	ret = arch_kexec_kernel_verify_sig(image, image->kernel_buf, image->kernel_buf_len);
	if (ret) {
		pr_debug("kernel signature verification failed.\n");
		return ret;
	}
	pr_debug("kernel signature verification successful.\n");

	// The image gets its own copy, as the caller frees the original. The length counts the closing
	// NUL: "quiet" is passed with cmdline_len 6.
	if (cmdline_len) {
		image->cmdline_buf = (char *)kzalloc(cmdline_len, GFP_KERNEL);
		if (!image->cmdline_buf)
			return -ENOMEM;
		memcpy(image->cmdline_buf, cmdline, cmdline_len);
		image->cmdline_buf_len = cmdline_len;
		if (image->cmdline_buf[cmdline_len - 1] != '\0')
			return -EINVAL;
	}

	void *ldata = arch_kexec_kernel_image_load(image);
	// An error pointer must not reach image_loader_data, which the cleanup would pass to kfree.
	if (IS_ERR(ldata))
		return (int)PTR_ERR(ldata);
	image->image_loader_data = ldata;
	return 0;
}

} // namespace

/*
 * The body of kexec_file_load once the files are in kernel memory (vmalloc
 * buffers the image takes over) and the command line in kernel memory too.
 * Called with kexec_mutex held.
 */
static int kexec_file_load_locked(void *kernel, unsigned long kernel_len, void *initrd, unsigned long initrd_len,
				  const char *cmdline, unsigned long cmdline_len, unsigned long flags)
{
	struct kimage **dest_image = &kexec_image;
	struct kimage *image = nullptr;
	int ret;

	lockdep_assert_held(&kexec_mutex);

	if (flags & KEXEC_FILE_ON_CRASH) {
		dest_image = &kexec_crash_image;
		if (kexec_crash_image)
			arch_kexec_unprotect_crashkres();
	}

	if (flags & KEXEC_FILE_UNLOAD) {
		vfree(kernel);
		vfree(initrd);
		kexec_install_image(dest_image, nullptr);
		return 0;
	}

	/* The new crash image is written over the old one's memory. */
	if (flags & KEXEC_FILE_ON_CRASH)
		kexec_install_image(&kexec_crash_image, nullptr);

	// Until the buffers are stored in the image, each exit has to free them by hand; afterwards
	// out_free leaves them to kimage_free.
	image = do_kimage_alloc_init();
	if (!image) {
		vfree(kernel);
		vfree(initrd);
		ret = -ENOMEM;
		goto out;
	}
	// kexec_add_buffer refuses images without this flag, so it has to be set before the loader
	// runs.
	image->file_mode = 1;
	if (flags & KEXEC_FILE_ON_CRASH) {
		image->control_page = crashk_res.start;
		image->type = KEXEC_TYPE_CRASH;
	}
	image->kernel_buf = kernel;
	image->kernel_buf_len = kernel_len;
	image->initrd_buf = initrd;
	image->initrd_buf_len = initrd_len;

	ret = kimage_file_prepare_segments(image, cmdline, cmdline_len);
	if (ret)
		goto out_free;

	ret = sanity_check_segment_list(image);
	if (ret)
		goto out_free;

	ret = -ENOMEM;
	image->control_code_page = kimage_alloc_control_pages(image, 1);
	if (!image->control_code_page) {
		pr_err("Could not allocate control_code_buffer\n");
		goto out_free;
	}
	if (image->type == KEXEC_TYPE_DEFAULT) {
		image->swap_page = kimage_alloc_control_pages(image, 0);
		if (!image->swap_page) {
			pr_err("Could not allocate swap buffer\n");
			goto out_free;
		}
	}

	ret = machine_kexec_prepare(image);
	if (ret)
		goto out_free;

	// Has to come after the last segment is added and before the loop below, which copies the
	// purgatory buffer, digest included, to its destination.
	ret = kexec_calculate_store_digests(image);
	if (ret)
		goto out_free;

	for (unsigned long i = 0; i < image->nr_segments; i++) {
		struct kexec_segment_k *ksegment = &image->segment[i];
		pr_debug("Loading segment %d: buf=0x%p bufsz=0x%zx mem=0x%lx memsz=0x%zx\n", (int)i, ksegment->kbuf,
			 ksegment->bufsz, ksegment->mem, ksegment->memsz);
		ret = kimage_load_segment(image, ksegment);
		if (ret)
			goto out_free;
	}
	kimage_terminate(image);
	kimage_file_post_load_cleanup(image);
	// Publishes the finished image and takes back the previous one, so the kimage_free below
	// releases the old image on success and the unfinished one on failure. ret is 0 here. An
	// earlier default image stays installed until this point.
	image = __atomic_exchange_n(dest_image, image, __ATOMIC_SEQ_CST);
out_free:
	kimage_free(image);
out:
	if ((flags & KEXEC_FILE_ON_CRASH) && kexec_crash_image)
		arch_kexec_protect_crashkres();
	return ret;
}

// Takes ownership of kernel and initrd on every path, including the early errors; cmdline remains
// the caller's. A load already in progress gives -EBUSY instead of a wait.
extern "C" int kexec_file_load_buffers(void *kernel, unsigned long kernel_len, void *initrd, unsigned long initrd_len,
				       const char *cmdline, unsigned long cmdline_len, unsigned long flags)
{
	if (flags & ~(unsigned long)(KEXEC_FILE_UNLOAD | KEXEC_FILE_ON_CRASH | KEXEC_FILE_NO_INITRAMFS)) {
		vfree(kernel);
		vfree(initrd);
		return -EINVAL;
	}
	if (!kexec_trylock()) {
		vfree(kernel);
		vfree(initrd);
		return -EBUSY;
	}
	int ret = kexec_file_load_locked(kernel, kernel_len, initrd, initrd_len, cmdline, cmdline_len, flags);
	kexec_unlock();
	return ret;
}

/*
 * kexec_file_load: the kernel (and, unless KEXEC_FILE_NO_INITRAMFS, the
 * initial RAM disk) are read whole from their descriptors, the command line
 * copied in, and the image loaded as kexec_file_load_buffers() does.
 */
SYSCALL_DEFINE5(kexec_file_load, int, kernel_fd, int, initrd_fd, unsigned long, cmdline_len,
		const char __user *, cmdline_ptr, unsigned long, flags)
{
	void *kernel = nullptr, *initrd = nullptr;
	loff_t kernel_len = 0, initrd_len = 0;
	char *cmdline = nullptr;
	int ret;

	if (!ns_capable(&init_user_ns, CAP_SYS_BOOT) || kexec_load_disabled)
		return -EPERM;
	if (flags & ~(unsigned long)(KEXEC_FILE_UNLOAD | KEXEC_FILE_ON_CRASH | KEXEC_FILE_NO_INITRAMFS))
		return -EINVAL;
	// Unloading reads no files, so both descriptors and the command line are ignored.
	if (flags & KEXEC_FILE_UNLOAD)
		return kexec_file_load_buffers(nullptr, 0, nullptr, 0, nullptr, 0, flags);

	ret = kernel_read_file_from_fd(kernel_fd, &kernel, &kernel_len, INT_MAX, READING_KEXEC_IMAGE);
	if (ret)
		return ret;
	if (!(flags & KEXEC_FILE_NO_INITRAMFS)) {
		ret = kernel_read_file_from_fd(initrd_fd, &initrd, &initrd_len, INT_MAX, READING_KEXEC_INITRAMFS);
		if (ret)
			goto out_free;
	}
	if (cmdline_len) {
		/* The length is the caller's: one no allocation can hold is -ENOMEM, not a warning. */
		cmdline = (char *)kzalloc(cmdline_len, GFP_KERNEL | __GFP_NOWARN);
		ret = -ENOMEM;
		if (!cmdline)
			goto out_free;
		ret = -EFAULT;
		if (copy_from_user(cmdline, cmdline_ptr, cmdline_len))
			goto out_free;
	}
	/* The buffers are the image's from here on, whatever the outcome. */
	ret = kexec_file_load_buffers(kernel, (unsigned long)kernel_len, initrd, (unsigned long)initrd_len, cmdline,
				      cmdline_len, flags);
	// The image made its own copy, so this one can go whether or not the load succeeded.
	kfree(cmdline);
	return ret;

// Only for failures before the hand-over to kexec_file_load_buffers; jumping here after it would
// free both buffers twice.
out_free:
	kfree(cmdline);
	vfree(kernel);
	vfree(initrd);
	return ret;
}
