# OpenCV's targets, the same on both platforms (included by each platform file):
#   detector::opencv_imgproc    core and imgproc (matrices, resize, drawing): the platform's OpenCV
#   detector::opencv_imgcodecs  the picture codecs (imread, imwrite), as DETECTOR_OPENCV_CODECS says
#   detector::opencv            both: what the detector, its stages and the tests link
# and detector_system_opencv_module(), which gives a program the platform's own build of any other
# module (a video reader: `detector_system_opencv_module(videoio REQUIRED)` makes the target
# detector_opencv_system_videoio).
#
# DETECTOR_OPENCV_CODECS (cache setting):
#   project  OpenCV's codec module built from Debian's own source package, against Debian's core
#            and imgproc, with every codec of Debian's build but GDAL and GDCM (cmake/opencv_codecs:
#            libdetector_opencv_imgcodecs.so, kept in DETECTOR_OPENCV_CACHE_DIR). Default on cpu.
#   system   the platform's libopencv_imgcodecs. Default on rocm.
# A program (or shared library) may choose for itself with the target property of the same name:
# the codec library is picked on the target being linked, so a static library of stages, compiled
# once, goes into programs that take either. A program that links Debian's video reader takes
# `system`: that reader needs Debian's libopencv_imgcodecs.so.406, and the project's codecs beside
# it would be a second copy of one library in the process (tests/opencv checks yolo-detect's
# libraries, and its own programs', for that).
#
# A video reader target slots in like this (in the platform's OpenCV, i.e. Debian's on cpu):
#   detector_system_opencv_module(videoio REQUIRED)
#   add_library(detector_opencv_video INTERFACE)
#   target_link_libraries(detector_opencv_video INTERFACE detector_opencv_system_videoio
#                         detector::opencv_imgproc)
#   add_library(detector::opencv_video ALIAS detector_opencv_video)
#   ...
#   target_link_libraries(yolo-detect PRIVATE detector_app detector::opencv detector::opencv_video)
#   set_target_properties(yolo-detect PROPERTIES DETECTOR_OPENCV_CODECS system)

# The platform's build of OpenCV module NAME as the target detector_opencv_system_NAME: the
# imported target of OpenCV's CMake package where the platform file loaded it, else Debian's
# library found by name (headers in the include folder of core). With REQUIRED, a module that is
# not found stops the configure step naming Debian's package.
function(detector_system_opencv_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "REQUIRED" "" "")
  set(target detector_opencv_system_${name})
  if(TARGET ${target})
    return()
  endif()
  if(TARGET opencv_${name})
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(${target} INTERFACE opencv_${name})
    return()
  endif()
  find_path(DETECTOR_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4
            DOC "Folder of OpenCV's headers (opencv2/...)")
  find_library(DETECTOR_OPENCV_${name}_LIBRARY opencv_${name} DOC "OpenCV's ${name} module")
  if(DETECTOR_OPENCV_INCLUDE_DIR AND DETECTOR_OPENCV_${name}_LIBRARY)
    add_library(${target} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION "${DETECTOR_OPENCV_${name}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${DETECTOR_OPENCV_INCLUDE_DIR}")
  elseif(arg_REQUIRED)
    message(FATAL_ERROR "OpenCV's ${name} module was not found (Debian package "
                        "libopencv-${name}-dev; scripts/setup.sh installs it)")
  endif()
endfunction()

if(DETECTOR_PLATFORM STREQUAL "cpu")
  set(_codecs_default project)
else()
  set(_codecs_default system)
endif()
set(DETECTOR_OPENCV_CODECS "${_codecs_default}" CACHE STRING
    "Picture codecs: project (OpenCV's codec module built from Debian's source without GDAL and GDCM) or system")
set_property(CACHE DETECTOR_OPENCV_CODECS PROPERTY STRINGS project system)
if(NOT DETECTOR_OPENCV_CODECS MATCHES "^(project|system)$")
  message(FATAL_ERROR "DETECTOR_OPENCV_CODECS must be 'project' or 'system', not '${DETECTOR_OPENCV_CODECS}'")
endif()
set(DETECTOR_OPENCV_CACHE_DIR "${CMAKE_SOURCE_DIR}/.cache/opencv" CACHE PATH
    "Where the project's build of OpenCV's codecs is fetched and built (shared by every build folder)")

detector_system_opencv_module(core REQUIRED)
detector_system_opencv_module(imgproc REQUIRED)
add_library(detector_opencv_imgproc INTERFACE)
target_link_libraries(detector_opencv_imgproc INTERFACE
  detector_opencv_system_core detector_opencv_system_imgproc)
add_library(detector::opencv_imgproc ALIAS detector_opencv_imgproc)

# The platform's codecs, where installed: the `system` choice, and the tests' comparison.
detector_system_opencv_module(imgcodecs)
if(DETECTOR_OPENCV_CODECS STREQUAL "system" AND NOT TARGET detector_opencv_system_imgcodecs)
  detector_system_opencv_module(imgcodecs REQUIRED)
endif()

# The project's codecs, from the shared cache: fetched and built at most once per source version
# and build options, whichever build folder configures first.
set(_project_codecs "")
if(DETECTOR_OPENCV_CODECS STREQUAL "project")
  set(_launcher "${CMAKE_CXX_COMPILER_LAUNCHER}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DETECTOR_OPENCV_LAUNCHER=${_launcher}"
            "${CMAKE_SOURCE_DIR}/cmake/opencv_codecs/prepare.sh" "${DETECTOR_OPENCV_CACHE_DIR}"
    OUTPUT_VARIABLE _codecs_dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _codecs_status)
  if(NOT _codecs_status EQUAL 0)
    message(FATAL_ERROR "cannot make OpenCV's codec module (cmake/opencv_codecs/prepare.sh "
                        "${DETECTOR_OPENCV_CACHE_DIR}: ${_codecs_status}); its message is above. "
                        "-DDETECTOR_OPENCV_CODECS=system uses Debian's codecs instead")
  endif()
  set(_project_library "${_codecs_dir}/lib/libdetector_opencv_imgcodecs.so")
  # A changed build description, or a cache that was deleted, makes the next build configure
  # (and so fetch and build) again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/cmake/opencv_codecs/CMakeLists.txt"
    "${CMAKE_SOURCE_DIR}/cmake/opencv_codecs/prepare.sh" "${_project_library}")
  add_library(detector_opencv_project_imgcodecs SHARED IMPORTED GLOBAL)
  set_target_properties(detector_opencv_project_imgcodecs PROPERTIES
    IMPORTED_LOCATION "${_project_library}"
    IMPORTED_SONAME "libdetector_opencv_imgcodecs.so"
    INTERFACE_INCLUDE_DIRECTORIES "${_codecs_dir}/include")
  target_link_libraries(detector_opencv_project_imgcodecs INTERFACE detector_opencv_imgproc)
  # Installed beside the runtime library: the installed detector finds it through its RPATH.
  install(FILES "${_project_library}" TYPE LIB)
  set(_project_codecs detector_opencv_project_imgcodecs)
endif()

add_library(detector_opencv_imgcodecs INTERFACE)
if(_project_codecs AND TARGET detector_opencv_system_imgcodecs)
  # Chosen on the target being linked: Debian's where its property says `system`.
  target_link_libraries(detector_opencv_imgcodecs INTERFACE
    "$<IF:$<STREQUAL:$<TARGET_PROPERTY:DETECTOR_OPENCV_CODECS>,system>,detector_opencv_system_imgcodecs,${_project_codecs}>")
elseif(_project_codecs)
  target_link_libraries(detector_opencv_imgcodecs INTERFACE ${_project_codecs})
else()
  target_link_libraries(detector_opencv_imgcodecs INTERFACE detector_opencv_system_imgcodecs)
endif()
target_link_libraries(detector_opencv_imgcodecs INTERFACE detector_opencv_imgproc)
add_library(detector::opencv_imgcodecs ALIAS detector_opencv_imgcodecs)

add_library(detector_opencv INTERFACE)
target_link_libraries(detector_opencv INTERFACE detector_opencv_imgproc detector_opencv_imgcodecs)
add_library(detector::opencv ALIAS detector_opencv)

# OpenCV's video reader and writer (yolo-detect's video sources and annotated videos): the
# platform's videoio. A program linking it takes the `system` codecs (see above).
detector_system_opencv_module(videoio REQUIRED)
add_library(detector_opencv_video INTERFACE)
target_link_libraries(detector_opencv_video INTERFACE detector_opencv_system_videoio
                      detector::opencv_imgproc)
add_library(detector::opencv_video ALIAS detector_opencv_video)
