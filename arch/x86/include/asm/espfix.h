/*
 * Espfix: per-CPU 64-byte stacks through which IRET returns to a 16-bit
 * stack segment of the LDT, so that bits 16-31 of the user's stack pointer,
 * which IRET leaves alone, are the user's own and no kernel address leaks.
 */
#pragma once
#include <varno/percpu.h>
#include <varno/types.h>

/* Slot 510 of the top-level page table. */
#define ESPFIX_PGD_ENTRY   510UL
#define ESPFIX_BASE_ADDR   0xffffff0000000000UL
#define ESPFIX_STACK_SIZE  64UL

/* This CPU's espfix stack through the espfix region (bits 16-31 zero), and through its writable alias. */
DECLARE_PER_CPU(unsigned long, espfix_stack);
DECLARE_PER_CPU(unsigned long, espfix_waddr);

extern "C" {
void init_espfix_bsp(void);
void init_espfix_ap(int cpu);
/* The espfix address of a CPU's stack (set up or not). */
unsigned long espfix_base_addr(unsigned int cpu);
}
