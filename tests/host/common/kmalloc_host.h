/*
 * kmalloc for host tests of boot-time code (kmalloc_host.cpp): objects come
 * from calloc and are tracked, slab_is_available() answers what the test
 * set, and every pointer given to kfree is recorded, so a test can check
 * both what the code under test still holds and what it gave back.
 */
#pragma once
#include <vector>

/* What slab_is_available() answers; false after a reset. */
void kmalloc_host_set_available(bool on);
/* Objects handed out and not yet freed. */
long kmalloc_host_live();
/* Every pointer kfree was given, in order (NULL included). */
std::vector<const void *> &kmalloc_host_freed();
/*
 * Called with the flags of every allocation before it is made (none after a
 * reset): a test runs there what another processor would do meanwhile.
 */
void kmalloc_host_set_hook(void (*hook)(unsigned int gfp));
/* Frees what is still live, forgets the record, turns the slab off. */
void kmalloc_host_reset();
