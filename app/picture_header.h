// The size a picture file declares, read from its header before anything is decoded.
#ifndef DETECTOR_APP_PICTURE_HEADER_H_
#define DETECTOR_APP_PICTURE_HEADER_H_

#include <cstdint>
#include <string>

// Largest picture the programs decode: 2^27 pixels (134,217,728; a 16384 x 8192 picture). The
// picture library's own limit (2^30) lets a header of a few hundred bytes claim gigabytes.
constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 27;

// False when the file at path declares more than max_pixels pixels (width x height, without
// overflow) in its header: JPEG (the first frame header), PNG (IHDR), BMP, WebP (VP8, VP8L,
// VP8X canvas), TIFF and BigTIFF (the first directory), PBM/PGM/PPM/PAM/PFM, Sun raster,
// Radiance HDR, JPEG 2000 (JP2 header box and codestream) and OpenEXR (the data window). False
// too when a header of one of these formats cannot be walked within the reader's bounds (no
// real picture comes near them). True when the size is within max_pixels, and when the file
// is of no format listed, unreadable, not a regular file or cut off before its size: the
// picture library then refuses it or applies its own limit. Reads only header bytes, in a
// bounded number of small reads however large the file; never blocks on a FIFO.
bool picture_pixels_within(const std::string& path, uint64_t max_pixels);

#endif  // DETECTOR_APP_PICTURE_HEADER_H_
