/*
 * The regions of kernel virtual memory that /proc/kcore shows, each as one
 * loadable segment of its core image.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

enum kcore_type {
	KCORE_TEXT = 0,     /* the kernel image */
	KCORE_VMALLOC = 1,  /* vmalloc and module areas */
	KCORE_RAM = 2,      /* the direct mapping of system RAM */
	KCORE_VMEMMAP = 3,  /* the page descriptors of that RAM */
	KCORE_OTHER = 4,
};

struct kcore_list {
	struct list_head list;
	unsigned long addr;
	size_t size;
	int type;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Appends a region; the record must live as long as the system. */
void kclist_add(struct kcore_list *new_entry, void *addr, size_t size, int type);
/* The file size, the program-header count and the header size (kclist_lock held). */
size_t get_kcore_size(int *nphdr, size_t *elf_buflen);
/* Builds the header image into a zeroed buffer of the header size (kclist_lock held). */
void elf_kcore_store_hdr(char *bufp, int nphdr, size_t dataoff);
#ifdef __cplusplus
}
#endif
