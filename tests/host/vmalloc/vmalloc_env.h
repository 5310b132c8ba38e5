/*
 * Host surroundings of the vmalloc code: a fake kernel page table, a
 * recording TLB flush, the kmalloc family over malloc with a live count and
 * failure injection, a captured log, and work items the test runs itself.
 */
#pragma once
#include <string>
#include <utility>
#include <vector>

struct page;
struct work_struct;

/* The fake page table: address -> page of every mapped 4 KiB entry. */
size_t fake_pt_entries();
struct page *fake_pt_lookup(unsigned long addr);
/* Makes the next mapping of this address fail as if the entry were in use. */
void fake_pt_occupy(unsigned long addr, struct page *page);

/* Kernel TLB flushes so far, as [start, end) ranges. */
std::vector<std::pair<unsigned long, unsigned long>> &fake_flushes();

/* Pages vm_insert_page put into user areas so far, as (user address, page). */
std::vector<std::pair<unsigned long, struct page *>> &fake_user_inserts();

/* Kernel log lines ("<level>text"), warnings (as common/warn_list_host.h keeps them) and warn_alloc reports. */
std::vector<std::string> &fake_log();
std::vector<std::string> &fake_warnings();
std::vector<std::string> &fake_alloc_reports();
void fake_logs_clear();

/* kmalloc family: objects live, and failing after the next n allocations (n < 0: never). */
long fake_kmalloc_live();
void fake_kmalloc_fail_after(long n);

/* Work items queued and not yet run; runs them in order. */
size_t fake_work_pending();
void fake_run_work();
