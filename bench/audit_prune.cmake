orv_bench(NAME audit_prune SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_prune_bench.cpp DEPS server db)
