/* Shared between the get_user_pages files. */
#pragma once
#include <varno/types.h>

struct vm_area_struct;

/* 0 when the area allows the lookup flags' access, else -EFAULT. */
int gup_check_vma_flags(struct vm_area_struct *vma, unsigned int gup_flags);
/* The current PKRU lets data accesses (writes, with write) use pkey. */
bool gup_pkey_allows(unsigned int pkey, bool write);
