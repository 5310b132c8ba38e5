/*
 * /proc/kcore: the running kernel's memory as an ELF core file. The header
 * (an ELF header, a note segment and one loadable segment per region) is
 * built afresh for every read of it; after it, the file offset is the
 * kernel virtual address modulo 2^47, so a reader finds a region at the
 * offset its segment names. Memory outside every region, or not mapped,
 * reads as zeros. The RAM regions are rebuilt at the first open after
 * memory came on or went off line.
 */
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include <varno/kcore.h>
#include <varno/list.h>
#include <varno/rwlock.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/memory.h>
#include <varno/notifier.h>
#include <varno/ioport.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <uapi/varno/elf.h>
#include <asm/setup.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64.h>
#include <asm/current.h>
#include "internal.h"

namespace {

constinit LIST_HEAD(kclist_head);
constinit DEFINE_RWLOCK(kclist_lock);
int kcore_need_update = 1;
/* Counts hot-plug events, so that an update whose scan ran before one leaves the flag set. */
unsigned long kcore_ram_events;
struct proc_dir_entry *proc_root_kcore;

constexpr unsigned long KCORE_ADDR_MASK = (1UL << 47) - 1;
constexpr size_t PRSTATUS_SIZE = 336;
constexpr size_t PRPSINFO_SIZE = 136;
constexpr size_t NOTE_NAME_SIZE = 8; /* "CORE" and its NUL, padded to 4 */

struct kcore_prpsinfo {
	char pr_state, pr_sname, pr_zomb, pr_nice;
	u64 pr_flag;
	u32 pr_uid, pr_gid;
	s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[80];
};
static_assert(sizeof(kcore_prpsinfo) == PRPSINFO_SIZE);

struct memelfnote {
	const char *name;
	int type;
	unsigned int datasz;
	const void *data;
};

constexpr size_t roundup4(size_t n) { return (n + 3) & ~(size_t)3; }

size_t notesize(const struct memelfnote *en)
{
	return sizeof(Elf64_Nhdr) + roundup4(strlen(en->name) + 1) + roundup4(en->datasz);
}

char *storenote(const struct memelfnote *men, char *bufp)
{
	Elf64_Nhdr en;
	en.n_namesz = (Elf64_Word)(strlen(men->name) + 1);
	en.n_descsz = men->datasz;
	en.n_type = (Elf64_Word)men->type;
	memcpy(bufp, &en, sizeof(en));
	bufp += sizeof(en);
	memcpy(bufp, men->name, en.n_namesz);
	bufp += roundup4(en.n_namesz);
	memcpy(bufp, men->data, men->datasz);
	bufp += roundup4(men->datasz);
	return bufp;
}

unsigned long kc_offset(unsigned long addr) { return addr & KCORE_ADDR_MASK; }
unsigned long kc_addr(unsigned long offset) { return offset | ~KCORE_ADDR_MASK; }

} // namespace

extern "C" void kclist_add(struct kcore_list *new_entry, void *addr, size_t size, int type)
{
	new_entry->addr = (unsigned long)addr;
	new_entry->size = size;
	new_entry->type = type;
	write_lock(&kclist_lock);
	list_add_tail(&new_entry->list, &kclist_head);
	write_unlock(&kclist_lock);
}

/* The file size; the header's program-header count and size. Called with kclist_lock held. */
extern "C" size_t get_kcore_size(int *nphdr, size_t *elf_buflen)
{
	size_t try_size, size = 0;
	struct kcore_list *m;

	*nphdr = 1; /* the note segment */
	list_for_each_entry(m, &kclist_head, list) {
		try_size = kc_offset(m->addr) + m->size;
		if (try_size > size)
			size = try_size;
		*nphdr = *nphdr + 1;
	}
	*elf_buflen = sizeof(Elf64_Ehdr) + ((size_t)*nphdr + 2) * sizeof(Elf64_Phdr) +
		      3 * (sizeof(Elf64_Nhdr) + NOTE_NAME_SIZE) + PRSTATUS_SIZE + PRPSINFO_SIZE + roundup4(sizeof(struct task_struct));
	*elf_buflen = PAGE_ALIGN(*elf_buflen);
	return size + *elf_buflen;
}

/* The header image into bufp (dataoff bytes, zeroed). Called with kclist_lock held. */
extern "C" void elf_kcore_store_hdr(char *bufp, int nphdr, size_t dataoff)
{
	static char prstatus[PRSTATUS_SIZE];
	struct kcore_prpsinfo prpsinfo;
	size_t offset = 0;
	struct kcore_list *m;

	Elf64_Ehdr *elf = reinterpret_cast<Elf64_Ehdr *>(bufp);
	bufp += sizeof(Elf64_Ehdr);
	offset += sizeof(Elf64_Ehdr);
	memcpy(elf->e_ident, ELFMAG, SELFMAG);
	elf->e_ident[EI_CLASS] = ELFCLASS64;
	elf->e_ident[EI_DATA] = ELFDATA2LSB;
	elf->e_ident[EI_VERSION] = EV_CURRENT;
	elf->e_ident[EI_OSABI] = 0;
	memset(elf->e_ident + EI_OSABI + 1, 0, EI_NIDENT - EI_OSABI - 1);
	elf->e_type = ET_CORE;
	elf->e_machine = EM_X86_64;
	elf->e_version = EV_CURRENT;
	elf->e_entry = 0;
	elf->e_phoff = sizeof(Elf64_Ehdr);
	elf->e_shoff = 0;
	elf->e_flags = 0;
	elf->e_ehsize = sizeof(Elf64_Ehdr);
	elf->e_phentsize = sizeof(Elf64_Phdr);
	elf->e_phnum = (Elf64_Half)nphdr;
	elf->e_shentsize = 0;
	elf->e_shnum = 0;
	elf->e_shstrndx = 0;

	Elf64_Phdr *nhdr = reinterpret_cast<Elf64_Phdr *>(bufp);
	bufp += sizeof(Elf64_Phdr);
	offset += sizeof(Elf64_Phdr);
	nhdr->p_type = PT_NOTE;
	nhdr->p_offset = 0;
	nhdr->p_vaddr = 0;
	nhdr->p_paddr = 0;
	nhdr->p_filesz = 0;
	nhdr->p_memsz = 0;
	nhdr->p_flags = 0;
	nhdr->p_align = 0;

	list_for_each_entry(m, &kclist_head, list) {
		Elf64_Phdr *phdr = reinterpret_cast<Elf64_Phdr *>(bufp);
		bufp += sizeof(Elf64_Phdr);
		offset += sizeof(Elf64_Phdr);
		phdr->p_type = PT_LOAD;
		phdr->p_flags = PF_R | PF_W | PF_X;
		phdr->p_offset = kc_offset(m->addr) + dataoff;
		phdr->p_vaddr = m->addr;
		phdr->p_paddr = 0;
		phdr->p_filesz = phdr->p_memsz = m->size;
		phdr->p_align = PAGE_SIZE;
	}

	/* The notes: process status (empty), process information, the reader's task record. */
	nhdr->p_offset = offset;

	struct memelfnote notes[3];
	memset(prstatus, 0, sizeof(prstatus));
	notes[0] = { "CORE", NT_PRSTATUS, (unsigned int)PRSTATUS_SIZE, prstatus };

	memset(&prpsinfo, 0, sizeof(prpsinfo));
	prpsinfo.pr_state = 0;
	prpsinfo.pr_sname = 'R';
	prpsinfo.pr_zomb = 0;
	strcpy(prpsinfo.pr_fname, "kernimg");
	if (saved_command_line)
		strlcpy(prpsinfo.pr_psargs, saved_command_line, sizeof(prpsinfo.pr_psargs));
	notes[1] = { "CORE", NT_PRPSINFO, (unsigned int)PRPSINFO_SIZE, &prpsinfo };
	notes[2] = { "CORE", NT_TASKSTRUCT, (unsigned int)roundup4(sizeof(struct task_struct)), current };

	for (const struct memelfnote &n : notes) {
		nhdr->p_filesz += notesize(&n);
		bufp = storenote(&n, bufp);
	}
}

namespace {

int kclist_add_private(unsigned long pfn, unsigned long nr_pages, void *arg)
{
	struct list_head *head = static_cast<struct list_head *>(arg);
	struct kcore_list *ent =
		static_cast<struct kcore_list *>(kmalloc(sizeof(*ent), GFP_KERNEL));
	if (!ent)
		return -ENOMEM;
	ent->addr = (unsigned long)__va(pfn << PAGE_SHIFT);
	ent->size = nr_pages << PAGE_SHIFT;

	/* Outside the direct mapping: not for this list. */
	if (ent->addr < (unsigned long)__va(0))
		goto free_out;
	if (ULONG_MAX - ent->addr < ent->size)
		ent->size = ULONG_MAX - ent->addr;
	if (VMALLOC_START > (unsigned long)__va(0)) {
		if (ent->addr > VMALLOC_START)
			goto free_out;
		if (VMALLOC_START - ent->addr < ent->size)
			ent->size = VMALLOC_START - ent->addr;
	}
	ent->type = KCORE_RAM;
	list_add_tail(&ent->list, head);

	{
		/* The page descriptors of these frames. */
		unsigned long start = ((unsigned long)pfn_to_page(pfn)) & PAGE_MASK;
		unsigned long end = PAGE_ALIGN((unsigned long)(pfn_to_page(pfn + nr_pages - 1) + 1));
		struct kcore_list *tmp;
		list_for_each_entry(tmp, head, list) {
			if (tmp->type != KCORE_VMEMMAP)
				continue;
			if (start < tmp->addr + tmp->size && end > tmp->addr)
				end = tmp->addr;
		}
		if (start < end) {
			struct kcore_list *vmm =
				static_cast<struct kcore_list *>(kmalloc(sizeof(*vmm), GFP_KERNEL));
			if (!vmm) {
				list_del(&ent->list);
				kfree(ent);
				return 1;
			}
			vmm->addr = start;
			vmm->size = end - start;
			vmm->type = KCORE_VMEMMAP;
			list_add_tail(&vmm->list, head);
		}
	}
	return 0;
free_out:
	kfree(ent);
	return 1;
}

void free_kclist_ents(struct list_head *head)
{
	struct kcore_list *tmp, *pos;
	list_for_each_entry_safe(pos, tmp, head, list) {
		list_del(&pos->list);
		kfree(pos);
	}
}

int kcore_update_ram(void)
{
	LIST_HEAD(head);
	LIST_HEAD(garbage);
	unsigned long end_pfn = 0;
	pg_data_t *pgdat;
	int nphdr;
	size_t size;

	read_lock(&kclist_lock);
	const unsigned long events = kcore_ram_events;
	read_unlock(&kclist_lock);

	for_each_online_pgdat(pgdat) {
		unsigned long node_end = pgdat_end_pfn(pgdat);
		if (end_pfn < node_end)
			end_pfn = node_end;
	}
	int ret = walk_system_ram_range(0, end_pfn, &head, kclist_add_private);
	if (ret) {
		free_kclist_ents(&head);
		return -ENOMEM;
	}

	write_lock(&kclist_lock);
	if (kcore_need_update) {
		struct kcore_list *pos, *tmp;
		list_for_each_entry_safe(pos, tmp, &kclist_head, list) {
			if (pos->type == KCORE_RAM || pos->type == KCORE_VMEMMAP)
				list_move(&pos->list, &garbage);
		}
		list_splice_tail(&head, &kclist_head);
	} else {
		list_splice(&head, &garbage);
	}
	/* Memory that came or went during the scan may be missing from it: the next open scans again. */
	if (kcore_ram_events == events)
		kcore_need_update = 0;
	proc_root_kcore->size = (loff_t)get_kcore_size(&nphdr, &size);
	write_unlock(&kclist_lock);

	free_kclist_ents(&garbage);
	return 0;
}

ssize_t read_kcore(struct file *file, char __user *buffer, size_t buflen, loff_t *fpos)
{
	char *buf = static_cast<char *>(file->private_data);
	ssize_t acc = 0;
	size_t size, tsz;
	size_t elf_buflen;
	int nphdr;
	unsigned long start;

	read_lock(&kclist_lock);
	size = get_kcore_size(&nphdr, &elf_buflen);

	if (buflen == 0 || *fpos >= (loff_t)size) {
		read_unlock(&kclist_lock);
		return 0;
	}
	if (buflen > size - (size_t)*fpos)
		buflen = size - (size_t)*fpos;

	/* The header part. */
	if ((size_t)*fpos < elf_buflen) {
		tsz = elf_buflen - (size_t)*fpos;
		if (buflen < tsz)
			tsz = buflen;
		char *elf_buf = static_cast<char *>(kzalloc(elf_buflen, GFP_ATOMIC));
		if (!elf_buf) {
			read_unlock(&kclist_lock);
			return -ENOMEM;
		}
		elf_kcore_store_hdr(elf_buf, nphdr, elf_buflen);
		read_unlock(&kclist_lock);
		if (copy_to_user(buffer, elf_buf + *fpos, tsz)) {
			kfree(elf_buf);
			return -EFAULT;
		}
		kfree(elf_buf);
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (buflen == 0)
			return acc;
	} else {
		read_unlock(&kclist_lock);
	}

	/* The memory part: the first piece up to its page's end, then whole pages. */
	start = kc_addr((unsigned long)*fpos - elf_buflen);
	tsz = PAGE_SIZE - (start & ~PAGE_MASK);
	if (tsz > buflen)
		tsz = buflen;

	while (buflen) {
		struct kcore_list *m;
		bool found = false;

		read_lock(&kclist_lock);
		list_for_each_entry(m, &kclist_head, list) {
			if (start >= m->addr && start < m->addr + m->size) {
				found = true;
				break;
			}
		}
		read_unlock(&kclist_lock);

		if (!found) {
			if (clear_user(buffer, tsz))
				return -EFAULT;
		} else if (is_vmalloc_or_module_addr((const void *)start)) {
			vread(buf, (char *)start, tsz);
			if (copy_to_user(buffer, buf, tsz))
				return -EFAULT;
		} else if (kern_addr_valid(start)) {
			/* Mapped memory may still fault (an I/O hole): such bytes read as zeros. */
			if (__probe_kernel_read(buf, (void *)start, tsz)) {
				if (clear_user(buffer, tsz))
					return -EFAULT;
			} else if (copy_to_user(buffer, buf, tsz)) {
				return -EFAULT;
			}
		} else {
			if (clear_user(buffer, tsz))
				return -EFAULT;
		}
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		start += tsz;
		tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
	}
	return acc;
}

/* Memory came on or went off line: the next open rebuilds the RAM regions. */
int kcore_callback(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case MEM_ONLINE:
	case MEM_OFFLINE:
		write_lock(&kclist_lock);
		kcore_need_update = 1;
		kcore_ram_events++;
		write_unlock(&kclist_lock);
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

struct notifier_block kcore_callback_nb = { kcore_callback, nullptr, 0 };

int open_kcore(struct inode *inode, struct file *filp)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;

	filp->private_data = kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!filp->private_data)
		return -ENOMEM;

	if (READ_ONCE(kcore_need_update) && kcore_update_ram()) {
		kfree(filp->private_data);
		return -ENOMEM;
	}
	if (READ_ONCE(inode->i_size) != proc_root_kcore->size) {
		inode_lock(inode);
		WRITE_ONCE(inode->i_size, proc_root_kcore->size);
		inode_unlock(inode);
	}
	return 0;
}

int release_kcore(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

constinit const struct file_operations proc_kcore_operations = {
	.llseek = default_llseek,
	.read = read_kcore,
	.open = open_kcore,
	.release = release_kcore,
};

struct kcore_list kcore_vmalloc;
struct kcore_list kcore_text;
struct kcore_list kcore_modules;

int __init proc_kcore_init(void)
{
	proc_root_kcore = proc_create("kcore", 0400, nullptr, &proc_kcore_operations);
	if (!proc_root_kcore) {
		pr_err("couldn't create /proc/kcore\n");
		return 0;
	}
	kclist_add(&kcore_text, _text, (size_t)(_end - _text), KCORE_TEXT);
	kclist_add(&kcore_vmalloc, (void *)VMALLOC_START, 0x1fffffffffffUL, KCORE_VMALLOC);
	if (MODULES_VADDR != VMALLOC_START)
		kclist_add(&kcore_modules, (void *)MODULES_VADDR, 0x3f000000UL, KCORE_VMALLOC);
	kcore_update_ram();
	register_memory_notifier(&kcore_callback_nb);
	return 0;
}
fs_initcall(proc_kcore_init);

} // namespace
