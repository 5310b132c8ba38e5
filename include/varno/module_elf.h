/*
 * The 64-bit ELF records of relocatable objects under the names the module
 * loader and the module symbol tables use, and the section flags and index
 * that only this system's module files carry.
 */
#pragma once
#include <uapi/varno/elf.h>

#define Elf_Ehdr elf64_hdr
#define Elf_Shdr elf64_shdr
#define Elf_Sym  elf64_sym
#define Elf_Rela elf64_rela

/* Relocation sections a live patch applies itself, and data read-only after init. */
#define SHF_RELA_LIVEPATCH 0x00100000
#define SHF_RO_AFTER_INIT  0x00200000
/* Symbols a live patch resolves at patch time. */
#define SHN_LIVEPATCH 0xff20
