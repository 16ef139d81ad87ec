/* The read-only data of what a hook call on the fallback runs: SQLite, the
   store, the hook and the libraries they stand on, and two objects of the C
   library. Placed together ahead of the rest, their constants, strings and
   jump tables share a few pages instead of lying in pages all over the
   program's read-only data (most have no symbol to order them by). The rest
   of the layout is the linker's own. */
SECTIONS {
  .rodata.hook : {
    *libsqlite3.a:*(.rodata .rodata.*)
    *liborv_db.a:*(.rodata .rodata.*)
    *liborv_hook.a:*(.rodata .rodata.*)
    *liborv_base.a:*(.rodata .rodata.*)
    *liborv_wire.a:*(.rodata .rodata.*)
    *liborv_config.a:*(.rodata .rodata.*)
    *liborv_goengine.a:*(.rodata .rodata.*)
    *libc.a:malloc.o(.rodata)
    *libc.a:sysconf.o(.rodata)
  }
} INSERT BEFORE .rodata;
