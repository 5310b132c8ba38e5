/* Page-table teardown batching: the x86 hooks of the generic mmu_gather. */
#pragma once
#include <asm/tlbflush.h>
#include <asm/pgalloc.h>

#define tlb_start_vma(tlb, vma) do { } while (0)
#define tlb_end_vma(tlb, vma) do { } while (0)
#define __tlb_remove_tlb_entry(tlb, ptep, address) do { } while (0)
#define __pte_free_tlb(tlb, pte, address) ___pte_free_tlb(tlb, pte)
#define __pmd_free_tlb(tlb, pmd, address) ___pmd_free_tlb(tlb, pmd)
#define __pud_free_tlb(tlb, pud, address) ___pud_free_tlb(tlb, pud)
