// --weights in a build without the model compiler (the rocm platform): refused with the reason.
#include <stdexcept>
#include <string>

#include "model_cache.h"

std::string compile_cached_model(const std::string& checkpoint_path, const std::string&) {
  throw std::runtime_error("cannot compile " + checkpoint_path +
                           ": this build has no model compiler (--weights needs the cpu "
                           "platform's); give a compiled library with --model");
}

std::string compile_cached_model(const std::string& checkpoint_path, const std::string& precision,
                                 const std::string&) {
  return compile_cached_model(checkpoint_path, precision);
}
