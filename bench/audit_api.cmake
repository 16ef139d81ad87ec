orv_bench(NAME audit_api SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_api_bench.cpp DEPS server db)
