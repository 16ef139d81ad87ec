orv_bench(NAME health_reports SOURCES ${CMAKE_CURRENT_LIST_DIR}/health_reports_bench.cpp DEPS server db rules)
