/*
 * The final (relocatable) link of a module file: the exports and their
 * checksums become the sorted tables "__ksymtab" and "__kcrctab", parallel
 * to each other because both are sorted by the symbol name in the input
 * section names.
 */
SECTIONS
{
	__ksymtab 0 : ALIGN(8) { *(SORT(___ksymtab+*)) }
	__kcrctab 0 : ALIGN(8) { *(SORT(___kcrctab+*)) }
	__ksymtab_gpl 0 : ALIGN(8) { *(SORT(___ksymtab_gpl+*)) }
	__kcrctab_gpl 0 : ALIGN(8) { *(SORT(___kcrctab_gpl+*)) }
	.gnu.linkonce.this_module 0 : ALIGN(64) { *(.gnu.linkonce.this_module) }
	/DISCARD/ : { *(.note.GNU-stack) *(.comment) }
}
