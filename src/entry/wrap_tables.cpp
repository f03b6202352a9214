/*
 * Exposes the two complex-table routines to R, each taking n as an int through call_native.
 */
#include "entry/call_glue.h"
#include "entry/routines.h"
#include "tables/complex_tables.h"

using mivra_entry::call_native;

extern "C" SEXP _mivra_store_complex_v_invc(SEXP n) { return call_native<int>(store_complex_v_invc, n); }
extern "C" SEXP _mivra_store_complex_root(SEXP n) { return call_native<int>(store_complex_root, n); }
