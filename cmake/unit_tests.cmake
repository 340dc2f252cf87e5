include(GoogleTest)

# Every <dir>/*_test.cpp becomes one test executable linked against `lib`.
# Tests of the concurrent modules also carry the label "concurrency", the set
# that the ThreadSanitizer build runs.
add_custom_target(concurrency_tests)

function(tolvarine_unit_tests dir lib)
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB support_sources CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  foreach(source IN LISTS test_sources)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}" ${support_sources})
    target_include_directories(${name} PRIVATE "${dir}")
    target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gtest_main tolvarine_warnings)
    set(labels unit)
    if(name MATCHES "^(runtime|queue|mcp|http)_")
      list(APPEND labels concurrency)
      add_dependencies(concurrency_tests ${name})
    endif()
    gtest_discover_tests(${name}
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES LABELS "${labels}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
