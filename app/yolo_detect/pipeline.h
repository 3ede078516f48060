// yolo-detect's pipeline: a reader thread decodes and prepares the next pictures while the
// calling thread runs the network, and a writer thread prints, annotates and saves the finished
// ones. Queues between them are bounded, so memory does not grow with the number of sources,
// and each stage keeps the order it was given: output stays in source order.
#ifndef DETECTOR_APP_YOLO_DETECT_PIPELINE_H_
#define DETECTOR_APP_YOLO_DETECT_PIPELINE_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "model_library.h"
#include "sources.h"

namespace yolo_detect {

struct Settings {
  bool jsonl = false;        // --format jsonl (else text)
  std::string save_dir;      // --save: annotated copies go here ("" for none)
  uint64_t max_pixels = 0;   // pictures and frames above this many pixels are refused
  float objectness = 0.2f;   // --obj-conf
  float class_score = 0.6f;  // --conf
  float iou = 0.45f;         // --iou
  bool progress = false;     // a progress line on standard error
};

// Runs every input of sources through network, printing results on out and one line per failed
// source (and the progress line) on messages; returns the number of sources that failed.
// Throws the network's error, which ends the run.
size_t run_pipeline(const Settings& settings, Network& network, SourceWalker& sources,
                    std::FILE* out, std::FILE* messages);

}  // namespace yolo_detect

#endif  // DETECTOR_APP_YOLO_DETECT_PIPELINE_H_
