/*
 * Host surroundings of the per-CPU allocator: possible CPUs, boot memory
 * over malloc, a captured log (levels read from the formatted text, as the
 * kernel does), work items the test runs itself, and dynamic chunks over
 * host buffers with populate/destroy calls counted.
 */
#pragma once
#include <string>
#include <vector>

struct pcpu_chunk;

void env_set_cpus(unsigned int n);

/* Log lines as "<level>text" ("<c>" never appears: continuations are joined). */
std::vector<std::string> &env_log();
std::vector<std::string> &env_warnings();
void env_logs_clear();

size_t env_work_pending();
void env_run_work();

struct EnvChunks {
	int created = 0, destroyed = 0;
	int populated_pages = 0, depopulated_pages = 0;
	bool fail_create = false, fail_populate = false;
};
EnvChunks &env_chunks();

/* The page layout's early vmalloc area and what was mapped into it. */
extern int env_mapped_pages;
