# rocm platform: the real Apache TVM runtime (0.11, built with ROCm and the graph
# executor), MIOpen and HIP. Cannot be built on machines without them.
#
#   TVM_ROOT   TVM source tree with a build: include/, 3rdparty/dlpack/include,
#              3rdparty/dmlc-core/include, src/runtime (per-thread ROCm state) and
#              build/libtvm_runtime.so
#   ROCM_PATH  ROCm installation (default /opt/rocm) for MIOpen and HIP
set(TVM_ROOT "$ENV{TVM_ROOT}" CACHE PATH "Apache TVM source tree with a built libtvm_runtime.so")
set(ROCM_PATH "/opt/rocm" CACHE PATH "ROCm installation prefix")
list(APPEND CMAKE_PREFIX_PATH "${ROCM_PATH}" "${ROCM_PATH}/lib/cmake")

set(_missing "")
find_path(TVM_INCLUDE_DIR tvm/runtime/packed_func.h HINTS "${TVM_ROOT}/include")
find_path(TVM_ROCM_INTERNAL_DIR rocm/rocm_common.h HINTS "${TVM_ROOT}/src/runtime")
find_path(TVM_DLPACK_INCLUDE_DIR dlpack/dlpack.h HINTS "${TVM_ROOT}/3rdparty/dlpack/include")
find_path(TVM_DMLC_INCLUDE_DIR dmlc/logging.h HINTS "${TVM_ROOT}/3rdparty/dmlc-core/include")
find_library(TVM_RUNTIME_LIBRARY tvm_runtime HINTS "${TVM_ROOT}/build" "${TVM_ROOT}/lib")
foreach(_v TVM_INCLUDE_DIR TVM_ROCM_INTERNAL_DIR TVM_DLPACK_INCLUDE_DIR TVM_DMLC_INCLUDE_DIR TVM_RUNTIME_LIBRARY)
  if(NOT ${_v})
    list(APPEND _missing "${_v} (Apache TVM runtime: set TVM_ROOT)")
  endif()
endforeach()
find_package(hip QUIET)
if(NOT hip_FOUND)
  list(APPEND _missing "HIP (package 'hip': set ROCM_PATH)")
endif()
find_package(miopen QUIET)
if(NOT miopen_FOUND)
  list(APPEND _missing "MIOpen (package 'miopen': set ROCM_PATH)")
endif()
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs)
if(NOT OpenCV_FOUND)
  list(APPEND _missing "OpenCV (core, imgproc, imgcodecs)")
endif()
if(_missing)
  list(JOIN _missing "\n  " _missing_text)
  message(FATAL_ERROR "DETECTOR_PLATFORM=rocm needs libraries that were not found:\n  ${_missing_text}")
endif()

add_library(detector_runtime INTERFACE)
target_include_directories(detector_runtime INTERFACE
  "${TVM_INCLUDE_DIR}" "${TVM_DLPACK_INCLUDE_DIR}" "${TVM_DMLC_INCLUDE_DIR}")
target_compile_definitions(detector_runtime INTERFACE DMLC_USE_LOGGING_LIBRARY=<tvm/runtime/logging.h>)
target_link_libraries(detector_runtime INTERFACE "${TVM_RUNTIME_LIBRARY}")
add_library(detector::runtime ALIAS detector_runtime)

add_library(detector_rocm_internal INTERFACE)
target_include_directories(detector_rocm_internal INTERFACE "${TVM_ROCM_INTERNAL_DIR}")
target_compile_definitions(detector_rocm_internal INTERFACE __HIP_PLATFORM_AMD__)
target_link_libraries(detector_rocm_internal INTERFACE hip::host detector_runtime)
add_library(detector::rocm_internal ALIAS detector_rocm_internal)

add_library(detector_miopen INTERFACE)
target_link_libraries(detector_miopen INTERFACE MIOpen)
add_library(detector::miopen ALIAS detector_miopen)

# OpenCV: the system's (DETECTOR_OPENCV_CODECS defaults to `system` here; cmake/opencv.cmake).
include(opencv)
