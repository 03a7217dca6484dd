/* Read-only data beside the ELF headers and the symbol tables, in the one
   read-only segment before the code, instead of a second one after it: one
   mapping fewer for the loader to make at every import, one page fault
   fewer, and the code still mapped apart from every byte of data. The rest
   of the linker's default layout stays as it is (INSERT). Paired against the
   default layout (bench/README.md, "Each lever, paired"): the warm import
   0.8% faster on 3.11 and 1.3% on 3.13, one page fault and 4 KB fewer. */
SECTIONS
{
  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
  .eh_frame_hdr : { *(.eh_frame_hdr) }
  .eh_frame : ONLY_IF_RO { KEEP (*(.eh_frame)) }
}
INSERT AFTER .gnu.version_r;
