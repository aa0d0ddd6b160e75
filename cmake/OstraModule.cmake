# ostra_module(NAME DEPS dep...): a static library `ostra_<NAME>` from the .cpp
# files of the module directory (platform-specific *_linux.cpp / *_darwin.cpp
# picked for the host), and a gtest executable `test_<NAME>` from
# tests/unit/<NAME>/*.cpp when that directory has sources.
function(ostra_module NAME)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(APPLE)
    list(FILTER _srcs EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER _srcs EXCLUDE REGEX "_darwin\\.cpp$")
  endif()
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(_x ${M_EXCLUDE})
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_x})
  endforeach()
  set(_lib ostra_${NAME})
  if(_srcs)
    add_library(${_lib} STATIC ${_srcs})
    target_include_directories(${_lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${_lib} PRIVATE ${OSTRA_WARNINGS})
    target_link_libraries(${_lib} PUBLIC ${M_DEPS})
  else()
    add_library(${_lib} INTERFACE)
    target_include_directories(${_lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_lib} INTERFACE ${M_DEPS})
  endif()
  if(OSTRA_BUILD_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${NAME}/*.cpp)
    if(_tests)
      add_executable(test_${NAME} ${_tests} ${PROJECT_SOURCE_DIR}/tests/unit/test_main.cpp)
      target_compile_options(test_${NAME} PRIVATE ${OSTRA_WARNINGS})
      target_include_directories(test_${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
      target_link_libraries(test_${NAME} PRIVATE ${_lib} ${M_TEST_DEPS} ostra_logger GTest::gtest GTest::gmock)
      target_compile_definitions(test_${NAME} PRIVATE
        OSTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        OSTRA_FAKES_DIR="${PROJECT_SOURCE_DIR}/tests/fakes/bin"
        OSTRA_CLOUDSIM_DIR="${PROJECT_SOURCE_DIR}/tools/cloudsim")
      # Every case is its own CTest test, listed when ctest runs.
      if(OSTRA_TESTS_REQUIRE_ROOT)
        set(_root_required 1)
      else()
        set(_root_required 0)
      endif()
      gtest_discover_tests(test_${NAME}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS unit TIMEOUT 600
                   ENVIRONMENT "OSTRA_FAKES_DIR=${PROJECT_SOURCE_DIR}/tests/fakes/bin"
                   ENVIRONMENT_MODIFICATION "OSTRA_ROOT_REQUIRED=set:${_root_required}")
    endif()
  endif()
endfunction()
