# The sanitizer build's runtimes (AddressSanitizer, UndefinedBehaviorSanitizer), for tests that
# must name them: a program not built with the sanitizers (python) gets them preloaded, and the
# list of libraries a program may need allows them.
#   detector_sanitizer_runtimes(PATHS_VAR SONAMES_VAR)
# sets PATHS_VAR to the runtimes' files (":"-joined, for LD_PRELOAD) and SONAMES_VAR to their
# sonames (a list, as DT_NEEDED names them); both empty when the compiler has none of them.
function(detector_sanitizer_runtimes paths_var sonames_var)
  set(_paths)
  set(_sonames)
  foreach(_runtime libasan.so libubsan.so)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${_runtime}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
      set(${paths_var} "" PARENT_SCOPE)
      set(${sonames_var} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND _paths "${_path}")
    get_filename_component(_real "${_path}" REALPATH)
    get_filename_component(_name "${_real}" NAME)
    string(REGEX MATCH "^lib[a-z]+\\.so\\.[0-9]+" _soname "${_name}")
    list(APPEND _sonames "${_soname}")
  endforeach()
  list(JOIN _paths ":" _joined)
  set(${paths_var} "${_joined}" PARENT_SCOPE)
  set(${sonames_var} "${_sonames}" PARENT_SCOPE)
endfunction()
