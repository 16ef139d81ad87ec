orv_bench(NAME engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp DEPS goengine rules serialize)
