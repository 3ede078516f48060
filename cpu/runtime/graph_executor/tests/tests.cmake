# Tests of the graph executor. Included from sources.cmake (cpu/runtime's directory scope).
set(_graph_executor_tests "${CMAKE_CURRENT_LIST_DIR}")
# The parser and the planner are internal to the runtime library: the test compiles them in.
add_executable(graph_executor_test
  "${_graph_executor_tests}/graph_test.cc"
  "${_graph_executor_tests}/storage_plan_test.cc"
  "${_graph_executor_tests}/executor_test.cc"
  "${_graph_executor_dir}/graph.cc"
  "${_graph_executor_dir}/storage_plan.cc")
target_include_directories(graph_executor_test PRIVATE "${_graph_executor_dir}")
target_link_libraries(graph_executor_test PRIVATE tvm_runtime nlohmann_json::nlohmann_json
                      GTest::gtest_main)
gtest_discover_tests(graph_executor_test)
