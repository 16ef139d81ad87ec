orv_bench(NAME regex SOURCES ${CMAKE_CURRENT_LIST_DIR}/regex_bench.cpp DEPS nfaregex LIBS PkgConfig::RE2)
