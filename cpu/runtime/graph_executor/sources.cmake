# The graph executor, part of the runtime layer's shared library. Included by
# cpu/runtime/CMakeLists.txt right after the tvm_runtime target is defined.
set(_graph_executor_dir "${CMAKE_CURRENT_LIST_DIR}")
target_sources(tvm_runtime PRIVATE
  "${_graph_executor_dir}/graph.cc"
  "${_graph_executor_dir}/storage_plan.cc"
  "${_graph_executor_dir}/graph_executor.cc")
target_link_libraries(tvm_runtime PRIVATE nlohmann_json::nlohmann_json)

if(DETECTOR_BUILD_TESTS)
  include("${_graph_executor_dir}/tests/tests.cmake")
endif()
