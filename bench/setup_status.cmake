orv_bench(NAME setup_status SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_status_bench.cpp DEPS server db)
