orv_bench(NAME daemon SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cpp DEPS daemon rules db)
