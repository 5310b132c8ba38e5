/*
 * /proc/vmcore: in a kernel started by a crash, the crashed kernel's memory
 * as an ELF core file. The crashed kernel's loader left an ELF header in
 * the old memory; at start-up it is copied in, its note segments (one per
 * processor and the vmcoreinfo note) are merged into one, and the loadable
 * ranges get page-aligned file offsets after the notes. Reads and mappings
 * then serve the headers and notes from kernel buffers and the memory
 * straight from the old frames.
 */
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/kexec.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include <varno/vmalloc.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mm_fault.h>
#include <varno/mm_tables.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/compiler.h>
#include <uapi/varno/elf.h>
#include <asm/page.h>
#include "internal.h"
#include <varno/crash_dump.h>

namespace {

/* One loadable range of the old memory and where it starts in the file. */
struct vmcore {
	struct list_head list;
	u64 paddr;
	u64 size;
	loff_t offset;
};

constinit LIST_HEAD(vmcore_list);
char *elfcorebuf;
size_t elfcorebuf_sz;
size_t elfcorebuf_sz_orig;
char *elfnotes_buf;
size_t elfnotes_sz;
u64 vmcore_size;
struct proc_dir_entry *proc_vmcore;
int (*oldmem_pfn_is_ram)(unsigned long pfn);

bool pfn_is_ram(unsigned long pfn)
{
	int (*fn)(unsigned long) = READ_ONCE(oldmem_pfn_is_ram);
	/* Without a hook every frame counts as memory. */
	return !fn || fn(pfn) != 0;
}

unsigned int order_of(size_t size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

} // namespace

extern "C" ssize_t read_from_oldmem(char *buf, size_t count, u64 *ppos, int userbuf)
{
	unsigned long pfn, offset;
	size_t nr_bytes;
	ssize_t read = 0;

	if (!count)
		return 0;
	offset = (unsigned long)(*ppos % PAGE_SIZE);
	pfn = (unsigned long)(*ppos / PAGE_SIZE);

	do {
		nr_bytes = count > PAGE_SIZE - offset ? PAGE_SIZE - offset : count;
		ssize_t tmp;
		if (!pfn_is_ram(pfn)) {
			/* Not memory in the old system: zeros. */
			if (userbuf) {
				if (clear_user((char __user *)buf, nr_bytes))
					return -EFAULT;
			} else {
				memset(buf, 0, nr_bytes);
			}
			tmp = (ssize_t)nr_bytes;
		} else {
			tmp = copy_oldmem_page(pfn, buf, nr_bytes, offset, userbuf);
			if (tmp < 0)
				return tmp;
		}
		*ppos += (u64)nr_bytes;
		count -= nr_bytes;
		buf += nr_bytes;
		read += (ssize_t)nr_bytes;
		++pfn;
		offset = 0;
	} while (count);
	return read;
}

extern "C" int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn))
{
	if (oldmem_pfn_is_ram)
		return -EBUSY;
	oldmem_pfn_is_ram = fn;
	return 0;
}

extern "C" void unregister_oldmem_pfn_is_ram(void)
{
	oldmem_pfn_is_ram = nullptr;
	smp_wmb();
}

/* The header area of the old memory, read into a kernel buffer. */
extern "C" ssize_t elfcorehdr_read(char *buf, size_t count, u64 *ppos)
{
	return read_from_oldmem(buf, count, ppos, 0);
}

extern "C" ssize_t elfcorehdr_read_notes(char *buf, size_t count, u64 *ppos)
{
	return read_from_oldmem(buf, count, ppos, 0);
}

namespace {

int copy_to(void *target, const void *src, size_t size, int userbuf)
{
	if (userbuf) {
		if (copy_to_user((char __user *)target, src, size))
			return -EFAULT;
	} else {
		memcpy(target, src, size);
	}
	return 0;
}

ssize_t __read_vmcore(char *buffer, size_t buflen, loff_t *fpos, int userbuf)
{
	ssize_t acc = 0, tmp;
	size_t tsz;
	u64 start;
	struct vmcore *m;

	if (buflen == 0 || (u64)*fpos >= vmcore_size)
		return 0;
	if (buflen > vmcore_size - (u64)*fpos)
		buflen = (size_t)(vmcore_size - (u64)*fpos);

	/* The headers. */
	if ((size_t)*fpos < elfcorebuf_sz) {
		tsz = elfcorebuf_sz - (size_t)*fpos;
		if (tsz > buflen)
			tsz = buflen;
		if (copy_to(buffer, elfcorebuf + *fpos, tsz, userbuf))
			return -EFAULT;
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (buflen == 0)
			return acc;
	}

	/* The merged notes. */
	if ((size_t)*fpos < elfcorebuf_sz + elfnotes_sz) {
		tsz = elfcorebuf_sz + elfnotes_sz - (size_t)*fpos;
		if (tsz > buflen)
			tsz = buflen;
		if (copy_to(buffer, elfnotes_buf + *fpos - elfcorebuf_sz, tsz, userbuf))
			return -EFAULT;
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (buflen == 0)
			return acc;
	}

	list_for_each_entry(m, &vmcore_list, list) {
		if (*fpos < m->offset + (loff_t)m->size) {
			u64 left = (u64)(m->offset + (loff_t)m->size - *fpos);
			tsz = left < buflen ? (size_t)left : buflen;
			start = m->paddr + (u64)(*fpos - m->offset);
			tmp = read_from_oldmem(buffer, tsz, &start, userbuf);
			if (tmp < 0)
				return tmp;
			buflen -= tsz;
			*fpos += (loff_t)tsz;
			buffer += tsz;
			acc += (ssize_t)tsz;
			if (buflen == 0)
				return acc;
		}
	}
	return acc;
}

ssize_t read_vmcore(struct file *, char __user *buffer, size_t buflen, loff_t *fpos)
{
	return __read_vmcore(buffer, buflen, fpos, 1);
}

int mmap_vmcore_fault(struct vm_area_struct *, struct vm_fault *)
{
	/* Every page is mapped when the file is mapped. */
	return VM_FAULT_SIGBUS;
}

constinit const struct vm_operations_struct vmcore_mmap_ops = {
	.fault = mmap_vmcore_fault,
};

/* Maps size bytes of old frames at pfn, zero frames where the hook says "not memory". */
int remap_oldmem_pfn_checked(struct vm_area_struct *vma, unsigned long from, unsigned long pfn,
			     unsigned long size, pgprot_t prot)
{
	unsigned long pos_start = pfn, pos_end = pfn + (size >> PAGE_SHIFT), pos;
	unsigned long map_start = from;

	for (pos = pos_start; pos < pos_end; ++pos) {
		if (pfn_is_ram(pos))
			continue;
		if (pos > pos_start) {
			unsigned long len = (pos - pos_start) << PAGE_SHIFT;
			if (remap_oldmem_pfn_range(vma, map_start, pos_start, len, prot))
				return -EAGAIN;
			map_start += len;
		}
		if (remap_oldmem_pfn_range(vma, map_start, zero_pfn, PAGE_SIZE, prot))
			return -EAGAIN;
		map_start += PAGE_SIZE;
		pos_start = pos + 1;
	}
	if (pos > pos_start &&
	    remap_oldmem_pfn_range(vma, map_start, pos_start, (pos - pos_start) << PAGE_SHIFT, prot))
		return -EAGAIN;
	return 0;
}

int mmap_vmcore(struct file *, struct vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;
	u64 start, len, tsz;
	struct vmcore *m;

	start = (u64)vma->vm_pgoff << PAGE_SHIFT;
	/* Compared without forming start + size: a page offset near the top would wrap it. */
	if (start >= vmcore_size || size > vmcore_size - start)
		return -EINVAL;
	if (vma->vm_flags & (VM_WRITE | VM_EXEC))
		return -EPERM;

	vma->vm_flags &= ~(VM_MAYWRITE | VM_MAYEXEC);
	vma->vm_flags |= VM_MIXEDMAP;
	vma->vm_ops = &vmcore_mmap_ops;

	len = 0;
	if (start < elfcorebuf_sz) {
		tsz = elfcorebuf_sz - start;
		if (tsz > size)
			tsz = size;
		u64 pfn = __pa(elfcorebuf + start) >> PAGE_SHIFT;
		if (remap_pfn_range(vma, vma->vm_start, (unsigned long)pfn, (unsigned long)tsz, vma->vm_page_prot))
			return -EAGAIN;
		size -= tsz;
		start += tsz;
		len += tsz;
		if (size == 0)
			return 0;
	}

	if (start < elfcorebuf_sz + elfnotes_sz) {
		tsz = elfcorebuf_sz + elfnotes_sz - start;
		if (tsz > size)
			tsz = size;
		for (u64 done = 0; done < tsz; done += PAGE_SIZE) {
			void *kaddr = elfnotes_buf + start - elfcorebuf_sz + done;
			if (remap_pfn_range(vma, vma->vm_start + (unsigned long)(len + done),
					    vmalloc_to_pfn(kaddr), PAGE_SIZE, vma->vm_page_prot))
				goto fail;
		}
		size -= tsz;
		start += tsz;
		len += tsz;
		if (size == 0)
			return 0;
	}

	list_for_each_entry(m, &vmcore_list, list) {
		if (start < (u64)m->offset + m->size) {
			u64 paddr;
			tsz = (u64)m->offset + m->size - start;
			if (tsz > size)
				tsz = size;
			paddr = m->paddr + start - (u64)m->offset;
			if (remap_oldmem_pfn_checked(vma, vma->vm_start + (unsigned long)len,
						     (unsigned long)(paddr >> PAGE_SHIFT), (unsigned long)tsz,
						     vma->vm_page_prot))
				goto fail;
			size -= tsz;
			start += tsz;
			len += tsz;
			if (size == 0)
				return 0;
		}
	}
	return 0;
fail:
	zap_vma_ptes(vma, vma->vm_start, (unsigned long)len);
	return -EAGAIN;
}

constinit const struct file_operations proc_vmcore_operations = {
	.llseek = default_llseek,
	.read = read_vmcore,
	.mmap = mmap_vmcore,
};

struct vmcore *get_new_element(void)
{
	return static_cast<struct vmcore *>(kzalloc(sizeof(struct vmcore), GFP_KERNEL));
}

/* The sizes of the two ELF classes. */
struct Elf64Kind {
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	static constexpr unsigned char CLASS = ELFCLASS64;
};
struct Elf32Kind {
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	static constexpr unsigned char CLASS = ELFCLASS32;
};

constexpr size_t NOTE_HDR_SIZE = 12;

/* The size of the notes the segment really holds, at most its memory size. */
template <typename K>
int trim_note_segment(typename K::Phdr *phdr, u64 *size_out)
{
	u64 max_sz = phdr->p_memsz, real_sz = 0;
	char *notes = static_cast<char *>(kmalloc((size_t)max_sz, GFP_KERNEL));
	if (!notes)
		return -ENOMEM;
	u64 offset = phdr->p_offset;
	ssize_t rc = elfcorehdr_read_notes(notes, (size_t)max_sz, &offset);
	if (rc < 0) {
		kfree(notes);
		return (int)rc;
	}
	char *p = notes;
	while (p + NOTE_HDR_SIZE <= notes + max_sz) {
		Elf32_Nhdr *nhdr = reinterpret_cast<Elf32_Nhdr *>(p);
		if (nhdr->n_namesz == 0)
			break;
		u64 sz = NOTE_HDR_SIZE + ((nhdr->n_namesz + 3ULL) & ~3ULL) + ((nhdr->n_descsz + 3ULL) & ~3ULL);
		if (real_sz + sz > max_sz) {
			pr_warn("Warning: Exceeded p_memsz, dropping PT_NOTE entry n_namesz=0x%x, n_descsz=0x%x\n",
				nhdr->n_namesz, nhdr->n_descsz);
			break;
		}
		real_sz += sz;
		p += sz;
	}
	kfree(notes);
	phdr->p_memsz = real_sz;
	if (real_sz == 0)
		pr_warn("Warning: Zero PT_NOTE entries found\n");
	*size_out = real_sz;
	return 0;
}

template <typename K>
int merge_note_headers(char *elfptr, size_t *elfsz, char **notes_buf, size_t *notes_sz)
{
	typename K::Ehdr *ehdr_ptr = reinterpret_cast<typename K::Ehdr *>(elfptr);
	typename K::Phdr *phdr_ptr = reinterpret_cast<typename K::Phdr *>(ehdr_ptr + 1);
	typename K::Phdr phdr;
	int nr_ptnote = 0;
	u64 phdr_sz = 0;

	/* Trim every note segment and add them up. */
	for (int i = 0; i < ehdr_ptr->e_phnum; i++) {
		if (phdr_ptr[i].p_type != PT_NOTE)
			continue;
		u64 sz = 0;
		int rc = trim_note_segment<K>(&phdr_ptr[i], &sz);
		if (rc < 0)
			return rc;
		nr_ptnote++;
		phdr_sz += sz;
	}
	/*
	 * The merged note header takes the first note header's place; a table
	 * without one has no slot for it and is malformed, not short of memory.
	 */
	if (nr_ptnote == 0)
		return -EINVAL;

	*notes_sz = PAGE_ALIGN((size_t)phdr_sz);
	*notes_buf = static_cast<char *>(vmalloc_user(*notes_sz));
	if (!*notes_buf)
		return -ENOMEM;

	/* Copy them back to back. */
	char *p = *notes_buf;
	for (int i = 0; i < ehdr_ptr->e_phnum; i++) {
		if (phdr_ptr[i].p_type != PT_NOTE)
			continue;
		u64 offset = phdr_ptr[i].p_offset;
		ssize_t rc = elfcorehdr_read_notes(p, (size_t)phdr_ptr[i].p_memsz, &offset);
		if (rc < 0)
			return (int)rc;
		p += phdr_ptr[i].p_memsz;
	}

	/* One merged note header first; the other note headers go. */
	size_t note_off = sizeof(typename K::Ehdr) +
			  ((size_t)ehdr_ptr->e_phnum - (size_t)nr_ptnote + 1) * sizeof(typename K::Phdr);
	memset(&phdr, 0, sizeof(phdr));
	phdr.p_type = PT_NOTE;
	phdr.p_flags = 0;
	phdr.p_offset = (decltype(phdr.p_offset))PAGE_ALIGN(note_off);
	phdr.p_vaddr = phdr.p_paddr = 0;
	phdr.p_filesz = phdr.p_memsz = (decltype(phdr.p_filesz))phdr_sz;
	phdr.p_align = 0;

	char *tmp = elfptr + sizeof(typename K::Ehdr);
	memcpy(tmp, &phdr, sizeof(phdr));
	tmp += sizeof(phdr);

	size_t i = (size_t)(nr_ptnote - 1) * sizeof(typename K::Phdr);
	*elfsz = *elfsz - i;
	memmove(tmp, tmp + i, *elfsz - sizeof(typename K::Ehdr) - sizeof(typename K::Phdr));
	memset(elfptr + *elfsz, 0, i);
	*elfsz = PAGE_ALIGN(*elfsz);

	ehdr_ptr->e_phnum = (decltype(ehdr_ptr->e_phnum))(ehdr_ptr->e_phnum - nr_ptnote + 1);
	return 0;
}

template <typename K>
int process_ptload_program_headers(char *elfptr, size_t elfsz, size_t elfnotes_size, struct list_head *vc_list)
{
	typename K::Ehdr *ehdr_ptr = reinterpret_cast<typename K::Ehdr *>(elfptr);
	typename K::Phdr *phdr_ptr = reinterpret_cast<typename K::Phdr *>(ehdr_ptr + 1);
	loff_t vmcore_off = (loff_t)(elfsz + elfnotes_size);

	for (int i = 0; i < ehdr_ptr->e_phnum; i++, phdr_ptr++) {
		if (phdr_ptr->p_type != PT_LOAD)
			continue;
		u64 paddr = phdr_ptr->p_offset;
		/*
		 * Range and file offset come from the old memory: one that runs past
		 * the top of the address space or pushes the file size beyond what a
		 * file offset holds would wrap the offsets the reads compare.
		 */
		if (paddr > ~0ULL - PAGE_SIZE || phdr_ptr->p_memsz > ~0ULL - PAGE_SIZE - paddr)
			return -EINVAL;
		u64 start = paddr & PAGE_MASK;
		u64 end = PAGE_ALIGN(paddr + phdr_ptr->p_memsz);
		u64 size = end - start;
		if (size > (u64)LLONG_MAX - (u64)vmcore_off)
			return -EINVAL;

		struct vmcore *new_entry = get_new_element();
		if (!new_entry)
			return -ENOMEM;
		new_entry->paddr = start;
		new_entry->size = size;
		new_entry->offset = vmcore_off;
		list_add_tail(&new_entry->list, vc_list);

		phdr_ptr->p_offset = (decltype(phdr_ptr->p_offset))(vmcore_off + (loff_t)(paddr - start));
		vmcore_off += (loff_t)size;
	}
	return 0;
}

void free_elfcorebuf(void)
{
	free_pages((unsigned long)elfcorebuf, order_of(elfcorebuf_sz_orig));
	elfcorebuf = nullptr;
	vfree(elfnotes_buf);
	elfnotes_buf = nullptr;
}

template <typename K>
int parse_crash_elf_headers_kind(void)
{
	typename K::Ehdr ehdr;
	u64 addr = elfcorehdr_addr;
	ssize_t rc = elfcorehdr_read(reinterpret_cast<char *>(&ehdr), sizeof(ehdr), &addr);
	if (rc < 0)
		return (int)rc;

	if (memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_type != ET_CORE ||
	    ehdr.e_machine != EM_X86_64 || ehdr.e_ident[EI_CLASS] != K::CLASS ||
	    ehdr.e_ident[EI_VERSION] != EV_CURRENT || ehdr.e_version != EV_CURRENT ||
	    ehdr.e_ehsize != sizeof(typename K::Ehdr) || ehdr.e_phentsize != sizeof(typename K::Phdr) ||
	    ehdr.e_phnum == 0) {
		pr_warn("Warning: Core image elf header is not sane\n");
		return -EINVAL;
	}

	elfcorebuf_sz_orig = sizeof(typename K::Ehdr) + (size_t)ehdr.e_phnum * sizeof(typename K::Phdr);
	elfcorebuf_sz = elfcorebuf_sz_orig;
	elfcorebuf = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, order_of(elfcorebuf_sz_orig)));
	if (!elfcorebuf)
		return -ENOMEM;
	addr = elfcorehdr_addr;
	rc = elfcorehdr_read(elfcorebuf, elfcorebuf_sz_orig, &addr);
	if (rc < 0)
		goto fail;

	rc = merge_note_headers<K>(elfcorebuf, &elfcorebuf_sz, &elfnotes_buf, &elfnotes_sz);
	if (rc)
		goto fail;
	rc = process_ptload_program_headers<K>(elfcorebuf, elfcorebuf_sz, elfnotes_sz, &vmcore_list);
	if (rc)
		goto fail;
	{
		struct vmcore *m;
		vmcore_size = elfcorebuf_sz + elfnotes_sz;
		list_for_each_entry(m, &vmcore_list, list)
			vmcore_size += m->size;
	}
	return 0;
fail:
	free_elfcorebuf();
	return (int)rc;
}

} // namespace

extern "C" int parse_crash_elf_headers(void)
{
	unsigned char e_ident[EI_NIDENT];
	u64 addr = elfcorehdr_addr;
	ssize_t rc = elfcorehdr_read(reinterpret_cast<char *>(e_ident), EI_NIDENT, &addr);
	if (rc < 0)
		return (int)rc;
	if (memcmp(e_ident, ELFMAG, SELFMAG) != 0) {
		pr_warn("Warning: Core image elf header not found\n");
		return -EINVAL;
	}
	if (e_ident[EI_CLASS] == ELFCLASS64)
		return parse_crash_elf_headers_kind<Elf64Kind>();
	if (e_ident[EI_CLASS] == ELFCLASS32)
		return parse_crash_elf_headers_kind<Elf32Kind>();
	pr_warn("Warning: Core image elf header is not sane\n");
	return -EINVAL;
}

namespace {

void free_vmcore_list(void)
{
	while (!list_empty(&vmcore_list)) {
		struct vmcore *m = list_first_entry(&vmcore_list, struct vmcore, list);
		list_del(&m->list);
		kfree(m);
	}
}

int __init vmcore_init(void)
{
	if (elfcorehdr_addr == ELFCORE_ADDR_MAX || elfcorehdr_addr == ELFCORE_ADDR_ERR)
		return 0;
	int rc = parse_crash_elf_headers();
	if (rc) {
		free_vmcore_list();
		pr_warn("Kdump: vmcore not initialized\n");
		return rc;
	}
	elfcorehdr_addr = ELFCORE_ADDR_ERR;
	proc_vmcore = proc_create("vmcore", 0400, nullptr, &proc_vmcore_operations);
	if (proc_vmcore)
		proc_vmcore->size = (loff_t)vmcore_size;
	return 0;
}
fs_initcall(vmcore_init);

} // namespace

extern "C" int remap_oldmem_pfn_range(struct vm_area_struct *vma, unsigned long from, unsigned long pfn,
					     unsigned long size, pgprot_t prot)
{
	return remap_pfn_range(vma, from, pfn, size, prot);
}

extern "C" void vmcore_cleanup(void)
{
	if (proc_vmcore) {
		proc_remove(proc_vmcore);
		proc_vmcore = nullptr;
	}
	free_vmcore_list();
	free_elfcorebuf();
}
