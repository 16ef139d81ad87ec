orv_bench(NAME sessions SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions_bench.cpp DEPS server db base)
