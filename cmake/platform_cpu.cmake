# cpu platform: the project's own runtime layer and convolution library.
find_package(dlpack REQUIRED)
find_package(dnnl REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

add_subdirectory(cpu/runtime)
add_subdirectory(cpu/miopen)

add_library(detector_runtime INTERFACE)
target_link_libraries(detector_runtime INTERFACE tvm_runtime)
add_library(detector::runtime ALIAS detector_runtime)

add_library(detector_rocm_internal INTERFACE)
target_link_libraries(detector_rocm_internal INTERFACE tvm_runtime)
target_include_directories(detector_rocm_internal INTERFACE "${CMAKE_SOURCE_DIR}/cpu/runtime/internal")
add_library(detector::rocm_internal ALIAS detector_rocm_internal)

add_library(detector_miopen INTERFACE)
target_link_libraries(detector_miopen INTERFACE MIOpen)
add_library(detector::miopen ALIAS detector_miopen)

# OpenCV: Debian's core and imgproc, and the picture codecs (cmake/opencv.cmake).
include(opencv)
