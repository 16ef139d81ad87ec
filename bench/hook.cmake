add_executable(hook_floor ${CMAKE_CURRENT_LIST_DIR}/hook_floor.cpp)
orv_bench(NAME hook SOURCES ${CMAKE_CURRENT_LIST_DIR}/hook_bench.cpp DEPS db rules config hook)
add_dependencies(hook_bench orv hook_floor)
# The rule texts it shares with the tests.
target_include_directories(hook_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(hook_bench PRIVATE ORV_BINARY="$<TARGET_FILE:orv>"
                           HOOK_FLOOR_BINARY="$<TARGET_FILE:hook_floor>")
