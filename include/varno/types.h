/* Basic fixed-width and kernel-wide types. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <varno/compiler.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u16 __le16;
typedef u32 __le32;
typedef u16 __be16;
typedef u32 __be32;
#ifndef __VARNO_HOST_TEST
typedef u64 __le64;
typedef u64 __be64;
typedef long ssize_t;
typedef long long loff_t;
#else
/*
 * Host tests put this header beside the host C library's, which spells
 * these as below: the same types, so the two declarations agree.
 */
typedef unsigned long long __le64;
typedef unsigned long long __be64;
typedef long ssize_t;
typedef long loff_t;
#endif
typedef u64 phys_addr_t;
typedef u64 dma_addr_t;
typedef u64 resource_size_t;
typedef unsigned int gfp_t;
typedef int pid_t;

typedef int (*initcall_t)(void);

struct list_head {
	struct list_head *next, *prev;
};

struct hlist_node {
	struct hlist_node *next, **pprev;
};

struct hlist_head {
	struct hlist_node *first;
};

typedef struct {
	int counter;
} atomic_t;

typedef struct {
	long counter;
} atomic64_t;

typedef atomic64_t atomic_long_t;

struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};
#define rcu_head callback_head
