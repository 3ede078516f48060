// TEMPORARY STAND-IN, removed when the hostile-inputs branch is merged: it provides
// app/picture_header.h (kMaxPicturePixels, picture_pixels_within) and model_cache.h
// (compile_cached_model). Until then every picture passes the header check and --weights is
// refused.
#ifndef DETECTOR_APP_YOLO_DETECT_STANDIN_H_
#define DETECTOR_APP_YOLO_DETECT_STANDIN_H_

#include <cstdint>
#include <stdexcept>
#include <string>

constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 27;
inline bool picture_pixels_within(const std::string&, uint64_t) { return true; }
inline std::string compile_cached_model(const std::string&, const std::string&) {
  throw std::runtime_error("--weights is not available in this build yet");
}

#endif  // DETECTOR_APP_YOLO_DETECT_STANDIN_H_
