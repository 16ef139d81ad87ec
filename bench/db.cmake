orv_bench(NAME db SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp DEPS db)
