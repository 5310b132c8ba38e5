/* Architecture-independent page-table declarations. */
#pragma once
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
