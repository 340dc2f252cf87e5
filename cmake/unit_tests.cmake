include(GoogleTest)

# Every <dir>/*_test.cpp becomes one test executable linked against `lib`.
# The tests of the modules that run threads (runtime, queue, and the server's
# mcp, http, tools and start-up) also form the target concurrency_tests, the
# set that the ThreadSanitizer build runs.
add_custom_target(concurrency_tests)
# Every test executable, the set that the AddressSanitizer build runs.
add_custom_target(unit_tests)

function(tolvarine_unit_tests dir lib)
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB support_sources CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  # The support sources are compiled once and linked into every test of the
  # folder, rather than compiled again for each test.
  set(support_objects "")
  if(support_sources)
    set(support_objects "${lib}_test_support")
    add_library(${support_objects} OBJECT ${support_sources})
    target_include_directories(${support_objects} PUBLIC "${dir}")
    target_link_libraries(${support_objects} PUBLIC ${lib} GTest::gtest PRIVATE tolvarine_warnings)
  endif()
  foreach(source IN LISTS test_sources)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_include_directories(${name} PRIVATE "${dir}")
    target_link_libraries(${name} PRIVATE ${support_objects} ${lib} GTest::gtest GTest::gtest_main
                          tolvarine_warnings)
    add_dependencies(unit_tests ${name})
    if(name MATCHES "^(runtime|queue|mcp|http|tools|server)_")
      add_dependencies(concurrency_tests ${name})
    endif()
    # Test names carry their executable's name, so a run can select by module
    # (the ThreadSanitizer build selects the concurrent ones by name).
    gtest_discover_tests(${name}
      TEST_PREFIX "${name}/"
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
