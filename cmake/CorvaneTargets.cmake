# corvane_library(NAME DEPS ...): a static library from the directory's *.cpp files
# (tests excluded) plus, when there are *_test.cpp files, a GoogleTest binary NAME_test
# registered with CTest under the label "unit".
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(corvane_${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    # Header-only so far.
    add_library(corvane_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(corvane::${name} ALIAS corvane_${name})
  target_include_directories(corvane_${name} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(corvane_${name} ${scope} ${ARG_DEPS})
  if(tests AND CORVANE_BUILD_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE corvane_${name} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gtest_main GTest::gmock nlohmann_json::nlohmann_json)
    target_compile_definitions(${name}_test PRIVATE CORVANE_REAL_DATA="${CORVANE_REAL_DATA}")
    gtest_discover_tests(${name}_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
