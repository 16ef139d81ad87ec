# orv_package(NAME <pkg> [DEPS <pkg>...] [LIBS <targets>...])
# Builds src/<pkg>/*.cpp and the sources one folder down (internal/, linux/
# and a big package's family folders such as cli/init/ or server/routes/) into
# the static library orv_<pkg>. A new family folder needs no list: it is found
# at the next configure. DEPS name other packages; LIBS name third-party targets.
function(orv_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  add_library(orv_${P_NAME} STATIC ${srcs})
  target_include_directories(orv_${P_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  foreach(d ${P_DEPS})
    target_link_libraries(orv_${P_NAME} PUBLIC orv_${d})
  endforeach()
  if(P_LIBS)
    target_link_libraries(orv_${P_NAME} PUBLIC ${P_LIBS})
  endif()
endfunction()

# orv_test(NAME <pkg> [DEPS <pkg>...] [LIBS <targets>...])
# Builds tests/<pkg>/*.cpp and the *_test.cpp of its family folders (tests/cli/init/ …, which
# mirror src/<pkg>/) into one GoogleTest program registered with CTest.
# Tests find the built orv executable through ORV_BINARY.
function(orv_test)
  cmake_parse_arguments(T "" "NAME" "DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*_test.cpp)
  add_executable(orv_${T_NAME}_test ${srcs})
  target_link_libraries(orv_${T_NAME}_test PRIVATE orv_${T_NAME} orv_testing GTest::gmock GTest::gtest_main)
  foreach(d ${T_DEPS})
    target_link_libraries(orv_${T_NAME}_test PRIVATE orv_${d})
  endforeach()
  if(T_LIBS)
    target_link_libraries(orv_${T_NAME}_test PRIVATE ${T_LIBS})
  endif()
  target_compile_definitions(orv_${T_NAME}_test PRIVATE ORV_BINARY="$<TARGET_FILE:orv>")
  add_dependencies(orv_${T_NAME}_test orv)
  gtest_discover_tests(orv_${T_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120)
endfunction()

# orv_bench(NAME <name> SOURCES <files> DEPS <pkg>...)
function(orv_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${B_NAME}_bench ${B_SOURCES})
  target_link_libraries(${B_NAME}_bench PRIVATE benchmark::benchmark benchmark::benchmark_main)
  foreach(d ${B_DEPS})
    target_link_libraries(${B_NAME}_bench PRIVATE orv_${d})
  endforeach()
  if(B_LIBS)
    target_link_libraries(${B_NAME}_bench PRIVATE ${B_LIBS})
  endif()
endfunction()
